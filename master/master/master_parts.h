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

// process-data cycle hooks the cyclic frames call
EcatResult EcatMasterUpdateProcessDataPostReadCallback(tagEcatMaster* master, uint32_t result);
EcatResult EcatMasterSetDefaultInputProcessData(tagEcatMaster* master, struct tagEcatCommand** commands,
                                                uint16_t count, uint8_t apply);
EcatResult EcatMasterSendPiStatusEventOnSendRecvError(tagEcatMaster* master, struct tagEcatCommand** commands,
                                                      uint16_t count, uint8_t error);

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
// the cyclic frames' hooks: ownership and fill of the DC datagrams, and the
// command byte around a safety resend of the frame that holds them
uint8_t EcatDCSyncHookIsOwnedCmd(struct tagEcatDCSync* dc, struct tagEcatCommand* command);
EcatResult EcatDCSyncHookFillCmd(struct tagEcatDCSync* dc, struct tagEcatCommand* command);
EcatResult EcatDCSyncHookBeforeResendSafetyFrame(struct tagEcatDCSync* dc, struct tagEcatSendQueueItem* item);
EcatResult EcatDCSyncHookBeforeAfterSafetyFrame(struct tagEcatDCSync* dc, struct tagEcatSendQueueItem* item);

// topology and hot connect
EcatResult EcatTopologyLineCreate(tagEcatMaster* master, struct tagEcatTopologyLine** line);
void EcatTopologyLineDestroy(struct tagEcatTopologyLine* line);
EcatResult EcatHotConnectInitialize(tagEcatMaster* master);

// slave-to-slave copy
EcatResult EcatS2SPostInitSteps(tagEcatMaster* master);
EcatResult EcatS2SMapInputsToOutputs(tagEcatMaster* master);
// every destination of every connection, handed to `function`; 0
EcatResult EcatS2SMapInputsToOutputsCheck(tagEcatMaster* master, void* context, EcatS2SCheckCallback function);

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

// Mailbox engines behind the synchronous wrappers of the process image.
struct tagEcatCoE;
struct tagEcatSoE;
struct tagEcatCoEObject;
struct tagEcatMbxSyncRequest;
struct tagEcatVariable;

extern "C" {

uint8_t EcatMailboxGetState(struct tagEcatMailBox* mailbox);
EcatResult EcatMailBoxCoEAddObject(struct tagEcatCoE* engine, struct tagEcatCoEObject* request);
EcatResult EcatMailBoxCoEAddSdoODLoadObject(struct tagEcatCoE* engine, struct tagEcatMbxSyncRequest* request);
EcatResult EcatMailBoxCoEAddSdoODescriptionObject(struct tagEcatCoE* engine, struct tagEcatMbxSyncRequest* request);
EcatResult EcatMailBoxCoEAddSdoOEntryDescriptionObject(struct tagEcatCoE* engine,
                                                       struct tagEcatMbxSyncRequest* request);
EcatResult EcatMailboxSoECommandAdd(struct tagEcatSoE* engine, struct tagEcatMbxSyncRequest* request);

// slave-to-slave copy of the master's variables and connections
EcatResult EcatS2SAddMappingOutputsVariables(tagEcatMaster* master, const struct tagEcatVariable* variable);
EcatResult EcatS2SSetConnection(tagEcatMaster* master, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                uint32_t bitSize);
EcatResult EcatS2SDeleteConnection(tagEcatMaster* master, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                   uint32_t bitSize);
EcatResult EcatS2SGetS2SConnectedInputs(tagEcatMaster* master, uint16_t* sources, uint16_t* count);
EcatResult EcatS2SGetS2SConnectedOutputs(tagEcatMaster* master, uint16_t sourceBitOffset, uint16_t* destinations,
                                         uint16_t* count);
EcatResult EcatS2SGetS2SConnections(tagEcatMaster* master, uint32_t firstPair, uint32_t* sources,
                                    uint32_t* destinations, uint32_t* sizes, uint32_t* count);

// the slave module's filter of variable handles
EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress, const uint16_t* objectIndex,
                                      const uint8_t* subIndex, uint32_t kindMask);

}  // extern "C"

namespace ravn {

// The mailbox that owns a CoE or SoE engine.
struct tagEcatMailBox* coe_owner(struct tagEcatCoE* engine);
struct tagEcatMailBox* soe_owner(struct tagEcatSoE* engine);

}  // namespace ravn
