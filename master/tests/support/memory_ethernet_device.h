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

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "osal/ethernet_device.h"

namespace ravn::test {

class MemoryEthernetDevice {
 public:
  using Frame = std::vector<uint8_t>;
  using Mac = std::array<uint8_t, 6>;

  explicit MemoryEthernetDevice(Mac mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA}) : mac_(mac) {
    current() = this;
    ravn::osal::set_ethernet_device(&ops());
  }
  ~MemoryEthernetDevice() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    ravn::osal::set_ethernet_device(nullptr);
    current() = nullptr;
  }
  MemoryEthernetDevice(const MemoryEthernetDevice&) = delete;
  MemoryEthernetDevice& operator=(const MemoryEthernetDevice&) = delete;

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
    return changed_.wait_for(lock, timeout, [&] { return outgoing_.empty() && !sending_; });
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
  std::atomic<int> creates{0}, destroys{0}, ups{0}, downs{0};

 private:
  static MemoryEthernetDevice*& current() {
    static MemoryEthernetDevice* device = nullptr;
    return device;
  }
  static MemoryEthernetDevice* of(void* device) { return static_cast<MemoryEthernetDevice*>(device); }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !outgoing_.empty(); });
      if (stop_) return;
      Frame frame = std::move(outgoing_.front());
      outgoing_.pop_front();
      sending_ = true;
      const EcatEthernetDeviceSendCallBack callback = callback_;
      void* owner = owner_;
      lock.unlock();
      if (callback != nullptr) callback(owner, static_cast<uint16_t>(frame.size()), frame.data());
      lock.lock();
      sending_ = false;
      changed_.notify_all();
    }
  }

  static const ravn::osal::EthernetDeviceOps& ops() {
    static const ravn::osal::EthernetDeviceOps table{
      "memory",
      []() -> void* {
        MemoryEthernetDevice* d = current();
        if (d != nullptr) ++d->creates;
        return d;
      },
      [](void* device) {
        if (device != nullptr) ++of(device)->destroys;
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
        {
          std::lock_guard<std::mutex> lock(of(device)->mutex_);
          of(device)->received_.emplace_back(frame, frame + length);
        }
        of(device)->changed_.notify_all();
        return 0;
      },
      [](void* device, uint8_t* mac, uint32_t length) -> int32_t {
        if (device == nullptr || length < 6) return -1;
        std::memcpy(mac, of(device)->mac_.data(), 6);
        return 0;
      },
      [](void* device) -> int32_t {
        if (device == nullptr || of(device)->failing_up) return -1;
        ++of(device)->ups;
        return 0;
      },
      [](void* device) -> int32_t {
        if (device == nullptr) return -1;
        ++of(device)->downs;
        return 0;
      },
    };
    return table;
  }

  Mac mac_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> outgoing_;
  std::vector<Frame> received_;
  bool sending_ = false;
  bool stop_ = false;
  EcatEthernetDeviceSendCallBack callback_ = nullptr;
  void* owner_ = nullptr;
  std::thread worker_;
};

}  // namespace ravn::test
