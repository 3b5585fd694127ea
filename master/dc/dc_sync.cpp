// The DC record: creation, clean, post-init (the table of DC slaves and the
// mode), start and stop, resets, status reporting, the publication of the
// reference state and the accessors.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "master/master_lifecycle.h"
#include "osal/back_off_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"
#include "ravn/master/slave.h"

namespace ravn::dc {

namespace {

// Wraps a plain field of the C record in an atomic_ref, so the record keeps its plain layout while
// several threads use it. Without an explicit order the accesses are sequentially consistent. A
// field shared this way must go through at() on both sides; a plain access at the same time would
// be a data race.
template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

// The same all-ones value that creation and clean write into dcUserShiftTimeNs. With it as the
// mark for a missing shift, a user shift of 0 stays a valid setting.
constexpr uint64_t kNotGiven = ~uint64_t{0};
constexpr uint16_t kRegSystemTime = 0x0910;
constexpr uint64_t kShiftCap = 100'000;

void msg(tagEcatDCSync* dc, uint16_t severity, const char* text) {
  EcatMasterSetError(dc->master, severity, kNoCode, "%s", text);
}

// Frees the entries and then the pointer array, and sets slaveCount to 0 so that the loops over
// the table find nothing. referenceClock points at a slave of the master, so it is only forgotten
// here, not freed.
void free_table(tagEcatDCSync* dc) {
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    if (dc->slaves[i] == nullptr) continue;
    std::memset(dc->slaves[i], 0, sizeof(tagEcatDCSyncSlave));
    EcatFree(dc->slaves[i]);
  }
  EcatFree(dc->slaves);
  dc->slaves = nullptr;
  dc->slaveCount = 0;
  dc->referenceClock = nullptr;
  dc->referenceEntry = 0;
}

// Resets come from the worker and from API threads while the hold reads it.
void clear_timeout(tagEcatDCSyncTimeout& t) {
  std::atomic_ref<uint64_t>(t.deadline).store(0);
  std::atomic_ref<uint8_t>(t.elapsed).store(0);
}

tagEcatIniParams* params_of(tagEcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

// Start asks this to decide whether it claims the timer adjustment, stop to decide whether it
// gives it back. The setting must not change in between, or claim and release no longer pair up.
bool skip_master_sync(tagEcatMaster* master) {
  const tagEcatIniParams* p = params_of(master);
  return p != nullptr && p->SkipMasterSynchronization != 0;
}

// One of the two presence bits is enough, and an empty slot counts as no user. Post-init counts
// the entries and fills them with this same test, so the table has room for what the second pass
// stores.
bool uses_dc(const tagEcatSlave* slave) {
  return slave != nullptr && (slave->presence & (ECAT_SLAVE_HAS_DC | ECAT_SLAVE_HAS_DC_REFCLOCK)) != 0;
}

// Creates the DC update datagram in the last cyclic frame (step 8).
EcatResult create_update(tagEcatDCSync* dc) {
  tagEcatMaster* master = dc->master;
  tagEcatFrame* last = nullptr;
  // Counts down on an unsigned index: the test comes before the decrement, so a frameCount of 3
  // visits 2, 1, 0 and a frameCount of 0 visits nothing. The first frame that is not null ends the
  // search, even if it turns out to have no container.
  for (uint16_t f = master->frameCount; f-- > 0;)
    if (master->frames[f] != nullptr) {
      last = master->frames[f];
      break;
    }
  if (last == nullptr || last->container == nullptr) {
    msg(dc, ECAT_TRACE_SEVERITY_ERROR, "Can't initialize DC configuration. Can't find frame for update DC cmd");
    return kNoReference;
  }
  tagEcatCommand* command = EcatCommandCyclicCreate();
  if (command == nullptr) {
    msg(dc, ECAT_TRACE_SEVERITY_ERROR, "Can't initialize DC configuration. Memory overflow");
    return ECAT_E_OUTOFMEMORY;
  }
  tagEcatCyclicCommandPart& c = command->u.cyclic;
  c.states[0] = ECAT_STATE_PREOP;
  c.states[1] = ECAT_STATE_SAFEOP;
  c.states[2] = ECAT_STATE_OP;
  c.stateCount = 3;
  c.stateMask = ECAT_STATE_PREOP | ECAT_STATE_SAFEOP | ECAT_STATE_OP;
  // The mode must be set before this function is called, since it picks the command. In master
  // mode a broadcast write hands the master's time to the slaves; otherwise ARMW with adp 0 has
  // the first slave on the line read its time and the slaves behind it write that value.
  c.cmd = dc->mode == DC_MODE_MASTER ? ECAT_CMD_BWR : ECAT_CMD_ARMW;
  c.address.phys.adp = 0;
  c.address.phys.ado = kRegSystemTime;
  c.dataLength = 4;
  c.maxErrors = ECAT_COMMAND_DEFAULT_MAX_ERRORS;
  // The builder and the checks go by these bits. ECAT_CYCCMD_ADDR is left out, so the address is
  // sent as the adp/ado pair; without ECAT_CYCCMD_CNT no working counter is expected; without
  // ECAT_CYCCMD_OUTPUTOFFS the data bytes are not filled from the process image.
  c.presence = ECAT_CYCCMD_STATE | ECAT_CYCCMD_CMD | ECAT_CYCCMD_ADP | ECAT_CYCCMD_ADO | ECAT_CYCCMD_DATALENGTH |
               ECAT_CYCCMD_MAXERRORS;
  if (EcatCommandContainerAddCmd(last->container, command) == 0) {
    msg(dc, ECAT_TRACE_SEVERITY_ERROR,
        "Can't initialize DC configuration. Can't attach DC update command to cyclic frames");
    EcatCommandDestroy(command);
    return ECAT_E_FAIL;
  }
  msg(dc, ECAT_TRACE_SEVERITY_TRACE, "A new cyclic command for DC update has been created");
  dc->updateCommand = command;
  dc->updateFrame = last;
  return ECAT_S_OK;
}

// Step 9: the mode outside master mode once an update datagram exists.
EcatResult choose_slave_mode(tagEcatDCSync* dc) {
  // Without a datagram that corrects the reference clock, the slaves follow the reference slave.
  // With one, masterTimeAsReference decides for external master mode; if it is 0, the mode stays
  // as post-init left it.
  if (dc->correctCommand == nullptr) {
    dc->mode = DC_MODE_SLAVE;
    msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC post init. SLAVE mode enabled.");
  } else if (dc->masterTimeAsReference != 0) {
    dc->mode = DC_MODE_EXTERNAL_MASTER;
    msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC post init. EXTERNAL MASTER mode enabled.");
  }
  return ECAT_S_OK;
}

EcatResult master_mode(tagEcatDCSync* dc) {
  msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC post init. MASTER mode enabled.");
  return ECAT_S_OK;
}

// Looks for DC datagrams that the configuration already holds, recognised by the system time
// register as their ado. Later frames are still visited after a match, so with several matches the
// last one found is kept. The commands stay owned by their containers; the record keeps borrowed
// pointers.
void scan_frames(tagEcatDCSync* dc) {
  tagEcatMaster* master = dc->master;
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    const tagEcatCommandContainer* list = frame->container;
    for (uint16_t i = 0; i < list->count; ++i) {
      tagEcatCommand* command = list->commands[i];
      if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) continue;
      const tagEcatCyclicCommandPart& c = command->u.cyclic;
      if ((c.presence & ECAT_CYCCMD_ADO) == 0 || (c.presence & ECAT_CYCCMD_CMD) == 0) continue;
      if (c.address.phys.ado != kRegSystemTime) continue;
      if (c.cmd == ECAT_CMD_BWR) {
        dc->updateCommand = command;
        dc->updateFrame = frame;
        dc->mode = DC_MODE_MASTER;
        break;  // the rest of this frame is not looked at
      }
      if (c.cmd == ECAT_CMD_ARMW) {
        dc->updateCommand = command;
        dc->updateFrame = frame;
        msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC post init. DC update command has been found.");
      } else if (c.cmd == ECAT_CMD_APWR) {
        dc->correctCommand = command;
        msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC post init. DC correct command has been found.");
      }
    }
  }
}

