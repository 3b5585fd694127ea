// Stand-in for the EtherCAT state machine until the state-machine work
// replaces this whole file: a zeroed record that its destroy frees.
#include <cstdlib>

#include "ravn/master/esm.h"

extern "C" {

RAVN_EXPORT EcatResult EcatStateMachineCreate(tagEcatMaster* master, tagEcatStateMachine** machine) {
  if (machine == nullptr) return ECAT_E_INVALIDPOINTER;
  *machine = static_cast<tagEcatStateMachine*>(calloc(1, sizeof(tagEcatStateMachine)));
  if (*machine == nullptr) return ECAT_E_OUTOFMEMORY;
  (*machine)->master = master;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatStateMachineDestroy(tagEcatStateMachine* machine) { free(machine); }

}  // extern "C"

// Answers of a slave's init commands are the state machine's to judge.
extern "C" EcatResult EcatSlaveTransitionUnitParseCmd(tagEcatSlaveTransitionUnit* /*unit*/,
                                                      tagEcatCommand* /*command*/, const uint8_t* /*header*/,
                                                      const uint8_t* /*data*/, uint16_t /*length*/,
                                                      uint16_t /*wkc*/) {
  return ECAT_E_NOTIMPL;
}
