// The simple start's text scan of an ENI file's Master element, apart so its
// tests read the values it takes without a master.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ravn/master/result.h"

namespace ravn::simple_start {

// Only this much of a file is scanned.
inline constexpr size_t kScanLimit = 2u * 1024u * 1024u;

inline constexpr EcatResult kNoScanBuffer = 0x8637;
inline constexpr EcatResult kCannotOpen = 0x8005;
inline constexpr EcatResult kNotFound = 0x8006;  // also a failed read

struct Times {
  uint32_t cycleTimeUs;
  uint32_t mailboxCycleTimeUs;
  uint32_t autoRecoveryTimeout;
  uint8_t initialState;
};

// Fills each time that is 0 and the initial state from the file's Master
// element; nothing is written on failure.
EcatResult scan_eni(const char* path, Times& times);

}  // namespace ravn::simple_start