// Toggles one status bit: true when it changed; *after the word after.
bool toggle(tagEcatDCSync* dc, uint32_t bit, bool set, uint32_t* after) {
  // The new word is worked out from the value the atomic operation returned, not read again, so a
  // later change by another thread does not slip into the event. With status 5, bit 1 and set
  // false, before is 5, *after is 4 and the result is true; a second call finds 4 and returns
  // false. Of two threads clearing the same bit, just one gets true.
  const uint32_t before = set ? at(dc->status).fetch_or(bit) : at(dc->status).fetch_and(~bit);
  *after = set ? before | bit : before & ~bit;
  return ((before & bit) != 0) != set;
}

}  // namespace

// Finds the DC entry of a slave by comparing slaveIndex, the position in master->slaves, with the
// slave's configuredIndex. Null means the slave has no entry. index may be null, and it is left
// untouched when nothing is found.
tagEcatDCSyncSlave* entry_of(tagEcatDCSync* dc, const tagEcatSlave* slave, uint16_t* index) {
  if (dc == nullptr || slave == nullptr) return nullptr;
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    tagEcatDCSyncSlave* e = dc->slaves[i];
    if (e != nullptr && e->slaveIndex == slave->configuredIndex) {
      if (index != nullptr) *index = i;
      return e;
    }
  }
  return nullptr;
}

