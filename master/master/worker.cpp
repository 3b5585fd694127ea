// The worker pass and what it keeps beside the scan: statistics, link
// state, slave counts, the offline state, the bus status, the scan's
// setters and queries, and the external-gateway calls.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "master/diagnostics_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "master/worker_internal.h"
#include "engine/command_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/creator.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/frame.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/object.h"
#include "ravn/master/params.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"
#include "slave/slave_internal.h"
#include "topology/topology_internal.h"

namespace ravn::worker {

// Wraps after about 49.7 days, so two of these times are to be compared by their unsigned
// difference, as refresh_statistics does.
uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); }

// Used for a lost link and for the offline state; both callers already hold the diagnostics lock,
// so the order is diagnostics lock first, slave lock second.
void mark_offline(tagEcatSlave* slave) {
  {
    ravn::slave::Lock word(slave);
    // With diagnosticFresh set the earlier flags are replaced; otherwise the offline flag is added
    // to them.
    if (slave->diagnosticFresh != 0)
      slave->diagnosticFlags = ECAT_DIAG_SLAVE_OFFLINE;
    else
      slave->diagnosticFlags |= ECAT_DIAG_SLAVE_OFFLINE;
  }
  EcatSlaveSetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
}

void reset_dl_statuses(tagEcatMaster* master) {
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr) EcatSlaveResetDLStatus(master->slaves[i]);
}

namespace {

using ravn::master::load;
using ravn::master::LockGuard;
using ravn::master::raise_event;
using ravn::master::store;

// Partner of the relaxed reads in EcatMasterGetStatistics: each word arrives whole, but nothing
// orders one word against another.
template <class T>
void put(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}
template <class T>
T get(T& word) {
  return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}

// Frames per second and bus load from the driver's counters, once a second.
void refresh_statistics(tagEcatMaster* master) {
  const uint32_t now = now_ms();
  // Unsigned subtraction stays right across the wrap: a base of 0xFFFFFF00 and a now of 0x2E8 give
  // 1000.
  const uint32_t elapsed = now - get(master->statisticsTimeBaseMs);
  if (elapsed < 1000u) return;
  _EcatLinkStatistics& block = master->frameStatistics;
  // Has to be read before the driver's counters overwrite the block, because the rates are the
  // difference between the old and the new contents.
  const uint32_t framesBefore = get(block.tx_packets);
  const uint32_t bytesBefore = get(block.tx_bytes);
  tagEcatDriver* driver = load(master->driver);
  if (driver != nullptr && driver->get_stats != nullptr) {
    _EcatLinkStatistics fresh{};
    // Filled into a local first, so a failing driver leaves the block as it was. Both differences
    // below are then zero, and so are the rates.
    if (driver->get_stats(driver->context, &fresh) == ECAT_S_OK) {
      uint32_t* words = &block.first;
      const uint32_t* from = &fresh.first;
      // Word 0 is the frames-per-second slot, written below.
      for (unsigned i = 1; i < ECAT_MASTER_FRAME_STATS; ++i) put(words[i], from[i]);
    }
  }
  const uint32_t framesNow = get(block.tx_packets);
  const uint32_t bytesNow = get(block.tx_bytes);
  // 64 bits: 12.5 MB/s x 1000 does not fit in 32.
  if (bytesNow >= bytesBefore)
    put(master->busLoadBytesPerSecond, static_cast<uint32_t>(uint64_t{bytesNow - bytesBefore} * 1000u / elapsed));
  // Stays 0 when there is no earlier count to measure from, as after a reset, or when the counter
  // went backwards. From 1000 to 3500 frames in 1250 ms gives 2000. The bus load instead keeps its
  // last value when its counter goes backwards.
  uint64_t fps = 0;
  if (framesBefore != 0 && framesBefore <= framesNow) fps = uint64_t{framesNow - framesBefore} * 1000u / elapsed;
  // The rate has only the low 16 bits of word 0, so 70000 is stored as 65535 instead of spilling
  // into the upper half, which the next line keeps.
  const uint32_t fps16 = fps > 0xFFFFu ? 0xFFFFu : static_cast<uint32_t>(fps);
  put(block.first, (get(block.first) & 0xFFFF0000u) | fps16);
  put(master->statisticsTimeBaseMs, now);
  put(master->cpuLoadPerMille, EcatOSALMasterGetCpuLoad());
}

// Default inputs for what the line cannot answer: every cyclic command below
// SAFEOP, only commands of slaves that are gone above.
void default_inputs(tagEcatMaster* master) {
  // Only the low four bits hold the state. For a value in neither group the function leaves the
  // inputs alone.
  const uint8_t state = load(master->masterState) & 0x0Fu;
  const bool all = state == ECAT_STATE_INIT || state == ECAT_STATE_PREOP || state == ECAT_STATE_BOOT;
  const bool lost = state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
  if (!all && !lost) return;
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    tagEcatCommandContainer* list = frame->container;
    if (all) {
      EcatMasterSetDefaultInputProcessData(master, list->commands, list->count, 1);
      continue;
    }
    for (uint16_t c = 0; c < list->count; ++c) {
      tagEcatCommand* command = list->commands[c];
      // Only cyclic commands may go on: the lines below use the cyclic member of the union u.
      if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) continue;
      if (EcatCommandCyclicIsOwnerOnline(command, master->slaveCount, master->slaves)) continue;
      // Puts the failure count at the command's own limit at once, instead of letting it climb
      // there one failure at a time.
      store(command->failureCount, command->u.cyclic.maxErrors);
      EcatMasterSetDefaultInputProcessData(master, &command, 1, 1);
    }
  }
}

