// The portable code's sleep, provided by each platform layer (Linux: nanosleep; Windows:
// __usleep_window).
#pragma once

#include <cstdint>

namespace ravn {

// Sleeps at least us microseconds; 0 returns at once.
void platform_sleep_us(uint32_t us);

}  // namespace ravn
