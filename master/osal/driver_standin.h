// Test controls of the driver stand-in (not exported).
#pragma once

#include <cstdint>

#include "ravn/master/osal_drv.h"

namespace ravn::drvstub {

// Makes EcatGetTimeForSynchronization answer `ns` (by default it answers the system time).
void set_time_for_synchronization(tagEcatDriver* driver, int64_t ns);
// Largest clock error a filtered update takes in.
void set_max_adjust(tagEcatDriver* driver, int64_t ns);
// The offset currently published.
int64_t offset(tagEcatDriver* driver);
// Frees every slot.
void reset();

}  // namespace ravn::drvstub
