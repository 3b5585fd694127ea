// The master's mailbox services: the entries through which the API queues
// work on a slave's mailbox protocol engines.
#include "mailbox/mailbox_internal.h"
#include "master/master_parts.h"
#include "ravn/master/coe.h"
#include "ravn/master/error.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"

extern "C" {

RAVN_EXPORT EcatResult EcatMasterAddCoEObject(tagEcatMaster* master, tagEcatCoEObject* request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  const uint16_t number = request->slave;
  if (number >= master->slaveCount || master->slaves == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  tagEcatSlave* slave = master->slaves[number];
  if (slave == nullptr || slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  tagEcatCoE* engine = ravn::mailbox_coe(slave->mailbox);
  if (engine == nullptr) return ECAT_E_COE_NOT_SUPPORTED;
  ravn::mailbox::SlavesLock lock(master);
  // In the same hold as the queueing: a stop that comes later still finds
  // the object and confirms it.
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (EcatMailboxGetState(slave->mailbox) != ECAT_MAILBOX_STATE_OPEN) return ECAT_E_INVALID_SLAVE_STATE;
  return EcatSyncMailBoxCoEAddObject(engine, request);
}

}  // extern "C"
