// The process-data cycle: its four entry points, the cycle body, the hooks
// the send scheduler calls when a cycle's frames are answered or sent, the
// callers of the user's hooks, the cycle watchdog and the external cycle time.
//
// The cycle runs in the master's process-data thread or in one application
// thread at a time: a per-master guard refuses a second cycle with 0x803F.
// Answers are handled in the thread that completes the frame, so every word
// both sides touch goes through the atomic helpers of master_lifecycle.h.
#include <algorithm>

#include "dc/dc_internal.h"
#include "engine/process_image_internal.h"
#include "master/master_cycle_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/cyclic_frames.h"
#include "ravn/master/frame.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/params.h"
#include "ravn/master/s2s.h"

namespace {

using namespace ravn::master;

constexpr uint32_t kEventBeforeCycle = 0x4003000C;
constexpr uint32_t kEventAfterCycle = 0x4003000D;
constexpr uint32_t kEventConsistent = 0x20030004;
constexpr uint32_t kEventInconsistent = 0x40030004;
constexpr uint32_t kEventWatchdogExpired = 0x10030006;
constexpr uint32_t kEventWatchdogFed = 0x40030006;
constexpr uint64_t kMinCycleNs = 60'000;
constexpr uint64_t kMaxCycleNs = 1'000'000'000;
constexpr uint64_t kFirstSendPeriodNs = 1'000'000;
constexpr uint16_t kCyclicPriority = ECAT_SEND_PRIORITY_CYCLIC_HIGH;
constexpr uint16_t kReceiveErrorCode = 1;  // the error store's receive-error counter
constexpr uint16_t kFrameTaskPresent = 0x2;

uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1'000'000u); }

// What one run of the body saw beyond its result.
struct CycleOutcome {
  bool sendError = false;
};

// Holds the cycle guard of a master for one cycle.
class CycleGuard {
 public:
  explicit CycleGuard(tagEcatMaster* master) : busy_(master->cycleBusy) {
    owned_ = std::atomic_ref<uint8_t>(busy_).exchange(1, std::memory_order_acquire) == 0;
  }
  ~CycleGuard() {
    if (owned_) std::atomic_ref<uint8_t>(busy_).store(0, std::memory_order_release);
  }
  CycleGuard(const CycleGuard&) = delete;
  CycleGuard& operator=(const CycleGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  uint8_t& busy_;
  bool owned_ = false;
};

bool own_thread_runs(tagEcatMaster* master) {
  return load(master->requestedCycleTimeUs) != 0 && load(master->processThread.started) != 0;
}

bool is_configured(const tagEcatMaster* master) {
  return (master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) != 0;
}

void post_read(void* master, uint32_t result) {
  EcatMasterUpdateProcessDataPostReadCallback(static_cast<tagEcatMaster*>(master), result);
}

void post_write(void* master, uint32_t result) {
  EcatMasterUpdateProcessDataPostWriteCallback(static_cast<tagEcatMaster*>(master), static_cast<int16_t>(result));
}

// Hook, slave-to-slave copy, forced outputs and the outputs to the frame
// engine: the callers of the pre-write and the timer hook.
uint32_t call_output_hook(tagEcatMaster* master, Hook which) {
  tagEcatProcessImage& image = master->processImage;
  uint32_t r = 0;
  {
    const HookCall hook(master, which);
    if (!hook) return ECAT_E_INVALIDPOINTER;
    r = hook.cycle()(hook.context(), image.inputCycle, image.outputCycle);
  }
  EcatS2SMapInputsToOutputs(master);
  EcatProcessImageUpdateWithForcedOutputs(master);
  EcatDriverSetShadowOutputs(load(master->driver), image.outputCycle, static_cast<uint16_t>(image.outputSize));
  return r;
}

void consistency(tagEcatMaster* master) {
  const bool applies = load(master->s2sConnectionCount) != 0 && master->separateIOUpdate != 0;
  if (applies && load(master->masterState) == ECAT_STATE_OP) {
    const uint8_t consistent = load(master->outputsPending) == 0 ? 1 : 0;
    if (consistent != master->consistencyReported) {
      raise_event(master, consistent ? kEventConsistent : kEventInconsistent);
      store(master->consistencyReported, consistent);
    }
    return;
  }
  if (master->consistencyReported != 0) {
    store(master->consistencyReported, 0);
    raise_event(master, kEventInconsistent);
  }
}

void start_send_period(tagEcatMaster* master) {
  uint64_t cycle = load(master->cycleTimeNs);
  if (cycle == 0) {
    const uint64_t now = EcatTimerNsGetCurTimeStampEx();
    const uint64_t previous = master->lastCycleStampNs;
    master->lastCycleStampNs = now;
    if (previous == 0) {
      EcatSendSchedulerStartSendPeriod(&master->sendScheduler, kFirstSendPeriodNs);
      return;
    }
    cycle = std::clamp(now - previous, kMinCycleNs, kMaxCycleNs);
    store(master->cycleTimeNs, cycle);
  }
  EcatSendSchedulerStartSendPeriod(&master->sendScheduler, cycle);
}

bool collects(tagEcatMaster* master) {
  if (load(master->slavesAboveInit) != 0) return true;
  const uint8_t state = load(master->masterState);
  return is_configured(master) && (state == ECAT_STATE_PREOP || state == ECAT_STATE_BOOT ||
                                   state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP);
}

bool is_write_code(uint8_t cmd) {
  return cmd == ECAT_CMD_LWR || cmd == ECAT_CMD_FPWR || cmd == ECAT_CMD_APWR || cmd == ECAT_CMD_BWR;
}

void collect(tagEcatMaster* master, tagEcatCommandContainer* lists) {
  const uint8_t state = load(master->masterState);
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr || !frame_due(frame)) continue;
    const tagEcatCommandContainer* commands = frame->container;
    for (uint16_t c = 0; c < commands->count; ++c) {
      tagEcatCommand* command = commands->commands[c];
      if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) continue;
      if (!EcatCommandCyclicIsOwnerOnline(command, master->slaveCount, master->slaves)) continue;
      const bool dcOwned = EcatDCSyncHookIsOwnedCmd(master->dc, command) != 0;
      // The mailbox-state read is kept in the hot-connect command field.
      const bool hotConnect = static_cast<void*>(command) == static_cast<void*>(master->hotConnectCommand);
      if (!dcOwned && !hotConnect && (command->u.cyclic.stateMask & state) == 0) continue;
      // A full list ignores the command.
      if (!dcOwned && master->separateIOUpdate != 0 && is_write_code(command->u.cyclic.cmd))
        EcatCommandContainerAddReservedCmdWrite(lists, command);
      else
        EcatCommandContainerAddReservedCmdRead(lists, command);
    }
  }
}