// The way back from an entry to its slave. The result is null when the index lies beyond the slave
// list or the slot is empty. dc->master is used without a test and must be set.
tagEcatSlave* slave_of(tagEcatDCSync* dc, const tagEcatDCSyncSlave* entry) {
  tagEcatMaster* master = dc->master;
  return entry->slaveIndex < master->slaveCount ? master->slaves[entry->slaveIndex] : nullptr;
}

void set_initialised(tagEcatDCSyncSlave* entry, uint8_t value) { at(entry->initialised).store(value); }
bool initialised(tagEcatDCSyncSlave* entry) { return at(entry->initialised).load() != 0; }
bool synchronised(tagEcatDCSync* dc) { return at(dc->synchronised).load() != 0; }
void set_synchronised(tagEcatDCSync* dc, uint8_t value) { at(dc->synchronised).store(value); }

// ---- publication of the reference state ----------------------------------------

// A real-time thread that only yields never hands its CPU to a lower-priority
// thread it preempted there, so a waiter for a preempted writer sleeps after
// a few yields.
static void back_off(unsigned spin) { ravn::osal::back_off(spin, {.spins = 64, .yields = 16}); }

// Opens a write of the reference state. writerLock keeps writers apart, and the sequence number
// turns odd, for example from 4 to 5, to tell readers that the fields are changing. The call waits
// while another writer holds the lock; a thread that already holds it would wait for itself.
void begin_write(tagEcatDCSync* dc) {
  uint32_t expected = 0;
  for (unsigned spin = 0; !at(dc->writerLock).compare_exchange_weak(expected, 1, std::memory_order_acquire);
       ++spin) {
    // A failed exchange has put the value it saw into expected. Left at 1, the next try would
    // compare 1 with 1 and take a lock that another writer holds.
    expected = 0;
    back_off(spin);
  }
  at(dc->sequence).fetch_add(1, std::memory_order_relaxed);
  // Keeps the odd sequence number ahead of the relaxed field stores that follow. A reader that
  // picks up one of the new values then also notices that the number has changed.
  std::atomic_thread_fence(std::memory_order_release);
}

// Does not wait: when another writer holds the lock it returns false with the sequence untouched,
// and end_write must not be called. The strong exchange is used because a single attempt should
// not fail spuriously.
bool try_begin_write(tagEcatDCSync* dc) {
  uint32_t expected = 0;
  if (!at(dc->writerLock).compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
  at(dc->sequence).fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

// The number becomes even again before the lock is released. The other way round, a second writer
// could enter while it is still odd, say 5, and its own step to 6 would tell readers that
// half-written fields are complete.
void end_write(tagEcatDCSync* dc) {
  at(dc->sequence).fetch_add(1, std::memory_order_release);
  at(dc->writerLock).store(0, std::memory_order_release);
}

// To be called between begin_write, or a successful try_begin_write, and end_write. Relaxed stores
// suffice there, because the fence in front and the release step behind put them in order.
void write_ref(tagEcatDCSync* dc, const RefState& s) {
  constexpr auto r = std::memory_order_relaxed;
  at(dc->periodBoundary).store(s.periodBoundary, r);
  at(dc->referenceTime).store(s.referenceTime, r);
  at(dc->rawReferenceTime).store(s.rawReferenceTime, r);
  at(dc->referenceTimeAtEvaluation).store(s.referenceTimeAtEvaluation, r);
  at(dc->masterTimeAtEvaluation).store(s.masterTimeAtEvaluation, r);
  at(dc->receiveStampAtEvaluation).store(s.receiveStampAtEvaluation, r);
  at(dc->phaseError).store(s.phaseError, r);
  at(dc->lastEvaluatedCycle).store(s.lastEvaluatedCycle, r);
  at(dc->rangeCheck).store(s.rangeCheck, r);
  at(dc->sampleCounter).store(s.sampleCounter, r);
}

RefState read_ref_locked(tagEcatDCSync* dc) {
  constexpr auto r = std::memory_order_relaxed;
  RefState s{};
  s.periodBoundary = at(dc->periodBoundary).load(r);
  s.referenceTime = at(dc->referenceTime).load(r);
  s.rawReferenceTime = at(dc->rawReferenceTime).load(r);
  s.referenceTimeAtEvaluation = at(dc->referenceTimeAtEvaluation).load(r);
  s.masterTimeAtEvaluation = at(dc->masterTimeAtEvaluation).load(r);
  s.receiveStampAtEvaluation = at(dc->receiveStampAtEvaluation).load(r);
  s.phaseError = at(dc->phaseError).load(r);
  s.lastEvaluatedCycle = at(dc->lastEvaluatedCycle).load(r);
  s.rangeCheck = at(dc->rangeCheck).load(r);
  s.sampleCounter = at(dc->sampleCounter).load(r);
  return s;
}

// Takes a copy and accepts it if the sequence number was even and is unchanged afterwards;
// otherwise it tries again. 4 before and 4 after is a good copy, 4 and then 5 or 6 is thrown away.
// A thread that holds the writer lock must use read_ref_locked, since here it would wait on its
// own odd number.
RefState read_ref(tagEcatDCSync* dc) {
  for (unsigned spin = 0;; ++spin) {
    const uint32_t before = at(dc->sequence).load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      back_off(spin);
      continue;
    }
    const RefState s = read_ref_locked(dc);
    // Keeps the second look at the sequence from being done before the fields have been read; it
    // pairs with the writer's release fence.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (at(dc->sequence).load(std::memory_order_relaxed) == before) return s;
  }
}

}  // namespace ravn::dc

