// Records of the event module: one module record per master, its handlers and
// providers. Every field below is changed only under the module lock.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "ravn/master/events.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"

namespace ravn::events {

struct Handler;

struct Filter {
  uint32_t value;  // code & (mask | class bits)
  uint32_t mask;
};

// One per delivery slot; a sync-queue item's argument points at one.
struct SlotContext {
  tagEcatMasterEvent event;
  Handler* handler;
};

// The filters of the handlers that take events, kept for the raise to read
// without the module lock: a raise that no filter accepts (most raises of the
// cycle) then costs a few loads instead of the lock and the handler walk.
//
// Writers publish under the module lock. A sequence count tells a reader that
// a publication overlapped its walk (every shared word is stored with release
// and loaded with acquire, so a reader that saw any new word sees the count
// moved); such a reader does not retry but takes the locked walk, so a raise
// from a real-time thread never spins behind a preempted writer. Buffers are
// replaced only to grow, and the replaced ones stay until the module goes, as a
// reader may still be walking one.
class FilterSnapshot {
 public:
  enum class Verdict { kRefused, kMaybe };

  // kRefused only when no published filter matches and no publication overlapped.
  inline Verdict test(uint32_t code) const;

  // Republishes the filters of the handlers that are attached and not being
  // detached. False when the buffer could not grow: every raise then takes the
  // locked walk.
  bool publish(const std::vector<Handler*>& handlers);

 private:
  static constexpr uint32_t kAll = UINT32_MAX;  // count that sends every raise to the walk

  void bump() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> count_{0};
  std::atomic<Filter*> entries_{nullptr};
  uint32_t capacity_ = 0;
  std::vector<std::unique_ptr<Filter[]>> buffers_;
};

struct Module;

struct Handler {
  Module* module = nullptr;
  std::vector<Filter> filters;
  void* syncQueue = nullptr;
  uint32_t capacity = ECAT_EH_DEFAULT_CAPACITY;
  tagEcatMessageQueue* freeSlots = nullptr;  // items for normal events, capacity - 1
  tagEcatMessageQueue* reserve = nullptr;    // the one item kept for the overflow event
  uint32_t flags = ECAT_EH_FLAG_DETACHED;
  uint32_t status = 0;
  SlotContext* slots = nullptr;  // capacity entries while attached
  uint32_t outstanding = 0;      // items in the two queues or delivered and not yet completed
  tagEcatMasterEvent last{};
};

struct Provider {
  uint32_t sourceId;
};

struct Module {
  tagEcatCriticalSection* lock = nullptr;
  tagEcatObject* master = nullptr;
  std::vector<Handler*> handlers;  // creation order
  std::vector<Provider*> providers;
  std::bitset<ECAT_EH_PROVIDER_MAX_ID + 1> idsInUse;  // source ids the providers hold
  FilterSnapshot accepted;
};

// A filter entry's test: the masked bits agree below the class bits, and the
// event shares a class bit with the filter.
constexpr bool filter_matches(const Filter& f, uint32_t code) {
  return (((code & f.mask) ^ f.value) & ~ECAT_EVENT_CLASS_MASK) == 0 && (code & f.value & ECAT_EVENT_CLASS_MASK) != 0;
}

inline FilterSnapshot::Verdict FilterSnapshot::test(uint32_t code) const {
  // No filter published: the raise comes before any attach still under way,
  // so one load decides it.
  if (count_.load(std::memory_order_acquire) == 0) return Verdict::kRefused;
  const uint32_t before = seq_.load(std::memory_order_acquire);
  const uint32_t count = count_.load(std::memory_order_acquire);
  bool hit = (before & 1) != 0 || count == kAll;
  if (!hit && count != 0) {
    Filter* entries = entries_.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count && !hit; ++i) {
      const Filter f{std::atomic_ref<uint32_t>(entries[i].value).load(std::memory_order_acquire),
                     std::atomic_ref<uint32_t>(entries[i].mask).load(std::memory_order_acquire)};
      hit = filter_matches(f, code);
    }
  }
  if (hit || seq_.load(std::memory_order_relaxed) != before) return Verdict::kMaybe;
  return Verdict::kRefused;
}

}  // namespace ravn::events
