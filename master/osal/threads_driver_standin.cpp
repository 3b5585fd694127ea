// Stand-in of the frame driver's clock services for the master threads:
// system time is CLOCK_MONOTONIC (through the injectable clock) plus the
// driver's offset, the zero tick is the next cycle boundary, and the pacing
// wait sleeps to the target. Weak, so the frame driver's own definitions win
// once they exist; delete this file then.
#include "osal/threads_driver.h"
#include "ravn/master/osal.h"

extern "C" {

__attribute__((weak)) uint32_t ecatdbg = 0;

__attribute__((weak)) uint64_t EcatGetSystemTimeNsZero(tagEcatDriver* driver, uint64_t cycleNs) {
  const uint64_t now = EcatGetSystemTimeNs(driver);
  if (cycleNs == 0) return now;
  return (now / cycleNs + 1) * cycleNs;
}

__attribute__((weak)) void EcatTimeForSynchAdd(tagEcatDriver* driver, uint64_t targetNs,
                                               int64_t /*expectedRemainingNs*/) {
  const uint64_t now = EcatGetSystemTimeNs(driver);
  if (targetNs > now) EcatTimerNsSleep(targetNs - now);
}

__attribute__((weak)) void EcatDriverSetStatistics(tagEcatDriver* /*driver*/, uint32_t /*kind*/,
                                                   uint64_t /*startNs*/, int64_t /*syncDifferenceNs*/) {}

}  // extern "C"
