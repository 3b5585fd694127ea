// Stand-ins for stopping and disconnecting a master and for the cycle's
// hooks until the start and cycle work replaces this whole file: a master
// here never starts, and the hooks keep only their marks.
#include "master/master_parts.h"
#include "ravn/master/command.h"

extern "C" {

EcatResult EcatMasterStop(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatMasterDisconnect(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// The whole hook ends by clearing the outputs-pending mark; only that is
// kept here.
EcatResult EcatMasterUpdateProcessDataPostReadCallback(tagEcatMaster* master, uint32_t /*result*/) {
  if (master != nullptr) master->outputsPending = 0;
  return ECAT_S_OK;
}

// Apply 0 clears the miss counters; default inputs come with the cycle.
EcatResult EcatMasterSetDefaultInputProcessData(tagEcatMaster* /*master*/, tagEcatCommand** commands, uint16_t count,
                                                uint8_t apply) {
  if (apply == 0 && commands != nullptr)
    for (uint16_t i = 0; i < count; ++i)
      if (commands[i] != nullptr) commands[i]->failureCount = 0;
  return ECAT_S_OK;
}

// Only the reported marks; the events come with the cycle.
EcatResult EcatMasterSendPiStatusEventOnSendRecvError(tagEcatMaster* /*master*/, tagEcatCommand** commands,
                                                      uint16_t count, uint8_t error) {
  if (commands != nullptr)
    for (uint16_t i = 0; i < count; ++i)
      if (commands[i] != nullptr) commands[i]->pdErrorReported = error != 0 ? 1 : 0;
  return ECAT_S_OK;
}

}  // extern "C"
