// The mailbox request record and what the master's start and stop need of
// the pending list. Internal to the library and its tests.
#pragma once

#include <cstdint>

#include "ravn/master/coe.h"
#include "ravn/master/mailbox_requests.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/osal.h"
#include "ravn/master/process_image.h"

namespace ravn::mailbox {

// The SoE part of a request: the engine's command record, whose pointers
// lead into the request's own fields, and the room of the data buffer.
struct SoERequestCommand {
  uint8_t type;  // ECAT_SOE_REQUEST_*
  uint32_t room;
  tagEcatSoECommand command;
};

}  // namespace ravn::mailbox

// Owned by its creator until destroyed; the master's pending list refers to
// it from a write answered 7 until a wait, a destroy's sweep or stop ends it.
struct tagEcatMailboxRequest {
  uint32_t type;  // ECAT_MAILBOX_REQUEST_COE / _SOE
  uint32_t dataLength;
  uint32_t readPosition;
  uint8_t* data;  // EcatMalloc'd
  uint8_t finished;
  uint8_t destroyRequested;
  tagEcatSyncEvent* event;  // made by the write; its presence marks the request written
  uint32_t timeoutMs;
  uint16_t fixedAddress;
  uint16_t slaveIndex;
  EcatResult result;
  tagEcatCoEObject coe;
  uint8_t driveNo;
  uint8_t elementFlags;
  uint16_t idn;
  uint16_t errorCode;
  ravn::mailbox::SoERequestCommand soe;
  // Threads blocked in a wait on it: it is neither destroyed nor swept meanwhile.
  uint32_t waiters;
  // The event fired: auto-reset events forget it once taken.
  uint8_t signalled;
  // The master it was made on; NULL once that master was destroyed (under
  // the registry's own lock).
  tagEcatMaster* owner;
};

namespace ravn::mailbox {

// The pending list pointer. Start makes the list under ECAT_MASTER_LOCK_EX,
// which the requests' own lock ranks below, so it cannot take
// ECAT_MB_REQUESTS to publish it: the pointer is read and written atomically,
// and its entries are touched only with ECAT_MB_REQUESTS held.
tagEcatMailboxRequest** request_list(const tagEcatMaster* master);
void set_request_list(tagEcatMaster* master, tagEcatMailboxRequest** list);

// Capacity of the master's pending list (mailbox.maxactiverequests).
uint32_t request_capacity(tagEcatMaster* master);
// At stop, with ECAT_MB_REQUESTS held and the threads joined: every pending
// request completes (the engine's result, else 0x803A) and wakes its
// waiters; requests destroyed while pending are freed.
void end_requests(tagEcatMaster* master);

// The requests still existing when their master is destroyed outlive it:
// its stop ended them and took them off its list, so nothing refers to them
// but their creator, who may still destroy them.
void orphan_requests(tagEcatMaster* master);
// A request whose master was destroyed: freed, 0. 0x8002 for any pointer
// that is not such a request (it is not touched).
EcatResult release_orphan(tagEcatMailboxRequest* request);

}  // namespace ravn::mailbox
