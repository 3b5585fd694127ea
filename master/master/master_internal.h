// Helpers the master record's own files share.
#pragma once

#include <stdint.h>

#include <limits>

#include "ravn/master/master.h"

namespace ravn::master {

// Lock names in EcatMasterLockId order.
inline constexpr const char* kLockNames[ECAT_MASTER_LOCK_COUNT] = {
    "ECAT_MASTER_LOCK",        "ECAT_MASTER_LOCK_EX",  "ECAT_SLAVES_LOCK",
    "ECAT_EOE_LOCK",           "ECAT_FOE_LOCK",        "ECAT_MAILBOX_PROCESSING",
    "ECAT_SEGMENT_SCANNER",    "ECAT_DIAGNOSTICS",     "ECAT_MB_REQUESTS"};

// Holds one of the master's locks for a scope.
class LockGuard {
 public:
  LockGuard(tagEcatMaster* master, EcatMasterLockId lock) : section_(master->locks[lock]) {
    EcatEnterCriticalSection(section_);
  }
  ~LockGuard() { EcatLeaveCriticalSection(section_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  tagEcatCriticalSection* section_;
};

// Grows a pointer array by one and stores `item` at the end; false without
// memory or when the count is full (the array is unchanged then).
template <class T, class Count>
bool append(T**& array, Count& count, T* item) {
  if (count == std::numeric_limits<Count>::max()) return false;
  const uint64_t bytes = (uint64_t{count} + 1u) * sizeof(T*);
  if (bytes > UINT32_MAX) return false;
  auto* grown = static_cast<T**>(EcatRealloc(array, static_cast<uint32_t>(bytes)));
  if (grown == nullptr) return false;
  array = grown;
  array[count++] = item;
  return true;
}

// Destroys the items last first, then frees the array.
template <class T, class Count, class Destroy>
void destroy_all(T**& array, Count& count, Destroy destroy) {
  for (Count i = count; i > 0; --i) destroy(array[i - 1]);
  EcatFree(array);
  array = nullptr;
  count = 0;
}

}  // namespace ravn::master
