// Stand-in of the master record: creation, destruction and the three small
// services the master module and the master threads call. The master-record
// work replaces this file and the marked block of master.h.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ravn/master/error.h"
#include "ravn/master/master.h"

extern "C" {

// Creates and destroys a master record that consists of zeroed memory, the default configuration
// name and an error store, and offers three small calls on it. A null argument makes creation
// allocate the record, and allocatedByCreate remembers this so that only such memory is freed
// later. If the error store fails, creation gives back its own allocation and returns null.
RAVN_EXPORT tagEcatMaster* EcatMasterCreate(tagEcatMaster* record) {
  tagEcatMaster* master = record;
  if (master == nullptr) {
    master = static_cast<tagEcatMaster*>(calloc(1, sizeof(tagEcatMaster)));
    if (master == nullptr) return nullptr;
  }
  std::memset(master, 0, sizeof(*master));
  master->allocatedByCreate = record == nullptr ? 1 : 0;
  std::strncpy(master->configName, ECAT_MASTER_DEFAULT_CONFIG_NAME, sizeof(master->configName) - 1);
  if (EcatErrorCreate(&master->error) != ECAT_S_OK) {
    if (master->allocatedByCreate) free(master);
    return nullptr;
  }
  return master;
}

RAVN_EXPORT void EcatMasterDestroy(tagEcatMaster* master) {
  if (master == nullptr) return;
  EcatErrorDestroy(&master->error);
  if (master->allocatedByCreate) free(master);
}

RAVN_EXPORT uint32_t EcatMasterSetError(tagEcatMaster* master, uint16_t severity, uint32_t code, const char* format,
                                        ...) {
  if (master == nullptr) return 0;
  va_list args;
  va_start(args, format);
  // The code is narrowed to its low 16 bits on the way to the error store, so 0xFFFFFFFF arrives
  // there as 0xFFFF.
  const uint32_t r = EcatErrorSetError(&master->error, severity, ECAT_TRACE_LOCATION_MASTER,
                                       static_cast<uint16_t>(code), format, args);
  va_end(args);
  return r;
}

RAVN_EXPORT uint32_t EcatMasterGetAutoRecoveryTimeoutEx(tagEcatMaster* master) {
  return master != nullptr ? master->autoRecoveryTimeoutMs : 0;
}

RAVN_EXPORT EcatResult EcatMasterCallMailboxTimerExtCtrlFunc(tagEcatMaster* master) {
  // The hook is optional: with no master or no hook set, the call does nothing and still reports
  // success.
  if (master != nullptr && master->mailboxTimerHook != nullptr) master->mailboxTimerHook(master->mailboxTimerContext);
  return ECAT_S_OK;
}

}  // extern "C"
