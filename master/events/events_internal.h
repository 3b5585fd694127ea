// Records of the event module: one module record per master, its handlers and
// providers. Every field below is changed only under the module lock.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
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
  // Mirrors handlers.size() so a raise with no handler costs a load and a branch.
  std::atomic<uint32_t> handlerCount{0};
};

// A filter entry's test: the masked bits agree below the class bits, and the
// event shares a class bit with the filter.
constexpr bool filter_matches(const Filter& f, uint32_t code) {
  return (((code & f.mask) ^ f.value) & ~ECAT_EVENT_CLASS_MASK) == 0 && (code & f.value & ECAT_EVENT_CLASS_MASK) != 0;
}

}  // namespace ravn::events
