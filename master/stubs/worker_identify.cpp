// Stand-ins for the worker's rescan setter and scan-data clean, and for the
// explicit identification's preparation, until the worker and
// identification work replaces this whole file.
#include "master/master_parts.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"

extern "C" {

EcatResult EcatMasterSetRescanTimeout(tagEcatMaster* master, uint32_t periodMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  master->rescanPeriodMs = periodMs;
  master->nextScanMs = static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u);
  return ECAT_S_OK;
}

EcatResult EcatMasterCleanScanData(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

EcatResult EcatExplicitInitialize(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Without distributed clocks the master time is the driver's system time.
RAVN_EXPORT EcatResult EcatMasterGetTime(tagEcatMaster* master, uint64_t* time, uint16_t* size) {
  if (master == nullptr || time == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*size < sizeof(uint64_t)) return ECAT_E_OUTOFMEMORY;
  *size = sizeof(uint64_t);
  *time = EcatGetSystemTimeNs(master->driver);
  return ECAT_S_OK;
}

}  // extern "C"

// No slave holds an explicit identification yet.
extern "C" void EcatExplicitIdDestroy(tagEcatExplicitId* /*id*/) {}
