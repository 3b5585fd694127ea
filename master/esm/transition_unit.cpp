// A slave's transition unit: its record's life. The state machine drives it.
#include "ravn/master/esm.h"
#include "ravn/master/osal.h"

extern "C" {

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCreate(tagEcatSlave* slave, tagEcatSlaveTransitionUnit** unit) {
  if (unit == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* u = static_cast<tagEcatSlaveTransitionUnit*>(EcatMalloc(sizeof(tagEcatSlaveTransitionUnit)));
  *unit = u;
  if (u == nullptr) return ECAT_E_OUTOFMEMORY;
  *u = tagEcatSlaveTransitionUnit{};
  u->slave = slave;
  u->state = ECAT_TU_IDLE;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitDestroy(tagEcatSlaveTransitionUnit* unit) {
  if (unit == nullptr) return ECAT_S_OK;
  for (uint16_t i = 0; i < unit->poolSize; ++i) EcatFree(unit->items[i]);
  EcatFree(unit->items);
  EcatFree(unit);
  return ECAT_S_OK;
}

}  // extern "C"