// Every command of the list whose answers stayed away longer than it
// tolerates gets its default inputs and its error event.
bool lost_answers(tagEcatMaster* master, tagEcatCommand** commands, uint16_t count, uint16_t missed) {
  bool any = false;
  for (uint16_t i = 0; i < count; ++i) {
    tagEcatCommand* command = commands[i];
    if (command == nullptr || command->u.cyclic.maxErrors >= missed) continue;
    EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 0);
    EcatMasterSendPiStatusEventOnSendRecvError(master, &command, 1, 1);
    any = true;
  }
  return any;
}

void send_cycle(tagEcatMaster* master, uint32_t flags, CycleOutcome& outcome) {
  tagEcatCommandContainer* lists = master->cycleFrame->container;
  tagEcatSendScheduler* scheduler = &master->sendScheduler;
  // Earlier reads still unanswered are judged before this send, and the
  // count taken before it: an answer that comes back at once (inside the
  // send, or before it returns) clears the count and its inputs are kept.
  // Only sends with a read hook count, as only that hook clears the count.
  std::atomic_ref<uint16_t> count(master->missedReadCount);
  const uint16_t missed = (flags & ECAT_CYCLE_READ) != 0 ? count.fetch_add(1, std::memory_order_acq_rel)
                                                         : count.load(std::memory_order_acquire);
  // The last read's answer missed its cycle: a receive error, so the
  // cycles run without their inputs can be matched to the count.
  if ((flags & ECAT_CYCLE_READ) != 0 && missed != 0)
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kReceiveErrorCode, "Cyclic frame not answered in time.");
  bool lost = false;
  if ((flags & ECAT_CYCLE_READ) != 0) lost |= lost_answers(master, lists->readCommands, lists->readCount, missed);
  if ((flags & ECAT_CYCLE_WRITE) != 0) lost |= lost_answers(master, lists->writeCommands, lists->writeCount, missed);
  EcatResult r = ECAT_S_OK;
  if ((flags & ECAT_CYCLE_FULL) == ECAT_CYCLE_FULL) {
    EcatMasterCallExtPrevWriteCtrlTaskFunc(master);
    r = EcatSendSchedulerSendFrameEx(scheduler, lists->readCommands, lists->readCount, post_read, master,
                                     lists->writeCommands, lists->writeCount, post_write, master, 0, kCyclicPriority);
  } else if ((flags & ECAT_CYCLE_READ) != 0) {
    r = EcatSendSchedulerSendFrameEx(scheduler, lists->readCommands, lists->readCount, post_read, master, nullptr, 0,
                                     nullptr, nullptr, 0, kCyclicPriority);
  } else {
    r = EcatSendSchedulerSendFrameEx(scheduler, lists->writeCommands, lists->writeCount, post_write, master, nullptr,
                                     0, nullptr, nullptr, 0, kCyclicPriority);
  }
  if (ECAT_FAILED(r) || lost) {
    set_diagnostic(master, kDiagSendReceive);
    outcome.sendError = true;
  }
}

