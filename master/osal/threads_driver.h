// Services of the frame driver that the master threads pace themselves with.
// Until the frame driver provides them, threads_driver_standin.cpp stands in.
#pragma once

#include <cstdint>

#include "ravn/master/osal_drv.h"

extern "C" {

// First cycle boundary after now on the master's system-time clock.
RAVN_EXPORT uint64_t EcatGetSystemTimeNsZero(tagEcatDriver* driver, uint64_t cycleNs);
// Waits until the master's system time reaches the target.
RAVN_EXPORT void EcatTimeForSynchAdd(tagEcatDriver* driver, uint64_t targetNs, int64_t expectedRemainingNs);
RAVN_EXPORT void EcatDriverSetStatistics(tagEcatDriver* driver, uint32_t kind, uint64_t startNs,
                                         int64_t syncDifferenceNs);
// Process-wide debug mask: bit 30 prints the driver and thread debug lines.
RAVN_EXPORT extern uint32_t ecatdbg;

}  // extern "C"
