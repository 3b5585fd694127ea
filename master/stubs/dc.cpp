// Stand-ins for the distributed clocks until the DC work replaces this whole
// file: a zeroed unit that its destroy frees, and hooks that do nothing.
#include <cstdlib>

#include "master/master_parts.h"
#include "master/worker_internal.h"

// Placeholder body: the DC work defines the real record.
struct tagEcatDCSync {
  tagEcatMaster* master;
};

extern "C" {

EcatResult EcatDCSyncCreate(tagEcatMaster* master, tagEcatDCSync** dc) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  *dc = static_cast<tagEcatDCSync*>(calloc(1, sizeof(tagEcatDCSync)));
  if (*dc == nullptr) return ECAT_E_FAIL;
  (*dc)->master = master;
  return ECAT_S_OK;
}

void EcatDCSyncDestroy(tagEcatDCSync* dc) { free(dc); }

EcatResult EcatDCSyncHookClean(tagEcatDCSync* dc) { return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatDCSyncHookPostInit(tagEcatDCSync* dc) { return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatDCSyncReset(tagEcatDCSync* dc, uint32_t /*reasons*/) {
  return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Without the DC unit no cyclic command is owned and no frame carries its
// datagram.
uint8_t EcatDCSyncHookIsOwnedCmd(tagEcatDCSync* /*dc*/, tagEcatCommand* /*command*/) { return 0; }

EcatResult EcatDCSyncHookFillCmd(tagEcatDCSync* /*dc*/, tagEcatCommand* /*command*/) { return ECAT_S_OK; }

EcatResult EcatDCSyncHookBeforeResendSafetyFrame(tagEcatDCSync* /*dc*/, tagEcatSendQueueItem* /*item*/) {
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookBeforeAfterSafetyFrame(tagEcatDCSync* /*dc*/, tagEcatSendQueueItem* /*item*/) {
  return ECAT_S_OK;
}

}  // extern "C"

extern "C" {

// Without distributed clocks every transition is allowed.
EcatResult EcatDCSyncAllowTransition(tagEcatDCSync* dc, tagEcatSlave* /*slave*/, uint8_t /*target*/, uint8_t* allow) {
  if (dc == nullptr || allow == nullptr) return ECAT_E_INVALIDPOINTER;
  *allow = 1;
  return ECAT_S_OK;
}

// No DC mode: the start time of cyclic operation is 0.
EcatResult EcatDCSyncGetStartTimeCyclicOperation(tagEcatDCSync* dc, uint64_t* startTime) {
  if (dc == nullptr || startTime == nullptr) return ECAT_E_INVALIDPOINTER;
  *startTime = 0;
  return ECAT_S_OK;
}

// No synchronisation runs: none of the three done flags is ever set.
EcatResult EcatDCSyncGetSyncState(tagEcatDCSync* dc, uint8_t* state) {
  if (dc == nullptr || state == nullptr) return ECAT_E_INVALIDPOINTER;
  *state = 0;
  return ECAT_S_OK;
}

EcatResult EcatDCSyncGetExtSyncState(tagEcatDCSync* dc, uint8_t* state) { return EcatDCSyncGetSyncState(dc, state); }

EcatResult EcatDCSyncGetPropDelayInitState(tagEcatDCSync* dc, uint8_t* state) {
  return EcatDCSyncGetSyncState(dc, state);
}

}  // extern "C"
extern "C" void EcatDCSyncHookSlaveStateChange(tagEcatSlave* /*slave*/, uint8_t /*state*/) {}

// Stand-ins for the DC hooks of start, stop and the cycle: nothing is
// synchronised, so the DC unit owns no command.
extern "C" {

EcatResult EcatDCSyncHookMasterStart(tagEcatDCSync* dc) { return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatDCSyncHookMasterStop(tagEcatDCSync* dc) { return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatDCSyncHookParseCmd(tagEcatDCSync* /*dc*/, tagEcatCommand* /*command*/, const uint8_t* /*data*/,
                                  uint16_t /*length*/, uint16_t /*wkc*/) {
  return ECAT_E_FAIL;
}

}  // extern "C"

// Stand-ins for the DC maintenance after a scan and the scan's DC queries:
// no slave is DC-configured and none is the reference clock.
extern "C" {

EcatResult EcatDCSyncHookAutorecovery(tagEcatDCSync* dc) { return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatDCSyncResetStaticOffline(tagEcatDCSync* dc, uint32_t /*mask*/) {
  return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

uint8_t EcatDCIsReferenceClockSlave(tagEcatDCSync* /*dc*/, tagEcatSlave* /*slave*/) { return 0; }

EcatResult EcatDCSyncIsDcConfigured(tagEcatDCSync* /*dc*/, tagEcatSlave* /*slave*/, uint8_t* configured) {
  if (configured != nullptr) *configured = 0;
  return 0x8003;
}

}  // extern "C"

// Stand-ins for the DC unit's time, error and receive-time latch: without
// the DC unit no DC time exists, the master is never synchronised and no
// receive time is latched.
extern "C" {

EcatResult EcatDCSyncGetDCTime(tagEcatDCSync* dc, uint64_t* time) {
  if (dc == nullptr || time == nullptr) return ECAT_E_INVALIDPOINTER;
  return ECAT_E_FAIL;
}

EcatResult EcatDCSyncGetError(tagEcatDCSync* dc, int64_t* error) {
  if (dc == nullptr || error == nullptr) return ECAT_E_INVALIDPOINTER;
  return 0x8043;
}

EcatResult EcatDCSyncInitDCReceiveTime(tagEcatDCSync* dc) { return dc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_E_NOTIMPL; }

}  // extern "C"
