// The ADS server of one simulated slave (ADS over EtherCAT, ETG.1000.6):
// Read, Write, WriteControl and ReadWrite on the slave's CoE dictionary and
// a plain store, requests packed into 0x0902 fragments collected, long
// answers sent as fragments, and the faults a test may inject.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "coe_server.h"
#include "ravnsim/segment/segment.h"

namespace ravnsim::segment::aoe {

inline constexpr size_t HEADER = 32;      // AMS header behind the mailbox header
inline constexpr size_t HEADER_TAIL = 16;  // what a packed request or answer keeps of it

inline constexpr uint16_t CMD_READ = 2;
inline constexpr uint16_t CMD_WRITE = 3;
inline constexpr uint16_t CMD_WRITE_CONTROL = 5;
inline constexpr uint16_t CMD_READ_WRITE = 9;
inline constexpr uint16_t CMD_FRAGMENT = 0x0902;

inline constexpr uint16_t FLAG_RESPONSE = 0x0001;
inline constexpr uint16_t FLAG_FRAGMENT = 0x0002;
inline constexpr uint16_t FLAG_ADS = 0x0004;

// ADS results and AMS errors.
inline constexpr uint32_t ADS_SERVICE_NOT_SUPPORTED = 0x0701;
inline constexpr uint32_t ADS_INVALID_GROUP = 0x0702;
inline constexpr uint32_t ADS_INVALID_OFFSET = 0x0703;
inline constexpr uint32_t ADS_INVALID_SIZE = 0x0705;
inline constexpr uint32_t AMS_PORT_NOT_FOUND = 0x0006;

// Index groups of the CoE dictionary.
inline constexpr uint32_t GROUP_SDO = 0xF302;
inline constexpr uint32_t GROUP_LIST = 0xF3FC;
inline constexpr uint32_t GROUP_OBJECT = 0xF3FD;
inline constexpr uint32_t GROUP_ENTRY = 0xF3FE;
inline constexpr uint32_t COMPLETE_ACCESS = 0x100;

class slave_server {
 public:
  // coe: the slave's CoE server whose dictionary the CoE groups reach
  // (nullptr: those groups are unknown).
  slave_server(const slaves::aoe_config &config, coe::slave_server *coe, uint16_t sm1_length);

  void serve(uint8_t al_state, const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies);
  // One pass of the slave: held answers whose time came are moved to out.
  void pass(std::vector<std::vector<uint8_t>> &out);

  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> store;  // (group, offset)
  std::vector<aoe_request> seen;
  aoe_control control;
  aoe_fault fault;

 private:
  struct header {
    uint8_t target[8];  // net id and port
    uint8_t source[8];
    uint16_t command;
    uint32_t invoke_id;
  };
  struct answer {
    uint32_t result = 0;
    bool with_data = false;  // Read and ReadWrite: length and data follow the result
    std::vector<uint8_t> data;
  };

  void request(uint8_t state, const header &h, const uint8_t *body, size_t length, bool packed,
               std::vector<std::vector<uint8_t>> &replies);
  void fragment(uint8_t state, const uint8_t *t, size_t length, std::vector<std::vector<uint8_t>> &replies);
  answer read(uint8_t state, uint32_t group, uint32_t offset, uint32_t length);
  uint32_t write(uint8_t state, uint32_t group, uint32_t offset, const std::vector<uint8_t> &data);
  // The plain store's answer to a place it does not hold.
  uint32_t missing(uint32_t group) const;
  std::vector<std::vector<uint8_t>> telegrams(const header &h, uint16_t flags, uint32_t error,
                                              const std::vector<uint8_t> &body);

  coe::slave_server *coe_;
  std::vector<uint16_t> ports_;
  uint16_t sm1_;
  // A packed request in collection.
  bool collecting_ = false;
  uint32_t collect_invoke_ = 0;  // the next fragment's
  std::vector<uint8_t> collected_;
  uint16_t fragment_number_ = 0xFFFF;  // numbers of packed answers, downwards
  std::vector<std::pair<uint32_t, std::vector<std::vector<uint8_t>>>> held_;  // passes left, answer
};

}  // namespace ravnsim::segment::aoe
