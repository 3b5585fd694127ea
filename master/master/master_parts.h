// Services of the master's other parts that the master record calls, for the
// parts whose own headers do not exist yet; each part's work moves its
// declarations into its own header. Until then master/stubs/ defines them.
#pragma once

#include <stdint.h>

#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_foe.h"
#include "ravn/master/mailbox_init.h"
#include "ravn/master/mailbox_requests.h"
#include "ravn/master/mailbox_voe.h"
#include "ravn/master/master.h"
#include "ravn/master/worker.h"

extern "C" {

// mailbox protocols
EcatResult EcatEoETunnelInit(struct tagEcatEoETunnel* tunnel, tagEcatMaster* master);
EcatResult EcatEoETunnelUnInit(struct tagEcatEoETunnel* tunnel);
EcatResult EcatAoEODDriverInit(tagEcatMaster* master);

// the gateways' cycle calls: the last result, 2 when none ran
EcatResult EcatMasterCallExtGatewayFunc(tagEcatMaster* master);

// requested state (the worker's job)
RAVN_EXPORT EcatResult EcatMasterSetRequestState(tagEcatMaster* master, uint8_t state);
// loading an ENI file
RAVN_EXPORT EcatResult EcatMasterInitFromFileA(tagEcatMaster* master, const char* path);

}  // extern "C"

namespace ravn {

// Lets the loader drop the document it holds between pieces.
void loader_drop_cache(tagEcatMaster* master);
// EcatMasterClear; keepTrace leaves the trace store as it is, so a failed
// load's messages survive the clearing that follows it.
EcatResult master_clear(tagEcatMaster* master, bool keepTrace);

// Frees the auto-recovery AL-status-code buffers.
void free_recovery_buffers(tagEcatMaster* master);

}  // namespace ravn

// Mailbox engines behind the synchronous wrappers of the process image.
struct tagEcatCoE;
struct tagEcatSoE;
struct tagEcatCoEObject;
struct tagEcatMbxSyncRequest;
struct tagEcatVariable;

extern "C" {

EcatResult EcatMailboxSoECommandAdd(struct tagEcatSoE* engine, struct tagEcatMbxSyncRequest* request);

// the engines' init queues (0 when queued) and whether they hold init work
EcatResult EcatMailBoxEoEAddInitData(void* engine, uint8_t type, uint16_t length, const uint8_t* data);
uint8_t EcatMailBoxEoEIsInitData(void* engine);
EcatResult EcatMailBoxAoEAddInitObject(void* engine, uint16_t timeoutMs, uint16_t length, const uint8_t* data,
                                       uint16_t position);
uint8_t EcatMailBoxAoEIsInitObject(void* engine);
EcatResult EcatMailBoxSoEAddInitObject(void* engine, const struct tagEcatMailboxSoEInitCmd* command,
                                       uint16_t position);
uint8_t EcatMailBoxSoEIsInitObject(void* engine);
// EoE frame switching: the engine's entry of a MAC (255 unknown), a frame queued
uint8_t EcatEoEFindMACAddress(void* engine, const uint8_t* mac);
EcatResult EcatEoeAddEthernetFrame(void* engine, uint8_t flags, uint16_t length, const uint8_t* frame, uint8_t entry);
// an AoE command queued on the engine (7)
EcatResult EcatMailboxAoECommandAdd(void* engine, void* command);

// the slave module's filter of variable handles
EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress, const uint16_t* objectIndex,
                                      const uint8_t* subIndex, uint32_t kindMask);

}  // extern "C"

namespace ravn {

// The mailbox that owns a CoE or SoE engine.
struct tagEcatMailBox* coe_owner(struct tagEcatCoE* engine);
struct tagEcatMailBox* soe_owner(struct tagEcatSoE* engine);

}  // namespace ravn

// The mailbox's VoE calls as the loader and the slave use them (the slaves'
// object dictionaries: ravn/master/slave_od.h).
struct tagEcatDescMailbox;
struct tagEcatDescCanInitCmd;
struct tagEcatDescEoEInitCmd;
struct tagEcatDescAoEInitCmd;
struct tagEcatDescSoEInitCmd;
struct tagEcatDescHotConnect;
struct tagEcatDescInitCmd;
struct tagEcatDescCopyInfo;

extern "C" {

// state machine: answers of the slave's init commands
EcatResult EcatSlaveTransitionUnitParseCmd(struct tagEcatSlaveTransitionUnit* unit, struct tagEcatCommand* command,
                                           const uint8_t* header, const uint8_t* data, uint16_t length,
                                           uint16_t wkc);

}  // extern "C"