using namespace ravn::dc;

extern "C" {

// ---- life cycle ---------------------------------------------------------------

EcatResult EcatDCSyncCreate(tagEcatMaster* master, tagEcatDCSync** dc) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  *dc = static_cast<tagEcatDCSync*>(EcatMalloc(sizeof(tagEcatDCSync)));
  if (*dc == nullptr) return ECAT_E_FAIL;
  std::memset(*dc, 0, sizeof(tagEcatDCSync));
  EcatInitializeCriticalSection(&(*dc)->lock, "ECAT_DC_SYNC");
  (*dc)->master = master;
  (*dc)->mode = DC_MODE_OFF;
  (*dc)->status = kAll;
  if (master != nullptr) master->dcUserShiftTimeNs = ~uint64_t{0};
  EcatDCSyncResetTimeouts(*dc);
  return ECAT_S_OK;
}

void EcatDCSyncDestroy(tagEcatDCSync* dc) {
  if (dc == nullptr) return;
  // The clean comes first because it frees the table, and it puts the lock pointer back into the
  // wiped record, so the next line still has a lock to delete. It also writes to the master, which
  // must still exist if one is set.
  EcatDCSyncHookClean(dc);
  EcatDeleteCriticalSection(dc->lock);
  EcatFree(dc);
}

EcatResult EcatDCSyncHookClean(tagEcatDCSync* dc) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  // The table has to go before the record is wiped, or its pointers would be lost. Lock and master
  // are carried over the wipe.
  free_table(dc);
  tagEcatMaster* master = dc->master;
  tagEcatCriticalSection* lock = dc->lock;
  if (master != nullptr) master->dcUserShiftTimeNs = ~uint64_t{0};
  std::memset(dc, 0, sizeof *dc);
  dc->lock = lock;
  dc->master = master;
  dc->status = kAll;
  return ECAT_S_OK;
}

