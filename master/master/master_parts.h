// Services of the master's other parts that the master record calls, for the
// parts whose own headers do not exist yet; each part's work moves its
// declarations into its own header. Until then master/stubs/ defines them.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"

struct tagEcatMailBox;

extern "C" {

// start and stop
EcatResult EcatMasterStop(tagEcatMaster* master);
EcatResult EcatMasterDisconnect(tagEcatMaster* master);

// mailbox protocols
EcatResult EcatEoETunnelInit(struct tagEcatEoETunnel* tunnel, tagEcatMaster* master);
EcatResult EcatEoETunnelUnInit(struct tagEcatEoETunnel* tunnel);
EcatResult EcatAoEODDriverInit(tagEcatMaster* master);
EcatResult EcatMailBoxSetMaxFrameSize(struct tagEcatMailBox* mailbox, uint16_t slave, uint16_t frameSize,
                                      uint8_t force);
uint16_t EcatMailboxGetStatusBitAddr(struct tagEcatMailBox* mailbox);

// distributed clocks
EcatResult EcatDCSyncCreate(tagEcatMaster* master, struct tagEcatDCSync** dc);
void EcatDCSyncDestroy(struct tagEcatDCSync* dc);
EcatResult EcatDCSyncHookClean(struct tagEcatDCSync* dc);
EcatResult EcatDCSyncHookPostInit(struct tagEcatDCSync* dc);
EcatResult EcatDCSyncReset(struct tagEcatDCSync* dc, uint32_t reasons);

// topology and hot connect
EcatResult EcatTopologyLineCreate(tagEcatMaster* master, struct tagEcatTopologyLine** line);
void EcatTopologyLineDestroy(struct tagEcatTopologyLine* line);
EcatResult EcatHotConnectInitialize(tagEcatMaster* master);

// slave-to-slave copy
EcatResult EcatS2SPostInitSteps(tagEcatMaster* master);
EcatResult EcatS2SMapInputsToOutputs(tagEcatMaster* master);

// worker and explicit identification
EcatResult EcatMasterSetRescanTimeout(tagEcatMaster* master, uint32_t periodMs);
EcatResult EcatMasterCleanScanData(tagEcatMaster* master);
EcatResult EcatExplicitInitialize(tagEcatMaster* master);
// master time (DC time, or the driver's system time without DC)
EcatResult EcatMasterGetTime(tagEcatMaster* master, uint64_t* time, uint16_t* size);

// external gateways
EcatResult EcatMasterFreeExternalGateway(tagEcatMaster* master);

// master object-dictionary interface
EcatResult EcatMasterODInterfaceSlaveAdd(tagEcatMaster* master, struct tagEcatSlave* slave);

}  // extern "C"

namespace ravn {

// Frees the master's slave-to-slave connections and their data.
void s2s_free(tagEcatMaster* master);
// Lets the loader drop the document it holds between pieces.
void loader_drop_cache(tagEcatMaster* master);

}  // namespace ravn
