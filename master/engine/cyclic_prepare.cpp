// Preparation of the cyclic frames: the ENI frames grouped by task slot,
// their commands sorted into read and write lists for the master's state,
// and each list prebuilt into one or more prepared frames (index 33 + k).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dc/dc_internal.h"
#include "engine/cyclic_internal.h"
#include "engine/send_internal.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/params.h"

namespace ravn::cyclic {
namespace {

constexpr const char* kUnablePrebuild = "Unable prebuild the ethernet frames.";
constexpr uint32_t kNoCode = 0xFFFFFFFFu;

void prepared_post(void* context, uint32_t result) {
  EcatPostSendPreparedFrameCallback(static_cast<tagEcatPreparedFrame*>(context), result);
}

bool is_write_code(uint8_t cmd) {
  return cmd == ECAT_CMD_APWR || cmd == ECAT_CMD_FPWR || cmd == ECAT_CMD_BWR || cmd == ECAT_CMD_LWR;
}

// The reserved lists sized to the slot's commands; the main list already
// holds that many, so the capacity never exceeds any of the three.
EcatResult reserve_lists(tagEcatCommandContainer* container) {
  const size_t entries = container->count > 0 ? container->count : 1;
  for (tagEcatCommand*** list : {&container->readCommands, &container->writeCommands}) {
    void* grown = realloc(*list, entries * sizeof(tagEcatCommand*));
    if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
    *list = static_cast<tagEcatCommand**>(grown);
  }
  container->capacity = container->count;
  container->readCount = container->writeCount = 0;
  return ECAT_S_OK;
}

// Read or write list, or skipped, for the master's current state.
void classify(tagEcatMaster* master, tagEcatCommandContainer* container) {
  const bool writesApart = separate_io(master) || !own_cycle_time(master);
  const auto* mailboxStates = reinterpret_cast<const tagEcatCommand*>(master->hotConnectCommand);
  // The state machine changes the state from the worker thread.
  const uint8_t state = std::atomic_ref<uint8_t>(master->masterState).load();
  for (uint16_t i = 0; i < container->count; ++i) {
    tagEcatCommand* command = container->commands[i];
    if (command == nullptr) continue;
    if (!EcatCommandCyclicIsOwnerOnline(command, master->slaveCount, master->slaves)) continue;
    const bool dcOwned = EcatDCSyncHookIsOwnedCmd(master->dc, command) != 0;
    if ((state & command->u.cyclic.stateMask) == 0) {
      const bool mailbox = command == mailboxStates && state != ECAT_STATE_INIT;
      if (!mailbox && !dcOwned) continue;
    }
    if (writesApart && !dcOwned && is_write_code(command->u.cyclic.cmd))
      EcatCommandContainerAddReservedCmdWrite(container, command);
    else
      EcatCommandContainerAddReservedCmdRead(container, command);
  }
}

// Steps 3 and 4: the slot containers filled from the ENI frames and their
// lists sorted. 0, 0x8003 when prepared sending is not possible, or an error.
EcatResult group(tagEcatSendScheduler* scheduler, uint16_t* tasks) {
  tagEcatMaster* master = scheduler->master;
  const bool forced = master->params != nullptr && master->params->ForcePreparedFrames != 0;
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr) continue;
    if (frame->shift != 0) {
      scheduler->containersGrouped = 1;
      return ECAT_E_FAIL;
    }
    const uint16_t slot = ECAT_TASK_SLOT(frame->task);
    if (slot >= ECAT_TASK_SLOTS) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", kUnablePrebuild);
      return ECAT_E_FAIL;
    }
    if (slot != 0 && !forced) {
      scheduler->containersGrouped = 1;
      return ECAT_E_FAIL;
    }
    tasks[slot] = frame->task;
    tagEcatCommandContainer*& container = scheduler->slotContainers[slot];
    if (container == nullptr) container = EcatCommandContainerCreate(0);
    if (container == nullptr) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", kUnablePrebuild);
      return ECAT_E_OUTOFMEMORY;
    }
    if (frame->container == nullptr || frame->container->count == 0) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", kUnablePrebuild);
      return ECAT_E_FAIL;
    }
    const EcatResult r = EcatCommandContainerAddCmds(container, frame->container->commands, frame->container->count);
    if (ECAT_FAILED(r)) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", kUnablePrebuild);
      return r;
    }
  }
  scheduler->containersGrouped = 1;
  for (tagEcatCommandContainer* container : scheduler->slotContainers) {
    if (container == nullptr) continue;
    const EcatResult r = reserve_lists(container);
    if (ECAT_FAILED(r)) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", kUnablePrebuild);
      return r;
    }
    classify(master, container);
  }
  return ECAT_S_OK;
}

