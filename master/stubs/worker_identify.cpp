// Stand-ins for the explicit identification's preparation, active-slave
// validation and active list, until the identification work replaces them.
#include <atomic>

#include "master/master_parts.h"
#include "master/worker_internal.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/slave.h"

extern "C" {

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

// STAND-IN: configured slave k matches detected position k by vendor id and
// product code alone.
extern "C" EcatResult EcatMasterValidateActiveSlaves(tagEcatMaster* master, uint16_t* count) {
  uint16_t matched = 0;
  for (uint16_t k = 0; k < master->slaveCount; ++k) {
    tagEcatSlave* s = master->slaves[k];
    if (s == nullptr || k >= master->detectedEntryCount) continue;
    tagEcatDetectedSlave& e = master->detectedSlaves[k];
    if (e.identity[0] != s->identity[0] || e.identity[1] != s->identity[1]) continue;
    e.matched = 1;
    e.configuredSlave = k;
    s->activePosition = k;
    EcatSlaveUnsetStatusFlags(s, ECAT_SLAVE_STATUS_NOT_PRESENT);
    s->diagnosticFlags &= ~ECAT_DIAG_SLAVE_OFFLINE;
    ++matched;
  }
  if (count != nullptr) *count = matched;
  return matched == master->slaveCount ? 1 : 0;
}

// STAND-IN: the slaves with an active position, in position order.
extern "C" EcatResult EcatMasterStoreActiveSlaves(tagEcatMaster* master, uint8_t flag) {
  uint32_t n = 0;
  if (flag != 0 && master->activeSlaves != nullptr)
    for (uint16_t k = 0; k < master->slaveCount; ++k)
      if (master->slaves[k] != nullptr && master->slaves[k]->activePosition != 0xFFFF)
        master->activeSlaves[n++] = master->slaves[k];
  std::atomic_ref<uint32_t>(master->activeSlaveCount).store(n, std::memory_order_release);
  return ECAT_S_OK;
}
