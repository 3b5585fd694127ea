// A Linux TAP interface: Ethernet frames between this process and the
// kernel's network stack, one whole frame per read and per write (no packet
// information, no FCS). The interface is made in the network namespace of
// the thread that opens it, stays bound to that namespace, and goes with
// the port (it is not persistent). Needs /dev/net/tun and root or
// CAP_NET_ADMIN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravnsim::segment {

class tap_port {
 public:
  enum class status { frame, timeout, error };

  // A new interface named `name` (empty: the kernel picks "tap%d"), down
  // until someone brings it up. nullptr with the reason.
  static std::unique_ptr<tap_port> open(const std::string &name = {}, std::string *error = nullptr);
  ~tap_port();
  tap_port(const tap_port &) = delete;
  tap_port &operator=(const tap_port &) = delete;

  // Waits up to timeout_ms (negative: for ever) for the next frame the
  // kernel sends on the interface; frame holds it on status::frame. A
  // signal may end the wait early with status::timeout.
  status receive(std::vector<uint8_t> &frame, int timeout_ms, std::string *error = nullptr);
  // Hands one whole frame (destination, source, EtherType, payload) to the
  // kernel as if it arrived on the interface. Fails while the interface is down.
  bool send(const uint8_t *frame, size_t length, std::string *error = nullptr);

  const std::string &name() const { return name_; }
  // The interface's hardware address as it is now (it may have been changed
  // since the port was opened); all zero when it cannot be read.
  std::array<uint8_t, 6> mac() const;

 private:
  tap_port(int fd, std::string name);
  int fd_;
  std::string name_;
};

}  // namespace ravnsim::segment
