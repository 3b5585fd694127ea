// The send scheduler: its life, the delayed background frames, the driver's
// receive entry, the waiters and the send-and-wait path.
#include <atomic>
#include <cstring>

#include "engine/cyclic_internal.h"
#include "engine/send_internal.h"
#include "osal/critical_section_internal.h"
#include "master/master_parts.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"
#include "ravn/master/s2s.h"

namespace ravn::send {
namespace {

// Frames travel through two queues, cyclic and acyclic, and their answers come back through one
// receive entry that the driver calls or a waiting thread polls. A sender that wants the answer
// claims a waiter, hands it to the queue as callback context and later collects the result, which
// frees the waiter. Acyclic frames that must wait sit in a priority list and go out when the rest
// of the send period has room, or one at a time by force. Create comes first, then Initialize and
// Attach; Detach, CleanData and Destroy take the parts down again.
constexpr EcatResult kSendFailed = 0x8010;
constexpr EcatResult kGoodWithError = 0x8011;
constexpr EcatResult kTimeout = 0x803D;
// A stop ends the cycles that count receive time-outs: a frame still
// unanswered is given this long, not the rest of its wait.
constexpr uint64_t kStopGraceNs = 20'000'000;

// The send, the failure path and the wait for the result all choose the queue by this test. They
// must agree, or a waiter would be detached from a queue that never held its frames.
bool is_cyclic_priority(uint16_t priority) {
  return priority == ECAT_SEND_PRIORITY_CYCLIC || priority == ECAT_SEND_PRIORITY_CYCLIC_HIGH;
}

// Clears the pointer together with both counts, so a later prepare_cyclic starts from an empty
// array and a repeated call finds nothing left to release.
void free_scratch(tagEcatSendScheduler* scheduler) {
  tagEcatSendCycleState* cycle = &scheduler->cyclicWaiter.cycle;
  EcatFree(cycle->scratch);
  cycle->scratch = nullptr;
  cycle->scratchCount = cycle->scratchCapacity = 0;
}

// Events are made on demand by EcatSendSchedulerSendFrame, so a null pointer here just makes the
// next waiting send create a new one. No thread may still be waiting on an event at this point.
void destroy_events(tagEcatSendScheduler* scheduler) {
  auto drop = [](tagEcatSendWaiter* waiter) {
    if (waiter->event != nullptr) EcatSyncDestroyEvent(waiter->event);
    waiter->event = nullptr;
  };
  drop(&scheduler->cyclicWaiter);
  for (tagEcatSendWaiter& waiter : scheduler->acyclicWaiters) drop(&waiter);
}

// The list is changed under the acyclic queue lock only; its head is also
// read without the lock, to skip the lock while the list is empty.
void set_link(tagEcatDelayedFrame** link, tagEcatDelayedFrame* record) {
  // The release store pairs with the acquire load of the head in
  // EcatSendSchedulerSendDelayedFrames, which runs before that function takes the lock.
  std::atomic_ref<tagEcatDelayedFrame*>(*link).store(record, std::memory_order_release);
}

// Records and head go within one hold of the lock, so a walk under the same lock cannot follow a
// head into freed memory. The null pointer makes the next Initialize allocate the records again.
void free_delayed(tagEcatSendScheduler* scheduler) {
  EcatEnterCriticalSection(scheduler->acyclicQueue.lock);
  EcatFree(scheduler->delayedFrames);
  scheduler->delayedFrames = nullptr;
  set_link(&scheduler->delayedHead, nullptr);
  EcatLeaveCriticalSection(scheduler->acyclicQueue.lock);
}

// Unlinks records that were sent and whose item has gone, or that are free.
void clean_delayed_list(tagEcatSendScheduler* scheduler) {
  // The caller holds the acyclic queue lock. `link` is the address of the pointer that leads to
  // the current record, so the head and a middle record are unlinked by the same store. With A
  // finished and B waiting, the head becomes B and `link` stays where it is, so B is tested next.
  tagEcatDelayedFrame** link = &scheduler->delayedHead;
  while (*link != nullptr) {
    tagEcatDelayedFrame* record = *link;
    // A sent record whose item is still set stays linked: its answer is outstanding, and
    // release_delayed will clear the item later.
    if ((record->sent && record->item == nullptr) || !record->inUse) {
      set_link(link, record->next);
      record->next = nullptr;
    } else {
      link = &record->next;
    }
  }
}

// Leaves both queues without command arrays. maxCommandsPerFrame is kept, so a later Attach can
// rebuild the cyclic arrays to the configured size through prepare_cyclic.
void reset_queues(tagEcatSendScheduler* scheduler) {
  EcatSendQueueClean(&scheduler->cyclicQueue);
  EcatSendQueueClean(&scheduler->acyclicQueue);
  EcatSendQueueInitialize(&scheduler->cyclicQueue, 1, scheduler->cyclicItems, ECAT_SEND_CYCLIC_CAPACITY, 0);
  EcatSendQueueInitialize(&scheduler->acyclicQueue, 0, scheduler->acyclicItems, ECAT_SEND_ACYCLIC_CAPACITY, 0);
}

// The cyclic items get zeroed command arrays of the maximum per frame and the
// per-cycle scratch array that size (none for 0).
EcatResult prepare_cyclic(tagEcatSendScheduler* scheduler) {
  const uint16_t commands = scheduler->maxCommandsPerFrame;
  EcatEnterCriticalSection(scheduler->cyclicQueue.lock);
  EcatResult r =
      EcatSendQueueInitialize(&scheduler->cyclicQueue, 1, scheduler->cyclicItems, ECAT_SEND_CYCLIC_CAPACITY, commands);
  tagEcatSendCycleState* cycle = &scheduler->cyclicWaiter.cycle;
  cycle->scratchCount = 0;
  if (commands == 0) {
    free_scratch(scheduler);
  } else if (!ECAT_FAILED(r)) {
    // The result goes to a separate pointer first: if the call fails, the old array is still
    // reachable through the cycle state and free_scratch can release it.
    void* grown = EcatRealloc(cycle->scratch, commands * sizeof(tagEcatCommand*));
    if (grown == nullptr) {
      r = ECAT_E_OUTOFMEMORY;
    } else {
      cycle->scratch = static_cast<tagEcatCommand**>(grown);
      // Wipes the whole array, including pointers carried over from the previous size, to match
      // the count of 0 set above.
      std::memset(cycle->scratch, 0, commands * sizeof(tagEcatCommand*));
      cycle->scratchCapacity = commands;
    }
  }
  EcatLeaveCriticalSection(scheduler->cyclicQueue.lock);
  return r;
}

}  // namespace

// Takes the first free record and marks it in use under the lock, so two senders cannot get the
// same one. Returns null before Initialize or when all records are taken. The record is not linked
// yet: the caller fills it, its priority included, and then calls insert_delayed.
tagEcatDelayedFrame* search_delayed(tagEcatSendScheduler* scheduler) {
  tagEcatDelayedFrame* found = nullptr;
  EcatEnterCriticalSection(scheduler->acyclicQueue.lock);
  if (scheduler->delayedFrames != nullptr)
    for (uint32_t i = 0; i < ECAT_SEND_DELAYED_FRAMES && found == nullptr; ++i)
      if (!scheduler->delayedFrames[i].inUse) {
        found = &scheduler->delayedFrames[i];
        found->inUse = 1;
        found->sent = 0;
        found->item = nullptr;
        found->next = nullptr;
      }
  EcatLeaveCriticalSection(scheduler->acyclicQueue.lock);
  return found;
}

// Higher priority first; a new record goes behind every one of equal or
// higher priority.
void insert_delayed(tagEcatSendScheduler* scheduler, tagEcatDelayedFrame* record) {
  // With priorities 5, 3, 3 in the list, a new 4 lands right behind the 5 and a new 3 lands at the
  // end, so equal priorities keep their order of arrival.
  EcatEnterCriticalSection(scheduler->acyclicQueue.lock);
  tagEcatDelayedFrame** link = &scheduler->delayedHead;
  while (*link != nullptr && (*link)->priority >= record->priority) link = &(*link)->next;
  // Must come before the link is stored: the other way round, the record would read itself as its
  // successor and the walks would never end.
  record->next = *link;
  set_link(link, record);
  EcatLeaveCriticalSection(scheduler->acyclicQueue.lock);
}

// Gives a record back to the pool, sent or not. A second call for a record already free does
// nothing.
void release_delayed(tagEcatSendScheduler* scheduler, tagEcatDelayedFrame* record) {
  EcatEnterCriticalSection(scheduler->acyclicQueue.lock);
  if (record->inUse) {
    record->item = nullptr;
    // Marked sent even if it never went out, so that waits_for_earlier_frame no longer holds back
    // the later frames of its list.
    record->sent = 1;
    record->inUse = 0;
    // The record has to leave the list before the lock is released. Otherwise search_delayed could
    // hand it out while still linked, and its reset of `next` would cut off the records behind it.
    clean_delayed_list(scheduler);
  }
  EcatLeaveCriticalSection(scheduler->acyclicQueue.lock);
}

// Reads up to `attempts` frames in the calling thread and returns how many were passed on; 0 also
// when there is no driver or it cannot receive. An empty read uses up an attempt but does not end
// the loop.
uint32_t poll_driver(tagEcatSendScheduler* scheduler, uint32_t attempts) {
  tagEcatDriver* driver = scheduler->master != nullptr ? scheduler->master->driver : nullptr;
  if (driver == nullptr || driver->recv_frame == nullptr) return 0;
  uint32_t received = 0;
  // A buffer of the caller's own: several threads may poll at once.
  uint8_t buffer[ECAT_SEND_MAX_FRAME];
  for (uint32_t i = 0; i < attempts; ++i) {
    uint16_t length = 0;
    uint16_t port = 0;
    if (driver->recv_frame(driver->context, buffer, sizeof buffer, &length, &port) != ECAT_S_OK || length == 0)
      continue;
    // The same entry the driver's callback uses, so a polled answer completes its waiter, and
    // triggers delayed frames, just as a delivered one does.
    EcatSendSchedulerDrvRecvCallback(scheduler, buffer, length, port);
    ++received;
  }
  return received;
}

}  // namespace ravn::send

