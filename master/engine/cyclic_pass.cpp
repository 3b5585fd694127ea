// Passes over the prepared frames: which frames are due, their output data
// refreshed, the transmission with its safety resend, and the write pass
// that follows a read answer. A pass allocates nothing.
#include <thread>

#include "dc/dc_internal.h"
#include "engine/command_internal.h"
#include "engine/cyclic_internal.h"
#include "engine/process_image_internal.h"
#include "engine/send_internal.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/process_image.h"

namespace ravn::cyclic {
namespace {

bool is_write_pass(uint32_t pass) { return (pass & ECAT_PASS_ANY_WRITE) != 0; }
// Read, write or combined: the passes whose frames carry process data of
// the cycle in hand.
bool is_cycle_pass(uint32_t pass) {
  return pass == ECAT_PASS_READ || pass == ECAT_PASS_WRITE || pass == ECAT_PASS_COMBINED;
}

// Output data and DC fields of the frame's commands, in the frame bytes.
void refresh(tagEcatMaster* master, tagEcatPreparedFrame* frame) {
  tagEcatSendQueueItem& item = frame->item;
  const uint8_t* end = frame->frame + item.length;
  pi::FramePinScope pins;
  for (uint16_t i = 0; i < item.commandCount; ++i) {
    tagEcatCommand* command = item.commands[i];
    uint8_t* data = command != nullptr ? command->dataPosition : nullptr;
    if (data == nullptr || data < frame->frame || data >= end) continue;  // built into another frame since
    if (EcatDCSyncHookIsOwnedCmd(master->dc, command) != 0) {
      EcatDCSyncHookFillCmd(master->dc, command);
      continue;
    }
    const tagEcatCyclicCommandPart& cyclic = command->u.cyclic;
    if ((cyclic.presence & ECAT_CYCCMD_OUTPUTOFFS) == 0) continue;
    const uint32_t room = static_cast<uint32_t>(end - data);
    command::fill_outputs(cyclic, master, data, cyclic.dataLength < room ? cyclic.dataLength : room, pins);
  }
}

// Redundancy resend of the frame just sent.
void safety_resend(tagEcatSendScheduler* scheduler, tagEcatPreparedFrame* frame, uint32_t pass) {
  tagEcatMaster* master = scheduler->master;
  tagEcatSendQueue* queue = &scheduler->cyclicQueue;
  const bool outputClient = is_write_pass(pass) && own_cycle_time(master);
  if (outputClient) EcatProcessImageRemoveOutputClient(master);
  EcatDCSyncHookBeforeResendSafetyFrame(master->dc, &frame->item);
  bool finish = false;
  uint32_t reason = 0;
  {
    send::Locked lock(queue->lock);
    // An answer that came meanwhile leaves nothing to resend or finish.
    if (!frame->item.received)
      finish = send::resend_or_finish(&frame->item, queue, scheduler, frame->frame, 1, &reason);
  }
  if (finish) EcatSendFrameCleanCommands(&frame->item, scheduler, queue, reason);
  EcatDCSyncHookBeforeAfterSafetyFrame(master->dc, &frame->item);
  if (outputClient) EcatProcessImageAddOutputClient(master);
}

// True when the frame's previous transmission is unanswered past its
// deadline. An unanswered frame keeps its first deadline through its next
// transmissions, so a frame sent every cycle is found overdue too.
bool overdue(tagEcatMaster* master, const tagEcatSendQueueItem* item) {
  const uint32_t cycle = std::atomic_ref<uint32_t>(master->cycleCounter).load(std::memory_order_relaxed);
  return !item->received && item->deadline != 0 && static_cast<int32_t>(cycle - item->deadline) > 0;
}

// Waits, under the queue's lock, until the answer of the frame's previous
// transmission is no longer being reported in the receive thread.
void wait_reported(tagEcatSendQueue* queue, tagEcatSendQueueItem* item) {
  for (uint32_t step = 0; item->finishing != 0; ++step) {
    EcatLeaveCriticalSection(queue->lock);
    send::wait_step(step);
    EcatEnterCriticalSection(queue->lock);
  }
}

// Without redundancy the lost transmission is finished: its report is
// taken from the item under the queue's lock, so an answer arriving late
// finds nothing to report, and the frame's post hook hears the loss.
void finish_lost(tagEcatSendScheduler* scheduler, tagEcatPreparedFrame* frame, uint32_t pass) {
  tagEcatMaster* master = scheduler->master;
  tagEcatSendQueueItem* item = &frame->item;
  const bool outputClient = is_write_pass(pass) && own_cycle_time(master);
  if (outputClient) EcatProcessImageRemoveOutputClient(master);
  EcatDCSyncHookBeforeResendSafetyFrame(master->dc, item);
  bool report = false;
  {
    send::Locked lock(scheduler->cyclicQueue.lock);
    if (!item->received && item->callback != nullptr) {
      item->callback = nullptr;
      item->resent = 1;
      // Of a list split over several frames only the last one reports.
      report = !item->chainPending;
    }
  }
  if (report) EcatPostSendPreparedFrameCallback(frame, kLostAnswer);
  EcatDCSyncHookBeforeAfterSafetyFrame(master->dc, item);
  if (outputClient) EcatProcessImageAddOutputClient(master);
}

// Sends frame k; 0 or 0x8010.
EcatResult send_prepared(tagEcatSendScheduler* scheduler, tagEcatPreparedFrame* frame, uint32_t pass) {
  tagEcatMaster* master = scheduler->master;
  tagEcatSendQueue* queue = &scheduler->cyclicQueue;
  tagEcatSendQueueItem* item = &frame->item;
  bool lost = false;
  bool neverSent = false;
  {
    send::Locked lock(queue->lock);
    wait_reported(queue, item);
    lost = overdue(master, item);
    neverSent = ECAT_FAILED(item->sendResult);
  }
  // Without redundancy the safety resend only finishes the lost
  // transmission: done before the frame is armed again, so it never races
  // the answer of the new one.
  const bool redundant = master->redundancyState != 0;
  if (lost && !redundant) finish_lost(scheduler, frame, pass);
  tagEcatCommand** commands = item->commands;
  const uint16_t count = item->commandCount;
  // The loss is reported before the frame goes out again: the new answer,
  // which may come at once, then overwrites the defaults and reports the
  // recovery after the failure, never before it.
  if (lost && !neverSent) {
    // A receive error per transmission whose answer missed its deadline: the
    // cycles that ran without their inputs can be matched to the count. One
    // the driver refused is a send error already, and no answer was due.
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, send::kReceiveErrorCode, "Cyclic frame %u not answered in time.",
                       static_cast<unsigned>(frame - scheduler->preparedFrames));
  }
  if (lost && is_cycle_pass(pass)) {
    EcatMasterSetDefaultInputProcessData(master, commands, count, 1);
    EcatMasterSendPiStatusEventOnSendRecvError(master, commands, count, 1);
  }
  bool failed = false;
  {
    // Held through the transmission: an answer arriving meanwhile is matched
    // only once the item is armed and its send result stored.
    send::Locked lock(queue->lock);
    wait_reported(queue, item);
    // A record left open by an unanswered transmission is closed first.
    if (item->loggerSlot != ECAT_SEND_LOGGER_NONE)
      send::log_step(&scheduler->logger, item, send::LogStep::DoneLogging, 1);
    send::log_step(&scheduler->logger, item, send::LogStep::Assembling, 1);
    item->portSelection = ECAT_SEND_PORT_AUTO;
    item->resent = 0;
    item->result = ECAT_S_OK;
    item->callback = EcatRecvCallback;
    item->callbackContext = &frame->waiter;
    {
      send::Locked waiterLock(frame->waiter.lock);
      frame->waiter.result = ECAT_S_OK;
    }
    refresh(master, frame);
    send::log_step(&scheduler->logger, item, send::LogStep::Queueing, 1);
    current_pass(frame).store(pass, std::memory_order_relaxed);
    failed = ECAT_FAILED(EcatSendQueueSendFrameInternal(queue, item, scheduler, frame->frame));
  }
  // In redundancy the frame just sent goes once more on the other port.
  if (lost && !failed && redundant) safety_resend(scheduler, frame, pass);
  EcatResult result = lost ? kSendFailed : ECAT_S_OK;
  if (failed) {
    result = kSendFailed;
    if (is_cycle_pass(pass)) EcatMasterSetDefaultInputProcessData(master, commands, count, 1);
    EcatMasterSendPiStatusEventOnSendRecvError(master, commands, count, 1);
  } else if (!lost && is_cycle_pass(pass)) {
    EcatMasterSetDefaultInputProcessData(master, commands, count, 0);
  }
  counter(frame).store(0, std::memory_order_relaxed);
  return result;
}

}  // namespace
}  // namespace ravn::cyclic

