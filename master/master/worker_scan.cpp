// The scan of the slaves on the line: count, DL status, identification when
// something changed, validation against the configuration, the port pass and
// the lost-slave pass; the INIT reset and the scan data's clean-up.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "engine/command_internal.h"
#include "master/diagnostics_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "master/worker_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/esm.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/scanner.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"

namespace ravn::worker {

namespace {

using ravn::master::load;
using ravn::master::LockGuard;
using ravn::master::store;

constexpr uint16_t kRegAlControl = 0x0120;
constexpr uint16_t kRegStationAddress = 0x0010;
constexpr uint16_t kIdentityByte = 16;
constexpr uint16_t kIdentityBytes = 16;
constexpr uint16_t kLostTransitionAfter = 12;
constexpr uint16_t kUnansweredIdentifyLimit = 3;
constexpr uint8_t kFlagIdentity = 0x1;
constexpr uint8_t kFlagStationAddress = 0x8;
constexpr uint8_t kFlagDlStatus = 0x20;
constexpr uint8_t kFlagAlStatus = 0x40;
constexpr uint16_t kResetPriority = 127;

template <class T>
bool grow(T*& table, uint32_t entries, uint32_t entrySize) {
  auto* grown = static_cast<T*>(EcatRealloc(table, entries * entrySize));
  if (grown == nullptr) return false;
  table = grown;
  return true;
}

// Makes every per-detected table hold `total` entries: grown when needed,
// the entries beyond `total` zeroed. The detected-slave table grows with
// them, under ECAT_DIAGNOSTICS, since the diagnostic readers walk it.
bool size_tables(tagEcatMaster* master, uint32_t total) {
  if (total > master->scanTableSize) {
    if (!grow(master->identityTable, total, kIdentityBytes) || !grow(master->dlStatusTable, total, 2) ||
        !grow(master->previousDlStatusTable, total, 2) || !grow(master->readResults, total, 4) ||
        !grow(master->detectionFlags, total, 1) || !grow(master->stationAddresses, total, 2) ||
        !grow(master->alStatuses, total, 2))
      return false;
    {
      ravn::diag::diagnostics_lock lock(master);
      if (!grow(master->detectedSlaves, total, sizeof(tagEcatDetectedSlave))) return false;
    }
    const uint32_t from = master->scanTableSize;
    const uint32_t n = total - from;
    std::memset(master->identityTable + from * kIdentityBytes, 0, n * kIdentityBytes);
    std::memset(master->dlStatusTable + from, 0, n * 2);
    std::memset(master->previousDlStatusTable + from, 0, n * 2);
    std::memset(master->readResults + from, 0, n * 4);
    std::memset(master->stationAddresses + from, 0, n * 2);
    std::memset(master->alStatuses + from, 0, n * 2);
    {
      ravn::diag::diagnostics_lock lock(master);
      std::memset(master->detectedSlaves + from, 0, n * sizeof(tagEcatDetectedSlave));
    }
    master->scanTableSize = total;
  }
  const uint32_t beyond = master->scanTableSize - total;
  std::memset(master->identityTable + total * kIdentityBytes, 0, beyond * kIdentityBytes);
  std::memset(master->dlStatusTable + total, 0, beyond * 2);
  std::memset(master->previousDlStatusTable + total, 0, beyond * 2);
  std::memset(master->stationAddresses + total, 0, beyond * 2);
  std::memset(master->alStatuses + total, 0, beyond * 2);
  std::memset(master->detectionFlags, 0, master->scanTableSize);
  return true;
}

// A register read of every counted slave by position into `table`; a
// slave's failed read zeroes its entry, a good one sets `flag`.
EcatResult read_registers(tagEcatMaster* master, uint16_t total, uint16_t offset, uint16_t* table, uint8_t flag) {
  std::memset(master->readResults, 0, total * sizeof(uint32_t));
  const EcatResult r = EcatReadRegisterMemoryFromSlavesEx(master, total, nullptr, offset, 2,
                                                          reinterpret_cast<uint8_t*>(table), 0, master->readResults);
  if (ECAT_FAILED(r)) return r;
  for (uint16_t i = 0; i < total; ++i) {
    if (ECAT_FAILED(master->readResults[i]))
      table[i] = 0;
    else
      master->detectionFlags[i] |= flag;
  }
  return ECAT_S_OK;
}

// The line changed: who is there now. 0 identified (valid or not), 1 a
// read call failed (the scan ends quietly), else the error of the DL-status
// reset path.
EcatResult identify(tagEcatMaster* master, uint16_t total) {
  {
    // The diagnostic readers take the flag under this lock.
    ravn::diag::diagnostics_lock lock(master);
    master->identificationValid = 0;
  }
  master->detectedCount = total;
  std::memset(master->alStatuses, 0, total * 2);
  std::memset(master->stationAddresses, 0, total * 2);
  std::memset(master->identityTable, 0, total * kIdentityBytes);
  for (uint16_t i = 0; i < total; ++i) master->detectionFlags[i] &= kFlagDlStatus;
  if (master->initResetRequest != 0) EcatMasterBroadcastInitReset(master);

  std::memset(master->readResults, 0, total * sizeof(uint32_t));
  if (ECAT_FAILED(EcatReadEEPROMMemoryBlockFromSlaves(master, total, nullptr, kIdentityByte, 1, kIdentityBytes,
                                                      master->identityTable, master->readResults)))
    return 1;
  for (uint16_t i = 0; i < total; ++i) {
    if (ECAT_FAILED(master->readResults[i]))
      std::memset(master->identityTable + i * kIdentityBytes, 0, kIdentityBytes);
    else
      master->detectionFlags[i] |= kFlagIdentity;
  }
  if (ECAT_FAILED(read_registers(master, total, ECAT_REG_AL_STATUS, master->alStatuses, kFlagAlStatus)) ||
      ECAT_FAILED(read_registers(master, total, kRegStationAddress, master->stationAddresses, kFlagStationAddress)))
    return 1;
  // A read lost on the way is no absent slave, nor a slave in no state: the
  // scan identifies again, and only reads unanswered scan after scan leave
  // the slave out.
  constexpr uint8_t kAllRead = kFlagIdentity | kFlagAlStatus | kFlagStationAddress;
  bool allRead = true;
  for (uint16_t i = 0; i < total; ++i) allRead = allRead && (master->detectionFlags[i] & kAllRead) == kAllRead;
  if (!allRead && master->unansweredIdentifyCount < kUnansweredIdentifyLimit) {
    ++master->unansweredIdentifyCount;
    return 1;
  }
  master->unansweredIdentifyCount = 0;

  uint16_t again = 0;
  if (ECAT_FAILED(EcatSSScanSlaveCount(master, &again, nullptr, nullptr)) || again != total) return kNotDue;

  ravn::diag::diagnostics_lock lock(master);
  for (uint16_t i = 0; i < total; ++i) {
    tagEcatDetectedSlave& e = master->detectedSlaves[i];
    e.matched = 0;
    e.configuredSlave = kNoPosition;
    std::memcpy(e.identity, master->identityTable + i * kIdentityBytes, kIdentityBytes);
  }
  for (uint16_t k = 0; k < master->slaveCount; ++k)
    if (master->slaves[k] != nullptr) store(master->slaves[k]->activePosition, kNoPosition);  // API threads read it
  master->detectedEntryCount = total;
  master->identificationValid = 1;

  uint16_t matched = 0;
  const bool valid = EcatMasterValidateActiveSlaves(master, &matched) == 1;
  if (valid) {
    if (master->detectedCount != master->previousDetectedCount) {
      store(master->cycleState, 0);
      master->previousDetectedCount = static_cast<uint16_t>(master->detectedCount);
      EcatDCSyncReset(master->dc, 4);
    }
    if (ECAT_FAILED(EcatMasterStoreActiveSlaves(master, 1))) return kNotDue;
  } else {
    store(master->cycleState, 0);
    master->previousDetectedCount = 0;
    EcatDCSyncResetStaticOffline(master->dc, 255);
  }
  EcatMasterSetValidConfigurationStatus(master, valid ? 1 : 0);
  return ECAT_S_OK;
}

// Starts the slave's transition from the state read at its position towards
// `target`.
void transition_towards(tagEcatMaster* master, tagEcatSlave* s, uint8_t target) {
  const uint8_t current = static_cast<uint8_t>(master->alStatuses[s->activePosition] & 0x0Fu);
  const uint8_t next = EcatMasterGetNextTransitionState(current, target) & 0x0Fu;
  if (next != 0 && s->transitionUnit != nullptr)
    EcatSlaveTransitionUnitInitTransitionEx(s->transitionUnit, static_cast<uint16_t>(current << 8 | next), target);
  // A returning slave's transition: traced, no parse error.
  EcatMasterSetError(master, 1, kUncounted, "slave(%d@P%d) active lost count: %d, state Cross from to (%d -> %d).",
                     s->stationAddress, s->configuredIndex, s->lostCount, current, next);
}

// API threads read both words without a lock.
void clear_error(tagEcatSlave* s) {
  store(s->errorIndication, uint8_t{0});
  store(s->errorClearRequest, uint8_t{0});
}

// A slave that came back still holding its station address and a state
// above INIT, both read by the identification that found it again, was never
// reset: the master only lost sight of it (frames unanswered), and it runs on
// as it was. A read that failed left its entry 0, which never matches; the
// entries stay until the next identification, as a port pass that fails can
// put this pass off to a later scan.
bool kept_configuration(const tagEcatMaster* master, const tagEcatSlave* s) {
  const uint16_t at = s->activePosition;
  if (at >= master->detectedCount) return false;
  const auto* address = reinterpret_cast<const uint8_t*>(&master->stationAddresses[at]);
  const auto* status = reinterpret_cast<const uint8_t*>(&master->alStatuses[at]);
  const uint8_t state = status[0] & 0x0Fu;
  return static_cast<uint16_t>(address[0] | address[1] << 8) == s->stationAddress &&
         (state == ECAT_STATE_PREOP || state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP);
}

// The slaves with clocks that come back all kept their configuration, and
// the bus shows their clocks and the reference clock's ran on: they run on
// as they were, their DC entries set again. One restarted slave, or a
// restarted reference clock, takes every returning clocked slave through
// INIT, where the clocks are set again.
bool clocks_ran_on(tagEcatMaster* master) {
  tagEcatSlave** returning = static_cast<tagEcatSlave**>(EcatMalloc(master->slaveCount * sizeof(tagEcatSlave*) + 1));
  if (returning == nullptr) return false;
  uint16_t n = 0;
  bool kept = true;
  for (uint16_t k = 0; k < master->slaveCount && kept; ++k) {
    tagEcatSlave* s = master->slaves[k];
    uint8_t configured = 0;
    if (s == nullptr || s->activePosition == kNoPosition || s->lostCount == 0 ||
        ECAT_FAILED(EcatDCSyncIsDcConfigured(master->dc, s, &configured)))
      continue;
    kept = kept_configuration(master, s);
    returning[n++] = s;
  }
  const bool ranOn = kept && n != 0 && EcatDCSyncResumeRunningClocks(master->dc, returning, n) == ECAT_S_OK;
  EcatFree(returning);
  return ranOn;
}

// Slaves that dropped out and came back.
void lost_slave_pass(tagEcatMaster* master) {
  bool referenceReturned = false;
  const bool clocksRanOn = clocks_ran_on(master);
  for (uint16_t k = 0; k < master->slaveCount; ++k) {
    tagEcatSlave* s = master->slaves[k];
    if (s == nullptr) continue;
    if (s->activePosition == kNoPosition) {
      if (s->lostCount > 3) {
        EcatSlaveSetState(s, ECAT_STATE_INIT);
        clear_error(s);
        // The cyclic watch keeps a slave's last answered state: one the scan
        // lost is gone from it too (the API reads it without a lock).
        if (s->configuredIndex < ECAT_MASTER_MAX_SLAVES)
          std::atomic_ref<uint8_t>(master->lastAlStatus[s->configuredIndex]).store(0, std::memory_order_relaxed);
      }
      // The state read of the API judges a lost slave by this count.
      if (s->lostCount < kLostSaturation) store(s->lostCount, s->lostCount + 1);
      s->lastDlHighByte = 0;
      s->portCounter = 0;
      continue;
    }
    uint8_t dcConfigured = 0;
    // A slave with clocks to synchronise: the offline state's DC reset
    // cleared its flag, yet its clock must be set again through INIT.
    const bool clocked = !ECAT_FAILED(EcatDCSyncIsDcConfigured(master->dc, s, &dcConfigured));
    if (!clocked) dcConfigured = 0;
    const bool detected = s->activePosition < master->detectedCount;
    if (s->lostCount != 0) {
      referenceReturned = EcatDCIsReferenceClockSlave(master->dc, s) != 0;
      store(s->errorClearRequest, uint8_t{1});
      const bool briefly = s->lostCount <= kLostTransitionAfter || (!clocked && kept_configuration(master, s));
      if (clocked && clocksRanOn) {
        referenceReturned = false;
      } else if (briefly && dcConfigured == 0 && !referenceReturned) {
        referenceReturned = false;
      } else {
        if (detected) transition_towards(master, s, ECAT_STATE_INIT);
        EcatSlaveSetState(s, ECAT_STATE_INIT);
        clear_error(s);
      }
    } else if (referenceReturned && dcConfigured != 0 && detected) {
      transition_towards(master, s, ECAT_STATE_PREOP);
    }
    store(s->lostCount, 0);
  }
}

}  // namespace

}  // namespace ravn::worker

