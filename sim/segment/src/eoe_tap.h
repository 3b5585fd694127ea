// A slave's virtual Ethernet endpoint on a TAP interface: the frames the
// endpoint receives are written to the TAP, and a thread of its own reads
// the frames the kernel sends there and hands them on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ravnsim/segment/tap_port.h"

namespace ravnsim::segment::eoe {

class tap_link {
 public:
  using handler = std::function<void(const std::vector<uint8_t> &)>;
  // Starts the reader; every frame read goes to `from_tap` (on the reader's thread).
  tap_link(std::unique_ptr<tap_port> tap, handler from_tap);
  // Stops and joins the reader: `from_tap` must not wait for the caller.
  ~tap_link();
  tap_link(const tap_link &) = delete;
  tap_link &operator=(const tap_link &) = delete;

  // A frame the endpoint received, out on the TAP; false when the TAP took
  // none (the interface is down).
  bool write(const std::vector<uint8_t> &frame) { return tap_->send(frame.data(), frame.size()); }

 private:
  void run();

  std::unique_ptr<tap_port> tap_;
  handler from_tap_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace ravnsim::segment::eoe
