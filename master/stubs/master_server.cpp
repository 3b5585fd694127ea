// STUB: the master server is not built yet. Every operation answers
// "not implemented" so its callers (the simple start, the convenience
// layer's server wrappers) take their failure paths; the file goes when the
// server lands.
#include "ravn/master/master_server_api.h"

#include "ravn/master/error.h"

extern "C" {

RAVN_RPC_EXPORT EcatResult EcatMasterServerCreate(void**, _EcatMasterServerType, uint8_t, uint32_t, uint8_t, void*,
                                                  struct tagEcatDriver*) {
  return ECAT_E_NOTIMPL;
}

RAVN_RPC_EXPORT EcatResult EcatMasterServerCreateEx(void**, _EcatMasterServerType, uint8_t, uint32_t, uint8_t,
                                                    void*, struct tagEcatDriver*) {
  return ECAT_E_NOTIMPL;
}

RAVN_RPC_EXPORT EcatResult EcatMasterServerStart(void*) { return ECAT_E_NOTIMPL; }

RAVN_RPC_EXPORT EcatResult EcatMasterServerStop(void*) { return ECAT_E_NOTIMPL; }

RAVN_RPC_EXPORT EcatResult EcatMasterServerDelete(void*) { return ECAT_E_NOTIMPL; }

RAVN_RPC_EXPORT EcatResult EcatStopMasterServer(void*) { return ECAT_E_NOTIMPL; }

RAVN_RPC_EXPORT EcatResult EcatMasterServerStartTask(void*, uint8_t, const char*) { return ECAT_E_NOTIMPL; }

RAVN_RPC_EXPORT EcatResult EcatMasterServerSetCmdCallback(void*, EcatMasterServerCmdFilter) {
  return ECAT_E_NOTIMPL;
}

}  // extern "C"

RAVN_RPC_EXPORT EcatResult EcatStartMasterServer(void**, unsigned short, unsigned int, unsigned char, void*) {
  return ECAT_E_NOTIMPL;
}