// After the scan: auto-recovery while the line matches the configuration;
// a configuration that keeps disagreeing can pull the master down.
void recovery_step(tagEcatMaster* master) {
  // Without a valid identification the configuration verdict is not acted on, and the count of
  // wrong passes stands still.
  if (master->identificationValid == 0) return;
  if (master->validConfiguration != 0) {
    EcatMasterDoAutoRecoveryState(master);
    master->wrongConfigurationPasses = 0;
  } else if (++master->wrongConfigurationPasses > 3) {
    const tagEcatIniParams* defaults = g_pEcatGlobalDefParams;
    const uint8_t wrong = defaults != nullptr ? defaults->WrongConfigState : 0;
    // A WrongConfigState of 0 turns the pull-down off. The comparison keeps the master from being
    // requested into that state when it ranks below it.
    if (wrong != 0 && EcatMasterCompareStates(load(master->masterState) & 0x0Fu, wrong) >= 0) {
      EcatMasterSetRequestState(master, wrong);
      EcatMasterDoAutoRecoveryState(master);
    }
  }
  EcatSetDefaultSystemTimeClockData();
}

// The handlers of one external-driver callback; `call` runs one handler.
template <class Call>
EcatResult call_gateways(tagEcatMaster* master, EcatCallbackId id, Call call) {
  // Tries the handlers in list order and stops at the first that returns ECAT_S_OK, so later ones
  // do not run. If all fail, the result is their codes ORed together; with a single handler that
  // is its own code. A callback that is not registered gives ECAT_E_NOTIMPL.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const tagEcatObject* object = master->object;
  const uint32_t group = ECAT_CALLBACK_GROUP(id);
  const uint32_t index = ECAT_CALLBACK_INDEX(id);
  // The group count is checked before groups is indexed, and the slot index before the slot is
  // read; the order of these tests matters.
  if (object == nullptr || object->group_count < 10 || object->groups[group] == nullptr ||
      index >= object->groups[group]->count || object->groups[group]->slots[index].registered == 0)
    return ECAT_E_NOTIMPL;
  EcatResult failed = ECAT_S_OK;
  for (tagEcatObjectHandler* h = object->groups[group]->slots[index].first; h != nullptr; h = h->next) {
    const EcatResult r = call(h);
    if (r == ECAT_S_OK) return ECAT_S_OK;
    failed |= r;
  }
  return failed;
}

// Id fixes the handler's signature at compile time, so the cast of the stored pointer matches the
// callback it was looked up by.
template <EcatCallbackId Id>
EcatResult gateway_for_slave(tagEcatMaster* master, uint16_t slave) {
  return call_gateways(master, Id, [slave](tagEcatObjectHandler* h) {
    return reinterpret_cast<callback_fn<Id>>(h->fn)(h->context, slave);
  });
}

}  // namespace

}  // namespace ravn::worker

using namespace ravn::worker;

