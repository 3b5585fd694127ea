/* The master server: one master served to remote tools over TCP with the
 * master RPC protocol, by a thread of its own. The card library exports these
 * functions; the host tools' RPC client carries no server of a master.
 *
 * A server handle is the caller's from create until delete (or
 * EcatStopMasterServer). Only handles handed out by create and not yet
 * deleted are taken; any other pointer answers 0x8002. */
#ifndef RAVN_MASTER_MASTER_SERVER_API_H
#define RAVN_MASTER_MASTER_SERVER_API_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tagEcatDriver;

/* The only server type accepted is 0. */
typedef uint16_t _EcatMasterServerType;
/* Asked with each command's code before it runs; 0 refuses the command. */
typedef uint8_t (*EcatMasterServerCmdFilter)(uint16_t command);

/* flag is not used. hMaster given: the server serves that master and leaves
 * it to the caller once started; null: the server creates a master of its
 * own and frees it when it stops. startNow 1 starts serving at once, on the
 * low 16 bits of port (or a following port when that one is taken); an
 * error of that start is answered and no handle is written. */
RAVN_EXPORT EcatResult EcatMasterServerCreate(void** server, _EcatMasterServerType type, uint8_t startNow,
                                              uint32_t port, uint8_t flag, void* hMaster,
                                              struct tagEcatDriver* driver);
/* The same as EcatMasterServerCreate. */
RAVN_EXPORT EcatResult EcatMasterServerCreateEx(void** server, _EcatMasterServerType type, uint8_t startNow,
                                                uint32_t port, uint8_t flag, void* hMaster,
                                                struct tagEcatDriver* driver);
/* 0 started, 0x8041 started already, 0x8803 no port could be opened, 0x8030
 * no thread, or the error of creating the server's own master. */
RAVN_EXPORT EcatResult EcatMasterServerStart(void* server);
/* Stops serving: an own master is stopped and freed, a borrowed one is left
 * as it is. */
RAVN_EXPORT EcatResult EcatMasterServerStop(void* server);
/* Stops the server and frees it. */
RAVN_EXPORT EcatResult EcatMasterServerDelete(void* server);
/* The same as EcatMasterServerDelete. */
RAVN_EXPORT EcatResult EcatStopMasterServer(void* server);
/* The master's task operation; this server answers 0x8003. */
RAVN_EXPORT EcatResult EcatMasterServerStartTask(void* server, uint8_t start, const char* taskName);
/* filter null removes it. */
RAVN_EXPORT EcatResult EcatMasterServerSetCmdCallback(void* server, EcatMasterServerCmdFilter filter);

#ifdef __cplusplus
} /* extern "C" */

/* EcatMasterServerCreate with startNow 1 and no driver. Exported with C++
 * linkage: its symbol carries the argument types. */
RAVN_EXPORT EcatResult EcatStartMasterServer(void** server, unsigned short type, unsigned int port,
                                             unsigned char flag, void* hMaster);
#endif

#endif /* RAVN_MASTER_MASTER_SERVER_API_H */
