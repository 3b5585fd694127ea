// An EtherCAT endpoint on a Linux network interface: a raw packet socket
// for EtherType 0x88A4 bound to one interface, in promiscuous mode so frames
// to any destination arrive. Frames this host sent on the interface are not
// received back. Needs root or CAP_NET_RAW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravnsim::segment {

class raw_socket {
 public:
  enum class status { frame, timeout, error };

  // nullptr with the reason when the interface is missing or down, or raw
  // sockets are not permitted.
  static std::unique_ptr<raw_socket> open(const std::string &interface, std::string *error = nullptr);
  ~raw_socket();
  raw_socket(const raw_socket &) = delete;
  raw_socket &operator=(const raw_socket &) = delete;

  // Waits up to timeout_ms (negative: for ever) for one EtherCAT frame that
  // arrived on the interface; frame holds it on status::frame. Frames longer
  // than an Ethernet frame are dropped unseen.
  status receive(std::vector<uint8_t> &frame, int timeout_ms, std::string *error = nullptr);
  // Sends one whole frame (destination, source, EtherType and payload; no FCS).
  bool send(const uint8_t *frame, size_t length, std::string *error = nullptr);

  const std::string &interface() const { return interface_; }
  int index() const { return index_; }

 private:
  raw_socket(int fd, std::string interface, int index);
  int fd_;
  std::string interface_;
  int index_;
};

}  // namespace ravnsim::segment
