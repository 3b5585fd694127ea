// The worker's diagnostic and auto-recovery passes, the API's diagnostic
// readers and the requested-state setters.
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
#include "ravn/master/master_start.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/scanner.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"
#include "slave/slave_internal.h"
#include "master/master_lifecycle.h"

namespace ravn::diag {

namespace {

constexpr uint16_t kStatusPriority = 128;
constexpr uint32_t kUncounted = 0xFFFFFFFFu;
// Datagrams per frame: the frame's 1486 data bytes over header, data and
// working counter of one error-counter read.
constexpr uint16_t kErrorCountersPerFrame = 1486 / (12 + kErrorCountersLength);
// The same for the one-byte AL status reads and acknowledge writes.
constexpr uint16_t kStatusReadsPerFrame = 1486 / (12 + 1);
constexpr uint16_t kAlStatus = 0x0130;
constexpr uint16_t kAlControl = 0x0120;
constexpr uint16_t kAlStatusCode = 0x0134;
constexpr uint16_t kNoPosition = 0xFFFF;
constexpr uint64_t kAcknowledgeWaitNs = 1000000000ull;
constexpr uint32_t kAcknowledgeCycles = 2;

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

// The identity record and the slave's diagnostic record name the four words alike.
template <class Record>
void copy_identity(const tagEcatDetectedSlave* entry, Record* out) {
  if (entry == nullptr) return;
  out->vendorId = entry->identity[0];
  out->productCode = entry->identity[1];
  out->revisionNumber = entry->identity[2];
  out->serialNumber = entry->identity[3];
}

bool time_passed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) > 0; }
uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); }

bool valid_request_state(uint8_t state) {
  return state == ECAT_STATE_INIT || state == ECAT_STATE_PREOP || state == ECAT_STATE_BOOT ||
         state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
}

void raise(tagEcatMaster* master, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (master->object != nullptr) ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(master->object, code, p1, p2, p3);
}

// The AL status reads, one per configured slave, each answering one byte of
// its own slave into its own slot of the buffer the first read owns; the
// acknowledge writes; the send list, which only borrows the writes.
EcatResult create_recovery_commands(tagEcatMaster* master) {
  const uint32_t n = master->slaveCount;
  tagEcatCommand** reads = make_commands(n, ECAT_CMD_APRD, kAlStatus, n, "Read autorecovery slave state");
  tagEcatCommand** writes = make_commands(n, ECAT_CMD_APWR, kAlControl, 1, "Write slave state");
  auto** sendList = static_cast<tagEcatCommand**>(EcatMalloc(n * sizeof(tagEcatCommand*)));
  if (reads == nullptr || writes == nullptr || sendList == nullptr) {
    release(reads, n);
    release(writes, n);
    EcatFree(sendList);
    return ECAT_E_OUTOFMEMORY;
  }
  std::memset(sendList, 0, n * sizeof(tagEcatCommand*));
  uint8_t* slots = reads[0]->u.init.data.data;
  reads[0]->u.init.data.length = 1;
  for (uint32_t i = 1; i < n; ++i) {
    tagEcatDescInitCmd desc{};
    desc.Data = slots + i;
    desc.DataLength = 1;
    desc.Presence = ECAT_INITCMD_BORROWED_DATA;
    if (EcatCommandInitSetParams(reads[i], &desc) != ECAT_S_OK) {
      release(reads, n);
      release(writes, n);
      EcatFree(sendList);
      return ECAT_E_OUTOFMEMORY;
    }
  }
  master->recoveryReadCommands = reads;
  master->recoveryWriteCommands = writes;
  master->recoverySendList = sendList;
  master->recoveryCommandCount = n;
  return ECAT_S_OK;
}

// The AL status codes and the positions they are read from, one per
// configured slave, kept until stop.
bool recovery_buffers(tagEcatMaster* master) {
  const uint32_t n = master->recoveryCommandCount;
  if (master->alStatusCodes == nullptr) master->alStatusCodes = static_cast<uint16_t*>(EcatMalloc(n * sizeof(uint16_t)));
  if (master->errorPositions == nullptr) master->errorPositions = static_cast<uint16_t*>(EcatMalloc(n * sizeof(uint16_t)));
  return master->alStatusCodes != nullptr && master->errorPositions != nullptr;
}

uint8_t load_flag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load(); }
void store_flag(uint8_t& flag, uint8_t value) { std::atomic_ref<uint8_t>(flag).store(value); }

// A slave that fell below the state the master last saw, or whose error is
// its process-data watchdog (which only a slave in OP can raise, also when
// the master lost sight of it meanwhile), left its state by itself.
bool fell_by_itself(uint8_t before, uint8_t status, uint16_t code) {
  constexpr uint16_t kSyncManagerWatchdog = 0x001B;
  if ((status & 0x10) == 0) return false;
  return code == kSyncManagerWatchdog || EcatMasterCompareStates(status & 0x0F, before) < 0;
}

// A read of one slave's AL status says where that slave is only when that
// one slave answered it; so does a write of its AL control.
bool answered(const tagEcatCommand* read) { return read->u.init.receivedWkc == 1; }

