// The worker's diagnostic pass, the API's diagnostic readers and the
// requested-state setters.
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/command_internal.h"
#include "master/diagnostics_internal.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/esm.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"

extern "C" EcatResult EcatReadRegisterMemoryFromSlavesEx(tagEcatMaster* master, uint16_t count, const uint16_t* positions, uint16_t offset, uint16_t length, uint8_t* buffer, uint8_t mode, uint32_t* results);  // SCRATCH-DECL

namespace ravn::diag {

namespace {

constexpr uint16_t kStatusPriority = 128;
constexpr uint32_t kUncounted = 0xFFFFFFFFu;
// Datagrams per frame: the frame's 1486 data bytes over header, data and
// working counter of one error-counter read.
constexpr uint16_t kErrorCountersPerFrame = 1486 / (12 + kErrorCountersLength);

uint16_t ado_position(uint16_t position) { return static_cast<uint16_t>(0u - position); }

// An acyclic command of the master reading or writing `length` bytes of a
// register at auto-increment address 0.
tagEcatCommand* make_command(uint8_t cmd, uint16_t ado, uint32_t length, const char* comment) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return nullptr;
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  std::vector<uint8_t> zeros(length, 0);
  tagEcatDescInitCmd desc{};
  desc.Cmd = cmd;
  desc.Address.Phys.Adp = 0;
  desc.Address.Phys.Ado = ado;
  desc.Data = zeros.data();
  desc.DataLength = length;
  desc.Comment = const_cast<char*>(comment);
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATA |
                  ECAT_DESC_INITCMD_DATALENGTH | ECAT_DESC_INITCMD_COMMENT;
  if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK || command->u.init.data.length != length) {
    EcatCommandDestroy(command);
    return nullptr;
  }
  command->owner = ECAT_COMMAND_OWNER_MASTER;
  return command;
}

void release(tagEcatCommand**& list, uint32_t count) {
  if (list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i)
    ravn::command::release(list[i]);
  EcatFree(list);
  list = nullptr;
}

// Creates `count` commands; all or none.
tagEcatCommand** make_commands(uint32_t count, uint8_t cmd, uint16_t ado, uint32_t length, const char* comment) {
  auto** list = static_cast<tagEcatCommand**>(EcatMalloc(count * sizeof(tagEcatCommand*)));
  if (list == nullptr) return nullptr;
  std::memset(list, 0, count * sizeof(tagEcatCommand*));
  for (uint32_t i = 0; i < count; ++i) {
    list[i] = make_command(cmd, ado, length, comment);
    if (list[i] == nullptr) {
      release(list, count);
      return nullptr;
    }
  }
  return list;
}

// Sends commands in frames of at most `perFrame`; the first error.
EcatResult send_all(tagEcatMaster* master, tagEcatCommand** commands, uint32_t count, uint16_t perFrame) {
  EcatResult first = ECAT_S_OK;
  for (uint32_t at = 0; at < count; at += perFrame) {
    const auto n = static_cast<uint16_t>(count - at < perFrame ? count - at : perFrame);
    const EcatResult r = EcatMasterSendFrame(master, commands + at, n, kStatusPriority, 1, ECAT_SEND_PORT_AUTO, nullptr);
    if (r != ECAT_S_OK && first == ECAT_S_OK) first = r;
  }
  return first;
}

// The detected-slave entry matched to configured slave `number`, or null.
const tagEcatDetectedSlave* matched_entry(tagEcatMaster* master, uint16_t number) {
  if (master->detectedSlaves == nullptr) return nullptr;
  for (uint16_t i = 0; i < master->detectedEntryCount; ++i) {
    const tagEcatDetectedSlave& e = master->detectedSlaves[i];
    if (e.matched != 0 && e.configuredSlave == number) return &e;
  }
  return nullptr;
}

void copy_identity(const tagEcatDetectedSlave* entry, _ECAT_SII_CONST_CONTENT_SHORT* out) {
  if (entry == nullptr) return;
  out->VendorId = entry->identity[0];
  out->ProductCode = entry->identity[1];
  out->RevisionNo = entry->identity[2];
  out->SerialNo = entry->identity[3];
}

bool time_passed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) > 0; }
uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); }

bool valid_request_state(uint8_t state) {
  return state == ECAT_STATE_INIT || state == ECAT_STATE_PREOP || state == ECAT_STATE_BOOT ||
         state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
}

}  // namespace

}  // namespace ravn::diag

using namespace ravn::diag;