// Step 6: each slot's read list, then its write list, in slot order.
EcatResult build_slots(tagEcatSendScheduler* scheduler, const uint16_t* tasks, EcatSendPostCallback postRead,
                       void* readContext, EcatSendPostCallback postWrite, void* writeContext) {
  tagEcatMaster* master = scheduler->master;
  const uint32_t readFlags = separate_io(master) ? ECAT_PASS_READ
                             : own_cycle_time(master) ? ECAT_PASS_COMBINED
                                                      : ECAT_PASS_READ;
  const uint32_t writeFlags = own_cycle_time(master) ? ECAT_PASS_WRITE_OWN_CYCLE : ECAT_PASS_WRITE;
  for (uint16_t slot = 0; slot < ECAT_TASK_SLOTS; ++slot) {
    tagEcatCommandContainer* container = scheduler->slotContainers[slot];
    if (container == nullptr) continue;
    EcatResult r = ECAT_S_OK;
    if (container->readCount != 0)
      r = EcatSendSchedulerPrepareFrame(scheduler, container->readCount, container->readCommands, tasks[slot],
                                        readFlags, postRead, readContext);
    // The outputs go at the inputs' rate: the write list takes the slot's
    // whole task word too.
    if (!ECAT_FAILED(r) && container->writeCount != 0)
      r = EcatSendSchedulerPrepareFrame(scheduler, container->writeCount, container->writeCommands, tasks[slot],
                                        writeFlags, postWrite, writeContext);
    if (ECAT_FAILED(r)) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", kUnablePrebuild);
      return r;
    }
  }
  return ECAT_S_OK;
}

}  // namespace

void clear_prepared(tagEcatSendScheduler* scheduler) {
  // An answer being delivered may run a write pass that sends frames again:
  // clear only once no frame reports and none is finishing.
  for (uint32_t step = 0;; ++step) {
    {
      send::Locked lock(scheduler->cyclicQueue.lock);
      scheduler->preparedPresent = 0;
      bool finishing = false;
      for (tagEcatPreparedFrame& frame : scheduler->preparedFrames) {
        frame.item.callback = nullptr;
        finishing = finishing || frame.item.finishing != 0;
      }
      if (!finishing) {
        for (tagEcatPreparedFrame& frame : scheduler->preparedFrames) {
          if (frame.item.loggerSlot != ECAT_SEND_LOGGER_NONE)
            send::log_step(&scheduler->logger, &frame.item, send::LogStep::DoneLogging, 1);
          std::memset(&frame, 0, sizeof frame);
          frame.item.loggerSlot = ECAT_SEND_LOGGER_NONE;
        }
        scheduler->preparedCount = 0;
        return;
      }
    }
    send::wait_step(step);
  }
}

void discard(tagEcatSendScheduler* scheduler) {
  clear_prepared(scheduler);
  send::Locked lock(scheduler->cyclicQueue.lock);
  for (tagEcatCommandContainer*& container : scheduler->slotContainers) {
    EcatCommandContainerDestroy(container);  // refers to the ENI frames' commands only
    container = nullptr;
  }
  scheduler->containersGrouped = 0;
}

}  // namespace ravn::cyclic

using namespace ravn::cyclic;

