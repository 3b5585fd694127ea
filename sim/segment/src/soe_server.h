// The SoE server of one simulated slave (ETG.1000.6): drives 0-7 with their
// IDNs and elements, reads answered (in fragments when long), writes
// collected from fragments and answered once, the master's abort, error
// answers, and the unsolicited notifications and slave information a test
// queues.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ravnsim/segment/segment.h"

namespace ravnsim::segment::soe {

inline constexpr size_t HEADER = 4;  // behind the mailbox header

inline constexpr uint8_t OP_READ = 1;
inline constexpr uint8_t OP_READ_RESPONSE = 2;
inline constexpr uint8_t OP_WRITE = 3;
inline constexpr uint8_t OP_WRITE_RESPONSE = 4;
inline constexpr uint8_t OP_NOTIFICATION = 5;
inline constexpr uint8_t OP_SLAVE_INFO = 6;
inline constexpr uint8_t INCOMPLETE = 0x08;
inline constexpr uint8_t ERROR = 0x10;

// Element flags, in the order the elements follow one another.
inline constexpr uint8_t EL_DATA_STATE = 0x01;
inline constexpr uint8_t EL_NAME = 0x02;
inline constexpr uint8_t EL_ATTRIBUTE = 0x04;
inline constexpr uint8_t EL_UNIT = 0x08;
inline constexpr uint8_t EL_MINIMUM = 0x10;
inline constexpr uint8_t EL_MAXIMUM = 0x20;
inline constexpr uint8_t EL_VALUE = 0x40;

// Error codes.
inline constexpr uint16_t ERR_NO_IDN = 0x1001;
inline constexpr uint16_t ERR_READ_ONLY = 0x7004;

class slave_server {
 public:
  slave_server(const slaves::soe_config &config, uint16_t sm1_length);

  void serve(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies);
  // Unsolicited telegrams (header and data), the counter left to the slave.
  static std::vector<uint8_t> notification(uint8_t drive, uint8_t flags, uint16_t idn, uint16_t data);
  static std::vector<uint8_t> slave_information(uint8_t drive, uint8_t flags, uint16_t idn, uint16_t code,
                                                const std::vector<uint8_t> &data);

  static uint32_t key(uint8_t drive, uint16_t idn) { return uint32_t{drive} << 16 | idn; }
  std::map<uint32_t, slaves::soe_idn> idns;  // by key
  std::vector<soe_service> seen;
  std::map<uint32_t, uint16_t> error_at;  // key -> error code
  int answer_drive = -1;

 private:
  std::vector<uint8_t> elements(const slaves::soe_idn &d, uint8_t flags, uint16_t *error) const;
  void answer(uint8_t opcode, uint8_t drive, uint8_t flags, uint16_t idn, const std::vector<uint8_t> &data,
              std::vector<std::vector<uint8_t>> &replies) const;
  void error(uint8_t opcode, uint8_t drive, uint8_t flags, uint16_t idn, uint16_t code,
             std::vector<std::vector<uint8_t>> &replies) const;

  uint16_t sm1_;
  // A write in collection.
  bool writing_ = false;
  std::vector<uint8_t> written_;
};

}  // namespace ravnsim::segment::soe
