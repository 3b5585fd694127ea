// Services of the master's other parts that the master record and its
// neighbours call, declared here where the part has no internal header of its
// own; each is defined in its part's source.
#pragma once

#include <stdint.h>

#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/mailbox_eoe.h"
#include "ravn/master/mailbox_foe.h"
#include "ravn/master/mailbox_init.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/mailbox_requests.h"
#include "ravn/master/mailbox_voe.h"
#include "ravn/master/master.h"
#include "ravn/master/worker.h"

extern "C" {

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
struct tagEcatCoEObject;
struct tagEcatVariable;

extern "C" {

// the slave module's filter of variable handles
EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress, const uint16_t* objectIndex,
                                      const uint8_t* subIndex, uint32_t kindMask);

}  // extern "C"

namespace ravn {

// The mailbox that owns a CoE or SoE engine.
struct tagEcatMailBox* coe_owner(struct tagEcatCoE* engine);
struct tagEcatMailBox* soe_owner(tagEcatMailboxSoE* engine);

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
