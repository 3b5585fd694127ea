// Stand-ins for the slave object, its filter of variable handles, the user
// accounts and the loader's cache drop until the slave, user and loader work
// replaces this whole file.
// Records are zeroed allocations that the matching destroy frees.
#include <cstdlib>

#include "master/master_parts.h"
#include "ravn/master/slave.h"
#include "ravn/master/users.h"

extern "C" {

RAVN_EXPORT tagEcatSlave* EcatSlaveCreate(void) {
  auto* slave = static_cast<tagEcatSlave*>(calloc(1, sizeof(tagEcatSlave)));
  return slave;
}

RAVN_EXPORT void EcatSlaveDestroy(tagEcatSlave* slave) {
  if (slave == nullptr) return;
  free(slave->name);
  free(slave->driverName);
  free(slave->driverConfigurationFile);
  free(slave->externalDriverData);
  free(slave);
}

RAVN_EXPORT EcatResult EcatSlaveSetCmdIds(tagEcatSlave* slave, uint16_t /*id*/, tagEcatMaster* /*master*/) {
  return slave == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlavePostInit(tagEcatSlave* slave) {
  return slave == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

RAVN_EXPORT tagEcatUser* EcatUserCreate(void) { return static_cast<tagEcatUser*>(calloc(1, sizeof(tagEcatUser))); }

RAVN_EXPORT void EcatUserDestroy(tagEcatUser* user) { free(user); }

// Every variable counts as one of no slave (kind 8).
EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress, const uint16_t* objectIndex,
                                      const uint8_t* subIndex, uint32_t kindMask) {
  constexpr uint32_t kOtherVariable = 8;
  if (handle == nullptr) return ECAT_E_INVALIDARG;
  if (objectIndex != nullptr && subIndex != nullptr) return ECAT_E_FAIL;
  if (stationAddress != nullptr && *stationAddress != 0) return ECAT_E_FAIL;
  return (kindMask & kOtherVariable) != 0 ? ECAT_S_OK : ECAT_E_FAIL;
}

// The slave's answer parsing is the slave work's; until then an answer to a
// slave-owned command is accepted as it is.
RAVN_EXPORT EcatResult EcatSlaveParseTelegram(tagEcatSlave* slave, tagEcatCommand* command, const uint8_t*,
                                              const uint8_t*, uint16_t, uint16_t) {
  return slave == nullptr || command == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// The kept DL information is the slave work's; until then nothing is kept.
void EcatSlaveSetDLInfo(tagEcatSlave*, const uint8_t*) {}
void EcatSlaveResetDLInfo(tagEcatSlave*) {}

}  // extern "C"

namespace ravn {

void loader_drop_cache(tagEcatMaster* master) { master->configCache = nullptr; }

}  // namespace ravn
