// The master's state machine record and the master-state calculation.
#include <atomic>
#include <cstdlib>
#include <vector>

#include "esm/esm_rules.h"
#include "ravn/master/esm.h"
#include "ravn/master/master.h"
#include "ravn/master/slave.h"

extern "C" {

// Creates and frees the state machine record and computes the master's state from its slaves. The
// record starts zeroed, so its batch array is empty until a step grows it, and its master pointer
// is what the calculation later follows.
RAVN_EXPORT EcatResult EcatStateMachineCreate(tagEcatMaster* master, tagEcatStateMachine** machine) {
  if (machine == nullptr) return ECAT_E_INVALIDPOINTER;
  *machine = static_cast<tagEcatStateMachine*>(calloc(1, sizeof(tagEcatStateMachine)));
  if (*machine == nullptr) return ECAT_E_OUTOFMEMORY;
  (*machine)->master = master;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatStateMachineDestroy(tagEcatStateMachine* machine) {
  if (machine == nullptr) return;
  // The batch grows through realloc in grow_batch, so plain free matches it; the commands it
  // points to are not freed here.
  free(machine->batch);
  free(machine);
}

RAVN_EXPORT EcatResult EcatStateMachineCalculateMasterState(tagEcatStateMachine* machine) {
  if (machine == nullptr || machine->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = machine->master;
  std::vector<uint8_t> states;
  states.reserve(master->slaveCount);
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr) states.push_back(master->slaves[i]->alState);
  const uint8_t requested = std::atomic_ref<uint8_t>(master->requestedState).load();
  // Stored atomically, as the request is loaded, so a concurrent atomic access sees a whole value.
  std::atomic_ref<uint8_t>(master->masterState).store(ravn::esm::master_state(states.data(), states.size(), requested));
  return ECAT_S_OK;
}

}  // extern "C"