extern "C" {

RAVN_EXPORT EcatResult EcatMasterProcessWorkerTasks(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Checked before the begin event, so a stopping master raises neither event; past this point
  // begin and end come as a pair.
  if (ravn::master::stop_requested(master)) return 1;
  raise_event(master, ECAT_EVENT_WORKER_BEGIN);
  refresh_statistics(master);
  // Runs before the scan and regardless of its result, so a lost link is flagged even when the
  // scan fails.
  EcatMasterUpdateLinkState(master);
  // The steps inside work on what the scan has just found. After a failed scan they are left out,
  // so recovery and default inputs do not act on old data.
  if (!ECAT_FAILED(EcatMasterScanActiveSlaves(master))) {
    EcatMasterDoDiagnostic(master);
    EcatTopologyLineUpdate(master, master->topology);
    EcatDCSyncHookAutorecovery(master->dc);
    recovery_step(master);
    default_inputs(master);
    EcatSSHookAutorecovery(master);
    EcatMasterCheckBusStatus(master);
  }
  raise_event(master, ECAT_EVENT_WORKER_END);
  return 1;
}

// Acts only when the driver reports the link as down. No driver, no link query or a failing query
// counts as no news and returns 1 like a link that is up.
RAVN_EXPORT EcatResult EcatMasterUpdateLinkState(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDriver* driver = load(master->driver);
  if (driver == nullptr || driver->get_link_state == nullptr) return 1;
  // Starts as up, so a driver that succeeds without writing the value does not set the slaves
  // offline.
  uint8_t up = 1;
  if (driver->get_link_state(driver->context, &up) != ECAT_S_OK || up != 0) return 1;
  ravn::diag::diagnostics_lock lock(master);
  ravn::master::set_diagnostic(master, ECAT_DIAG_NEW_DATA | ECAT_DIAG_NO_NETWORK);
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr) mark_offline(master->slaves[i]);
  return 1;
}

// The previous counts are replaced on every call, even when nothing changed, but events come only
// for a line whose count differs. They are raised after the stores, so a handler that reads the
// counts gets the new ones.
RAVN_EXPORT EcatResult EcatMasterSetCurrentSlaveCount(tagEcatMaster* master, uint16_t countA, uint16_t countB) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t oldA = load(master->foundCounts[0]);
  const uint16_t oldB = load(master->foundCounts[1]);
  store(master->previousFoundCounts[0], oldA);
  store(master->previousFoundCounts[1], oldB);
  store(master->foundCounts[0], countA);
  store(master->foundCounts[1], countB);
  // The slave-count scan's last known counts are these: it tries a failing
  // count again and resets DC on a change by them.
  store(master->lastSlaveCounts[0], countA);
  store(master->lastSlaveCounts[1], countB);
  if (countA != oldA) raise_event(master, ECAT_EVENT_COUNT_A_CHANGED, oldA, countA);
  if (countB != oldB) raise_event(master, ECAT_EVENT_COUNT_B_CHANGED, oldB, countB);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetValidConfigurationStatus(tagEcatMaster* master, uint8_t valid) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  store(master->validConfiguration, valid);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetOfflineState(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterSetValidConfigurationStatus(master, 0);
  store(master->cycleState, 0);
  {
    // Held for the slave loop and the master's flags together; the block ends before
    // EcatMasterSetCurrentSlaveCount, so the count events are raised without this lock.
    ravn::diag::diagnostics_lock lock(master);
    master->identificationValid = 0;
    store(master->firstLinkDownStatus, 0, std::memory_order_relaxed);
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      tagEcatSlave* s = master->slaves[i];
      if (s == nullptr) continue;
      mark_offline(s);
      EcatSlaveUpdateOnlineState(s, 0);
      store(s->activePosition, kNoPosition);  // API threads read it without a lock
      store(s->lostCount, kPortMark);  // read by the API's state read
      s->lastDlHighByte = 0;
      s->portCounter = 0;
      // configuredIndex is used as an array index, so a slave whose index is outside the table has
      // no entry to clear.
      if (s->configuredIndex < ECAT_MASTER_MAX_SLAVES)
        store(master->lastAlStatus[s->configuredIndex], 0, std::memory_order_relaxed);
    }
    ravn::master::set_diagnostic(master, ECAT_DIAG_NEW_DATA | ECAT_DIAG_NO_NETWORK);
    store(master->networkFound, 0);
    master->detectedEntryCount = 0;
  }
  EcatMasterSetCurrentSlaveCount(master, 0, 0);
  EcatDCSyncReset(master->dc, 0xFFFFFFFFu);
  return ECAT_S_OK;
}

