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

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "osal/ethernet_device.h"
#include "ravnsim/segment/tap_port.h"

namespace ravn::test {

class TapEthernetDevice {
 public:
  explicit TapEthernetDevice(std::unique_ptr<ravnsim::segment::tap_port> tap)
      : tap_(std::move(tap)), reader_([this] { run(); }) {
    current() = this;
    ravn::osal::set_ethernet_device(&ops());
  }
  ~TapEthernetDevice() {
    ravn::osal::set_ethernet_device(nullptr);
    current() = nullptr;
    quiesce();
    stop_.store(true, std::memory_order_release);
    reader_.join();
  }
  TapEthernetDevice(const TapEthernetDevice&) = delete;
  TapEthernetDevice& operator=(const TapEthernetDevice&) = delete;

  ravnsim::segment::tap_port& tap() { return *tap_; }

  std::atomic<int> creates{0}, destroys{0}, ups{0}, downs{0};
  std::atomic<uint64_t> toKernel{0};     // frames the tunnel handed to the TAP
  std::atomic<uint64_t> notWritten{0};   // of those, frames the TAP did not take
  std::atomic<uint64_t> fromKernel{0};   // frames read from the TAP and handed to the callback
  std::atomic<uint64_t> unheard{0};      // frames read while nobody listened (device down)

 private:
  static TapEthernetDevice*& current() {
    static TapEthernetDevice* device = nullptr;
    return device;
  }
  static TapEthernetDevice* of(void* device) { return static_cast<TapEthernetDevice*>(device); }

  // No frame goes to the callback from now on, and none is still on its way.
  void quiesce() {
    std::unique_lock<std::mutex> lock(mutex_);
    callback_ = nullptr;
    owner_ = nullptr;
    idle_.wait(lock, [&] { return !calling_; });
  }

  void run() {
    std::vector<uint8_t> frame;
    while (!stop_.load(std::memory_order_acquire)) {
      if (tap_->receive(frame, 50) != ravnsim::segment::tap_port::status::frame) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      const EcatEthernetDeviceSendCallBack callback = callback_;
      void* owner = owner_;
      if (callback == nullptr || frame.size() > UINT16_MAX) {
        ++unheard;
        continue;
      }
      calling_ = true;
      lock.unlock();
      // The master takes its own locks in here: none of ours is held.
      callback(owner, static_cast<uint16_t>(frame.size()), frame.data());
      ++fromKernel;
      lock.lock();
      calling_ = false;
      idle_.notify_all();
    }
  }

  static const ravn::osal::EthernetDeviceOps& ops() {
    static const ravn::osal::EthernetDeviceOps table{
      "tap",
      []() -> void* {
        TapEthernetDevice* d = current();
        if (d != nullptr) ++d->creates;
        return d;
      },
      [](void* device) {
        if (device == nullptr) return;
        // The master goes after this: no callback may still run into it.
        of(device)->quiesce();
        ++of(device)->destroys;
      },
      [](void* device, void* owner) {
        std::lock_guard<std::mutex> lock(of(device)->mutex_);
        of(device)->owner_ = owner;
      },
      [](void* device, EcatEthernetDeviceSendCallBack callback) {
        std::lock_guard<std::mutex> lock(of(device)->mutex_);
        of(device)->callback_ = callback;
      },
      [](void* device, uint16_t length, const uint8_t* frame) -> int32_t {
        if (device == nullptr) return -1;
        ++of(device)->toKernel;
        if (of(device)->tap_->send(frame, length)) return 0;
        ++of(device)->notWritten;
        return -1;
      },
      [](void* device, uint8_t* mac, uint32_t length) -> int32_t {
        if (device == nullptr || length < 6) return -1;
        const std::array<uint8_t, 6> m = of(device)->tap_->mac();
        std::copy(m.begin(), m.end(), mac);
        return 0;
      },
      [](void* device) -> int32_t {
        if (device == nullptr) return -1;
        ++of(device)->ups;
        return 0;
      },
      [](void* device) -> int32_t {
        if (device == nullptr) return -1;
        ++of(device)->downs;
        // The tunnel has no user left: frames from the kernel go nowhere.
        std::lock_guard<std::mutex> lock(of(device)->mutex_);
        of(device)->callback_ = nullptr;
        return 0;
      },
    };
    return table;
  }

  std::unique_ptr<ravnsim::segment::tap_port> tap_;
  std::mutex mutex_;
  std::condition_variable idle_;
  EcatEthernetDeviceSendCallBack callback_ = nullptr;
  void* owner_ = nullptr;
  bool calling_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace ravn::test