EcatResult EcatDCSyncResetTimeouts(tagEcatDCSync* dc) {
  if (dc == nullptr) return ECAT_S_OK;
  clear_timeout(dc->propagationDelayTimeout);
  clear_timeout(dc->internalSyncTimeout);
  clear_timeout(dc->externalSyncTimeout);
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookPostInit(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = dc->master;
  set_synchronised(dc, 0);
  at(dc->externalSynchronised).store(0);
  at(dc->propagationDelayDone).store(0);
  dc->propagationDelayWanted = 0;
  EcatDCSyncResetTimeouts(dc);
  free_table(dc);
  dc->updateCommand = dc->correctCommand = nullptr;
  dc->updateFrame = nullptr;
  dc->mode = DC_MODE_OFF;
  dc->propagationDelayWanted = master->dcType != 0 ? 1 : 0;
  dc->masterTimeAsReference = master->dcMasterTimeAsRef != 0 ? 1 : 0;
  master->paramFlags |= ECAT_MASTER_PARAM_DC_MASTERTIMEASREF | ECAT_MASTER_PARAM_DC_REFERENCECLOCK;

  uint16_t users = 0;
  for (uint16_t i = 0; i < master->slaveCount; ++i) users += uses_dc(master->slaves[i]) ? 1 : 0;
  // A network without DC slaves is valid: the mode stays DC_MODE_OFF and the frames are not
  // searched.
  if (users == 0) {
    msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC post init. No DC slaves found. DC is disabled");
    return ECAT_S_OK;
  }
  dc->slaves = static_cast<tagEcatDCSyncSlave**>(EcatMalloc(users * sizeof(tagEcatDCSyncSlave*)));
  if (dc->slaves != nullptr) std::memset(dc->slaves, 0, users * sizeof(tagEcatDCSyncSlave*));
  for (uint16_t i = 0; i < master->slaveCount && dc->slaves != nullptr; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    if (!uses_dc(slave)) continue;
    auto* entry = static_cast<tagEcatDCSyncSlave*>(EcatMalloc(sizeof(tagEcatDCSyncSlave)));
    if (entry == nullptr) {
      EcatDCSyncHookClean(dc);
      msg(dc, ECAT_TRACE_SEVERITY_ERROR, "DC post init. Memory overflow");
      return ECAT_E_OUTOFMEMORY;
    }
    std::memset(entry, 0, sizeof *entry);
    entry->slaveIndex = i;
    entry->errorFlags = kAll;
    // The first slave marked as reference clock is taken. referenceEntry is its position in this
    // table and not in the slave list, read before slaveCount moves on: with DC on slaves 1 and 3
    // and slave 3 as the reference, the entries hold slaveIndex 1 and 3 and referenceEntry is 1.
    if (dc->referenceClock == nullptr && slave->referenceClock == 1) {
      dc->referenceClock = slave;
      dc->referenceEntry = dc->slaveCount;
    }
    dc->slaves[dc->slaveCount++] = entry;
  }
  if (dc->slaves == nullptr) {
    EcatDCSyncHookClean(dc);
    msg(dc, ECAT_TRACE_SEVERITY_ERROR, "DC post init. Memory overflow");
    return ECAT_E_OUTOFMEMORY;
  }

  scan_frames(dc);
  if (dc->mode == DC_MODE_MASTER) return master_mode(dc);
  if (master->dcReferenceClock != 0) {
    // Set before create_update, which chooses the broadcast write by it. An update command already
    // found in the frames is kept as it is.
    dc->mode = DC_MODE_MASTER;
    if (dc->updateCommand != nullptr) return master_mode(dc);
    const EcatResult r = create_update(dc);
    return r == ECAT_S_OK ? master_mode(dc) : r;
  }
  if (dc->referenceClock == nullptr) {
    msg(dc, ECAT_TRACE_SEVERITY_ERROR, "Invalid configuration. Reference clock device is not found");
    return kNoReference;
  }
  if (dc->updateCommand == nullptr) {
    const EcatResult r = create_update(dc);
    if (r != ECAT_S_OK) return r;
  }
  return choose_slave_mode(dc);
}

EcatResult EcatDCSyncHookMasterStart(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = dc->master;
  at(dc->timerAdjustmentHeld).store(0);
  if (dc->mode == DC_MODE_OFF) {
    dc->updateTimeout = dc->lowerQuarter = dc->upperQuarter = 0;
  } else {
    // In slave mode the timer adjustment is claimed through the object callback. A refusal, or a
    // master without an object, ends the start with an error, and timerAdjustmentHeld is set after
    // the claim has succeeded.
    if (!skip_master_sync(master) && dc->mode == DC_MODE_SLAVE) {
      const EcatResult r = master->object != nullptr
                               ? ravn::object_call_first<ECAT_CB_SRB_BIND>(master->object, "DCAdjustment")
                               : ECAT_E_NOTIMPL;
      if (r != ECAT_S_OK) {
        msg(dc, ECAT_TRACE_SEVERITY_ERROR, "DC: can't capture timer adjustment resource");
        return r;
      }
      at(dc->timerAdjustmentHeld).store(1);
    }
    if (dc->updateCommand != nullptr && dc->updateFrame != nullptr) {
      const uint64_t factor = 1u + uint64_t{dc->updateFrame->task};
      // The requested cycle time comes first, then the external one, then the one from the
      // configuration. The first and the last are in microseconds, hence the 1000, and widening to
      // 64 bits keeps the product from overflowing. 1000 us with an update frame of task 1 has
      // factor 2 and gives 2,000,000 ns.
      if (master->requestedCycleTimeUs != 0) {
        dc->updateTimeout = uint64_t{master->requestedCycleTimeUs} * factor * 1000u;
        msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC update timeout has been recalculated based on master cycle time.");
      } else if (master->externalCycleTimeNs != 0) {
        dc->updateTimeout = master->externalCycleTimeNs * factor;
        msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC update timeout has been recalculated based on external cycle time.");
      } else if ((master->paramFlags & ECAT_MASTER_PARAM_CYCLETIME) != 0) {
        dc->updateTimeout = uint64_t{master->eniMasterCycleTime} * factor * 1000u;
        msg(dc, ECAT_TRACE_SEVERITY_TRACE,
            "DC update timeout has been recalculated based on cycle time from configuration.");
      }
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "DC update timeout is %d us.",
                         static_cast<int>(dc->updateTimeout / 1000u));
    }
    if (master->dcUserShiftTimeNs != kNotGiven) {
      dc->userShift = master->dcUserShiftTimeNs;
    } else {
      // One tenth of the cycle: microseconds times 100 equals nanoseconds divided by 10. 500 us
      // gives 50,000 ns, while 2000 us would give 200,000 and is cut to 100,000. The cycle time
      // from the configuration is not used here, so with that alone the shift is 0.
      uint64_t shift = 0;
      if (master->requestedCycleTimeUs != 0)
        shift = uint64_t{master->requestedCycleTimeUs} * 100u;
      else if (master->externalCycleTimeNs != 0)
        shift = master->externalCycleTimeNs / 10u;
      dc->userShift = shift < kShiftCap ? shift : kShiftCap;
      msg(dc, ECAT_TRACE_SEVERITY_TRACE, "DC update shift has been recalculated.");
    }
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "DC user shift is %d us.",
                       static_cast<int>(dc->userShift / 1000u));
    // Marks at one and three quarters of the period: 250,000 and 750,000 for 1,000,000 ns.
    // Subtracting the same rounded quarter keeps both at equal distance from the ends.
    dc->lowerQuarter = dc->updateTimeout / 4u;
    dc->upperQuarter = dc->updateTimeout - dc->updateTimeout / 4u;
  }
  dc->externalStep = ECAT_DC_EXTERNAL_STEP;
  EcatDCSyncReset(dc, kAll);
  // Zeroed under the write protocol so that a reader sees either the old state or the empty one,
  // not a mix.
  begin_write(dc);
  write_ref(dc, RefState{});
  end_write(dc);
  at(dc->lastDCTime).store(0);
  EcatEnterCriticalSection(dc->lock);
  dc->externalOffset = 0;
  EcatLeaveCriticalSection(dc->lock);
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    tagEcatDCSyncSlave* e = dc->slaves[i];
    e->offset = 0;
    e->featuresRead = 0;
    set_initialised(e, 0);
    e->is64Bit = 0;
  }
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookMasterStop(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = dc->master;
  set_synchronised(dc, 0);
  // The same condition as at start, so the release matches the claim. If the release fails,
  // timerAdjustmentHeld stays as it was.
  if (!skip_master_sync(master) && dc->mode == DC_MODE_SLAVE) {
    const EcatResult r = master->object != nullptr
                             ? ravn::object_call_first<ECAT_CB_SRB_RELEASE>(master->object, "DCAdjustment")
                             : ECAT_E_NOTIMPL;
    if (r != ECAT_S_OK) {
      msg(dc, ECAT_TRACE_SEVERITY_ERROR, "DC: can't release timer adjustment resource");
      return r;
    }
  }
  at(dc->timerAdjustmentHeld).store(0);
  return ECAT_S_OK;
}