// Reads the AL status codes of the slaves showing the error bit, raises the
// error edges and records each slave's state; true when any slave shows an error.
bool take_states(tagEcatMaster* master, uint32_t reads, const uint8_t* states) {
  uint16_t* positions = master->errorPositions;
  auto* codes = reinterpret_cast<uint8_t*>(master->alStatusCodes);
  std::memset(codes, 0, reads * sizeof(uint16_t));
  bool anyError = false;
  for (uint32_t i = 0; i < reads; ++i) {
    const bool error = answered(master->recoveryReadCommands[i]) && (states[i] & 0x10) != 0;
    positions[i] = error ? master->activeSlaves[i]->activePosition : kNoPosition;
    anyError = anyError || error;
  }
  if (anyError)
    EcatReadRegisterMemoryFromSlavesEx(master, static_cast<uint16_t>(reads), positions, kAlStatusCode, 2, codes, 1,
                                       nullptr);
  anyError = false;
  for (uint32_t i = 0; i < reads; ++i) {
    if (!answered(master->recoveryReadCommands[i])) continue;
    tagEcatSlave* s = master->activeSlaves[i];
    const uint8_t status = states[i];
    const uint8_t before = std::atomic_ref<uint8_t>(s->alState).load() & 0x0F;
    EcatSlaveSetState(s, status & 0x0F);
    const bool error = (status & 0x10) != 0;
    const al_error_edge edge = error_edge(load_flag(s->errorIndication) != 0, status);
    store_flag(s->errorIndication, error ? 1 : 0);
    if (!error) store_flag(s->errorClearRequest, 0);
    const auto code = static_cast<uint16_t>(codes[2 * i] | codes[2 * i + 1] << 8);
    if (edge == al_error_edge::rise) {
      raise(master, kEventAlErrorRise, s->stationAddress, al_error_param(status, code), 0);
      EcatMasterSetError(master, 2, kUncounted, "Slave %d(fix. address.) AL status 0x%02X, AL status code 0x%04X.",
                         s->stationAddress, status, code);
      // A slave that fell by itself (its watchdog, a local fault) is taken
      // back as a returning slave is: its error acknowledged, then the state
      // machine. One whose own request was refused keeps its error for the
      // application to acknowledge.
      if (fell_by_itself(before, status, code)) store_flag(s->errorClearRequest, 1);
    } else if (edge == al_error_edge::fall)
      raise(master, kEventAlErrorFall, s->stationAddress, al_error_param(status, 0), 0);
    anyError = anyError || error;
  }
  return anyError;
}

// Writes the acknowledge to every slave with an error the application asked
// to acknowledge, then gives the slaves two cycles.
void acknowledge_errors(tagEcatMaster* master, uint32_t reads) {
  uint16_t listed = 0;
  for (uint32_t i = 0; i < reads; ++i) {
    tagEcatSlave* s = master->activeSlaves[i];
    if (load_flag(s->errorIndication) == 0 || load_flag(s->errorClearRequest) == 0) continue;
    store_flag(s->errorClearRequest, 0);
    tagEcatCommand* w = master->recoveryWriteCommands[i];
    w->u.init.address.phys.adp = ado_position(s->activePosition);
    w->u.init.data.data[0] = acknowledge_value(w->u.init.data.data[0], s->alState);
    w->u.init.receivedWkc = 0;
    master->recoverySendList[listed++] = w;
  }
  if (listed == 0) return;
  send_all(master, master->recoverySendList, listed, kStatusReadsPerFrame);
  // An acknowledge the slave did not take (its frame lost) is asked for
  // again: the slave keeps its error, and with no new rise nothing else would
  // write it. A next pass that finds the error gone drops the request.
  uint16_t k = 0;
  for (uint32_t i = 0; i < reads && k < listed; ++i) {
    if (master->recoverySendList[k] != master->recoveryWriteCommands[i]) continue;
    if (!answered(master->recoverySendList[k])) store_flag(master->activeSlaves[i]->errorClearRequest, 1);
    ++k;
  }
  // Emptied again, so whoever frees the list finds nothing of its own in it.
  std::memset(master->recoverySendList, 0, listed * sizeof(tagEcatCommand*));
  EcatMasterWaitForNCycle(master, kAcknowledgeWaitNs, kAcknowledgeCycles);
}

