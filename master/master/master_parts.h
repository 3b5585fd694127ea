// Services of the master's other parts that the master record calls, for the
// parts whose own headers do not exist yet; each part's work moves its
// declarations into its own header. Until then master/stubs/ defines them.
#pragma once

#include <stdint.h>

#include "ravn/master/mailbox.h"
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

// the mailbox's part of a slave's transition
EcatResult EcatMailboxPrepareTransition(struct tagEcatMailBox* mailbox, uint16_t transition);
EcatResult EcatMailboxAddNextTransitionCmd(struct tagEcatMailBox* mailbox, uint16_t transition);
// an init command's result for the current transition (protocol type, position, result)
EcatResult EcatMailboxSetInitCmdState(struct tagEcatMailBox* mailbox, uint8_t type, uint16_t position,
                                      uint16_t result);
EcatResult EcatMailboxSoECommandAdd(struct tagEcatSoE* engine, struct tagEcatMbxSyncRequest* request);

// the slave module's filter of variable handles
EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress, const uint16_t* objectIndex,
                                      const uint8_t* subIndex, uint32_t kindMask);

}  // extern "C"

namespace ravn {

// The mailbox that owns a CoE or SoE engine.
struct tagEcatMailBox* coe_owner(struct tagEcatCoE* engine);
struct tagEcatMailBox* soe_owner(struct tagEcatSoE* engine);

}  // namespace ravn

// The mailbox's init commands and its VoE calls as the loader and the slave
// use them (the slaves' object dictionaries: ravn/master/slave_od.h).
struct tagEcatDescMailbox;
struct tagEcatDescCanInitCmd;
struct tagEcatDescEoEInitCmd;
struct tagEcatDescAoEInitCmd;
struct tagEcatDescSoEInitCmd;
struct tagEcatDescHotConnect;
struct tagEcatDescInitCmd;
struct tagEcatDescCopyInfo;
struct tagEcatMailboxCoEInitCmd;
struct tagEcatMailboxEoEInitCmd;
struct tagEcatMailboxAoEInitCmd;
struct tagEcatMailboxSoEInitCmd;

extern "C" {

EcatResult EcatMailboxGetFailInitCmdState(struct tagEcatMailBox* mailbox, uint8_t mode, uint16_t* kind,
                                          uint16_t* index, uint16_t* value1, uint16_t* value2);
EcatResult EcatMailboxVoESetCallBackHandler(void* engine, void* handler);
EcatResult EcatMailBoxVoEAddWriteData(void* engine, uint32_t a, uint16_t b, uint64_t c, uint16_t length,
                                      const uint8_t* data, int32_t timeoutMs);

struct tagEcatMailboxCoEInitCmd* EcatMailboxCoEInitCmdCreate(void);
EcatResult EcatMailboxCoEInitCmdSetParams(struct tagEcatMailboxCoEInitCmd* command,
                                          const struct tagEcatDescCanInitCmd* desc);
EcatResult EcatMailboxAddCoEInitCmd(struct tagEcatMailBox* mailbox, struct tagEcatMailboxCoEInitCmd* command);
void EcatMailboxCoEInitCmdDestroy(struct tagEcatMailboxCoEInitCmd* command);
struct tagEcatMailboxEoEInitCmd* EcatMailboxEoEInitCmdCreate(void);
EcatResult EcatMailboxEoEInitCmdSetParams(struct tagEcatMailboxEoEInitCmd* command,
                                          const struct tagEcatDescEoEInitCmd* desc);
EcatResult EcatMailboxAddEoEInitCmd(struct tagEcatMailBox* mailbox, struct tagEcatMailboxEoEInitCmd* command);
void EcatMailboxEoEInitCmdDestroy(struct tagEcatMailboxEoEInitCmd* command);
struct tagEcatMailboxAoEInitCmd* EcatMailboxAoEInitCmdCreate(void);
EcatResult EcatMailboxAoEInitCmdSetParams(struct tagEcatMailboxAoEInitCmd* command,
                                          const struct tagEcatDescAoEInitCmd* desc);
EcatResult EcatMailboxAddAoEInitCmd(struct tagEcatMailBox* mailbox, struct tagEcatMailboxAoEInitCmd* command);
void EcatMailboxAoEInitCmdDestroy(struct tagEcatMailboxAoEInitCmd* command);
struct tagEcatMailboxSoEInitCmd* EcatMailboxSoEInitCmdCreate(void);
EcatResult EcatMailboxSoEInitCmdSetParams(struct tagEcatMailboxSoEInitCmd* command,
                                          const struct tagEcatDescSoEInitCmd* desc);
EcatResult EcatMailboxAddSoEInitCmd(struct tagEcatMailBox* mailbox, struct tagEcatMailboxSoEInitCmd* command);
void EcatMailboxSoEInitCmdDestroy(struct tagEcatMailboxSoEInitCmd* command);


// state machine: answers of the slave's init commands
EcatResult EcatSlaveTransitionUnitParseCmd(struct tagEcatSlaveTransitionUnit* unit, struct tagEcatCommand* command,
                                           const uint8_t* header, const uint8_t* data, uint16_t length,
                                           uint16_t wkc);

}  // extern "C"
