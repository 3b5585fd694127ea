// Scoped hold of one of the cross-process locks. A lock that cannot be taken
// is not held: callers test held() and fail their call rather than touch the
// card without it.
#pragma once

#include "ravn/pci_if.h"

class driver_lock_guard {
 public:
  explicit driver_lock_guard(ravn_lock_t *m) : m_(m), held_(m && driverLock(m) == 0) {}
  ~driver_lock_guard() { release(); }
  driver_lock_guard(const driver_lock_guard &) = delete;
  driver_lock_guard &operator=(const driver_lock_guard &) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) driverUnlock(m_);
    held_ = false;
  }

 private:
  ravn_lock_t *m_;
  bool held_;
};
