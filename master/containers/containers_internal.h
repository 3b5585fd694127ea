// Shared by the container sources: result names and the OS layer's memory.
#pragma once

#include <cstdint>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

namespace ravn::containers {

inline void* alloc(uint32_t size) { return EcatMallocEx(size); }
inline void* grow(void* p, uint32_t size) { return EcatReallocEx(p, size); }
inline void release(void* p) {
  if (p != nullptr) EcatFreeEx(p);
}

// Default comparison of maps and lists: 0 for equal keys, all ones otherwise.
inline uint32_t compare_equal(uint64_t itemKey, uint64_t wantedKey) { return itemKey == wantedKey ? 0u : ~0u; }

inline bool is_match(uint32_t compareResult) { return (compareResult & 0xFFu) == 0; }

}  // namespace ravn::containers
