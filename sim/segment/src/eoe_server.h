// The EoE server of one simulated slave (ETG.1000.6): reassembly of the
// master's fragments into frames for the slave's virtual Ethernet endpoint,
// IP-parameter requests, and the endpoint's own frames cut into fragments
// for the master.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "ravnsim/segment/segment.h"

namespace ravnsim::segment::eoe {

inline constexpr size_t HEADER = 4;  // behind the mailbox header
inline constexpr size_t MAX_FRAME = 1536;
inline constexpr uint8_t TYPE_FRAGMENT = 0;
inline constexpr uint8_t TYPE_SET_IP = 2;
inline constexpr uint8_t TYPE_SET_IP_RESPONSE = 3;
inline constexpr size_t IP_REQUEST = 58;  // flags, MAC, four addresses, DNS name
// Messages the endpoint may have waiting behind SM1.
inline constexpr size_t MAX_QUEUED = 256;

class slave_server {
 public:
  slave_server(std::array<uint8_t, 6> mac, uint16_t sm1_length) : mac(mac), sm1_(sm1_length) {}

  // One request (header and data as long as its header says); an answer is
  // appended whole (the counter left to the slave).
  void serve(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies);
  // A frame of the endpoint cut into mailbox messages for the master.
  std::vector<std::vector<uint8_t>> cut(const std::vector<uint8_t> &frame);

  std::array<uint8_t, 6> mac;
  std::vector<eoe_frame> received;  // frames the endpoint got
  std::function<void(const std::vector<uint8_t> &)> sink;  // where received frames also go
  eoe_ip_parameters ip;
  uint16_t ip_result = 0;
  eoe_statistics stats;

 private:
  void fragment(const uint8_t *t, size_t length);
  void drop_in_progress();

  uint16_t sm1_;
  bool in_progress_ = false;
  std::vector<uint8_t> frame_;
  uint8_t port_ = 0;
  uint16_t next_fragment_ = 0;
  uint8_t frame_no_ = 0;
  uint8_t send_counter_ = 0;  // frame number of the endpoint's frames
};

}  // namespace ravnsim::segment::eoe
