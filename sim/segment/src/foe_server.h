// The FoE server of one simulated slave (ETG.1000.6): a store of files in
// memory, read (RRQ) and write (WRQ) transfers, BUSY and ERR, files served
// only in BOOT, and the faults a test may inject.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ravnsim/segment/segment.h"
#include "ravnsim/slave_model.h"

namespace ravnsim::segment::foe {

inline constexpr size_t HEADER = 6;  // opcode, reserved, u32; behind the mailbox header

inline constexpr uint8_t OP_RRQ = 1;
inline constexpr uint8_t OP_WRQ = 2;
inline constexpr uint8_t OP_DATA = 3;
inline constexpr uint8_t OP_ACK = 4;
inline constexpr uint8_t OP_ERR = 5;
inline constexpr uint8_t OP_BUSY = 6;

inline constexpr uint32_t ERR_NOT_FOUND = 0x8001;
inline constexpr uint32_t ERR_ACCESS_DENIED = 0x8002;
inline constexpr uint32_t ERR_DISK_FULL = 0x8003;
inline constexpr uint32_t ERR_ILLEGAL = 0x8004;
inline constexpr uint32_t ERR_PACKET_NUMBER = 0x8005;
inline constexpr uint32_t ERR_BOOTSTRAP_ONLY = 0x8008;

class slave_server {
 public:
  slave_server(std::map<std::string, std::vector<uint8_t>> files, slaves::foe_config options)
      : files(std::move(files)), options(std::move(options)) {}

  // One request (header and data as long as its header says) in the slave's
  // AL state with its mailbox areas' lengths; replies are appended whole
  // (the counter left to the slave).
  void serve(uint8_t al_state, uint16_t sm0_length, uint16_t sm1_length, const std::vector<uint8_t> &request,
             std::vector<std::vector<uint8_t>> &replies);

  std::map<std::string, std::vector<uint8_t>> files;  // by the exact name bytes
  slaves::foe_config options;
  std::vector<foe_packet> seen;  // every FoE request taken
  foe_repeats repeats;
  // faults
  unsigned busy_next = 0;  // DATA (write) or ACKs (read) answered with BUSY
  unsigned busy_total = 0; // the BUSY answers' "entire"
  uint32_t error_packet = 0;  // packet answered with ERR (0: none)
  uint32_t error_code = 0;
  std::string error_text;

 private:
  enum class mode { idle, reading, writing };

  void request(bool write, uint8_t al_state, uint32_t password, std::string name, uint16_t sm1_length,
               std::vector<std::vector<uint8_t>> &replies);
  void data(uint32_t number, const uint8_t *bytes, size_t length, uint16_t sm0_length,
            std::vector<std::vector<uint8_t>> &replies);
  void ack(uint32_t number, std::vector<std::vector<uint8_t>> &replies);
  bool busy(std::vector<std::vector<uint8_t>> &replies);
  void fail(uint32_t code, const std::string &text, std::vector<std::vector<uint8_t>> &replies);
  void send_data(std::vector<std::vector<uint8_t>> &replies);

  mode mode_ = mode::idle;
  std::string name_;
  std::vector<uint8_t> buffer_;  // read: the file as opened; write: received so far
  size_t chunk_ = 0;             // read: bytes per DATA
  size_t sent_ = 0;              // read: bytes sent
  uint32_t packet_ = 0;          // read: the DATA sent last; write: the DATA taken last
  bool last_sent_ = false;       // read: the short last DATA is out
  bool after_busy_ = false;      // the last answer was BUSY
};

}  // namespace ravnsim::segment::foe