using namespace ravn::cyclic;

extern "C" {

RAVN_EXPORT EcatResult EcatSendSchedulerSendPreparedFrames(tagEcatSendScheduler* scheduler, uint32_t pass) {
  if (scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = scheduler->master;
  const bool outputClient = (pass & ECAT_PASS_ANY_WRITE) != 0 && own_cycle_time(master);
  if (outputClient) EcatProcessImageAddOutputClient(master);
  const bool readFramesOnly = pass == ECAT_PASS_COMBINED && separate_io(master);
  uint32_t sent = 0;
  EcatResult result = ECAT_S_OK;
  const uint16_t count = scheduler->preparedCount;
  for (uint16_t k = 0; k < count; ++k) {
    tagEcatPreparedFrame* frame = &scheduler->preparedFrames[k];
    if (readFramesOnly && frame->frameFlags == ECAT_PASS_WRITE) continue;  // they go in the write pass
    const bool matches = (pass & frame->frameFlags) != 0;
    uint16_t passes = counter(frame).load(std::memory_order_relaxed);
    if (matches) {
      passes = static_cast<uint16_t>(passes + 1);
      counter(frame).store(passes, std::memory_order_relaxed);
      if (passes > frame->task) {
        if (ECAT_FAILED(send_prepared(scheduler, frame, pass))) result = ECAT_PASS_SEND_FAILED;
        ++sent;
        continue;
      }
    }
    if (frame->task < ECAT_TASK_SUBCYCLE) continue;
    // A sub-cycle frame is offered on its first matching pass, then parked
    // until the next preparation. One that never matched waits for its offer.
    if (matches && passes == 1) offer(scheduler, frame);
    if (passes != 0) counter(frame).store(ECAT_PREPARED_COUNTER_PARKED, std::memory_order_relaxed);
  }
  if (sent == 0 && (pass & ECAT_PASS_READ) != 0) {
    EcatMasterUpdateProcessDataPostReadCallback(master, ECAT_S_OK);
    result = readFramesOnly ? EcatSendSchedulerSendPreparedFrames(scheduler, write_pass(master))
                            : static_cast<EcatResult>(ECAT_PASS_NOTHING_DUE);
  } else if (sent == 0) {
    result = ECAT_PASS_NOTHING_DUE;
  }
  if (outputClient) EcatProcessImageRemoveOutputClient(master);
  return result;
}

RAVN_EXPORT EcatResult EcatPostSendPreparedFrameCallback(tagEcatPreparedFrame* frame, uint32_t result) {
  if (frame == nullptr || frame->scheduler == nullptr || frame->scheduler->master == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (frame->post != nullptr) frame->post(frame->postContext, result);
  tagEcatMaster* master = frame->scheduler->master;
  if ((frame->frameFlags & ECAT_PASS_READ) != 0 && separate_io(master) &&
      current_pass(frame).load(std::memory_order_relaxed) == ECAT_PASS_COMBINED)
    return EcatSendSchedulerSendPreparedFrames(frame->scheduler, write_pass(master));
  return result;
}

}  // extern "C"