// Raises an event only when the combined flags change, so a fault that lasts is reported once and
// not on each worker pass.
RAVN_EXPORT EcatResult EcatMasterCheckBusStatus(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  LockGuard lock(master, ECAT_MASTER_LOCK_EX);
  // Flags, not a sum: two offline slaves are still 0x2.
  uint32_t word = 0;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* s = master->slaves[i];
    if (s == nullptr) continue;
    const bool member = ravn::hot_connect::is_group_member(master, i);
    // An online slave counts as differing when its requested and actual state disagree in the low
    // four bits; bits above them are ignored. For an offline slave the states are not compared.
    if (s->online != 0) {
      if ((EcatSlaveGetReqStateEx(s) & 0x0Fu) != (s->alState & 0x0Fu))
        word |= member ? ECAT_BUS_HC_STATE_DIFFERS : ECAT_BUS_STATE_DIFFERS;
    } else {
      word |= member ? ECAT_BUS_HC_OFFLINE : ECAT_BUS_OFFLINE;
    }
  }
  const uint32_t old = load(master->busStatus);
  if (master->slaveCount == 0 && old == 0) return ECAT_S_OK;
  if (word == old) return ECAT_S_OK;
  // The low 16 bits win. One ordinary slave offline gives 0x2 and the error event, even if a group
  // member is missing as well; flags only above them give the hot-connect event. When the word
  // returns to 0, the OK event follows.
  const uint32_t code = (word & 0xFFFFu) != 0 ? ECAT_EVENT_BUS_STATUS_ERROR
                        : word != 0          ? ECAT_EVENT_BUS_STATUS_HOTCONNECT
                                             : ECAT_EVENT_BUS_STATUS_OK;
  // Raised before the store and under the master lock: a handler that reads busStatus still finds
  // the old value, and gets the new one as an argument.
  raise_event(master, code, word, old);
  store(master->busStatus, word);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetRescanTimeout(tagEcatMaster* master, uint32_t periodMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  store(master->rescanPeriodMs, periodMs);
  // Moves the next scan to now, so a new period does not first have to wait for the end of the old
  // one.
  store(master->nextScanMs, now_ms());
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetAutoRecoveryTimeout(tagEcatMaster* master, int32_t ms) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Both limits are allowed: 60 and 2000000 pass, 59 does not. Negative values fail here, which
  // makes the cast to unsigned below lossless.
  if (ms < 60 || ms > 2000000) return kOutOfRange;
  store(master->autoRecoveryTimeoutMs, static_cast<uint32_t>(ms));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterScanSlaveCount(tagEcatMaster* master, uint16_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (load(master->processThread.started) != 0 && master->params != nullptr && master->params->ss_autoscan_count != 0)
    *count = static_cast<uint16_t>(load(master->activeSlaveCount));
  return EcatSSScanSlaveCount(master, count, nullptr, nullptr);
}

// With the process thread started it answers from stored values, and each output may be NULL.
// Otherwise it counts the slaves on the network, and lineState is not written.
RAVN_EXPORT EcatResult EcatMasterGetNetworkState(tagEcatMaster* master, uint16_t* lineState, uint16_t* countA,
                                                 uint16_t* countB) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (load(master->processThread.started) != 0) {
    if (lineState != nullptr) *lineState = load(master->lineState);
    if (countA != nullptr) *countA = load(master->foundCounts[0]);
    if (countB != nullptr) *countB = load(master->foundCounts[1]);
    return ECAT_S_OK;
  }
  uint16_t total = 0;
  return EcatSSScanSlaveCount(master, &total, countA, countB);
}

RAVN_EXPORT EcatResult EcatMasterInitExternalGateway(tagEcatMaster* master, uint16_t slave) {
  return gateway_for_slave<ECAT_CB_EXTDRV_INIT>(master, slave);
}

RAVN_EXPORT EcatResult EcatMasterStartExternalGateway(tagEcatMaster* master, uint16_t slave) {
  return gateway_for_slave<ECAT_CB_EXTDRV_START>(master, slave);
}

RAVN_EXPORT EcatResult EcatMasterStopExternalGateway(tagEcatMaster* master, uint16_t slave) {
  return gateway_for_slave<ECAT_CB_EXTDRV_STOP>(master, slave);
}

RAVN_EXPORT EcatResult EcatMasterFreeExternalGateway(tagEcatMaster* master) {
  // The free callback takes no slave, so it has its own lambda instead of going through
  // gateway_for_slave.
  return call_gateways(master, ECAT_CB_EXTDRV_FREE, [](tagEcatObjectHandler* h) {
    return reinterpret_cast<ravn::callback_fn<ECAT_CB_EXTDRV_FREE>>(h->fn)(h->context);
  });
}

}  // extern "C"
