/* The RPC client's call API: a single process-wide client, or clients by
 * id. Arguments are _ECAT_VALUE pointers ending with a null pointer;
 * argument n travels as custom parameter n. Time-outs are milliseconds.
 * The master's RPC service is unauthenticated: it trusts the network. */
#ifndef RAVN_RPC_RPC_CLIENT_H
#define RAVN_RPC_RPC_CLIENT_H

#include <stdint.h>

#include "ravn/rpc/rpc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECAT_E_NOT_CONNECTED ((EcatResult)0x8041u)

RAVN_RPC_EXPORT uint32_t EcatRPCStartup(void);
RAVN_RPC_EXPORT void EcatRPCCleanup(void);

RAVN_RPC_EXPORT int EcatRPCStartClient(const char* host, int port);
RAVN_RPC_EXPORT void EcatRPCSetCommandTimeout(long timeout);
RAVN_RPC_EXPORT uint32_t EcatRPCGetClientState(void);
RAVN_RPC_EXPORT void EcatRPCStopClient(void);
RAVN_RPC_EXPORT int SetRPCClientCallBack(void (*callback)(void*));
RAVN_RPC_EXPORT uint32_t ExecuteRPCCommand(const char* name, ...);

RAVN_RPC_EXPORT uint32_t EcatRPCStartClientEx(const char* host, unsigned port, uint16_t* id);
RAVN_RPC_EXPORT uint32_t EcatRPCStopClientEx(uint16_t id);
RAVN_RPC_EXPORT void EcatRPCSetCommandTimeoutEx(uint16_t id, long timeout);
RAVN_RPC_EXPORT uint32_t EcatRPCGetClientStateEx(uint16_t id);
RAVN_RPC_EXPORT uint32_t ExecuteRPCCommandEx(uint16_t id, const char* name, ...);

#ifdef __cplusplus
}
#endif

#endif /* RAVN_RPC_RPC_CLIENT_H */
