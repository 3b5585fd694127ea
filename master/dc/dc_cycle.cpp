// The DC datagrams in the cycle: which commands the DC unit owns, their fill
// before sending, the evaluation of the returned reference time with its
// phase against the DC period, the DC time, and the command byte around a
// safety resend. Nothing here allocates or touches the bus.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "master/master_lifecycle.h"
#include "osal/osal_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/statistics.h"

namespace ravn::dc {


namespace {

template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

void put_le(uint8_t* data, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* data) {
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
}

unsigned value_bytes(const tagEcatCommand* command) { return command->u.cyclic.dataLength >= 8 ? 8 : 4; }

// The command byte of a built datagram sits in its header, before the data.
void set_command_byte(tagEcatCommand* command, uint8_t code) {
  if (command->dataPosition != nullptr) command->dataPosition[-static_cast<int>(ECAT_DATAGRAM_HEADER_SIZE)] = code;
}

void make_nop(tagEcatCommand* command) {
  set_command_byte(command, ECAT_CMD_NOP);
  command->u.cyclic.cmd = ECAT_CMD_NOP;
}

// Takes new external-unit settings when the lock is free; when it is held
// they stay pending for the next fill, so the cycle never waits.
void take_pending(tagEcatDCSync* dc) {
  if (at(dc->externalPending).load(std::memory_order_acquire) == 0) return;
  if (EcatTryEnterCriticalSection(dc->lock) == 0) return;
  if (dc->externalPending != 0) {
    dc->appliedExternalOffset = dc->externalOffset;
    dc->externalStepsLeft = dc->externalSteps;
    at(dc->externalPending).store(0, std::memory_order_release);
  }
  EcatLeaveCriticalSection(dc->lock);
}

void fill_correct(tagEcatDCSync* dc, tagEcatCommand* command) {
  if (at(dc->externalSynchronised).load() == 0) {
    make_nop(command);
    return;
  }
  take_pending(dc);
  const uint64_t base = read_ref(dc).referenceTime + dc->updateTimeout;
  int direction = 0;
  if (dc->externalStepsLeft > 0) {
    --dc->externalStepsLeft;
    direction = 1;
  } else if (dc->externalStepsLeft < 0) {
    ++dc->externalStepsLeft;
    direction = -1;
  } else {
    direction = dc->appliedExternalOffset > 0 ? 1 : dc->appliedExternalOffset < 0 ? -1 : 0;
  }
  if (direction == 0) {
    make_nop(command);
    return;
  }
  const uint64_t value = direction > 0 ? base + dc->externalStep : base - dc->externalStep;
  if (command->dataPosition != nullptr) put_le(command->dataPosition, value, value_bytes(command));
  set_command_byte(command, ECAT_CMD_APWR);
  command->u.cyclic.cmd = ECAT_CMD_APWR;
}

}  // namespace

Phase evaluate_phase(uint64_t e, uint64_t period, uint64_t q1, uint64_t q3, int64_t previous) {
  // Without a DC period there is no phase to follow.
  if (period == 0) return Phase{e, 0, true};
  const uint64_t phi = e % period;
  const uint64_t below = e - phi;
  if (phi == 0) return Phase{e, 0, true};
  const bool upperHalf = 2 * phi >= period;
  if (phi > q1 && phi < q3) {
    // Middle zone: the boundary the previous error leaned to.
    if (previous > 0) return Phase{below, static_cast<int64_t>(phi), true};
    if (previous < 0) return Phase{below + period, static_cast<int64_t>(phi) - static_cast<int64_t>(period), true};
    const uint64_t boundary = upperHalf ? below + period : below;
    return Phase{boundary, static_cast<int64_t>(e - boundary), true};
  }
  const uint64_t boundary = upperHalf ? below + period : below;
  const int64_t error = static_cast<int64_t>(e - boundary);
  const int64_t quarter = static_cast<int64_t>(q1);
  const bool jump = previous != 0 && ((error > 0 && previous < -quarter) || (error < 0 && previous > quarter));
  return Phase{boundary, error, !jump};
}

bool range_accept(RangeCheck& check, bool timeKnown, uint64_t now, uint64_t e, uint64_t period) {
  constexpr uint32_t kSamplesBeforeCheck = 2999;
  constexpr uint32_t kRejectsBeforeGivingUp = 999;
  if (check.on == 0) {
    if (++check.counter > kSamplesBeforeCheck) {
      check.on = 1;
      check.counter = 0;
    }
    return true;
  }
  const int64_t distance = static_cast<int64_t>(e - now);
  const uint64_t away = distance < 0 ? 0 - static_cast<uint64_t>(distance) : static_cast<uint64_t>(distance);
  if (timeKnown && away > 2 * period) {
    if (++check.counter > kRejectsBeforeGivingUp) {
      check.on = 0;
      check.counter = 0;
    }
    return false;
  }
  check.counter = 0;
  return true;
}

uint64_t dc_time(uint64_t referenceAtEvaluation, uint64_t masterAtEvaluation, uint64_t receiveStamp,
                 uint64_t monotonicNow, uint64_t systemNow, uint64_t last) {
  if (masterAtEvaluation == 0) return referenceAtEvaluation + (monotonicNow - receiveStamp);
  const uint64_t now = referenceAtEvaluation + (systemNow - masterAtEvaluation);
  return now < last ? last : now;
}

}  // namespace ravn::dc

