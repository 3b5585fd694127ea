// What the test Ethernet devices of the EoE tunnel share: installed as the OS
// layer's device while one lives (one at a time), the table the tunnel calls,
// the counts of its calls, and the hand-over of a frame to the tunnel's send
// callback from the device's own thread. A device says what it does with the
// tunnel's frames, its hardware address, and what it adds to going up, down
// or away.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "osal/ethernet_device.h"

namespace ravn::test {

class EthernetDeviceDouble {
 public:
  using Mac = std::array<uint8_t, 6>;

  EthernetDeviceDouble(const EthernetDeviceDouble&) = delete;
  EthernetDeviceDouble& operator=(const EthernetDeviceDouble&) = delete;

  std::atomic<int> creates{0}, destroys{0}, ups{0}, downs{0};

 protected:
  explicit EthernetDeviceDouble(const char* name) : ops_(table(name)) {
    current() = this;
    ravn::osal::set_ethernet_device(&ops_);
  }
  // A derived device has ended its thread by now.
  virtual ~EthernetDeviceDouble() { uninstall(); }

  // The tunnel calls into the device no more (it outlives the master, so none is
  // on its way).
  void uninstall() {
    if (current() != this) return;
    ravn::osal::set_ethernet_device(nullptr);
    current() = nullptr;
  }

  // A frame the tunnel hands to the device; negative when it is not taken.
  virtual int32_t take(const uint8_t* frame, uint16_t length) = 0;
  virtual Mac hardware_address() const = 0;
  virtual bool may_go_up() const { return true; }
  virtual void destroyed() {}
  virtual void went_down() {}

  // Hands a frame to the send callback with `lock` (on mutex_) held on entry and on
  // return; false when no callback is set. The master takes its own locks in the
  // callback: none of ours is held meanwhile.
  bool deliver(std::unique_lock<std::mutex>& lock, uint8_t* frame, uint16_t length) {
    const EcatEthernetDeviceSendCallBack callback = callback_;
    void* owner = owner_;
    if (callback == nullptr) return false;
    calling_ = true;
    lock.unlock();
    callback(owner, length, frame);
    lock.lock();
    calling_ = false;
    changed_.notify_all();
    return true;
  }
  // No frame goes to the callback from now on, and none is still on its way.
  void quiesce() {
    std::unique_lock<std::mutex> lock(mutex_);
    callback_ = nullptr;
    owner_ = nullptr;
    changed_.wait(lock, [&] { return !calling_; });
  }
  // Frames from the kernel or the test go nowhere until a callback is set again.
  void forget_callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool calling_ = false;  // a frame is in the send callback

 private:
  static EthernetDeviceDouble*& current() {
    static EthernetDeviceDouble* device = nullptr;
    return device;
  }
  static EthernetDeviceDouble* of(void* device) { return static_cast<EthernetDeviceDouble*>(device); }

  static ravn::osal::EthernetDeviceOps table(const char* name) {
    return ravn::osal::EthernetDeviceOps{
      name,
      []() -> void* {
        EthernetDeviceDouble* d = current();
        if (d != nullptr) ++d->creates;
        return d;
      },
      [](void* device) {
        if (device == nullptr) return;
        of(device)->destroyed();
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
        return of(device)->take(frame, length);
      },
      [](void* device, uint8_t* mac, uint32_t length) -> int32_t {
        if (device == nullptr || length < 6) return -1;
        const Mac address = of(device)->hardware_address();
        std::memcpy(mac, address.data(), address.size());
        return 0;
      },
      [](void* device) -> int32_t {
        if (device == nullptr || !of(device)->may_go_up()) return -1;
        ++of(device)->ups;
        return 0;
      },
      [](void* device) -> int32_t {
        if (device == nullptr) return -1;
        ++of(device)->downs;
        of(device)->went_down();
        return 0;
      },
    };
  }

  const ravn::osal::EthernetDeviceOps ops_;
  EcatEthernetDeviceSendCallBack callback_ = nullptr;
  void* owner_ = nullptr;
};

}  // namespace ravn::test