// ---- resets ----------------------------------------------------------------------

EcatResult EcatDCSyncReset(tagEcatDCSync* dc, uint32_t mask) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((mask & ECAT_DC_STATUS_SYNC_LOST) != 0) {
    for (uint16_t i = 0; i < dc->slaveCount; ++i) {
      tagEcatDCSyncSlave* e = dc->slaves[i];
      set_initialised(e, 0);
      const tagEcatSlave* slave = slave_of(dc, e);
      if (slave != nullptr) EcatDCSyncReportSlave(dc, slave->stationAddress, ECAT_E_FAIL);
    }
    set_synchronised(dc, 0);
    clear_timeout(dc->internalSyncTimeout);
    EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, ECAT_E_FAIL);
  }
  if ((mask & ECAT_DC_STATUS_EXT_SYNC_LOST) != 0) {
    at(dc->externalSynchronised).store(0);
    clear_timeout(dc->externalSyncTimeout);
    EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_EXT_SYNC_LOST, ECAT_E_FAIL);
  }
  if ((mask & ECAT_DC_STATUS_PROP_DELAY_FAILED) != 0) {
    at(dc->propagationDelayDone).store(0);
    clear_timeout(dc->propagationDelayTimeout);
    EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, ECAT_E_FAIL);
  }
  return ECAT_S_OK;
}

EcatResult EcatDCSyncResetStaticOffline(tagEcatDCSync* dc, uint32_t mask) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((mask & 1u) == 0) return ECAT_S_OK;
  bool reference = false;
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    tagEcatDCSyncSlave* e = dc->slaves[i];
    const tagEcatSlave* slave = slave_of(dc, e);
    // Configured slaves that are not on the bus lose their mark. If the reference clock is among
    // them, the whole DC state is reset once, after the loop.
    if (slave == nullptr || slave->activePosition != ECAT_SLAVE_ABSENT_POSITION) continue;
    set_initialised(e, 0);
    reference = reference || slave == dc->referenceClock;
  }
  if (reference) EcatDCSyncReset(dc, kAll);
  return ECAT_S_OK;
}