extern "C" {

RAVN_EXPORT EcatResult EcatSendSchedulerPrepareCyclicFramesForSending(tagEcatSendScheduler* scheduler,
                                                                      EcatSendPostCallback postRead,
                                                                      void* readContext,
                                                                      EcatSendPostCallback postWrite,
                                                                      void* writeContext) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  // Not attached to a master yet (a configuration loaded before connect):
  // the cycle prepares the frames once it runs.
  if (scheduler->master == nullptr) return ECAT_S_OK;
  // Frames may still be answered while they are rebuilt: none reports any
  // more, and the lists they point into stay put until they are cleared.
  clear_prepared(scheduler);
  ravn::send::Locked lock(scheduler->cyclicQueue.lock);
  if (scheduler->containersGrouped)
    for (tagEcatCommandContainer* container : scheduler->slotContainers)
      if (container != nullptr) container->count = container->readCount = container->writeCount = 0;
  scheduler->containersGrouped = 0;
  if (scheduler->master->frameCount == 0) return ECAT_S_OK;
  uint16_t tasks[ECAT_TASK_SLOTS] = {};
  EcatResult r = group(scheduler, tasks);
  if (!ECAT_FAILED(r)) r = build_slots(scheduler, tasks, postRead, readContext, postWrite, writeContext);
  if (ECAT_FAILED(r)) {
    scheduler->preparedCount = 0;
    return r;
  }
  scheduler->preparedPresent = scheduler->preparedCount != 0 ? 1 : 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerPrepareFrame(tagEcatSendScheduler* scheduler, uint16_t count,
                                                     tagEcatCommand** commands, uint16_t task, uint32_t frameFlags,
                                                     EcatSendPostCallback post, void* context) {
  if (scheduler == nullptr || scheduler->master == nullptr || (commands == nullptr && count != 0))
    return ECAT_E_INVALIDPOINTER;
  ravn::send::Locked lock(scheduler->cyclicQueue.lock);
  tagEcatPreparedFrame* previous = nullptr;
  uint16_t done = 0;
  while (done < count) {
    if (scheduler->preparedCount >= ECAT_PREPARED_FRAMES_MAX) return ECAT_E_FAIL;
    const uint16_t n = scheduler->preparedCount;
    tagEcatPreparedFrame* frame = &scheduler->preparedFrames[n];
    uint32_t length = 0;
    uint16_t placed = 0;
    const EcatResult r = EcatFrameBuildEthernetFrame(
        scheduler->master, commands + done, static_cast<uint16_t>(count - done),
        static_cast<uint8_t>(ECAT_FRAME_INDEX_PREPARED_FIRST + n), frame->frame, scheduler->maxFrameSize, &length,
        &placed);
    if (ECAT_FAILED(r)) return r;
    if (placed == 0) return ECAT_E_FAIL;
    frame->frameFlags = frameFlags;
    frame->task = task;
    counter(frame).store(0, std::memory_order_relaxed);
    current_pass(frame).store(0, std::memory_order_relaxed);
    frame->post = post;
    frame->postContext = context;
    frame->scheduler = scheduler;
    tagEcatSendQueueItem& item = frame->item;
    item.callback = EcatRecvCallback;
    item.callbackContext = &frame->waiter;
    item.isStatic = 1;
    item.commands = commands + done;
    item.commandCount = placed;
    item.commandCapacity = placed;
    item.length = length;
    item.received = 0;
    item.result = ECAT_S_OK;
    item.deadline = 0;
    item.loggerSlot = ECAT_SEND_LOGGER_NONE;
    item.previous = previous != nullptr ? &previous->item : nullptr;
    item.next = nullptr;
    if (previous != nullptr) previous->item.next = &item;
    tagEcatSendWaiter& waiter = frame->waiter;
    waiter.post = prepared_post;
    waiter.postContext = frame;
    waiter.lock = scheduler->acyclicWaiterLock;
    waiter.cycle.scheduler = scheduler;
    scheduler->preparedCount = static_cast<uint16_t>(n + 1);
    done = static_cast<uint16_t>(done + placed);
    previous = frame;
  }
  return ECAT_S_OK;
}

}  // extern "C"