// Starts a slave's external gateway above PREOP and stops it at INIT or PREOP.
void run_gateways(tagEcatMaster* master) {
  if (!master->gatewaysConfigured || !std::atomic_ref<uint8_t>(master->gatewaysInitialised).load()) return;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* s = master->slaves[i];
    if (s == nullptr || s->driverName == nullptr) continue;
    const uint8_t state = s->alState & 0x0F;
    const bool above = state == ECAT_STATE_BOOT || state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
    const bool below = state == ECAT_STATE_INIT || state == ECAT_STATE_PREOP;
    const uint8_t running = ravn::master::load(s->gatewayRunning);
    if (above && running == 0) {
      if (EcatMasterStartExternalGateway(master, i) == ECAT_S_OK) ravn::master::store(s->gatewayRunning, 1);
    } else if (below && running != 0) {
      if (EcatMasterStopExternalGateway(master, i) == ECAT_S_OK) ravn::master::store(s->gatewayRunning, 0);
    }
  }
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
  // The diagnostic readers take the counters under this lock; not held on the wire.
  diagnostics_lock lock(master);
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
    // Set by the application at any time.
    const uint32_t timeout = ravn::master::load(master->autoRecoveryTimeoutMs, std::memory_order_relaxed);
    if (timeout != 0) master->nextDiagnosticReadMs = now + 10u * timeout;
  }
  diagnostics_lock lock(master);
  if (master->foundCounts[0] == 0 && master->foundCounts[1] == 0) {
    std::atomic_ref<uint8_t>(master->networkFound).store(0, std::memory_order_release);
    std::atomic_ref<uint32_t>(master->diagnosticState).fetch_or(ECAT_DIAG_NO_NETWORK);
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
    slave_pass p;
    {
      // The transition unit and the CoE engine change the word under the slave lock.
      ravn::slave::Lock word(s);
      p = evaluate_slave(s->diagnosticFlags, s->diagnosticFresh != 0, (s->alState & 0x0F) != masterState, match);
      s->diagnosticFresh = 0;
      s->diagnosticFlags = p.flags;
    }
    if (p.newMessages & ECAT_DIAG_SLAVE_WRONG_STATE)
      EcatMasterSetError(master, 1, kUncounted, "Wrong slave %d(fix. address.) state.", s->stationAddress);
    if (p.newMessages & ECAT_DIAG_SLAVE_OFFLINE)
      EcatMasterSetError(master, 1, kUncounted, "Slave %d(fix. address.) offline.", s->stationAddress);
    if (p.newMessages & ECAT_DIAG_SLAVE_WRONG_IDENTITY)
      EcatMasterSetError(master, 1, kUncounted, "Wrong slave %d(fix. address.) configuration.", s->stationAddress);
    if (p.online >= 0) EcatSlaveUpdateOnlineState(s, static_cast<uint8_t>(p.online));
    if (p.found == ECAT_DIAG_SLAVE_OFFLINE) EcatSlaveSetStatusFlags(s, ECAT_SLAVE_STATUS_NOT_PRESENT);
  }
  std::atomic_ref<uint32_t>(master->diagnosticState).fetch_or(ECAT_DIAG_NEW_DATA);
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
    {
      ravn::slave::Lock word(s);
      s->diagnosticFresh = 1;
      flags[k] = s->diagnosticFlags;
    }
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
      out.flags = ECAT_DIAG_SLAVE_UNKNOWN;
    } else {
      tagEcatSlave* s = master->slaves[n];
      {
        ravn::slave::Lock word(s);
        s->diagnosticFresh = 1;
        out.flags = s->diagnosticFlags;
      }
      if (master->identificationValid) copy_identity(matched_entry(master, n), &out);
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

RAVN_EXPORT EcatResult EcatMasterDoAutoRecoveryState(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t active = master->activeSlaveCount;
  if (active == 0 || master->slaveCount == 0) return ECAT_S_OK;
  if (master->recoveryReadCommands == nullptr) {
    const EcatResult created = create_recovery_commands(master);
    if (created != ECAT_S_OK) return created;
  }
  const uint32_t reads = active < master->recoveryCommandCount ? active : master->recoveryCommandCount;
  for (uint32_t i = 0; i < reads; ++i) {
    tagEcatCommand* c = master->recoveryReadCommands[i];
    c->u.init.address.phys.adp = ado_position(master->activeSlaves[i]->activePosition);
    c->u.init.receivedWkc = 0;
  }
  // A slot nobody answers keeps the master's state.
  uint8_t* states = master->recoveryReadCommands[0]->u.init.data.data;
  std::memset(states, std::atomic_ref<uint8_t>(master->masterState).load(), master->recoveryCommandCount);
  const EcatResult sent = send_all(master, master->recoveryReadCommands, reads, kStatusReadsPerFrame);
  if (sent != ECAT_S_OK) {
    EcatMasterSetError(master, 2, kUncounted, "Can't get slaves' states! Error = 0x%x.", sent);
  } else {
    if (!recovery_buffers(master)) return ECAT_E_OUTOFMEMORY;
    if (take_states(master, reads, states)) acknowledge_errors(master, reads);
    if (master->stateMachine != nullptr) EcatStateMachineHookAutorecovery(master->stateMachine);
  }
  run_gateways(master);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetRequestState(tagEcatMaster* master, uint8_t state) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!valid_request_state(state)) {
    EcatMasterSetError(master, 4, kUncounted, "Transition failed! Invalid request state %d.", state);
    return ECAT_E_INVALIDARG;
  }
  // API threads set them while the worker's state machine reads them.
  std::atomic_ref<uint8_t>(master->requestedState).store(state);
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr) std::atomic_ref<uint8_t>(master->slaves[i]->requestedState).store(state);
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
  std::atomic_ref<uint8_t>(master->slaves[slave]->requestedState).store(state);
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
