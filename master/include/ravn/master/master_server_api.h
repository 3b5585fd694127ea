/* The master server: one master served to remote tools over TCP with the
 * master RPC protocol. A server handle is the caller's from create until
 * delete (or EcatStopMasterServer).
 *
 * Not built yet: every function below answers 0x8004 (not implemented) and
 * writes nothing. */
#ifndef RAVN_MASTER_MASTER_SERVER_API_H
#define RAVN_MASTER_MASTER_SERVER_API_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatDriver;

/* The only server type accepted is 0. */
typedef uint16_t _EcatMasterServerType;
/* Asked with each command's code before it runs; 0 refuses the command. */
typedef uint8_t (*EcatMasterServerCmdFilter)(uint16_t command);

/* flag is not used; hMaster null: the server creates and owns a master;
 * startNow 1 starts listening on port at once. */
RAVN_EXPORT EcatResult EcatMasterServerCreate(void** server, _EcatMasterServerType type, uint8_t startNow,
                                              uint32_t port, uint8_t flag, void* hMaster,
                                              struct tagEcatDriver* driver);
RAVN_EXPORT EcatResult EcatMasterServerStart(void* server);
RAVN_EXPORT EcatResult EcatMasterServerStop(void* server);
RAVN_EXPORT EcatResult EcatMasterServerDelete(void* server);
/* The same as EcatMasterServerDelete. */
RAVN_EXPORT EcatResult EcatStopMasterServer(void* server);
/* filter null removes it. */
RAVN_EXPORT EcatResult EcatMasterServerSetCmdCallback(void* server, EcatMasterServerCmdFilter filter);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_MASTER_SERVER_API_H */
