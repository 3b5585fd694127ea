// DL status and DL information of a slave, read and written under the
// master's slave lock: the scanner and the diagnostics write them while the
// API reads them.
#include <cstring>

#include "slave/slave_internal.h"

namespace {
// Keeps a slave's last known DL status and DL information, each with a valid flag. The set
// functions store a value and raise its flag, the reset functions clear both, and the get
// functions return ECAT_E_FAIL while the flag is down. Value and flag change under one lock, so a
// reader does not see one without the other.
constexpr uint16_t kPdiWatchdog = 0x0002;
}

extern "C" {

RAVN_EXPORT void EcatSlaveSetDLStatus(tagEcatSlave* slave, uint16_t status) {
  if (slave == nullptr) return;
  ravn::slave::Lock lock(slave);
  // Must run before the new status is stored, as it compares the two. Going from 0x0000 to 0x0002
  // raises the SET event, going back raises CLEAR, and an unchanged bit raises nothing.
  if (((slave->dlStatus ^ status) & kPdiWatchdog) != 0)
    ravn::slave::raise(slave,
                       (status & kPdiWatchdog) != 0 ? ECAT_EVENT_SLAVE_PDI_WATCHDOG_SET
                                                    : ECAT_EVENT_SLAVE_PDI_WATCHDOG_CLEAR,
                       0, 0);
  slave->dlStatus = status;
  slave->dlStatusValid = 1;
}

RAVN_EXPORT EcatResult EcatSlaveGetDLStatus(tagEcatSlave* slave, uint16_t* status) {
  if (slave == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::slave::Lock lock(slave);
  if (slave->dlStatusValid == 0) return ECAT_E_FAIL;
  *status = slave->dlStatus;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatSlaveResetDLStatus(tagEcatSlave* slave) {
  if (slave == nullptr) return;
  ravn::slave::Lock lock(slave);
  slave->dlStatus = 0;
  slave->dlStatusValid = 0;
}

RAVN_EXPORT void EcatSlaveSetDLInfo(tagEcatSlave* slave, const uint8_t* info) {
  if (slave == nullptr || info == nullptr) return;
  ravn::slave::Lock lock(slave);
  // The caller must supply at least ECAT_SLAVE_DL_INFO_SIZE bytes.
  std::memcpy(slave->dlInfo, info, ECAT_SLAVE_DL_INFO_SIZE);
  slave->dlInfoValid = 1;
}

RAVN_EXPORT EcatResult EcatSlaveGetDLInfo(tagEcatSlave* slave, uint8_t* info) {
  if (slave == nullptr || info == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::slave::Lock lock(slave);
  if (slave->dlInfoValid == 0) return ECAT_E_FAIL;
  std::memcpy(info, slave->dlInfo, ECAT_SLAVE_DL_INFO_SIZE);
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatSlaveResetDLInfo(tagEcatSlave* slave) {
  if (slave == nullptr) return;
  ravn::slave::Lock lock(slave);
  std::memset(slave->dlInfo, 0, ECAT_SLAVE_DL_INFO_SIZE);
  slave->dlInfoValid = 0;
}

}  // extern "C"
