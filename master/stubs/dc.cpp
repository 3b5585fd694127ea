// Stand-ins for the distributed clocks until the DC work replaces this whole
// file: a zeroed unit that its destroy frees, and hooks that do nothing.
#include <cstdlib>

#include "master/master_parts.h"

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

extern "C" void EcatDCSyncHookSlaveStateChange(tagEcatSlave* /*slave*/, uint8_t /*state*/) {}
