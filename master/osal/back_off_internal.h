// The back-off of a thread that waits for another to finish what it started
// (a publication, a report): internal to the library.
#pragma once

#include <cstdint>
#include <thread>

#include "osal/osal_clock.h"

namespace ravn::osal {

// The steps of one kind of wait: the first `spins` only spin, the next
// `yields` yield, every later one sleeps `sleep_ns`.
struct BackOff {
  uint32_t spins;
  uint32_t yields;
  uint64_t sleep_ns = 20'000;
};

// Step `step` (from 0) of a wait. The waiter may run at a real-time priority
// above the thread it waits for, on the same CPU, where a spin or a yield
// never lets that thread run: so it ends in sleeps, real ones whatever clock
// a test installed.
inline void back_off(uint32_t step, const BackOff& limits) {
  if (step < limits.spins) return;
  if (step - limits.spins < limits.yields) {
    std::this_thread::yield();
    return;
  }
  system_clock().sleep_ns(limits.sleep_ns);
}

}  // namespace ravn::osal
