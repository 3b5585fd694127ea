// STAND-IN for the auto-recovery pass until the diagnostics work builds it:
// only the state machine's step runs.
#include "master/worker_internal.h"
#include "ravn/master/esm.h"

extern "C" EcatResult EcatMasterDoAutoRecoveryState(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->activeSlaveCount == 0 || master->stateMachine == nullptr) return ECAT_S_OK;
  EcatStateMachineHookAutorecovery(master->stateMachine);
  return ECAT_S_OK;
}