using namespace ravn::send;

extern "C" {

// Expects memory that holds no live scheduler: the memset overwrites locks and pointers without
// releasing them.
RAVN_EXPORT EcatResult EcatSendSchedulerCreate(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  std::memset(scheduler, 0, sizeof(*scheduler));
  scheduler->maxFrameSize = ECAT_SEND_MAX_FRAME;
  // Both queue locks are real: the cycle thread and the receive thread both
  // finish cyclic items, and the lock is uncontended on the card.
  EcatInitializeCriticalSection(&scheduler->cyclicQueue.lock, "ECAT_CYCLIC_QUEUE");
  EcatInitializeCriticalSection(&scheduler->acyclicQueue.lock, "ECAT_ACYCLIC_QUEUE");
  // Held only for a few stores of the waiters' fields, never twice.
  ravn::osal::initialize_plain_section(&scheduler->acyclicWaiterLock, "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK");
  EcatInitializeCriticalSection(&scheduler->logger.lock, "ECAT_SEND_SCHEDULER_LOGGER_LOCK");
  EcatInitializeCriticalSection(&scheduler->dataLogger.lock, "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK");
  if (scheduler->cyclicQueue.lock == nullptr || scheduler->acyclicQueue.lock == nullptr ||
      scheduler->acyclicWaiterLock == nullptr || scheduler->logger.lock == nullptr ||
      scheduler->dataLogger.lock == nullptr) {
    // Works on a half-built scheduler because of the memset above: whatever was not created is
    // still null, and Destroy tests for that.
    EcatSendSchedulerDestroy(scheduler);
    return ECAT_E_OUTOFMEMORY;
  }
  // The waiters only borrow this lock. Destroy deletes it once, through acyclicWaiterLock.
  scheduler->cyclicWaiter.lock = scheduler->acyclicWaiterLock;
  for (tagEcatSendWaiter& waiter : scheduler->acyclicWaiters) waiter.lock = scheduler->acyclicWaiterLock;
  reset_queues(scheduler);
  scheduler->cyclicQueue.receiveTimeout = 2;
  scheduler->acyclicQueue.receiveTimeout = 4;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerInitialize(tagEcatSendScheduler* scheduler, uint16_t maxFrameSize,
                                                   uint16_t maxCommandsPerFrame) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  // Larger requests are cut to ECAT_SEND_MAX_FRAME, which is also the size of the receive buffer
  // in poll_driver.
  scheduler->maxFrameSize = maxFrameSize < ECAT_SEND_MAX_FRAME ? maxFrameSize : ECAT_SEND_MAX_FRAME;
  scheduler->maxCommandsPerFrame = maxCommandsPerFrame;
  EcatResult r = prepare_cyclic(scheduler);
  if (ECAT_FAILED(r)) return r;
  EcatEnterCriticalSection(scheduler->acyclicQueue.lock);
  // Allocated once: a repeated Initialize keeps the records, so frames already waiting in the list
  // are not lost.
  if (scheduler->delayedFrames == nullptr) {
    const uint32_t bytes = ECAT_SEND_DELAYED_FRAMES * sizeof(tagEcatDelayedFrame);
    scheduler->delayedFrames = static_cast<tagEcatDelayedFrame*>(EcatMalloc(bytes));
    if (scheduler->delayedFrames != nullptr) std::memset(scheduler->delayedFrames, 0, bytes);
  }
  r = scheduler->delayedFrames == nullptr ? ECAT_E_OUTOFMEMORY : ECAT_S_OK;
  EcatLeaveCriticalSection(scheduler->acyclicQueue.lock);
  return r;
}

RAVN_EXPORT EcatResult EcatSendSchedulerAttach(tagEcatSendScheduler* scheduler, tagEcatMaster* master) {
  if (scheduler == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The master and the back pointer are set before the driver learns the callback, because a frame
  // may arrive at once and the receive entry drops frames while the master is null.
  scheduler->master = master;
  scheduler->cyclicWaiter.cycle.scheduler = scheduler;
  // A detach freed the scratch array: a reconnected master needs it again.
  EcatSendQueueInitialize(&scheduler->acyclicQueue, 0, scheduler->acyclicItems, ECAT_SEND_ACYCLIC_CAPACITY, 0);
  const EcatResult prepared = prepare_cyclic(scheduler);
  if (ECAT_FAILED(prepared)) return prepared;
  tagEcatDriver* driver = master->driver;
  // A driver without callbacks is no error. callbackAttached is then not set here, and waiting
  // senders poll for their answers instead.
  if (driver == nullptr || driver->set_callback == nullptr) return ECAT_S_OK;
  const EcatResult r = driver->set_callback(driver->context, EcatSendSchedulerDrvRecvCallback, scheduler);
  // Set only after the driver has accepted the callback, since a waiter that sees this flag sleeps
  // on its event and relies on the driver to deliver.
  if (!ECAT_FAILED(r)) std::atomic_ref<uint8_t>(scheduler->callbackAttached).store(1, std::memory_order_release);
  return r;
}

RAVN_EXPORT EcatResult EcatSendSchedulerDetach(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatResult r = ECAT_S_OK;
  // Cleared before the callback is removed, so a send that starts in between chooses polling and
  // not an event that no delivery would set.
  std::atomic_ref<uint8_t>(scheduler->callbackAttached).store(0, std::memory_order_release);
  tagEcatDriver* driver = scheduler->master != nullptr ? scheduler->master->driver : nullptr;
  // The callback goes before the queues and events it would use. A failure here is returned, but
  // the rest is still taken down. The delayed records stay allocated until CleanData or Destroy.
  if (driver != nullptr && driver->set_callback != nullptr) r = driver->set_callback(driver->context, nullptr, nullptr);
  reset_queues(scheduler);
  free_scratch(scheduler);
  destroy_events(scheduler);
  return r;
}

RAVN_EXPORT EcatResult EcatSendSchedulerCleanData(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  // With an end of 0 no start time lies inside the period, so only a forced send can move a
  // delayed frame until the next period is started.
  scheduler->sendPeriodEnd = 0;
  ravn::cyclic::discard(scheduler);
  scheduler->maxFrameSize = ECAT_SEND_MAX_FRAME;
  // The queues are cleaned before the delayed records are freed, because queue items point to
  // those records.
  reset_queues(scheduler);
  free_scratch(scheduler);
  free_delayed(scheduler);
  destroy_events(scheduler);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerDestroy(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  // Both locks are missing or incomplete after a failed Create or an earlier Destroy. The queues
  // then hold nothing to clean, and free_delayed would have no lock to enter.
  if (scheduler->cyclicQueue.lock != nullptr && scheduler->acyclicQueue.lock != nullptr) {
    ravn::cyclic::discard(scheduler);
    EcatSendQueueClean(&scheduler->cyclicQueue);
    EcatSendQueueClean(&scheduler->acyclicQueue);
    free_delayed(scheduler);
  }
  free_scratch(scheduler);
  destroy_events(scheduler);
  ravn::send::logger_free(&scheduler->logger);
  tagEcatCriticalSection** locks[] = {&scheduler->cyclicQueue.lock, &scheduler->acyclicQueue.lock,
                                      &scheduler->acyclicWaiterLock, &scheduler->logger.lock,
                                      &scheduler->dataLogger.lock};
  // Each pointer is cleared after its lock is deleted, so a second Destroy skips them all.
  for (tagEcatCriticalSection** lock : locks) {
    if (*lock != nullptr) EcatDeleteCriticalSection(*lock);
    *lock = nullptr;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerStartSendPeriod(tagEcatSendScheduler* scheduler, uint64_t periodNs) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint64_t now = EcatTimerNsGetCurTimeStampEx();
  // The line counts as free from this moment; a busy time left over from the previous period is
  // dropped. Relaxed order is enough, as each value is read as a plain time estimate.
  std::atomic_ref<uint64_t>(scheduler->lineBusyUntil).store(now, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(scheduler->sendPeriodEnd).store(now + periodNs, std::memory_order_relaxed);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerProcessDelayedFrames(tagEcatSendScheduler*) { return ECAT_S_OK; }

namespace {

// The frames of one list reach the wire in the list's order: a mailbox
// telegram cut into pieces must not have its last piece overtake the first.
bool waits_for_earlier_frame(const tagEcatDelayedFrame* record) {
  // The caller has checked that the record's item is set. The walk covers the whole chain
  // backwards, not just the direct neighbour; an earlier item without a delayed record does not
  // hold anything back.
  for (const tagEcatSendQueueItem* p = record->item->previous; p != nullptr; p = p->previous)
    if (p->delayed != nullptr && !p->delayed->sent) return true;
  return false;
}

}  // namespace

// Sends, in list order, the delayed frames that fit into what is left of the send period. With
// `force` set, one frame goes out even if none fits, so the list still moves when a period is over
// or was never started.
RAVN_EXPORT EcatResult EcatSendSchedulerSendDelayedFrames(tagEcatSendScheduler* scheduler, uint8_t force) {
  if (scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = scheduler->master;
  tagEcatSendQueue* queue = &scheduler->acyclicQueue;
  // Nothing delayed: nothing to send or unlink. A sender that delays a frame
  // calls this after its insertion, so no frame is left behind.
  if (std::atomic_ref<tagEcatDelayedFrame*>(scheduler->delayedHead).load(std::memory_order_acquire) == nullptr)
    return ECAT_S_OK;
  // Held across the driver's send. An answer delivered inside that send enters release_delayed on
  // the same thread, so this lock has to allow repeated entry by its owner.
  EcatEnterCriticalSection(queue->lock);
  const uint32_t limit = master->params != nullptr ? master->params->scheduller_busload_bglimit : 0;
  const uint64_t reservation = master->params != nullptr ? master->params->scheduller_busload_reservation : 25000;
  // The limit counts frames per call, and a value of 0 means none. It applies only with configured
  // parameters and while the master is in OP.
  const bool limited = limit != 0 && (master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) != 0 &&
                       std::atomic_ref<uint8_t>(master->masterState).load() == ECAT_STATE_OP;
  uint32_t sent = 0;
  // The walk starts again after every send: an answer delivered inside the
  // driver's send may release records and unlink them from the list.
  for (bool more = true; more && !(limited && sent >= limit);) {
    tagEcatDelayedFrame* fitting = nullptr;
    for (tagEcatDelayedFrame* record = scheduler->delayedHead; record != nullptr; record = record->next) {
      if (record->sent || record->item == nullptr || waits_for_earlier_frame(record)) continue;
      const uint64_t now = EcatTimerNsGetCurTimeStampEx();
      const uint64_t busy = std::atomic_ref<uint64_t>(scheduler->lineBusyUntil).load(std::memory_order_relaxed);
      // Earliest start: the later of now and the end of the line's busy time, plus the
      // reservation. With now 100000, busy until 130000 and a reservation of 25000 this is 155000;
      // for a period ending at 200000, a frame must then need less than 45000 ns, and exactly
      // 45000 is refused.
      const uint64_t t = (now > busy ? now : busy) + reservation;
      // The cycle opens the next period while acyclic senders walk the list.
      const uint64_t end = std::atomic_ref<uint64_t>(scheduler->sendPeriodEnd).load(std::memory_order_relaxed);
      // The start time does not depend on the frame, so once it is past the end no other record
      // can fit and the search stops.
      if (t >= end) break;
      if (end - t <= wire_time_ns(record->item->length)) continue;  // a shorter one may fit
      fitting = record;
      break;
    }
    more = fitting != nullptr;
    if (!more) break;
    // Marked before the send, because the answer may arrive inside the call and release the
    // record. Another sender could own it by the time the call returns, so it is not touched
    // afterwards.
    fitting->sent = 1;
    ++sent;
    EcatSendQueueSendFrameInternal(fitting->queue, fitting->item, scheduler, fitting->frame);
  }
  if (force && sent == 0) {
    for (tagEcatDelayedFrame* record = scheduler->delayedHead; record != nullptr; record = record->next) {
      if (record->sent || record->item == nullptr || waits_for_earlier_frame(record)) continue;
      record->sent = 1;
      EcatSendQueueSendFrameInternal(record->queue, record->item, scheduler, record->frame);
      // The walk must end here: the send may have unlinked this record and cleared its `next`.
      break;
    }
  }
  clean_delayed_list(scheduler);
  EcatLeaveCriticalSection(queue->lock);
  return ECAT_S_OK;
}

// `context` is the scheduler that Attach registered with the driver. The index of the received
// frame alone decides which queue takes the answer.
RAVN_EXPORT void EcatSendSchedulerDrvRecvCallback(void* context, uint8_t* frame, uint16_t length, uint16_t port) {
  auto* scheduler = static_cast<tagEcatSendScheduler*>(context);
  if (scheduler == nullptr || scheduler->master == nullptr || frame == nullptr) return;
  tagEcatMaster* master = scheduler->master;
  // Logged before any check, so frames refused below show up in the log too.
  EcatSendSchedulerDataLogging(scheduler, frame, length, port, 0);
  uint16_t index = 0;
  if (!EcatFrameGetCommandIndex(frame, length, &index)) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, 8, "Invalid ethernet frame.");
    return;
  }
  if (index >= ECAT_FRAME_INDEX_CYCLIC_FIRST && index <= ECAT_FRAME_INDEX_PREPARED_LAST) {
    EcatSendQueueProcessReceivedFrame(&scheduler->cyclicQueue, scheduler, frame, length, index,
                                      ECAT_SEND_CYCLIC_BASE, port);
  } else if (index >= ECAT_FRAME_INDEX_ACYCLIC_FIRST && index <= ECAT_FRAME_INDEX_ACYCLIC_LAST) {
    EcatSendQueueProcessReceivedFrame(&scheduler->acyclicQueue, scheduler, frame, length, index,
                                      ECAT_SEND_ACYCLIC_BASE, port);
    // An answered acyclic frame pulls the next delayed one along, by force, so waiting frames
    // progress with each answer even without room in the period.
    EcatSendSchedulerSendDelayedFrames(scheduler, 1);
  } else {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, 3, "Wrong EtherCAT frame.");
  }
}

// Reports into the waiter that EcatSendSchedulerSendFrame passed as context. `argument` depends on
// the event: the queue when an item is queued, and a mark of an error in an otherwise good answer
// when it is finished.
RAVN_EXPORT void EcatRecvCallback(void* context, uint32_t event, tagEcatSendQueueItem* item, void* argument,
                                  uint32_t) {
  auto* waiter = static_cast<tagEcatSendWaiter*>(context);
  if (waiter == nullptr || item == nullptr) return;
  if (event == ECAT_SEND_EVENT_QUEUED) {
    // The answer may already have come and the waiter been armed again for
    // the write part in the receive thread.
    ravn::send::Locked lock(waiter->lock);
    if (waiter->firstItem == nullptr) {
      waiter->firstItem = item;
      waiter->queue = static_cast<tagEcatSendQueue*>(argument);
    }
    return;
  }
  if (event != ECAT_SEND_EVENT_FINISHED) return;
  // Frames of one list may finish in the receive thread and in a sweep at once.
  EcatEnterCriticalSection(waiter->lock);
  // The first failure sticks: if the second of three frames fails, the good third one does not
  // overwrite its result.
  if (!ECAT_FAILED(waiter->result)) {
    EcatResult reported = item->result;
    if (!ECAT_FAILED(reported) && argument != nullptr) reported = kGoodWithError;
    waiter->result = reported;
  }
  const EcatResult reported = waiter->result;
  // Only the item with nothing pending behind it ends the wait; the others just add their result.
  const bool last = !item->chainPending;
  if (last) waiter->receivePort = item->receivePort;
  // Copied under the lock and called after it is left: the lock is not meant to be taken twice,
  // and a callback that sends again with a wait would need it.
  const EcatSendPostCallback post = waiter->post;
  void* const postContext = waiter->postContext;
  EcatLeaveCriticalSection(waiter->lock);
  if (!last) return;
  if (item->portSelection == ECAT_SEND_PORT_R5) {
    if (waiter->cycle.scheduler != nullptr && waiter->cycle.scheduler->master != nullptr)
      EcatS2SMapInputsToOutputs(waiter->cycle.scheduler->master);
    return;
  }
  // A post callback replaces the completion: neither the flag nor the event is set. Waiters
  // claimed in EcatSendSchedulerSendFrame have none and take the path below.
  if (post != nullptr) {
    post(postContext, reported);
    return;
  }
  // Once `completed` is set the waiter may be reused: nothing of it is read
  // after the store. A late set on a reused event only wakes its next user
  // once more, who then looks at `completed` again.
  tagEcatSyncEvent* signal = waiter->useEvent ? waiter->event : nullptr;
  // The release store makes the result and receive port written above visible to the acquire load
  // in EcatSendSchedulerGetSendFrameResult.
  std::atomic_ref<uint8_t>(waiter->completed).store(1, std::memory_order_release);
  if (signal != nullptr) EcatSyncSetEvent(signal);
}

RAVN_EXPORT EcatResult EcatSendSchedulerSendFrameInternal(tagEcatSendScheduler* scheduler, tagEcatCommand** commands,
                                                          uint16_t count, uint16_t priority, uint32_t portSelection,
                                                          EcatSendItemCallback callback, void* context) {
  if (scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_FAIL;
  if (is_cyclic_priority(priority)) {
    tagEcatSendQueue* queue = &scheduler->cyclicQueue;
    EcatSendQueueProcessReceiveTimeouts(queue, scheduler);
    return EcatSendQueueSendFrame(queue, scheduler, queue->frame, priority, commands, count, ECAT_SEND_CYCLIC_BASE,
                                  portSelection, callback, context, 0);
  }
  tagEcatSendQueue* queue = &scheduler->acyclicQueue;
  EcatSendQueueProcessReceiveTimeouts(queue, scheduler);
  const EcatResult r = EcatSendQueueSendFrame(queue, scheduler, nullptr, priority, commands, count,
                                              ECAT_SEND_ACYCLIC_BASE, portSelection, callback, context, 0);
  // Runs after the queue call, so a frame that was just delayed gets its chance at once. The
  // returned result is still that of the queue call.
  EcatSendSchedulerSendDelayedFrames(scheduler, 1);
  return r;
}

// Without a wait time no waiter is used and the result tells only about the sending. Otherwise the
// waiter returned in `out` stays claimed until EcatSendSchedulerGetSendFrameResult is called for
// it; when none is free the call gives ECAT_E_BUSY.
RAVN_EXPORT EcatResult EcatSendSchedulerSendFrame(tagEcatSendScheduler* scheduler, tagEcatCommand** commands,
                                                  uint16_t count, uint32_t portSelection, uint64_t waitNs,
                                                  uint16_t priority, tagEcatSendWaiter** out) {
  if (scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_FAIL;
  if (out != nullptr) *out = nullptr;
  if (waitNs == 0)
    return EcatSendSchedulerSendFrameInternal(scheduler, commands, count, priority, portSelection, nullptr, nullptr);
  tagEcatSendWaiter* waiter = nullptr;
  EcatEnterCriticalSection(scheduler->acyclicWaiterLock);
  if (is_cyclic_priority(priority)) {
    // One cyclic waiter: a second waiting sender must not overwrite it.
    if (!scheduler->cyclicWaiter.busy) waiter = &scheduler->cyclicWaiter;
  } else {
    for (tagEcatSendWaiter& candidate : scheduler->acyclicWaiters)
      if (!candidate.busy) {
        waiter = &candidate;
        break;
      }
  }
  // Claimed in the same hold of the lock as the search. From here on the waiter belongs to this
  // thread, so its fields can be filled without the lock.
  if (waiter != nullptr) waiter->busy = 1;
  EcatLeaveCriticalSection(scheduler->acyclicWaiterLock);
  if (waiter == nullptr) return ECAT_E_BUSY;

  waiter->timeoutNs = waitNs;
  waiter->result = ECAT_S_OK;
  waiter->priority = priority;
  waiter->queue = nullptr;
  waiter->firstItem = nullptr;
  waiter->receivePort = 0;
  waiter->post = nullptr;
  waiter->postContext = nullptr;
  std::atomic_ref<uint8_t>(waiter->completed).store(0, std::memory_order_relaxed);
  // Read once and kept for the whole wait, so the result function waits the way the send was
  // prepared for.
  waiter->useEvent = std::atomic_ref<uint8_t>(scheduler->callbackAttached).load(std::memory_order_acquire);
  if (waiter->useEvent) {
    if (waiter->event == nullptr) waiter->event = EcatSyncCreateEvent();
    // Without an event the wait falls back to polling. An existing event is reset before the send,
    // because the answer may already come inside it and its signal must not be wiped.
    if (waiter->event == nullptr) waiter->useEvent = 0;
    else EcatSyncResetEvent(waiter->event);
  }
  EcatResult r = EcatSendSchedulerSendFrameInternal(scheduler, commands, count, priority, portSelection,
                                                    EcatRecvCallback, waiter);
  // A delayed frame is no failure: it sits in the list and will report to the waiter later, so the
  // caller sees success.
  if (ECAT_FAILED(r) && r != ECAT_SEND_RESULT_DELAYED) {
    if (r == ECAT_E_FAIL) r = kSendFailed;
    tagEcatSendQueue* queue = is_cyclic_priority(priority) ? &scheduler->cyclicQueue : &scheduler->acyclicQueue;
    // Some frames of the list may already be queued with this waiter as context. They are cut
    // loose before it is freed, or they would report into its next user's wait.
    detach_context(queue, scheduler, waiter);
    EcatEnterCriticalSection(scheduler->acyclicWaiterLock);
    waiter->busy = 0;
    EcatLeaveCriticalSection(scheduler->acyclicWaiterLock);
    return r;
  }
  if (out != nullptr) *out = waiter;
  return r == ECAT_SEND_RESULT_DELAYED ? ECAT_S_OK : r;
}

// Waits until the waiter is completed or its time is up, then frees it, so a waiter may be passed
// in only once. A null waiter, as left by a send without wait time, counts as success. The
// time-out runs from this call, not from the send.
RAVN_EXPORT EcatResult EcatSendSchedulerGetSendFrameResult(tagEcatSendScheduler* scheduler, tagEcatSendWaiter* waiter,
                                                           uint16_t* receivePort) {
  if (waiter == nullptr) return ECAT_S_OK;
  if (scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = scheduler->master;
  tagEcatSendQueue* queue =
      is_cyclic_priority(waiter->priority) ? &scheduler->cyclicQueue : &scheduler->acyclicQueue;
  auto completed = [waiter] { return std::atomic_ref<uint8_t>(waiter->completed).load(std::memory_order_acquire) != 0; };
  EcatResult result = ECAT_S_OK;
  // An answer that came inside the send needs no clock.
  uint64_t deadline = completed() ? 0 : EcatTimerNsGetCurTimeStampEx() + waiter->timeoutNs;
  bool stopping = false;
  // The longest sleep between two sweeps for overdue frames: one cycle of the matching kind. A
  // mailbox cycle of 50000 us gives 50000000 ns and is then cut to 20000000. The widening comes
  // before the multiplication, so the product does not overflow 32 bits.
  uint64_t slice = is_cyclic_priority(waiter->priority) ? master->cycleTimeNs
                                                        : uint64_t{master->mailboxCycleTimeUs} * 1000u;
  if (slice == 0) slice = waiter->timeoutNs;
  // A stop is seen within its grace.
  if (slice > kStopGraceNs) slice = kStopGraceNs;
  for (;;) {
    if (completed()) break;
    const uint64_t now = EcatTimerNsGetCurTimeStampEx();
    if (!stopping && std::atomic_ref<uint8_t>(master->stopRequest).load(std::memory_order_acquire) != 0) {
      stopping = true;
      // The deadline is only ever brought forward: with 300 ms left it becomes 20 ms, with 5 ms
      // left it stays.
      if (deadline > now + kStopGraceNs) deadline = now + kStopGraceNs;
    }
    if (now >= deadline) {
      // Nothing of this list may report into the waiter once it is free.
      detach_context(queue, scheduler, waiter);
      // The answer may have come between the check at the top of the loop and the detach; it then
      // still counts as completed.
      if (!completed()) result = kTimeout;
      break;
    }
    const uint64_t left = deadline - now;
    if (waiter->useEvent) {
      EcatSyncWaitEvent(waiter->event, slice < left ? slice : left);
    } else if (poll_driver(scheduler, 1) == 0) {
      // Nothing was received, so the thread yields for at most 20 us, or less when the deadline is
      // nearer.
      EcatTimerNsSleep(left < 20000u ? left : 20000u);
    }
    // The sweep can finish overdue frames through the callback and so complete this very waiter;
    // the loop then sees it at its next turn.
    if (!completed()) EcatSendQueueProcessReceiveTimeouts(queue, scheduler);
  }
  EcatEnterCriticalSection(scheduler->acyclicWaiterLock);
  // A time-out found above wins over the stored result. Result and port are copied before `busy`
  // is cleared, since another sender may claim the waiter right after.
  if (result == ECAT_S_OK) result = waiter->result;
  if (receivePort != nullptr) *receivePort = waiter->receivePort;
  waiter->busy = 0;
  EcatLeaveCriticalSection(scheduler->acyclicWaiterLock);
  return result;
}

}  // extern "C"

namespace ravn {

// Lock order is cyclic, then acyclic. Code that needs both must keep to it, or two threads could
// each hold one and wait for the other. Each call needs a matching send_queues_leave.
void send_queues_enter(tagEcatSendScheduler* scheduler) {
  EcatEnterCriticalSection(scheduler->cyclicQueue.lock);
  EcatEnterCriticalSection(scheduler->acyclicQueue.lock);
}

void send_queues_leave(tagEcatSendScheduler* scheduler) {
  EcatLeaveCriticalSection(scheduler->acyclicQueue.lock);
  EcatLeaveCriticalSection(scheduler->cyclicQueue.lock);
}

}  // namespace ravn