EcatResult EcatDCSyncResetSlaveDC(tagEcatDCSync* dc, tagEcatSlave* slave, uint32_t mask) {
  if (dc == nullptr || slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((mask & 1u) == 0) return ECAT_S_OK;
  tagEcatDCSyncSlave* entry = entry_of(dc, slave, nullptr);
  if (entry == nullptr) return ECAT_E_FAIL;
  set_initialised(entry, 0);
  EcatDCSyncReportSlave(dc, slave->stationAddress, kSlaveReset);
  // An ordinary slave ends here. Losing the reference clock takes the time base from the others,
  // so their marks are withdrawn too and the synchronization is reported as lost.
  if (slave != dc->referenceClock) return ECAT_S_OK;
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    tagEcatDCSyncSlave* e = dc->slaves[i];
    set_initialised(e, 0);
    const tagEcatSlave* s = slave_of(dc, e);
    if (s != nullptr) EcatDCSyncReportSlave(dc, s->stationAddress, ECAT_E_FAIL);
  }
  set_synchronised(dc, 0);
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, ECAT_E_FAIL);
  clear_timeout(dc->internalSyncTimeout);
  return ECAT_S_OK;
}

void EcatDCSyncHookSlaveStateChange(tagEcatSlave* slave, uint8_t state) {
  if (slave == nullptr || slave->master == nullptr) return;
  tagEcatDCSync* dc = slave->master->dc;
  if (dc == nullptr || (state & ECAT_SLAVE_AL_STATE_MASK) != ECAT_STATE_INIT) return;
  tagEcatDCSyncSlave* entry = entry_of(dc, slave, nullptr);
  if (entry != nullptr) set_initialised(entry, 0);
  if (slave != dc->referenceClock) return;
  for (uint16_t i = 0; i < dc->slaveCount; ++i) set_initialised(dc->slaves[i], 0);
  clear_timeout(dc->internalSyncTimeout);
}

// ---- status ----------------------------------------------------------------------

EcatResult EcatDCSyncReportStatus(tagEcatDCSync* dc, uint32_t mask, EcatResult result) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMaster* master = dc->master;
  const bool error = ECAT_FAILED(result);
  uint32_t after = 0;
  // The bit is toggled inside the condition, so an event follows a real change and not a repeated
  // report of the same result. If the mask lacks the bit, the status word is not touched.
  if ((mask & ECAT_DC_STATUS_SYNC_LOST) != 0 && toggle(dc, ECAT_DC_STATUS_SYNC_LOST, error, &after)) {
    if (error) {
      // The text prints its "ref:0x08X" as it stands: only the error is passed.
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCode,
                         "DC: dc lost synchronization, error: %dns, ref:0x08X",
                         static_cast<int>(static_cast<uint32_t>(at(dc->phaseError).load(std::memory_order_relaxed))));
      ravn::master::raise_event(master, ECAT_EVENT_DC_STATUS_SET, after);
    } else {
      ravn::master::raise_event(master, ECAT_EVENT_DC_STATUS_CLEARED, after);
    }
  }
  if ((mask & ECAT_DC_STATUS_PROP_DELAY_FAILED) != 0) {
    if (toggle(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, error, &after)) {
      const uint32_t code = !error                  ? ECAT_EVENT_DC_STATUS_CLEARED
                            : result == kSlaveReset ? ECAT_EVENT_DC_STATUS_SET
                                                    : ECAT_EVENT_DC_STATUS_ERROR;
      ravn::master::raise_event(master, code, after);
    }
  } else if ((mask & ECAT_DC_STATUS_EXT_SYNC_LOST) != 0 && toggle(dc, ECAT_DC_STATUS_EXT_SYNC_LOST, error, &after)) {
    ravn::master::raise_event(master, error ? ECAT_EVENT_DC_STATUS_SET : ECAT_EVENT_DC_STATUS_CLEARED, after);
  }
  return ECAT_S_OK;
}

EcatResult EcatDCSyncReportSlave(tagEcatDCSync* dc, uint16_t stationAddress, EcatResult result) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    tagEcatDCSyncSlave* e = dc->slaves[i];
    const tagEcatSlave* slave = slave_of(dc, e);
    if (slave == nullptr || slave->stationAddress != stationAddress) continue;
    std::atomic_ref<uint32_t> flags(e->errorFlags);
    const bool error = ECAT_FAILED(result);
    if (error == ((flags.load() & 1u) != 0)) return ECAT_S_OK;
    if (!error) {
      flags.fetch_and(~1u);
      ravn::master::raise_event(dc->master, ECAT_EVENT_DC_SLAVE_CLEARED, stationAddress);
    } else if (result == kSlaveReset) {
      // The reset event leaves the flag clear, so a failure reported afterwards still counts as a
      // change and raises ECAT_EVENT_DC_SLAVE_SET. This happens when EcatDCSyncResetSlaveDC
      // reports the reference clock twice.
      ravn::master::raise_event(dc->master, ECAT_EVENT_DC_SLAVE_RESET, stationAddress);
    } else {
      flags.fetch_or(1u);
      ravn::master::raise_event(dc->master, ECAT_EVENT_DC_SLAVE_SET, stationAddress);
    }
    return ECAT_S_OK;
  }
  return ECAT_S_OK;
}

