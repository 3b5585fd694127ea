// The VoE server of one simulated slave (ETG.1000.6): it records every
// telegram and, in echo mode, answers each with itself.
#pragma once

#include <cstdint>
#include <vector>

#include "ravnsim/segment/segment.h"

namespace ravnsim::segment::voe {

inline constexpr size_t HEADER = 6;  // u32 vendor id, u16 vendor type; behind the mailbox header

class slave_server {
 public:
  explicit slave_server(bool echo) : echo(echo) {}

  void serve(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies);

  bool echo;
  std::vector<voe_telegram> received;
};

// A VoE message (mailbox header, vendor id, vendor type, data) without its counter.
std::vector<uint8_t> message(uint32_t vendor_id, uint16_t vendor_type, const std::vector<uint8_t> &data);

}  // namespace ravnsim::segment::voe
