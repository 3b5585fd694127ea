/*
 * Copies the filters of the handlers that take events into one flat array for the raise to test
 * without the lock, growing it when needed and marking each change with an odd sequence count.
 */
#include <new>

#include "events/events_internal.h"

namespace ravn::events {

bool FilterSnapshot::publish(const std::vector<Handler*>& handlers) {
  const auto takes_events = [](const Handler* h) {
    return (h->flags & (ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACH_PENDING)) == ECAT_EH_FLAG_ATTACHED;
  };
  uint32_t needed = 0;
  for (const Handler* h : handlers)
    if (takes_events(h)) needed += static_cast<uint32_t>(h->filters.size());
  Filter* target = entries_.load(std::memory_order_relaxed);
  if (needed > capacity_) {
    // At least doubles: from capacity 8, a need of 9 gives 16 and a need of 20 gives 20.
    const uint32_t grown = needed < 2 * capacity_ ? 2 * capacity_ : needed;
    std::unique_ptr<Filter[]> buffer(new (std::nothrow) Filter[grown]);
    bool kept = buffer != nullptr;
    if (kept) {
      try {
        buffers_.push_back(std::move(buffer));
      } catch (const std::bad_alloc&) {
        kept = false;
      }
    }
    if (!kept) {
      // The old array lacks the new filters, so kAll keeps test from refusing by it.
      bump();
      count_.store(kAll, std::memory_order_release);
      bump();
      return false;
    }
    target = buffers_.back().get();
    capacity_ = grown;
  }
  // Odd until the second bump, so a test that overlaps the rewrite answers kMaybe.
  bump();
  uint32_t n = 0;
  for (const Handler* h : handlers) {
    if (!takes_events(h)) continue;
    for (const Filter& f : h->filters) {
      std::atomic_ref<uint32_t>(target[n].value).store(f.value, std::memory_order_release);
      std::atomic_ref<uint32_t>(target[n].mask).store(f.mask, std::memory_order_release);
      ++n;
    }
  }
  entries_.store(target, std::memory_order_release);
  count_.store(n, std::memory_order_release);
  bump();
  return true;
}

}  // namespace ravn::events