// ---- queries ---------------------------------------------------------------------

EcatResult EcatDCSyncGetSyncState(tagEcatDCSync* dc, uint8_t* state) {
  if (dc == nullptr || state == nullptr) return ECAT_E_INVALIDPOINTER;
  *state = at(dc->synchronised).load();
  return ECAT_S_OK;
}

EcatResult EcatDCSyncGetExtSyncState(tagEcatDCSync* dc, uint8_t* state) {
  if (dc == nullptr || state == nullptr) return ECAT_E_INVALIDPOINTER;
  *state = at(dc->externalSynchronised).load();
  return ECAT_S_OK;
}

EcatResult EcatDCSyncGetPropDelayInitState(tagEcatDCSync* dc, uint8_t* state) {
  if (dc == nullptr || state == nullptr) return ECAT_E_INVALIDPOINTER;
  *state = at(dc->propagationDelayDone).load();
  return ECAT_S_OK;
}

EcatResult EcatDCGetDCStatus(tagEcatDCSync* dc, uint32_t* status) {
  if (dc == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  *status = at(dc->status).load();
  return ECAT_S_OK;
}

EcatResult EcatDCSyncGetError(tagEcatDCSync* dc, int64_t* error) {
  if (dc == nullptr || error == nullptr) return ECAT_E_INVALIDPOINTER;
  // Without synchronization there is no phase error to give, so the caller gets kSlaveReset and
  // *error stays as it was.
  if (!synchronised(dc)) return kSlaveReset;
  if (dc->mode == DC_MODE_MASTER && at(dc->filledTwice).load() != 0) return kSlaveReset;
  *error = read_ref(dc).phaseError;
  return ECAT_S_OK;
}

EcatResult EcatDCSyncGetStartTimeCyclicOperation(tagEcatDCSync* dc, uint64_t* startTime) {
  if (dc == nullptr || startTime == nullptr) return ECAT_E_INVALIDPOINTER;
  if (dc->mode == DC_MODE_OFF || dc->updateTimeout == 0) {
    *startTime = 0;
    return ECAT_S_OK;
  }
  // In master mode the base is the driver's clock, otherwise the published period boundary. The
  // start lies 100 periods plus the shift ahead: a period of 1,000,000 ns and a shift of 50,000 ns
  // give base + 100,050,000.
  const uint64_t base = dc->mode == DC_MODE_MASTER
                            ? static_cast<uint64_t>(EcatGetTimeForSynchronization(dc->master->driver))
                            : read_ref(dc).periodBoundary;
  *startTime = base + dc->userShift + 100u * dc->updateTimeout;
  return ECAT_S_OK;
}

uint8_t EcatDCIsReferenceClockSlave(tagEcatDCSync* dc, tagEcatSlave* slave) {
  return dc != nullptr && slave != nullptr && dc->mode == DC_MODE_SLAVE && slave == dc->referenceClock ? 1 : 0;
}

EcatResult EcatDCSyncIsDcConfigured(tagEcatDCSync* dc, tagEcatSlave* slave, uint8_t* configured) {
  if (dc == nullptr || slave == nullptr || configured == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDCSyncSlave* entry = entry_of(dc, slave, nullptr);
  if (entry == nullptr) return ECAT_E_FAIL;
  *configured = at(entry->initialised).load();
  return ECAT_S_OK;
}

// ---- exported ----------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatDCSyncDCCheckRequest(tagEcatDCSync* dc) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  // Sets the counter to 10 again instead of adding, so requests in quick succession do not pile
  // up.
  at(dc->checkCounter).store(10);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatDCSyncSetExtUnitCfg(tagEcatDCSync* dc, int64_t offset, int32_t steps) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  // Written under the lock so that the three fields form one request. A second call replaces the
  // values of the first.
  EcatEnterCriticalSection(dc->lock);
  dc->externalOffset = offset;
  dc->externalSteps = steps;
  dc->externalPending = 1;
  EcatLeaveCriticalSection(dc->lock);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatDCSyncSetExtSyncState(tagEcatDCSync* dc, uint8_t state) {
  if (dc == nullptr) return ECAT_E_INVALIDPOINTER;
  at(dc->externalSynchronised).store(state);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatDCSyncGetExtSyncStateTimeout(tagEcatDCSync* dc, uint8_t* elapsed) {
  if (dc == nullptr || elapsed == nullptr) return ECAT_E_INVALIDPOINTER;
  *elapsed = at(dc->externalSyncTimeout.elapsed).load();
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatDCSyncGetDCCycleTime(tagEcatDCSync* dc, uint64_t* cycleTime) {
  if (dc == nullptr || cycleTime == nullptr) return ECAT_E_INVALIDPOINTER;
  *cycleTime = dc->updateTimeout;
  return ECAT_S_OK;
}

}  // extern "C"