extern "C" {

RAVN_EXPORT EcatResult EcatMasterReadSlavesDiagnosticRegisters(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->diagnosticCommands == nullptr) return ECAT_E_FAIL;
  uint32_t n = master->activeSlaveCount;
  if (n > master->diagnosticCommandCount) n = master->diagnosticCommandCount;
  for (uint32_t i = 0; i < n; ++i) {
    tagEcatCommand* c = master->diagnosticCommands[i];
    c->u.init.receivedWkc = 0;
    c->u.init.address.phys.adp = ado_position(master->activeSlaves[i]->activePosition);
  }
  const EcatResult r = send_all(master, master->diagnosticCommands, n, kErrorCountersPerFrame);
  if (r != ECAT_S_OK) return r;
  for (uint32_t i = 0; i < n; ++i) {
    const tagEcatCommand* c = master->diagnosticCommands[i];
    if (c->u.init.receivedWkc == 0 || c->u.init.data.length < kErrorCountersLength) continue;
    const error_counters counters = decode_error_counters(c->u.init.data.data);
    tagEcatSlave* s = master->activeSlaves[i];
    EcatSlaveSetProcessingUnitErrorCounter(s, counters.processingUnit);
    EcatSlaveSetPDIErrorCounter(s, counters.pdi);
    for (uint8_t p = 0; p < 4; ++p)
      EcatSlaveSetPortDiagnostics(s, p, counters.ports[p].rxErrors, counters.ports[p].invalidFrames,
                                  counters.ports[p].lostLinks, counters.ports[p].forwardedRxErrors);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterDoDiagnostic(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->slaveCount == 0) return ECAT_E_FAIL;
  uint32_t word = 0;
  if (EcatMasterGetDiagnosticState(master, &word) != ECAT_S_OK) return ECAT_E_FAIL;
  {
    diagnostics_lock lock(master);
    if (master->diagnosticCommands == nullptr) {
      master->diagnosticCommands =
          make_commands(master->slaveCount, ECAT_CMD_APRD, kErrorCountersAddress, kErrorCountersLength,
                        "Read slave Errors registers");
      if (master->diagnosticCommands == nullptr) return ECAT_E_OUTOFMEMORY;
      master->diagnosticCommandCount = master->slaveCount;
      for (uint16_t i = 0; i < master->slaveCount; ++i)
        master->diagnosticCommands[i]->u.init.address.phys.adp = ado_position(i);
    } else {
      for (uint32_t i = 0; i < master->activeSlaveCount && i < master->diagnosticCommandCount; ++i)
        master->diagnosticCommands[i]->u.init.address.phys.adp =
            ado_position(master->activeSlaves[i]->activePosition);
    }
  }
  const uint32_t now = now_ms();
  if (master->nextDiagnosticReadMs == 0 || time_passed(now, master->nextDiagnosticReadMs)) {
    EcatMasterReadSlavesDiagnosticRegisters(master);
    if (master->autoRecoveryTimeoutMs != 0) master->nextDiagnosticReadMs = now + 10u * master->autoRecoveryTimeoutMs;
  }
  diagnostics_lock lock(master);
  if (master->foundCounts[0] == 0 && master->foundCounts[1] == 0) {
    std::atomic_ref<uint8_t>(master->networkFound).store(0, std::memory_order_release);
    master->diagnosticState |= ECAT_DIAG_NO_NETWORK;
  }
  const uint8_t masterState = std::atomic_ref<uint8_t>(master->masterState).load() & 0x0F;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* s = master->slaves[i];
    if (s == nullptr) continue;
    identity_match match = identity_match::unchecked;
    if (master->identificationValid) {
      const tagEcatDetectedSlave* e = matched_entry(master, i);
      if (e == nullptr)
        match = identity_match::none;
      else if (e->identity[0] != s->identity[0] || e->identity[1] != s->identity[1])
        match = identity_match::differs;
      else
        match = identity_match::equal;
    }
    const slave_pass p =
        evaluate_slave(s->diagnosticFlags, s->diagnosticFresh != 0, (s->alState & 0x0F) != masterState, match);
    if (p.newMessages & ECAT_DIAG_SLAVE_WRONG_STATE)
      EcatMasterSetError(master, 1, kUncounted, "Wrong slave %d(fix. address.) state.", s->stationAddress);
    if (p.newMessages & ECAT_DIAG_SLAVE_OFFLINE)
      EcatMasterSetError(master, 1, kUncounted, "Slave %d(fix. address.) offline.", s->stationAddress);
    if (p.newMessages & ECAT_DIAG_SLAVE_WRONG_IDENTITY)
      EcatMasterSetError(master, 1, kUncounted, "Wrong slave %d(fix. address.) configuration.", s->stationAddress);
    if (p.online >= 0) EcatSlaveUpdateOnlineState(s, static_cast<uint8_t>(p.online));
    s->diagnosticFresh = 0;
    s->diagnosticFlags = p.flags;
    if (p.found == ECAT_DIAG_SLAVE_OFFLINE) EcatSlaveSetStatusFlags(s, ECAT_SLAVE_STATUS_NOT_PRESENT);
  }
  master->diagnosticState |= ECAT_DIAG_NEW_DATA;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetSlaveDiagnosticStates(tagEcatMaster* master, uint32_t* word, uint16_t count,
                                                          const uint16_t* numbers, uint32_t* flags,
                                                          _ECAT_SII_CONST_CONTENT_SHORT* identities) {
  if (master == nullptr || (count != 0 && (numbers == nullptr || flags == nullptr))) return ECAT_E_INVALIDPOINTER;
  diagnostics_lock lock(master);
  for (uint16_t k = 0; k < count; ++k) {
    if (identities != nullptr) std::memset(&identities[k], 0, sizeof identities[k]);
    const uint16_t n = numbers[k];
    if (n >= master->slaveCount || master->slaves[n] == nullptr) {
      flags[k] = ECAT_DIAG_SLAVE_UNKNOWN;
      continue;
    }
    tagEcatSlave* s = master->slaves[n];
    s->diagnosticFresh = 1;
    flags[k] = s->diagnosticFlags;
    if (identities != nullptr && master->detectedEntryCount != 0) copy_identity(matched_entry(master, n), &identities[k]);
  }
  if (word != nullptr) *word = read_word(master);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetDiagnostics(tagEcatMaster* master, _ECAT_MASTER_DIAGNOSTIC_INFO* record,
                                                uint16_t count, const uint16_t* numbers,
                                                _ECAT_SLAVE_DIAGNOSTIC_INFO* records) {
  if (master == nullptr || (count != 0 && (numbers == nullptr || records == nullptr))) return ECAT_E_INVALIDPOINTER;
  diagnostics_lock lock(master);
  for (uint16_t k = 0; k < count; ++k) {
    _ECAT_SLAVE_DIAGNOSTIC_INFO out;
    std::memset(&out, 0, sizeof out);
    const uint16_t n = numbers[k];
    if (n >= master->slaveCount || master->slaves[n] == nullptr) {
      out.Flags = ECAT_DIAG_SLAVE_UNKNOWN;
    } else {
      tagEcatSlave* s = master->slaves[n];
      s->diagnosticFresh = 1;
      out.Flags = s->diagnosticFlags;
      if (master->identificationValid) copy_identity(matched_entry(master, n), &out.Identity);
      error_counters c{};
      for (unsigned p = 0; p < 4; ++p)
        c.ports[p] = {s->portDiag[p].rxError, s->portDiag[p].invalidFrame, s->portDiag[p].lostLink,
                      s->portDiag[p].forwardedRxError};
      c.processingUnit = s->processingUnitErrors;
      c.pdi = s->pdiErrors;
      fill_counters(c, &out);
    }
    std::memcpy(&records[k], &out, sizeof out);
  }
  if (record != nullptr) fill_master_record(master, record);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetRequestState(tagEcatMaster* master, uint8_t state) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!valid_request_state(state)) {
    EcatMasterSetError(master, 4, kUncounted, "Transition failed! Invalid request state %d.", state);
    return ECAT_E_INVALIDARG;
  }
  master->requestedState = state;
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr) master->slaves[i]->requestedState = state;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetRequestSlaveState(tagEcatMaster* master, uint8_t state, uint16_t slave) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!valid_request_state(state)) {
    EcatMasterSetError(master, 4, kUncounted, "Transition failed! Invalid request state %d.", state);
    return ECAT_E_INVALIDARG;
  }
  if (slave >= master->slaveCount) {
    EcatMasterSetError(master, 4, kUncounted, "Transition failed! Invalid Slave ID %d.", slave);
    return ECAT_E_INVALIDARG;
  }
  if (master->slaves[slave] == nullptr) return ECAT_E_INVALIDPOINTER;
  master->slaves[slave]->requestedState = state;
  return ECAT_S_OK;
}

}  // extern "C"

namespace ravn {

// Stop's share: the auto-recovery pass's AL-status-code buffers.
void free_recovery_buffers(tagEcatMaster* master) {
  EcatFree(master->alStatusCodes);
  master->alStatusCodes = nullptr;
  EcatFree(master->errorPositions);
  master->errorPositions = nullptr;
}

}  // namespace ravn