EcatResult body(tagEcatMaster* master, uint32_t flags, CycleOutcome& outcome) {
  if (stop_requested(master) || !is_connected(master)) {
    ravn::pi::snapshot_abort(master, ECAT_E_FAIL);
    return stop_requested(master) ? 1 : 0;
  }
  EcatMasterCheckWatchdogTimeout(master);
  if ((flags & ECAT_CYCLE_READ) != 0) {
    std::atomic_ref<uint32_t>(master->cycleCounter).fetch_add(1, std::memory_order_release);
    store(master->cycleSystemTimeNs, EcatGetSystemTimeNs(load(master->driver)));
    start_send_period(master);
  }
  consistency(master);
  const uint8_t state = load(master->masterState);
  if (state != load(master->cycleState)) {
    EcatDriverCMDClear(load(master->driver));
    EcatSendSchedulerPrepareCyclicFramesForSending(&master->sendScheduler, post_read, master, post_write, master);
    store(master->cycleState, state);
  }
  if (master->sendScheduler.preparedPresent != 0) {
    EcatMasterCallExtPrevWriteCtrlTaskFunc(master);
    if (ECAT_FAILED(EcatSendSchedulerSendPreparedFrames(&master->sendScheduler, flags))) {
      set_diagnostic(master, kDiagSendReceive);
      outcome.sendError = true;
    }
  } else if (master->cycleFrame != nullptr && master->cycleFrame->container != nullptr) {
    tagEcatCommandContainer* lists = master->cycleFrame->container;
    lists->count = 0;
    lists->readCount = 0;
    lists->writeCount = 0;
    if (collects(master)) collect(master, lists);
    if (lists->readCount != 0 || lists->writeCount != 0) send_cycle(master, flags, outcome);
  }
  ravn::pi::snapshot_step(master);
  return 1;
}

// Full cycle between its two events; 0x8003 when the body failed, 5 when
// this cycle lost frames or answers.
EcatResult framed_cycle(tagEcatMaster* master, uint32_t flags) {
  CycleOutcome outcome;
  raise_event(master, kEventBeforeCycle, flags);
  const EcatResult r = body(master, flags, outcome);
  raise_event(master, kEventAfterCycle, flags);
  if (ECAT_FAILED(r)) return ECAT_E_FAIL;
  return outcome.sendError ? kTimeoutInfo : ECAT_S_OK;
}

uint8_t* input_scratch(tagEcatCommand* command) { return command->u.cyclic.inputMasked; }

}  // namespace

namespace ravn::master {

bool frame_due(tagEcatFrame* frame) {
  if ((frame->presence & kFrameTaskPresent) == 0) return true;
  uint16_t& counter = frame->counters[0];
  uint16_t& second = frame->counters[1];
  // "Reached" is taken as at or past the task word: a counter that passed
  // it while the shift held the frame back must restart too.
  if (counter >= frame->task && second == 0)
    counter = 0;
  else
    ++counter;
  if (counter < frame->task && second == 0) return false;
  if (frame->shift > second) {
    ++second;
    return false;
  }
  second = 0;
  return true;
}

}  // namespace ravn::master

extern "C" {

RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataEx(tagEcatMaster* master, uint32_t flags) {
  if (master == nullptr) return 0;
  CycleOutcome outcome;
  return body(master, flags, outcome);
}

RAVN_EXPORT EcatResult EcatMasterUpdate(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!is_connected(master)) return kNotConnected;
  if (own_thread_runs(master)) return ECAT_E_BUSY;
  CycleGuard guard(master);
  if (!guard.owned()) return ECAT_E_BUSY;
  return framed_cycle(master, ECAT_CYCLE_FULL);
}

RAVN_EXPORT EcatResult EcatMasterUpdateProcessData(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  CycleGuard guard(master);
  if (!guard.owned()) return ECAT_E_BUSY;
  EcatMasterCallTimerExtCtrlFunc(master);
  return framed_cycle(master, ECAT_CYCLE_FULL);
}

RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataSeparate(tagEcatMaster* master, uint8_t inputs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (inputs != 0) return framed_cycle(master, ECAT_CYCLE_READ) == ECAT_S_OK ? 1 : kTimeoutInfo;
  // Without an own thread the output half is the application's sign of life.
  if (load(master->requestedCycleTimeUs) == 0)
    store(master->watchdogDeadlineMs, now_ms() + load(master->watchdogTimeoutMs));
  return framed_cycle(master, ECAT_CYCLE_WRITE) == ECAT_S_OK ? 1 : kTimeoutInfo;
}

RAVN_EXPORT EcatResult EcatMasterUpdateSeparate(tagEcatMaster* master, uint8_t inputs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!is_connected(master)) return kNotConnected;
  if (own_thread_runs(master)) {
    if (inputs != 0) return ECAT_E_BUSY;
    // An output half beside the own thread (an application that hands over
    // its outputs once per cycle) sends no frames of its own: the thread's
    // next cycle carries the outputs. Frames of the half would be answered
    // into the control-task hook once more, whose waiter runs the next half
    // at once. The guard still keeps it out of a running body.
    CycleGuard guard(master);
    return guard.owned() ? ECAT_S_OK : ECAT_E_BUSY;
  }
  CycleGuard guard(master);
  if (!guard.owned()) return ECAT_E_BUSY;
  return EcatMasterUpdateProcessDataSeparate(master, inputs) == 1 ? ECAT_S_OK : kTimeoutInfo;
}

RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataPostReadCallback(tagEcatMaster* master, uint32_t result) {
  if (master == nullptr) return ECAT_S_OK;
  if (result != kReceiveTimeout) store(master->missedReadCount, 0);
  tagEcatProcessImage& image = master->processImage;
  tagEcatDriver* driver = load(master->driver);
  EcatDriverGetShadowInputs(driver, image.inputCycle, image.inputSize);
  EcatMasterCallExtCtrlTaskFunc(master);
  EcatMasterCallExtGatewayFunc(master);
  EcatS2SMapInputsToOutputs(master);
  EcatProcessImageUpdateWithForcedOutputs(master);
  EcatDriverSetShadowOutputs(driver, image.outputCycle, static_cast<uint16_t>(image.outputSize));
  store(master->outputsPending, 0);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataPostWriteCallback(tagEcatMaster* master, int16_t result) {
  if (master == nullptr) return ECAT_S_OK;
  if (!ECAT_FAILED(static_cast<uint16_t>(result))) store(master->outputsPending, 1);
  return ECAT_S_OK;
}

RAVN_EXPORT uint32_t EcatMasterCallExtCtrlTaskFunc(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const HookCall hook(master, Hook::task);
  if (!hook) return ECAT_E_INVALIDPOINTER;
  return hook.cycle()(hook.context(), master->processImage.inputCycle, master->processImage.outputCycle);
}

RAVN_EXPORT uint32_t EcatMasterCallExtPrevWriteCtrlTaskFunc(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : call_output_hook(master, Hook::preWrite);
}

RAVN_EXPORT uint32_t EcatMasterCallTimerExtCtrlFunc(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : call_output_hook(master, Hook::timer);
}

RAVN_EXPORT EcatResult EcatMasterSetDefaultInputProcessData(tagEcatMaster* master, tagEcatCommand** commands,
                                                            uint16_t count, uint8_t apply) {
  if (master == nullptr || (commands == nullptr && count != 0)) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < count; ++i) {
    tagEcatCommand* command = commands[i];
    if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) continue;
    if (apply)
      EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 0);
    else
      store(command->failureCount, 0);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterUpdateCyclicCmdInputsByDefaultValues(tagEcatMaster* master, tagEcatCommand* command,
                                                                      uint8_t fromAnswerCheck) {
  if (master == nullptr || command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) return ECAT_S_OK;
  tagEcatCyclicCommandPart& c = command->u.cyclic;
  const uint16_t misses = load(command->failureCount);
  const uint16_t errors = load(command->wkcErrorCount);
  if (misses < c.maxErrors && (errors < 3 || errors < c.maxErrors)) {
    store(command->failureCount, misses + 1);
    return ECAT_S_OK;
  }
  constexpr uint32_t kDefaults = ECAT_CYCCMD_INPUTOFFS | ECAT_CYCCMD_INPUT_DEFAULT;
  if ((c.presence & kDefaults) == kDefaults) {
    tagEcatProcessImage& image = master->processImage;
    const uint32_t n = c.inputDefaultLength;
    if (c.inputDefault == nullptr || n == 0) return ECAT_S_OK;
    const bool masked = (c.presence & ECAT_CYCCMD_INPUT_MASK) != 0 && c.inputMask != nullptr &&
                        input_scratch(command) != nullptr && uint64_t{c.inputOffset} + n <= image.inputSize;
    if (masked) {
      // The worker and the cycle both default a command whose answers stay
      // away: one at a time through its working buffer (the lock is recursive).
      ravn::pi::ImageLock lock(&image);
      uint8_t* scratch = input_scratch(command);
      if (!EcatProcessImageGetInputs(&image, c.inputOffset, scratch, n, 1)) return ECAT_S_OK;
      for (uint32_t i = 0; i < n; ++i)
        scratch[i] = static_cast<uint8_t>((scratch[i] & c.inputMask[i]) | c.inputDefault[i]);
      EcatProcessImageSetInputs(&image, c.inputOffset, scratch, n);
    } else {
      EcatProcessImageSetInputs(&image, c.inputOffset, c.inputDefault, n);
    }
    set_diagnostic(master, kDiagDefaultInputs);
  } else if (fromAnswerCheck && (c.presence & ECAT_CYCCMD_OUTPUTOFFS) != 0) {
    set_diagnostic(master, kDiagNoDefaults);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSendPiStatusEventOnSendRecvError(tagEcatMaster* master, tagEcatCommand** commands,
                                                                 uint16_t count, uint8_t error) {
  constexpr uint32_t kFailed = 0x100B0001;
  constexpr uint32_t kRecovered = 0x400B0001;
  if (master == nullptr || (commands == nullptr && count != 0)) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < count; ++i) {
    tagEcatCommand* command = commands[i];
    if (command == nullptr) continue;
    // One edge, one event: the mark flips once per failure and recovery.
    const uint8_t expected = error ? 0 : 1;
    uint8_t seen = expected;
    if (!std::atomic_ref<uint8_t>(command->pdErrorReported).compare_exchange_strong(seen, error ? 1 : 0))
      continue;
    uint32_t ordinal = 0;
    if (command->framePosition < master->frameCount && master->frames[command->framePosition] != nullptr)
      ordinal = master->frames[command->framePosition]->frameOrdinal;
    raise_event(master, error ? kFailed : kRecovered, ordinal, command->framePosition, command->commandPosition);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterEnableWatchdog(tagEcatMaster* master, uint8_t enable, uint32_t timeoutMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  store(master->watchdogEnabled, 0);
  store(master->watchdogFired, 0);
  store(master->watchdogTimeoutMs, timeoutMs);
  if (enable) store(master->watchdogDeadlineMs, now_ms() + timeoutMs);
  store(master->watchdogEnabled, enable);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterCheckWatchdogTimeout(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!load(master->watchdogEnabled)) return ECAT_S_OK;
  const uint32_t late = now_ms() - load(master->watchdogDeadlineMs);
  const bool expired = late != 0 && late < 0x80000000u;
  std::atomic_ref<uint8_t> fired(master->watchdogFired);
  if (expired) {
    uint8_t was = 0;
    if (fired.compare_exchange_strong(was, 1)) raise_event(master, kEventWatchdogExpired);
    set_diagnostic(master, kDiagWatchdog);
  } else {
    uint8_t was = 1;
    if (fired.compare_exchange_strong(was, 0)) raise_event(master, kEventWatchdogFed);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterResetWatchdogTimeout(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!load(master->watchdogEnabled)) return ECAT_S_OK;
  const tagEcatIniParams* params = master->params != nullptr ? master->params : EcatGetINIParams();
  const bool resetRequired = params != nullptr && params->watchdog_resetrequired != 0;
  // With reset required only enabling again clears a fired watchdog.
  if (resetRequired && load(master->watchdogFired)) return ECAT_S_OK;
  if (!resetRequired) {
    uint8_t was = 1;
    if (std::atomic_ref<uint8_t>(master->watchdogFired).compare_exchange_strong(was, 0))
      raise_event(master, kEventWatchdogFed);
  }
  store(master->watchdogDeadlineMs, now_ms() + load(master->watchdogTimeoutMs));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetExternalCycleTime(tagEcatMaster* master, uint64_t ns) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint64_t configured = uint64_t{master->configuredCycleTimeUs} * 1000u;
  if (ns == 0) {
    if (configured == 0) return kInvalidCycleTime;
    ns = configured;
  } else if (configured != 0 && ns != configured) {
    return kInvalidCycleTime;
  }
  if (ns < kMinCycleNs || ns > kMaxCycleNs) return kInvalidCycleTime;
  master->externalCycleTimeNs = ns;
  master->externalCycleTimeUs = static_cast<uint32_t>(ns / 1000u);
  return ECAT_S_OK;
}

}  // extern "C"