using namespace ravn::worker;

extern "C" {

RAVN_EXPORT EcatResult EcatMasterScanActiveSlaves(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t period = load(master->rescanPeriodMs);
  if (master->slaveCount == 0 || period == 0) return kNotDue;
  if (static_cast<int32_t>(now_ms() - load(master->nextScanMs)) < 0) return kNotDue;

  uint16_t total = 0, countA = 0, countB = 0;
  const EcatResult counted = EcatSSScanSlaveCount(master, &total, &countA, &countB);
  LockGuard lock(master, ECAT_MASTER_LOCK_EX);
  if (ECAT_FAILED(counted) || total == 0) {
    EcatMasterSetError(master, 4, kUncounted, "Unable to scan slaves count. 0x%x, %d", counted, total);
    master->scanFailed = 1;
    if (master->failedScanCount > 2) {
      EcatMasterSetOfflineState(master);
      return ECAT_S_OK;
    }
    ++master->failedScanCount;
    return ECAT_FAILED(counted) ? counted : ECAT_S_OK;
  }

  store(master->networkFound, 1);
  uint32_t word = 0;
  EcatMasterGetDiagnosticState(master, &word);
  {
    // The refreshed word is stored; the cycle sets its bits without the
    // lock, so bit 0x8 is taken out in place.
    ravn::diag::diagnostics_lock diag(master);
    std::atomic_ref<uint32_t>(master->diagnosticState).fetch_and(~ECAT_DIAG_NO_NETWORK);
  }
  EcatMasterSetCurrentSlaveCount(master, countA, countB);
  master->failedScanCount = 0;

  // An identification cut short (a lost frame, a second count that differs)
  // left the flag at 0 after the DL statuses were taken as the new previous
  // ones: the line would look unchanged for good, and with the flag at 0 the
  // worker never runs the state machine again. Such a scan identifies again.
  const bool unchanged = master->detectedEntryCount == total && master->scanFailed == 0 &&
                         load(master->validConfiguration) != 0 && master->identificationValid != 0;
  if (!size_tables(master, total)) {
    reset_dl_statuses(master);
    return ECAT_E_OUTOFMEMORY;
  }
  if (master->initResetRequest != 0) EcatMasterBroadcastInitReset(master);

  std::memset(master->readResults, 0, total * sizeof(uint32_t));
  const EcatResult dl = read_registers(master, total, ECAT_REG_DL_STATUS, master->dlStatusTable, 0x20);
  if (ECAT_FAILED(dl)) {
    if (master->dlStatusChangeCount >= 3)
      reset_dl_statuses(master);
    else
      ++master->dlStatusChangeCount;
    return dl;
  }

  bool same = true;
  for (uint16_t i = 0; i < total && same; ++i) same = master->dlStatusTable[i] == master->previousDlStatusTable[i];
  bool portPass = true;
  if (same) master->dlStatusChangeCount = 0;
  if (same && unchanged) {
    portPass = master->detectedCount != 0;
  } else {
    std::memcpy(master->previousDlStatusTable, master->dlStatusTable, total * 2);
    const EcatResult r = identify(master, total);
    if (r == 1) {
      master->scanFailed = 0;
      if (period != 0) store(master->nextScanMs, now_ms() + period);
      return ECAT_S_OK;
    }
    if (ECAT_FAILED(r)) {
      reset_dl_statuses(master);
      return r;
    }
    portPass = master->detectedCount != 0;
  }

  if (portPass) {
    const EcatResult r = port_pass(master);
    if (r != ECAT_S_OK) return r;
  } else {
    store(master->firstLinkDownStatus, 0, std::memory_order_relaxed);
  }
  lost_slave_pass(master);

  master->scanFailed = 0;
  if (period != 0) store(master->nextScanMs, now_ms() + period);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterBroadcastInitReset(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return ECAT_E_OUTOFMEMORY;
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  uint8_t data[2] = {0x11, 0x00};  // INIT with error acknowledge
  tagEcatDescInitCmd desc{};
  desc.Cmd = ECAT_CMD_BWR;
  desc.Address.Phys.Ado = kRegAlControl;
  desc.Data = data;
  desc.DataLength = sizeof data;
  desc.Comment = const_cast<char*>("Broadcast INIT reset");
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATA |
                  ECAT_DESC_INITCMD_DATALENGTH | ECAT_DESC_INITCMD_COMMENT;
  EcatResult r = EcatCommandInitSetParams(command, &desc);
  if (r == ECAT_S_OK) {
    command->owner = ECAT_COMMAND_OWNER_MASTER;
    r = EcatMasterSendFrame(master, &command, 1, kResetPriority, 1, ECAT_SEND_PORT_AUTO, nullptr);
    EcatMasterWaitForNCycle(master, 1000000000ull, 2);
    command->u.init.data.data[0] = 0x01;  // INIT
    command->u.init.data.data[1] = 0x00;
    const EcatResult second = EcatMasterSendFrame(master, &command, 1, kResetPriority, 1, ECAT_SEND_PORT_AUTO, nullptr);
    if (r == ECAT_S_OK) r = second;
  }
  ravn::command::release(command);
  master->initResetRequest = 0;
  return r;
}

RAVN_EXPORT EcatResult EcatMasterCleanScanData(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterSetValidConfigurationStatus(master, 0);
  store(master->activeSlaveCount, 0);
  {
    ravn::diag::diagnostics_lock lock(master);
    master->detectedEntryCount = 0;
    master->identificationValid = 0;
    master->scanFailed = 0;
    EcatFree(master->detectedSlaves);
    master->detectedSlaves = nullptr;
  }
  if (master->scanCommand != nullptr) {
    ravn::command::release(master->scanCommand);
    master->scanCommand = nullptr;
  }
  void** tables[] = {reinterpret_cast<void**>(&master->identityTable),
                     reinterpret_cast<void**>(&master->dlStatusTable),
                     reinterpret_cast<void**>(&master->previousDlStatusTable),
                     reinterpret_cast<void**>(&master->readResults),
                     reinterpret_cast<void**>(&master->detectionFlags),
                     reinterpret_cast<void**>(&master->stationAddresses),
                     reinterpret_cast<void**>(&master->alStatuses)};
  for (void** t : tables) {
    EcatFree(*t);
    *t = nullptr;
  }
  master->scanTableSize = 0;
  master->detectedCount = 0;
  return ECAT_S_OK;
}

}  // extern "C"
