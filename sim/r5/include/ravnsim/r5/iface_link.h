// A network interface as the R5's link: frames from the transmit rings go
// out on it, and every EtherCAT frame arriving on it that this host did not
// send goes onto the receive ring.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/raw_socket.h"

namespace ravnsim::r5 {

class iface_link final : public link {
 public:
  // nullptr with the reason when the interface cannot be opened.
  static std::unique_ptr<iface_link> open(core &r5, const std::string &interface, std::string *error = nullptr);
  ~iface_link() override;
  iface_link(const iface_link &) = delete;
  iface_link &operator=(const iface_link &) = delete;

  void send(const uint8_t *frame, size_t length, uint64_t time_ns) override;

 private:
  iface_link(core &r5, std::unique_ptr<segment::raw_socket> socket);
  void receive_loop();

  core &r5_;
  std::unique_ptr<segment::raw_socket> socket_;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

}  // namespace ravnsim::r5
