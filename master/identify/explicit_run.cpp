// Matching one configured slave against a detected position: vendor and
// product, then its identification sequence on the wire, then the mark.
#include <atomic>

#include "identify/identify_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/osal.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"
#include "slave/slave_internal.h"

namespace {

constexpr uint32_t kNoCounter = 0xFFFFFFFFu;
constexpr EcatResult kInvalidData = 0x8038;
constexpr uint64_t kCycleWaitNs = 1000000000u;

uint16_t auto_increment(uint16_t position) { return static_cast<uint16_t>(0u - position); }

uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); }

// Sends one identification command until it passes: a failed send is
// repeated up to its retries; a validation failure is repeated once per
// master cycle while its validation time-out runs, and ends it without one.
// Only an answer to a read sent after the time-out had passed ends it: a
// master paused between the send and the check must read once more.
bool run_command(tagEcatMaster* master, tagEcatCommand* command, uint16_t position) {
  tagEcatInitCommandPart& c = command->u.init;
  c.address.phys.adp = auto_increment(position);
  command->headerCached = 0;
  const uint32_t tries = c.retries > 0 ? c.retries : 1u;
  const bool timed = (c.presence & ECAT_INITCMD_VALIDATE_TIMEOUT) != 0 && c.validateTimeoutMs != 0;
  const uint32_t start = now_ms();
  uint32_t failedSends = 0;
  for (uint32_t sentAt = start;; sentAt = now_ms()) {
    tagEcatCommand* list[1] = {command};
    const EcatResult r = EcatMasterSendFrame(master, list, 1, ECAT_SEND_PRIORITY_USER, 1, ECAT_SEND_PORT_AUTO, nullptr);
    if (r == ECAT_S_OK) return true;
    if (r != kInvalidData) {
      if (++failedSends >= tries) return false;
      continue;
    }
    if (!timed || sentAt - start >= c.validateTimeoutMs) return false;
    if (EcatMasterWaitForNextCycle(master, kCycleWaitNs) != ECAT_S_OK) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_WARNING, kNoCounter,
                         "Next master cycle wait error while identifiying slaves.");
      return false;
    }
  }
}

}  // namespace

extern "C" {

RAVN_EXPORT uint16_t EcatExplicitDoIndentification(tagEcatMaster* master, tagEcatSlave** slaves, uint16_t first,
                                                   uint16_t position, uint16_t count, uint8_t report) {
  if (master == nullptr || slaves == nullptr || master->detectedSlaves == nullptr) return 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t p = uint32_t{position} + i;
    if (p >= master->detectedEntryCount) return i;
    const tagEcatDetectedSlave& detected = master->detectedSlaves[p];
    if (detected.matched != 0) return i;
    const tagEcatSlave* s = slaves[first + i];
    if (s == nullptr) return i;
    // The revision is not compared: a newer device revision is still the device.
    if (s->identity[0] != detected.identity[0] || s->identity[1] != detected.identity[1]) {
      if (report != 0)
        EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter,
                           "Wrong slave at position #%d. Expected (V:%d; P:%d; R:%d). Received (V:%d; P:%d; R:%d).",
                           static_cast<int>(p), static_cast<int>(s->identity[0]), static_cast<int>(s->identity[1]),
                           static_cast<int>(s->identity[2]), static_cast<int>(detected.identity[0]),
                           static_cast<int>(detected.identity[1]), static_cast<int>(detected.identity[2]));
      return i;
    }
  }
  return count;
}

RAVN_EXPORT uint8_t EcatExplicitDoSlaveIndentification(tagEcatMaster* master, tagEcatSlave* slave,
                                                       tagEcatCommandContainer* commands, uint16_t position) {
  if (master == nullptr || slave == nullptr || position >= master->detectedEntryCount) return 0;
  // A slave past INIT no longer answers an identification request: it is the
  // configured one when it kept the configured station address.
  if (master->alStatuses != nullptr && (master->alStatuses[position] & ECAT_SLAVE_AL_STATE_MASK) != ECAT_STATE_INIT)
    return master->stationAddresses != nullptr && master->stationAddresses[position] == slave->stationAddress ? 1 : 0;
  if (commands == nullptr) return 1;
  for (uint16_t i = 0; i < commands->count; ++i) {
    tagEcatCommand* command = commands->commands[i];
    if (command == nullptr || !run_command(master, command, position)) return 0;
  }
  return 1;
}

RAVN_EXPORT void EcatExplicitMarkTheSlave(tagEcatMaster* master, uint16_t configuredIndex, uint16_t position) {
  if (master == nullptr || configuredIndex >= master->slaveCount || master->detectedSlaves == nullptr ||
      position >= master->detectedEntryCount)
    return;
  tagEcatDetectedSlave& entry = master->detectedSlaves[position];
  entry.matched = 1;
  entry.configuredSlave = configuredIndex;
  tagEcatSlave* slave = master->slaves[configuredIndex];
  EcatSlaveSetActiveIndexPos(slave, position);
  EcatSlaveUnsetStatusFlags(slave, ECAT_SLAVE_STATUS_NOT_PRESENT);
  ravn::slave::Lock word(slave);
  slave->diagnosticFlags &= ~ECAT_SLAVE_DIAG_ABSENT;
}

RAVN_EXPORT EcatResult EcatSlaveSetActiveIndexPos(tagEcatSlave* slave, uint16_t position) {
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  std::atomic_ref<uint16_t>(slave->activePosition).store(position, std::memory_order_release);
  if (position == ECAT_SLAVE_ABSENT_POSITION || slave->initCommands == nullptr) return ECAT_S_OK;
  // Auto-increment init commands address the slave where it now sits.
  const tagEcatCommandContainer* list = slave->initCommands;
  for (uint16_t i = 0; i < list->count; ++i) {
    tagEcatCommand* c = list->commands[i];
    if (c == nullptr || c->kind == ECAT_COMMAND_KIND_CYCLIC) continue;
    if (c->u.init.cmd != ECAT_CMD_APRD && c->u.init.cmd != ECAT_CMD_APWR) continue;
    c->u.init.address.phys.adp = auto_increment(position);
    c->u.init.receivedWkc = 0;
    c->headerCached = 0;
  }
  return ECAT_S_OK;
}

}  // extern "C"
