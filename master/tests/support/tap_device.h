// A TAP interface as the EoE tunnel's Ethernet device, for tests that put
// the card's side of the tunnel into a real network stack: installed as the
// OS layer's device while it lives (make it before the master, so the
// tunnel's init finds it; it must outlive the master). Frames the tunnel
// hands it are written to the TAP; a reader thread hands every frame the
// kernel sends on the TAP to the send callback while the device is up; its
// hardware address is the TAP's. Bringing the interface up and giving it
// addresses is left to the test.
//
//   TapEthernetDevice device(ravnsim::segment::tap_port::open("card0", &error));
//   ... ip link set card0 address 02:..., up; master, slaves, tunnel up ...
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ethernet_device_double.h"
#include "ravnsim/segment/tap_port.h"

namespace ravn::test {

class TapEthernetDevice : public EthernetDeviceDouble {
 public:
  explicit TapEthernetDevice(std::unique_ptr<ravnsim::segment::tap_port> tap)
      : EthernetDeviceDouble("tap"), tap_(std::move(tap)), reader_([this] { run(); }) {}
  ~TapEthernetDevice() override {
    uninstall();
    quiesce();
    stop_.store(true, std::memory_order_release);
    reader_.join();
  }

  ravnsim::segment::tap_port& tap() { return *tap_; }

  std::atomic<uint64_t> toKernel{0};     // frames the tunnel handed to the TAP
  std::atomic<uint64_t> notWritten{0};   // of those, frames the TAP did not take
  std::atomic<uint64_t> fromKernel{0};   // frames read from the TAP and handed to the callback
  std::atomic<uint64_t> unheard{0};      // frames read while nobody listened (device down)

 private:
  void run() {
    std::vector<uint8_t> frame;
    while (!stop_.load(std::memory_order_acquire)) {
      if (tap_->receive(frame, 50) != ravnsim::segment::tap_port::status::frame) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      if (frame.size() > UINT16_MAX || !deliver(lock, frame.data(), static_cast<uint16_t>(frame.size()))) {
        ++unheard;
        continue;
      }
      ++fromKernel;
    }
  }

  int32_t take(const uint8_t* frame, uint16_t length) override {
    ++toKernel;
    if (tap_->send(frame, length)) return 0;
    ++notWritten;
    return -1;
  }
  Mac hardware_address() const override { return tap_->mac(); }
  // The master goes after this: no callback may still run into it.
  void destroyed() override { quiesce(); }
  // The tunnel has no user left: frames from the kernel go nowhere.
  void went_down() override { forget_callback(); }

  std::unique_ptr<ravnsim::segment::tap_port> tap_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace ravn::test
