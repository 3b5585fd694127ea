// Records every event a master raises, as an application would receive them:
// a sync queue, a handler with a catch-all filter, and a waiter thread that
// reads status and last event after each wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/events.h"
#include "ravn/master/syncq.h"

namespace ravn::test {

class EventRecorder {
 public:
  // Stored as 0xF0000000 with mask 0: matches every event with a class bit.
  static constexpr uint32_t kAnyCode = ECAT_EVENT_CLASS_MASK;
  static constexpr uint32_t kAnyMask = 0;

  struct Filter {
    uint32_t code, mask;
  };

  // Only the events the filters let through; by default every event.
  explicit EventRecorder(void* hMaster, uint32_t capacity = ECAT_EH_DEFAULT_CAPACITY,
                         std::vector<Filter> filters = {{kAnyCode, kAnyMask}}) {
    result_ = EcatSyncQueueCreate(hMaster, capacity, &queue_);
    if (result_ == ECAT_S_OK) result_ = EcatMasterEventHandlerCreate(hMaster, queue_, &handler_);
    if (result_ == ECAT_S_OK) result_ = EcatMasterEventHandlerSetCapacity(handler_, capacity);
    for (const Filter& f : filters)
      if (result_ == ECAT_S_OK) result_ = EcatMasterEventHandlerAddFilter(handler_, f.code, f.mask);
    if (result_ == ECAT_S_OK) result_ = EcatMasterEventHandlerAttach(handler_);
    if (result_ == ECAT_S_OK) waiter_ = std::thread([this] { run(); });
  }

  ~EventRecorder() { stop(); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // 0 when the handler is attached and the waiter runs.
  EcatResult result() const { return result_; }
  void* handler() const { return handler_; }
  void* queue() const { return queue_; }

  // True once an event with this code has been seen, waiting at most `bound`.
  bool wait_for(uint32_t code, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_changed_.wait_for(lock, bound, [&] {
      for (const tagEcatMasterEvent& e : seen_)
        if (e.code == code) return true;
      return false;
    });
  }

  // True once at least `count` events have been seen, waiting at most `bound`.
  bool wait_for_count(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_changed_.wait_for(lock, bound, [&] { return seen_.size() >= count; });
  }

  // The events seen so far, in order of arrival.
  std::vector<tagEcatMasterEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // Stops the waiter, detaches and frees handler and queue: 0 when each step
  // succeeded (so every item went back to the queue). Safe after the master
  // is gone: the calls then answer an unknown handle.
  EcatResult stop() {
    if (waiter_.joinable()) {
      stopping_ = true;
      waiter_.join();
    }
    EcatResult result = ECAT_S_OK;
    if (handler_ != nullptr) {
      // Events still posted complete the detach when they are waited for.
      EcatResult r = EcatMasterEventHandlerDetach(handler_);
      for (int i = 0; r == ECAT_EH_STATUS_DETACH_PENDING && i < 1000; ++i) {
        uint64_t ignored = 0;
        EcatSyncQueueWait(queue_, 10, &ignored);
        uint32_t flags = 0, status = 0;
        r = EcatMasterEventHandlerGetStatus(handler_, &flags, &status);
        if (r == ECAT_S_OK && (flags & ECAT_EH_FLAG_DETACHED) == 0) r = ECAT_EH_STATUS_DETACH_PENDING;
      }
      result = r;
      r = EcatMasterEventHandlerDestroy(handler_);
      if (result == ECAT_S_OK) result = r;
      handler_ = nullptr;
    }
    if (queue_ != nullptr) {
      const EcatResult r = EcatSyncQueueDestroy(queue_);
      if (result == ECAT_S_OK) result = r;
      queue_ = nullptr;
    }
    return result;
  }

 private:
  static constexpr uint32_t kWaitSliceMs = 10;

  void run() {
    while (!stopping_) {
      uint64_t result = 0;
      const EcatResult r = EcatSyncQueueWait(queue_, kWaitSliceMs, &result);
      if (r == ECAT_E_TIMEOUT) continue;
      if (r != ECAT_S_OK) {
        // The master is going or gone: nothing more will come.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
        continue;
      }
      if (result != reinterpret_cast<uintptr_t>(handler_)) continue;
      uint32_t flags = 0, status = 0;
      if (EcatMasterEventHandlerGetStatus(handler_, &flags, &status) != ECAT_S_OK) continue;
      if ((flags & ECAT_EH_FLAG_EVENT_ARRIVED) == 0) continue;
      tagEcatMasterEvent event{};
      if (EcatMasterEventHandlerGetLastEvent(handler_, &event) != ECAT_S_OK) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(event);
      }
      seen_changed_.notify_all();
    }
  }

  void* queue_ = nullptr;
  void* handler_ = nullptr;
  EcatResult result_ = ECAT_E_FAIL;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
  mutable std::mutex mutex_;
  std::condition_variable seen_changed_;
  std::vector<tagEcatMasterEvent> seen_;
};

// The events from number `from` on, one "CODE(p1,p2,p3) " each, for messages.
inline std::string describe_events(const std::vector<tagEcatMasterEvent>& all, size_t from = 0) {
  std::string text;
  char one[64];
  for (size_t i = from; i < all.size(); ++i) {
    std::snprintf(one, sizeof one, "%08X(%u,%u,%u) ", all[i].code, all[i].param1, all[i].param2, all[i].param3);
    text += one;
  }
  return text;
}

}  // namespace ravn::test
