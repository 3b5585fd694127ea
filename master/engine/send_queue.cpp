// Send queues: slots, transmission through the driver, matching answers to
// their frames, redundancy resends, receive time-outs and finishing.
//
// Every item is finished exactly once: the winner among answer, time-out,
// ring wrap and a waiter's time-out is whoever finds the item still holding
// commands under the queue lock (both queues have a real lock).
#include <atomic>
#include <cstring>
#include <thread>

#include "engine/command_internal.h"
#include "engine/send_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"

namespace ravn::send {
namespace {

constexpr EcatResult kSendFailed = 0x8010;
constexpr EcatResult kTimeout = 0x803D;
constexpr uint32_t kEventFrameReceive = 0x20030008u;

struct QueueLock : Locked {
  explicit QueueLock(tagEcatSendQueue* queue) : Locked(queue->lock) {}
};

// The item whose finishing callback this thread runs (innermost), if any.
thread_local const tagEcatSendQueueItem* finishing_here = nullptr;

// The queue lock, taken once the slot the next frame goes to is no longer
// read by the finishing callback of the frame that held it: that callback
// runs outside the lock, and a ring of lost answers comes round meanwhile.
// The thread running that callback (sending from it) does not wait for itself.
class SlotLock {
 public:
  explicit SlotLock(tagEcatSendQueue* queue) : lock_(queue->lock) {
    for (uint32_t step = 0;; ++step) {
      EcatEnterCriticalSection(lock_);
      if (queue->items == nullptr || queue->capacity == 0) return;
      const tagEcatSendQueueItem* next = &queue->items[queue->writeIndex];
      if (next->finishing == 0 || next == finishing_here) return;
      EcatLeaveCriticalSection(lock_);
      wait_step(step);
    }
  }
  ~SlotLock() { EcatLeaveCriticalSection(lock_); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

uint8_t is_cyclic(const tagEcatSendQueue* queue) { return queue->kind; }

uint16_t choose_port(const tagEcatMaster* master, uint32_t selection) {
  if (selection == 1) return 0;
  if (selection >= 2 && selection <= 0xFFFFFFFEu) return 1;
  return master->redundancyState == 2 ? 1 : 0;
}

bool automatic(uint32_t selection) { return selection == ECAT_SEND_PORT_AUTO || selection == ECAT_SEND_PORT_AUTO_ALL; }

// The cycle thread advances the counter while others read it.
uint32_t cycle_counter(tagEcatMaster* master) {
  return std::atomic_ref<uint32_t>(master->cycleCounter).load(std::memory_order_relaxed);
}

bool thread_runs(tagEcatMaster* master) { return EcatMasterThreadIsStarted(&master->processThread) != 0; }

// One transmission on `port` (steps shared by sending and resending).
EcatResult put_on_wire(tagEcatSendQueue* queue, tagEcatSendQueueItem* item, tagEcatSendScheduler* scheduler,
                       uint8_t* frame, uint16_t port) {
  tagEcatMaster* master = scheduler->master;
  item->sendTime = EcatTimerNsGetCurTimeStampEx();
  if (item->deadline == 0) {
    item->deadline = cycle_counter(master) + queue->receiveTimeout;
    if (item->deadline == 0) item->deadline = 1;
  }
  item->portUsed = port;
  EcatSendSchedulerDataLogging(scheduler, frame, static_cast<uint16_t>(item->length), port, 1);
  const uint16_t primary = master->redundancyState == 2 ? 1 : 0;
  if (port == primary)
    std::atomic_ref<uint32_t>(scheduler->primaryLineBytes).fetch_add(item->length, std::memory_order_relaxed);
  tagEcatDriver* driver = master->driver;
  EcatResult r = ECAT_E_FAIL;
  item->inDriverSend = 1;
  if (driver != nullptr && driver->send_frame != nullptr)
    r = driver->send_frame(driver->context, frame, static_cast<uint16_t>(item->length), port);
  item->inDriverSend = 0;
  item->sendResult = r;
  return r;
}

// Both queues send, each under its own lock: the estimate is shared.
void advance_line(tagEcatSendScheduler* scheduler, const tagEcatSendQueueItem* item) {
  std::atomic_ref<uint64_t> busy(scheduler->lineBusyUntil);
  uint64_t old = busy.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = (item->sendTime > old ? item->sendTime : old) + wire_time_ns(item->length);
  } while (!busy.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

void done_sending(tagEcatSendQueue* queue, tagEcatSendQueueItem* item, tagEcatSendScheduler* scheduler) {
  advance_line(scheduler, item);
  log_step(&scheduler->logger, item, LogStep::DoneSending, is_cyclic(queue));
}

void raise_frame_event(tagEcatMaster* master, EcatResult result) {
  if (result == 0x8037 || result == 0x8038 || result == 0x8016)
    ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(master->object, kEventFrameReceive, static_cast<uint32_t>(result),
                                                     0u, 0u);
}

// One transmission of a queued frame; the caller holds the queue lock.
EcatResult transmit(tagEcatSendQueue* queue, tagEcatSendQueueItem* item, tagEcatSendScheduler* scheduler,
                    uint8_t* frame) {
  tagEcatMaster* master = scheduler->master;
  uint16_t port = choose_port(master, item->portSelection);
  item->received = 0;
  log_step(&scheduler->logger, item, LogStep::Sending, is_cyclic(queue));
  EcatResult r = put_on_wire(queue, item, scheduler, frame, port);
  if (ECAT_FAILED(r) && master->redundancyState != 0 && automatic(item->portSelection)) {
    port = port == 0 ? 1 : 0;
    item->resent = 1;
    r = put_on_wire(queue, item, scheduler, frame, port);
  }
  if (ECAT_FAILED(r))
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kSendErrorCode, "Unable to send ethernet frame. Error code: 0x%04X.",
                       static_cast<unsigned>(r));
  done_sending(queue, item, scheduler);
  // An answer may already have finished the item inside the driver's send.
  if (item->commandCount != 0 || item->isStatic) item->result = ECAT_FAILED(r) ? kSendFailed : ECAT_S_OK;
  return r;
}

}  // namespace

// Redundancy resend or the decision to finish; under the queue lock. Answers
// true when the caller must finish the item with `*reason` (outside the lock).
bool resend_or_finish(tagEcatSendQueueItem* item, tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler,
                      uint8_t* frame, uint8_t error, uint32_t* reason) {
  tagEcatMaster* master = scheduler->master;
  *reason = error ? ECAT_SEND_FINISH_ERROR : ECAT_SEND_FINISH_NORMAL;
  bool resend = master->redundancyState != 0 && !item->resent;
  if (resend && is_cyclic(queue)) {
    resend = error != 0;
  } else if (resend) {
    if (!automatic(item->portSelection)) {
      resend = false;
    } else if (!thread_runs(master) && error) {
      resend = true;
    } else if (item->portSelection == ECAT_SEND_PORT_AUTO) {
      if (std::atomic_ref<uint16_t>(master->lastSlaveCounts[1]).load() != 0 && item->portUsed == 0) resend = true;
      else if (std::atomic_ref<uint16_t>(master->lastSlaveCounts[0]).load() != 0 && item->portUsed == 1) resend = true;
      else resend = master->redundancyState == 3;
    } else {
      // Bit 8 of the line state: the slave-count scan's line-closed mark.
      // The slave-count scan stores the line state on another thread.
      const uint16_t lineState = std::atomic_ref<uint16_t>(master->lineState).load(std::memory_order_relaxed);
      resend = (lineState & 0x100u) != 0 || master->redundancyState == 3;
    }
  }
  if (!resend) {
    item->resent = 1;
    return true;
  }
  // Slaves alter the source address on the way; the resend carries ours.
  std::memcpy(frame + 6, master->sourceMac, 6);
  item->received = 0;
  log_resend(&scheduler->logger, item, is_cyclic(queue));
  const uint16_t port = item->portUsed == 0 ? 1 : 0;
  // Marked before sending: an answer delivered inside the driver's send
  // finishes the item instead of resending it again.
  item->resent = 1;
  const EcatResult r = put_on_wire(queue, item, scheduler, frame, port);
  done_sending(queue, item, scheduler);
  if (ECAT_FAILED(r)) {
    item->sendResult = 0;
    return true;
  }
  return false;
}

// Reserves a slot under the held queue lock; an overwritten outstanding item
// is handed back to be finished outside the lock.
EcatResult reserve_slot(tagEcatSendQueue* queue, tagEcatFrameLogger* logger, uint16_t needed, uint16_t* slot,
                        tagEcatSendQueueItem** dropped) {
  *dropped = nullptr;
  if (queue->items == nullptr || queue->capacity == 0) return ECAT_E_FAIL;
  const uint16_t s = queue->writeIndex;
  tagEcatSendQueueItem* item = &queue->items[s];
  if (item->loggerSlot != ECAT_SEND_LOGGER_NONE) log_step(logger, item, LogStep::DoneLogging, is_cyclic(queue));
  if (item->commandCapacity < needed) {
    void* grown = EcatRealloc(item->commands, static_cast<uint32_t>(needed * sizeof(tagEcatCommand*)));
    if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
    item->commands = static_cast<tagEcatCommand**>(grown);
    std::memset(item->commands + item->commandCapacity, 0,
                (needed - item->commandCapacity) * sizeof(tagEcatCommand*));
    item->commandCapacity = needed;
  }
  uint16_t next = static_cast<uint16_t>(s + 1);
  if (next >= queue->capacity) next = 0;
  if (next == queue->readIndex) {
    tagEcatSendQueueItem* oldest = &queue->items[next];
    if (oldest->commandCount != 0) {
      oldest->result = kTimeout;
      *dropped = oldest;
    }
    queue->readIndex = static_cast<uint16_t>(queue->readIndex + 1 >= queue->capacity ? 0 : queue->readIndex + 1);
  }
  queue->writeIndex = next;
  *slot = s;
  return ECAT_S_OK;
}

// Waits until no item of the queue runs a callback with this context (a
// waiter must not be reused while an answer still reports into it).
void wait_callbacks(tagEcatSendQueue* queue, void* context) {
  for (int spins = 0; spins < 100000; ++spins) {
    bool running = false;
    {
      QueueLock lock(queue);
      for (uint16_t i = 0; i < queue->capacity && !running; ++i)
        running = queue->items[i].finishing != 0 && queue->items[i].callbackContext == context;
    }
    if (!running) return;
    wait_step(static_cast<uint32_t>(spins));
  }
}

// Detaches every item of the queue that reports into `context` (all frames
// of a split list) and finishes them.
void detach_context(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler, void* context) {
  if (queue == nullptr || queue->items == nullptr) return;
  for (uint16_t i = 0; i < queue->capacity; ++i) {
    tagEcatSendQueueItem* item = &queue->items[i];
    bool finish = false;
    {
      QueueLock lock(queue);
      if (item->callbackContext == context && item->callback != nullptr) {
        item->callback = nullptr;
        finish = item->commandCount != 0;
      }
    }
    if (finish) EcatSendFrameCleanCommands(item, scheduler, queue, ECAT_SEND_FINISH_NORMAL);
  }
  wait_callbacks(queue, context);
}

void quiesce_context(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler, void* context) {
  if (queue == nullptr || queue->items == nullptr) return;
  for (uint32_t step = 0;; ++step) {
    tagEcatSendQueueItem* detached[ECAT_SEND_ACYCLIC_CAPACITY];
    uint16_t count = 0;
    bool running = false;
    {
      QueueLock lock(queue);
      for (uint16_t i = 0; i < queue->capacity; ++i) {
        tagEcatSendQueueItem* item = &queue->items[i];
        if (item->callbackContext != context) continue;
        if (item->finishing != 0) running = true;
        if (item->callback == nullptr) continue;
        item->callback = nullptr;
        if (item->commandCount != 0) detached[count++] = item;
      }
    }
    for (uint16_t k = 0; k < count; ++k)
      EcatSendFrameCleanCommands(detached[k], scheduler, queue, ECAT_SEND_FINISH_NORMAL);
    // A report still running may have sent frames into the context since.
    if (!running) return;
    wait_step(step);
  }
}

}  // namespace ravn::send

using namespace ravn::send;

extern "C" {

RAVN_EXPORT EcatResult EcatSendQueueInitialize(tagEcatSendQueue* queue, uint8_t kind, tagEcatSendQueueItem* items,
                                               uint16_t capacity, uint16_t commandCapacity) {
  if (queue == nullptr || items == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSendQueueClean(queue);
  QueueLock lock(queue);
  queue->kind = kind;
  queue->capacity = capacity < ECAT_SEND_ACYCLIC_CAPACITY ? capacity : ECAT_SEND_ACYCLIC_CAPACITY;
  queue->items = items;
  for (uint16_t i = 0; i < queue->capacity; ++i) {
    tagEcatSendQueueItem* item = &items[i];
    std::memset(item, 0, sizeof(*item));
    item->loggerSlot = ECAT_SEND_LOGGER_NONE;
    if (commandCapacity != 0) {
      item->commands = static_cast<tagEcatCommand**>(EcatMalloc(commandCapacity * sizeof(tagEcatCommand*)));
      if (item->commands == nullptr) return ECAT_E_OUTOFMEMORY;
      std::memset(item->commands, 0, commandCapacity * sizeof(tagEcatCommand*));
      item->commandCapacity = commandCapacity;
    }
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendQueueClean(tagEcatSendQueue* queue) {
  if (queue == nullptr) return ECAT_E_INVALIDPOINTER;
  QueueLock lock(queue);
  if (queue->items != nullptr) {
    for (uint16_t i = 0; i < queue->capacity; ++i) {
      tagEcatSendQueueItem* item = &queue->items[i];
      if (!item->isStatic)
        for (uint16_t c = 0; c < item->commandCount; ++c)
          if (item->commands[c] != nullptr) ravn::command::release(item->commands[c]);
      EcatFree(item->commands);
      std::memset(item, 0, sizeof(*item));
      item->loggerSlot = ECAT_SEND_LOGGER_NONE;
    }
  }
  queue->readIndex = 0;
  queue->writeIndex = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendQueueDestroy(tagEcatSendQueue*) { return ECAT_S_OK; }

RAVN_EXPORT EcatResult EcatSendSchedulerSendQueueSetRecvTimeout(tagEcatSendQueue* queue, uint32_t cycles) {
  if (queue == nullptr) return ECAT_E_INVALIDPOINTER;
  QueueLock lock(queue);
  queue->receiveTimeout = cycles;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendQueueSearchFrame(tagEcatSendScheduler* scheduler, tagEcatSendQueue* queue,
                                                uint16_t needed, uint16_t* slot) {
  if (scheduler == nullptr || queue == nullptr || slot == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSendQueueItem* dropped = nullptr;
  EcatResult r;
  {
    SlotLock lock(queue);
    r = reserve_slot(queue, &scheduler->logger, needed, slot, &dropped);
  }
  if (dropped != nullptr) EcatSendFrameCleanCommands(dropped, scheduler, queue, ECAT_SEND_FINISH_NORMAL);
  return r;
}

RAVN_EXPORT EcatResult EcatSendQueueSendFrameInternal(tagEcatSendQueue* queue, tagEcatSendQueueItem* item,
                                                      tagEcatSendScheduler* scheduler, uint8_t* frame) {
  if (queue == nullptr || item == nullptr || scheduler == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  QueueLock lock(queue);
  return transmit(queue, item, scheduler, frame);
}

RAVN_EXPORT EcatResult EcatSendQueueSendFrame(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler,
                                              uint8_t* frame, uint16_t priority, tagEcatCommand** commands,
                                              uint16_t count, uint8_t indexBase, uint32_t portSelection,
                                              EcatSendItemCallback callback, void* context, uint8_t resent) {
  if (queue == nullptr || scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0 || queue->capacity == 0 || commands == nullptr) return ECAT_E_FAIL;
  tagEcatMaster* master = scheduler->master;
  uint16_t done = 0;
  EcatResult result = ECAT_S_OK;
  tagEcatSendQueueItem* previous = nullptr;
  while (done < count) {
    tagEcatDelayedFrame* delayed = nullptr;
    tagEcatSendQueueItem* dropped = nullptr;
    tagEcatSendQueueItem* item = nullptr;
    EcatResult r = ECAT_S_OK;
    {
      SlotLock lock(queue);
      uint8_t* buffer = frame;
      if (buffer == nullptr) {
        if (thread_runs(master)) delayed = search_delayed(scheduler);
        buffer = delayed != nullptr ? delayed->frame : queue->frame;
      }
      uint16_t slot = 0;
      r = reserve_slot(queue, &scheduler->logger, static_cast<uint16_t>(count - done), &slot, &dropped);
      if (!ECAT_FAILED(r)) {
        item = &queue->items[slot];
        log_step(&scheduler->logger, item, LogStep::Assembling, is_cyclic(queue));
        uint32_t length = 0;
        uint16_t placed = 0;
        r = EcatFrameBuildEthernetFrame(master, commands + done, static_cast<uint16_t>(count - done),
                                        static_cast<uint8_t>(indexBase + slot), buffer, scheduler->maxFrameSize,
                                        &length, &placed);
        if (ECAT_FAILED(r) || placed == 0) {
          EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, 0xFFFFFFFFu,
                             "Unable to build ethernet frame. Error code: %d.", static_cast<int>(r));
          if (!ECAT_FAILED(r)) r = ECAT_E_FAIL;
        } else {
          // Link only to a previous frame of this list that is still out.
          item->previous = previous != nullptr && previous->commandCount != 0 ? previous : nullptr;
          if (item->previous != nullptr) {
            item->previous->next = item;
            item->previous->moreFollows = 0;
          }
          item->next = nullptr;
          item->moreFollows = done + placed < count ? 1 : 0;
          item->portSelection = portSelection;
          item->resent = resent;
          item->length = length;
          item->result = ECAT_S_OK;
          item->deadline = 0;
          item->isStatic = 0;
          for (uint16_t c = 0; c < placed; ++c) {
            item->commands[c] = commands[done + c];
            ravn::command::retain(item->commands[c]);
          }
          item->commandCount = placed;
          item->callback = callback;
          item->callbackContext = context;
          item->delayed = delayed;
          item->received = 0;
          log_step(&scheduler->logger, item, LogStep::Queueing, is_cyclic(queue));
          done = static_cast<uint16_t>(done + placed);
          previous = item;
          if (delayed != nullptr) {
            delayed->queue = queue;
            delayed->item = item;
            delayed->sent = 0;
            delayed->priority = priority;
            item->sendResult = ECAT_SEND_RESULT_DELAYED;
            insert_delayed(scheduler, delayed);
            delayed = nullptr;
            r = ECAT_SEND_RESULT_DELAYED;
          } else {
            r = transmit(queue, item, scheduler, buffer);
          }
        }
      }
      if (delayed != nullptr) release_delayed(scheduler, delayed);
    }
    if (dropped != nullptr) EcatSendFrameCleanCommands(dropped, scheduler, queue, ECAT_SEND_FINISH_NORMAL);
    if (item == nullptr || previous != item) return r;  // no slot, or the frame could not be built
    if (callback != nullptr) callback(context, ECAT_SEND_EVENT_QUEUED, item, queue, 0);
    result = r;
    if (!scheduler->callbackAttached) poll_driver(scheduler, 4);
  }
  return result;
}

RAVN_EXPORT EcatResult EcatSendQueueProcessReceivedFrame(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler,
                                                         uint8_t* frame, uint16_t length, uint16_t index,
                                                         uint8_t indexBase, uint16_t receivePort) {
  if (queue == nullptr || scheduler == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSendQueueItem* item = nullptr;
  if (index >= ECAT_FRAME_INDEX_PREPARED_FIRST && index <= ECAT_FRAME_INDEX_PREPARED_LAST) {
    // Prepared cyclic frames go out on the cyclic queue only.
    if (!is_cyclic(queue)) return ECAT_E_FAIL;
    item = &scheduler->preparedFrames[index - ECAT_FRAME_INDEX_PREPARED_FIRST].item;
  } else {
    const uint32_t slot = index - indexBase;
    if (index < indexBase || slot >= queue->capacity || queue->items == nullptr) return ECAT_E_FAIL;
    item = &queue->items[slot];
  }
  tagEcatMaster* master = scheduler->master;
  bool finish = false;
  uint32_t reason = 0;
  EcatResult parsed = ECAT_S_OK;
  {
    QueueLock lock(queue);
    if (item->commandCount == 0 || item->length > length) return ECAT_E_FAIL;
    // A prepared frame keeps its commands: while its transmission is being
    // finished (the callback reads the item) a further answer is stale.
    if (item->isStatic && item->finishing != 0) return ECAT_E_FAIL;
    item->received = 1;
    item->receivePort = receivePort;
    item->receivedLength = length;
    log_step(&scheduler->logger, item, LogStep::Received, is_cyclic(queue));
    // The clock is read only for what uses it: the cyclic response time and
    // the logger's parse duration. An acyclic exchange reads it once, at send.
    const bool logging = std::atomic_ref<uint8_t>(scheduler->logger.on).load(std::memory_order_acquire) != 0;
    const uint64_t now = is_cyclic(queue) || logging ? EcatTimerNsGetCurTimeStampEx() : 0;
    if (is_cyclic(queue)) {
      const uint64_t response = now - item->sendTime;
      const bool keepMax = master->params != nullptr && master->params->statistics_maxresptime;
      // The statistics read this word from API threads.
      std::atomic_ref<uint64_t> kept(master->slaveResponseTimeNs);
      if (!keepMax || response > kept.load(std::memory_order_relaxed)) kept.store(response, std::memory_order_relaxed);
    }
    parsed = EcatMasterProcessFrame(master, frame, length, item->commands, static_cast<uint8_t>(item->commandCount));
    item->result = parsed;
    if (logging) log_parsed(&scheduler->logger, item, EcatTimerNsGetCurTimeStampEx() - now);
    item->deadline = 0;
    finish = resend_or_finish(item, queue, scheduler, frame, ECAT_FAILED(parsed) ? 1 : 0, &reason);
  }
  raise_frame_event(master, parsed);
  if (finish) EcatSendFrameCleanCommands(item, scheduler, queue, reason);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendQueueProcessReceiveTimeouts(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler) {
  if (queue == nullptr || scheduler == nullptr || queue->items == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = scheduler->master;
  struct Finish {
    tagEcatSendQueueItem* item;
    uint32_t reason;
    bool resend;
  };
  Finish finishes[ECAT_SEND_ACYCLIC_CAPACITY];
  uint16_t finishCount = 0;
  auto advance_read_index = [queue] {
    while (queue->readIndex != queue->writeIndex && queue->items[queue->readIndex].commandCount == 0)
      queue->readIndex = static_cast<uint16_t>(queue->readIndex + 1 >= queue->capacity ? 0 : queue->readIndex + 1);
  };
  {
    QueueLock lock(queue);
    const uint32_t counter = cycle_counter(master);
    for (uint16_t i = queue->readIndex; i != queue->writeIndex; i = static_cast<uint16_t>(i + 1 >= queue->capacity ? 0 : i + 1)) {
      tagEcatSendQueueItem* item = &queue->items[i];
      if (item->commandCount == 0 || item->deadline == 0) continue;
      if (static_cast<int32_t>(counter - item->deadline) <= 0) continue;
      // A frame the driver refused was counted as a send error: no answer was due.
      if (!ECAT_FAILED(item->sendResult))
        EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kReceiveErrorCode, "EtherCAT frame receive timeout.");
      if (item->resent) {
        if (!ECAT_FAILED(item->result)) item->result = kTimeout;
        finishes[finishCount++] = {item, ECAT_SEND_FINISH_NORMAL, false};
        continue;
      }
      item->deadline = 0;
      if (!is_cyclic(queue) && item->delayed != nullptr) {
        if (!ECAT_FAILED(item->result)) item->result = kTimeout;
        uint32_t reason = 0;
        if (resend_or_finish(item, queue, scheduler, item->delayed->frame, 1, &reason))
          finishes[finishCount++] = {item, reason, false};
        continue;
      }
      // The commands go once more as a new frame; the old item is handed over.
      finishes[finishCount++] = {item, ECAT_SEND_FINISH_HANDED_OVER, master->redundancyState != 0};
    }
    // Nothing to finish: the read index moves on under this same lock.
    if (finishCount == 0) {
      advance_read_index();
      return ECAT_S_OK;
    }
  }
  for (uint16_t f = 0; f < finishCount; ++f) {
    tagEcatSendQueueItem* item = finishes[f].item;
    if (finishes[f].reason == ECAT_SEND_FINISH_HANDED_OVER) {
      EcatSendItemCallback callback = nullptr;
      void* context = nullptr;
      uint32_t selection = 0;
      uint16_t count = 0;
      tagEcatCommand* local[ECAT_SEND_ACYCLIC_CAPACITY];
      tagEcatCommand** commands = nullptr;
      {
        QueueLock lock(queue);
        if (item->commandCount == 0) continue;
        callback = item->callback;
        context = item->callbackContext;
        selection = item->portUsed == 0 ? 2 : 1;
        count = item->commandCount;
        commands = item->commands;
        item->callback = nullptr;
        if (finishes[f].resend && count <= ECAT_SEND_ACYCLIC_CAPACITY) {
          for (uint16_t c = 0; c < count; ++c) {
            local[c] = commands[c];
            ravn::command::retain(local[c]);
          }
        } else {
          finishes[f].resend = false;
        }
      }
      if (finishes[f].resend) {
        // On its own queue with its own buffer: the answer must come back to
        // this queue, not be mistaken for a cyclic frame.
        const uint8_t base = is_cyclic(queue) ? ECAT_SEND_CYCLIC_BASE : ECAT_SEND_ACYCLIC_BASE;
        EcatSendQueueSendFrame(queue, scheduler, queue->frame, ECAT_SEND_PRIORITY_CYCLIC, local, count, base,
                               selection, callback, context, 1);
        for (uint16_t c = 0; c < count; ++c) ravn::command::release(local[c]);
      }
    }
    EcatSendFrameCleanCommands(item, scheduler, queue, finishes[f].reason);
  }
  {
    QueueLock lock(queue);
    advance_read_index();
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendFrameCleanCommands(tagEcatSendQueueItem* item, tagEcatSendScheduler* scheduler,
                                                  tagEcatSendQueue* queue, uint32_t reason) {
  if (item == nullptr || scheduler == nullptr || queue == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSendItemCallback callback = nullptr;
  void* context = nullptr;
  tagEcatDelayedFrame* delayed = nullptr;
  {
    QueueLock lock(queue);
    // The first to find the commands finishes the item; later callers
    // (a late answer, the sweep, a ring wrap) find nothing to do.
    if (item->commandCount == 0 && !item->isStatic) return ECAT_E_FAIL;
    const uint16_t count = item->commandCount;
    callback = item->callback;
    context = item->callbackContext;
    item->callback = nullptr;
    // Taken before unlinking: the callback completes a waiter only with the
    // last frame of its list.
    item->chainPending = (!item->isStatic && item->previous != nullptr) || item->next != nullptr || item->moreFollows;
    log_step(&scheduler->logger, item, LogStep::DoneLogging, is_cyclic(queue));
    item->loggerSlot = ECAT_SEND_LOGGER_NONE;
    if (!item->isStatic) {
      item->commandCount = 0;
      if (item->previous != nullptr) item->previous->next = item->next;
      if (item->next != nullptr) item->next->previous = item->previous;
      item->previous = item->next = nullptr;
      // References go back before the callback: once a waiter completes,
      // its caller may destroy the commands.
      for (uint16_t c = 0; c < count; ++c) {
        if (item->commands[c] != nullptr) ravn::command::release(item->commands[c]);
        item->commands[c] = nullptr;
      }
    }
    delayed = item->delayed;
    item->delayed = nullptr;
    if (callback != nullptr) ++item->finishing;
  }
  if (delayed != nullptr) release_delayed(scheduler, delayed);
  if (callback == nullptr) return ECAT_S_OK;
  uint32_t argument = reason;
  const tagEcatSendQueueItem* const outer = finishing_here;
  finishing_here = item;
  callback(context, ECAT_SEND_EVENT_FINISHED, item, reason == ECAT_SEND_FINISH_ERROR ? &argument : nullptr, 0);
  finishing_here = outer;
  QueueLock lock(queue);
  --item->finishing;
  return ECAT_S_OK;
}

}  // extern "C"
