// The one clock of the bus and its drivers: monotonic, so a stepped wall clock moves no
// time limit. Millisecond stamps are u32 and compared by wrap-safe differences.
#pragma once

#include <cstdint>
#include <ctime>

namespace tulp::clock {

inline uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

inline uint32_t now_ms() { return static_cast<uint32_t>(now_us() / 1000u); }

// Milliseconds since `start_ms`; correct across the 49-day wrap of the u32 stamp.
inline uint32_t elapsed_ms(uint32_t start_ms) { return now_ms() - start_ms; }

inline void sleep_us(uint32_t us) {
  timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

}  // namespace tulp::clock
