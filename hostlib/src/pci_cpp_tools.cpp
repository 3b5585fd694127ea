// Monotonic ticks in the four units the library uses.
#include <chrono>

#include "ravn/pci_if.h"

extern "C" {

int64_t tick_ns_to_s(uint64_t ns) { return static_cast<int64_t>(ns / 1000000000u); }
int64_t tick_ns_to_ms(uint64_t ns) { return static_cast<int64_t>(ns / 1000000u); }
int64_t tick_ns_to_us(uint64_t ns) { return static_cast<int64_t>(ns / 1000u); }
int64_t tick_ns_to_ns(uint64_t ns) { return static_cast<int64_t>(ns); }

// unit is an index into the table: 0 seconds, 1 milliseconds, 2 microseconds, 3 nanoseconds; other
// values return -1. Conversion truncates, so 1999999 ns is 1 ms.
int64_t get_current_tick(int unit) {
  using converter = int64_t (*)(uint64_t);
  static constexpr converter converters[] = {tick_ns_to_s, tick_ns_to_ms, tick_ns_to_us,
                                             tick_ns_to_ns};
  if (unit < 0 || unit >= static_cast<int>(std::size(converters))) return -1;
  // The steady clock does not follow changes of the system time. Its starting point is
  // unspecified, so only differences between two ticks mean anything.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return converters[unit](static_cast<uint64_t>(ns));
}

int64_t get_tick_ms(void) { return get_current_tick(1); }
int64_t get_tick_us(void) { return get_current_tick(2); }
int64_t get_tick_ns(void) { return get_current_tick(3); }

}  // extern "C"
