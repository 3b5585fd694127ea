// Stand-ins for the worker's rescan setter and scan-data clean until the
// worker work replaces this whole file.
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

}  // extern "C"

// The bus status belongs to the worker: nothing to check until it lands.
extern "C" EcatResult EcatMasterCheckBusStatus(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Stand-ins for the worker pass, its auto-recovery period and the external
// gateways' start and stop until the worker work replaces them: a pass does
// nothing and no gateway exists.
extern "C" {

EcatResult EcatMasterProcessWorkerTasks(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : 1; }

EcatResult EcatMasterSetAutoRecoveryTimeout(tagEcatMaster* master, int32_t ms) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ms < 60 || ms > 2000000) return 0x8040;
  master->autoRecoveryTimeoutMs = static_cast<uint32_t>(ms);
  return ECAT_S_OK;
}

EcatResult EcatMasterInitExternalGateway(tagEcatMaster* master, uint16_t /*slave*/) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
}

EcatResult EcatMasterStartExternalGateway(tagEcatMaster* master, uint16_t /*slave*/) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
}

EcatResult EcatMasterStopExternalGateway(tagEcatMaster* master, uint16_t /*slave*/) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL;
}

}  // extern "C"
