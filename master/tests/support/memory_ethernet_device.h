// An Ethernet device in memory for the EoE tunnel's tests: installed as the
// OS layer's device while it lives (make it before the master, so the
// tunnel's init finds it; it must outlive the master). It has a MAC, keeps
// the frames the tunnel hands it, and sends frames to the tunnel from a
// thread of its own, as a real device's stack does.
//
//   MemoryEthernetDevice device({0x02, 0, 0, 0, 0, 0xAA});
//   ... master, slaves, tunnel up ...
//   device.send(frame);                       // queued; the device thread calls the tunnel
//   device.flush();                           // every frame sent so far was handed over
//   device.wait_received(1);                  // frames the tunnel handed to the device
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ethernet_device_double.h"

namespace ravn::test {

class MemoryEthernetDevice : public EthernetDeviceDouble {
 public:
  using Frame = std::vector<uint8_t>;

  explicit MemoryEthernetDevice(Mac mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA})
      : EthernetDeviceDouble("memory"), mac_(mac) {}
  ~MemoryEthernetDevice() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  const Mac& mac() const { return mac_; }

  // A frame from the card's stack: the device thread (started by the first
  // send) hands it to the send callback. Call from one thread.
  void send(Frame frame) {
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outgoing_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }
  // Waits until every frame sent so far went through the callback.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outgoing_.empty() && !calling_; });
  }

  // Frames the tunnel handed to the device, in order.
  std::vector<Frame> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool wait_received(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }

  bool failing_up = false;  // set before the tunnel goes up

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !outgoing_.empty(); });
      if (stop_) return;
      Frame frame = std::move(outgoing_.front());
      outgoing_.pop_front();
      deliver(lock, frame.data(), static_cast<uint16_t>(frame.size()));
    }
  }

  int32_t take(const uint8_t* frame, uint16_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.emplace_back(frame, frame + length);
    }
    changed_.notify_all();
    return 0;
  }
  Mac hardware_address() const override { return mac_; }
  bool may_go_up() const override { return !failing_up; }

  Mac mac_;
  std::deque<Frame> outgoing_;
  std::vector<Frame> received_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace ravn::test