using namespace ravn::dc;

extern "C" {

uint8_t EcatDCSyncHookIsOwnedCmd(tagEcatDCSync* dc, tagEcatCommand* command) {
  if (dc == nullptr || command == nullptr || dc->mode == DC_MODE_OFF) return 0;
  if (command != dc->updateCommand && command != dc->correctCommand) return 0;
  return synchronised(dc) ? 1 : 0;
}

EcatResult EcatDCSyncHookFillCmd(tagEcatDCSync* dc, tagEcatCommand* command) {
  if (dc == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (command == dc->updateCommand) {
    uint8_t* data = command->dataPosition;
    if (data == nullptr) return ECAT_S_OK;
    const unsigned bytes = value_bytes(command);
    if (dc->mode != DC_MODE_MASTER) {
      std::memset(data, 0, bytes);  // the ARMW overwrites it on the wire
      return ECAT_S_OK;
    }
    tagEcatDriver* driver = ravn::master::load(dc->master->driver);
    const uint64_t sync = static_cast<uint64_t>(EcatGetTimeForSynchronization(driver));
    const uint64_t system = EcatGetSystemTimeNs(driver);
    put_le(data, sync > system ? sync : system, bytes);
    if (at(dc->filledOnce).exchange(1) != 0) at(dc->filledTwice).store(1);
    return ECAT_S_OK;
  }
  if (command == dc->correctCommand) fill_correct(dc, command);
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookParseCmd(tagEcatDCSync* dc, tagEcatCommand* command, const uint8_t* data, uint16_t length,
                                  uint16_t wkc) {
  if (dc == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (command != dc->updateCommand) return ECAT_S_OK;
  if (!synchronised(dc)) return ECAT_E_FAIL;
  tagEcatMaster* master = dc->master;
  const uint32_t cycle = ravn::master::load(master->cycleCounter);
  if (wkc == 0 || cycle == at(dc->lastEvaluatedCycle).load(std::memory_order_relaxed)) return ECAT_S_OK;
  if (length < 4 || data == nullptr) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCode, "%s", "DC command data size is invalid");
    return ECAT_E_FAIL;
  }
  // The master's DC time goes through the reader side: taken before writing.
  uint64_t now = 0;
  uint16_t size = sizeof now;
  const bool timeKnown =
      at(dc->rangeCheck).load(std::memory_order_relaxed) != 0 && EcatMasterGetTime(master, &now, &size) == ECAT_S_OK;
  // A writer (offset initialisation, start, reset) holds the state: this
  // sample is skipped as one of the same cycle would be.
  if (!try_begin_write(dc)) return ECAT_S_OK;
  RefState s = read_ref_locked(dc);
  if (s.lastEvaluatedCycle == cycle || !synchronised(dc)) {
    end_write(dc);
    return ECAT_S_OK;
  }
  const uint64_t e = extend(s.referenceTime, s.rawReferenceTime, get_le32(data));
  RangeCheck check{s.rangeCheck, s.sampleCounter};
  const bool accepted = range_accept(check, timeKnown, now, e, dc->updateTimeout);
  s.rangeCheck = check.on;
  s.sampleCounter = check.counter;
  if (!accepted) {
    write_ref(dc, s);
    end_write(dc);
    return ECAT_S_OK;
  }
  const Phase phase = evaluate_phase(e, dc->updateTimeout, dc->lowerQuarter, dc->upperQuarter, s.phaseError);
  s.referenceTime = e;
  s.rawReferenceTime = static_cast<uint32_t>(e);
  s.lastEvaluatedCycle = cycle;
  s.periodBoundary = phase.boundary;
  s.phaseError = phase.error;
  s.referenceTimeAtEvaluation = e;
  s.masterTimeAtEvaluation = ravn::master::load(master->cycleSystemTimeNs);
  s.receiveStampAtEvaluation = EcatTimerNsGetCurTimeStampEx();
  write_ref(dc, s);
  at(dc->filledOnce).store(0);
  at(dc->filledTwice).store(0);
  end_write(dc);

  // A jump of the sample is when the host ran, not where the slaves' clocks
  // are: it is kept from the clock, and the synchronisation is judged by the
  // slaves' time differences in the worker's pass.
  const EcatResult result = phase.valid ? ECAT_S_OK : ECAT_E_TIMEOUT;
  tagEcatDriver* driver = ravn::master::load(master->driver);
  if (driver != nullptr) {
    const uint8_t valid = phase.valid ? 1 : 0;
    if (at(dc->timerAdjustmentHeld).load() != 0) {
      // One read of the synchronisation time for target and comparison: the
      // cycle thread moves it to the next wake-up at any moment, and a
      // difference taken across that move would be off by a whole cycle.
      const int64_t now = EcatGetTimeForSynchronization(driver);
      ravn::osal::adjust_system_time_clock(driver, e, static_cast<uint64_t>(now + phase.error), valid,
                                           static_cast<uint64_t>(now));
    } else
      EcatTimerUpdateClock(driver, e, phase.error, valid, 0);
  }
  return result;
}

EcatResult EcatDCSyncGetDCTime(tagEcatDCSync* dc, uint64_t* time) {
  if (dc == nullptr || time == nullptr) return ECAT_E_INVALIDPOINTER;
  if (dc->mode == DC_MODE_OFF) return ECAT_E_FAIL;
  const RefState s = read_ref(dc);
  if (s.masterTimeAtEvaluation == 0) {
    *time = dc_time(s.referenceTimeAtEvaluation, 0, s.receiveStampAtEvaluation, EcatTimerNsGetCurTimeStampEx(), 0, 0);
    return ECAT_S_OK;
  }
  const uint64_t system = EcatGetSystemTimeNs(ravn::master::load(dc->master->driver));
  std::atomic_ref<uint64_t> last(dc->lastDCTime);
  uint64_t seen = last.load();
  uint64_t answer = 0;
  do {
    answer = dc_time(s.referenceTimeAtEvaluation, s.masterTimeAtEvaluation, 0, 0, system, seen);
  } while (answer != seen && !last.compare_exchange_weak(seen, answer));
  *time = answer;
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookBeforeResendSafetyFrame(tagEcatDCSync* dc, tagEcatSendQueueItem* item) {
  if (dc == nullptr || item == nullptr || dc->updateCommand == nullptr) return ECAT_S_OK;
  for (uint16_t i = 0; i < item->commandCount; ++i)
    if (item->commands[i] == dc->updateCommand && dc->updateCommand->dataPosition != nullptr)
      set_command_byte(dc->updateCommand, ECAT_CMD_NOP);
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookBeforeAfterSafetyFrame(tagEcatDCSync* dc, tagEcatSendQueueItem* item) {
  if (dc == nullptr || item == nullptr || dc->updateCommand == nullptr) return ECAT_S_OK;
  const uint8_t code = dc->mode == DC_MODE_MASTER ? ECAT_CMD_BWR : ECAT_CMD_ARMW;
  for (uint16_t i = 0; i < item->commandCount; ++i)
    if (item->commands[i] == dc->updateCommand && dc->updateCommand->dataPosition != nullptr)
      set_command_byte(dc->updateCommand, code);
  return ECAT_S_OK;
}

}  // extern "C"
