// A slave's transition unit: its pooled pending items, the choice of the next
// commands, their answers, retries and time-outs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "esm/esm_rules.h"
#include "esm/transition_core.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/esm.h"
#include "ravn/master/osal.h"

namespace ravn::esm {

namespace {

void release_all(tagEcatSlaveTransitionUnit* unit) { unit->inUse = 0; }

// The unit ends failed: error word, all items released.
// Auto-recovery fails units from the worker while the mailbox thread's
// time-out pass reads the state: this store is atomic.
void fail_unit(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  if (std::atomic_ref<uint32_t>(unit->state).load() != ECAT_TU_FAILED) {
    std::atomic_ref<uint32_t>(unit->state).store(ECAT_TU_FAILED);
    host.init_cmd_failed();
  }
  release_all(unit);
}

std::string command_text(uint16_t address, const tagEcatCommand* command, const char* what) {
  char text[512];
  const char* comment = EcatCommandGetComment(command);
  if (comment != nullptr)
    snprintf(text, sizeof text, "Fix.addr. %d Init command '%s': %s", address, comment, what);
  else
    snprintf(text, sizeof text, "Fix.addr. %d Init command: %s", address, what);
  return text;
}

bool is_read(uint8_t cmd) { return cmd == ECAT_CMD_APRD || cmd == ECAT_CMD_FPRD || cmd == ECAT_CMD_BRD; }
bool is_write(uint8_t cmd) { return cmd == ECAT_CMD_APWR || cmd == ECAT_CMD_FPWR || cmd == ECAT_CMD_BWR; }


// Collects the next group of commands listing the transition. Answers the
// number collected, or -1 without memory.
int collect(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  uint16_t count = 0;
  tagEcatCommand* const* commands = host.commands(&count);
  const uint32_t now = now_ms();
  const uint32_t factor = host.validation_factor();
  int collected = 0;
  while (unit->cursor < count) {
    tagEcatCommand* command = commands[unit->cursor];
    if (command == nullptr || !EcatCommandInitIsAvaliableTransition(command, unit->transition)) {
      ++unit->cursor;
      continue;
    }
    if (collected > 0 && starts_batch(command)) break;
    if (is_write(command->u.init.cmd) && command->u.init.address.phys.ado == kAlControlRegister)
      unit->controlWritten = 1;
    tagEcatSlaveTransitionItem* item = nullptr;
    if (EcatSlaveTransitionUnitItemRequest(unit, &item) != ECAT_S_OK) return -1;
    item->command = command;
    item->commandIndex = unit->cursor;
    const bool retriesGiven = (command->u.init.presence & ECAT_INITCMD_RETRIES) != 0;
    item->retryLimit = retry_limit(retriesGiven ? command->u.init.retries : 0);
    if ((command->u.init.presence & ECAT_INITCMD_VALIDATE_TIMEOUT) != 0) {
      const uint32_t t = command->u.init.validateTimeoutMs;
      const uint32_t extra = validation_extra_ms(factor, t);
      item->validate = 1;
      item->deadlineMs = now + t + extra;
      item->errorFlagDeadlineMs = now + kErrorFlagHoldMs;
      if (factor != 0) item->earliestSendMs = now + extra;
    }
    ++unit->cursor;
    ++collected;
  }
  return collected;
}

// The unit's AL status read, addressed to the slave's position now.
tagEcatCommand* status_read(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  if (unit->statusRead == nullptr) {
    tagEcatCommand* command = EcatCommandCreate();
    if (command == nullptr) return nullptr;
    uint8_t zeros[2] = {0, 0};
    tagEcatDescInitCmd desc{};
    desc.Cmd = ECAT_CMD_APRD;
    desc.Address.Phys.Ado = kAlStatusRegister;
    desc.Data = zeros;
    desc.DataLength = sizeof zeros;
    desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO |
                    ECAT_DESC_INITCMD_DATA | ECAT_DESC_INITCMD_DATALENGTH;
    if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK || command->u.init.data.length != sizeof zeros) {
      EcatCommandDestroy(command);
      return nullptr;
    }
    command->kind = ECAT_COMMAND_KIND_INIT;
    unit->statusRead = command;
  }
  tagEcatCommand* command = unit->statusRead;
  command->owner = host.index();
  const auto adp = static_cast<uint16_t>(0u - host.position());
  if (command->u.init.address.phys.adp != adp) {
    command->u.init.address.phys.adp = adp;
    command->headerCached = 0;
  }
  return command;
}

// After its init commands the transition waits for the slave's AL status to
// show the target: a state is recorded only as the slave answered it.
EcatResult await_status(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  tagEcatCommand* command = status_read(unit, host);
  if (command == nullptr) return ECAT_E_OUTOFMEMORY;
  tagEcatSlaveTransitionItem* item = nullptr;
  if (EcatSlaveTransitionUnitItemRequest(unit, &item) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
  const uint32_t now = now_ms();
  item->command = command;
  item->commandIndex = 0xFFFF;
  item->validate = 1;
  item->deadlineMs = now + kStatusConfirmMs;
  item->errorFlagDeadlineMs = now + kErrorFlagHoldMs;
  unit->statusAnswered = 0;
  return ECAT_S_OK;
}

// The mailbox part: 4 busy, 0x8014 failed, 0 done or nothing to do.
EcatResult drive_mailbox(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  const uint8_t state = host.mailbox_step(unit->transition);
  if (state == kMailboxBusy) return kUnitMailboxWait;
  if (state == kMailboxFailed) return kUnitFailed;
  return ECAT_S_OK;
}

}  // namespace

bool grow_batch(tagEcatCommand*** batch, uint16_t* capacity, uint32_t needed) {
  if (needed <= *capacity) return true;
  if (needed > 0xFFFFu) return false;
  auto* grown = static_cast<tagEcatCommand**>(realloc(*batch, needed * sizeof(tagEcatCommand*)));
  if (grown == nullptr) return false;
  *batch = grown;
  *capacity = static_cast<uint16_t>(needed);
  return true;
}

bool has_requirement(const tagEcatCommand* command, uint8_t requirement) {
  return (command->u.init.presence & ECAT_INITCMD_REQUIRES) != 0 && command->u.init.requirement == requirement;
}

bool starts_batch(const tagEcatCommand* command) {
  return has_requirement(command, kRequiresFrame) || has_requirement(command, kRequiresCycle);
}

bool reads_al_status(const tagEcatCommand* command) {
  return command->kind == ECAT_COMMAND_KIND_INIT && is_read(command->u.init.cmd) &&
         command->u.init.address.phys.ado == kAlStatusRegister;
}

bool writes_start_time(const tagEcatCommand* command) {
  return is_write(command->u.init.cmd) && command->u.init.address.phys.ado == kStartTimeRegister;
}

EcatResult unit_init_transition_ex(tagEcatSlaveTransitionUnit* unit, unit_host& host, uint16_t transition,
                                   uint8_t target) {
  unit->state = ECAT_TU_IDLE;
  unit->cursor = 0;
  unit->target = target;
  unit->transition = transition;
  unit->cycleMark = host.cycle_counter() - 1;  // no "cycle" batch went yet
  unit->confirmed = 0;
  unit->controlWritten = 0;
  unit->statusAnswered = 0;
  release_all(unit);
  if (target == 0) return ECAT_S_OK;
  const EcatResult r = host.mailbox_prepare(transition);
  if (r != ECAT_S_OK) return r;
  unit->state = ECAT_TU_RUNNING;
  return ECAT_S_OK;
}

EcatResult unit_get_next_cmd(tagEcatSlaveTransitionUnit* unit, unit_host& host, tagEcatCommand*** batch,
                             uint16_t* capacity, uint16_t* count) {
  const bool mailboxLast = mailbox_after_commands(unit->transition);
  if (host.has_mailbox() && !mailboxLast) {
    const EcatResult r = drive_mailbox(unit, host);
    if (r == kUnitFailed) fail_unit(unit, host);
    if (r != ECAT_S_OK) return r;
  }
  if (mailboxLast && unit->state == ECAT_TU_IDLE) {
    if (!host.has_mailbox()) return kUnitFinished;
    const EcatResult r = drive_mailbox(unit, host);
    if (r == kUnitFailed) fail_unit(unit, host);
    return r == ECAT_S_OK ? kUnitFinished : r;
  }

  unit_check_status(unit, host);
  if (unit->state == ECAT_TU_IDLE) return kUnitFinished;
  if (unit->state == ECAT_TU_FAILED) return kUnitFailed;
  if (unit->cycleMark == host.cycle_counter()) return kUnitLater;

  if (unit->inUse == 0) {
    if (unit->confirmed != 0) {
      unit->state = ECAT_TU_IDLE;
      host.set_slave_state(unit->target);
      return mailboxLast ? kUnitMailboxWait : kUnitFinished;
    }
    const int collected = collect(unit, host);
    if (collected < 0) return ECAT_E_OUTOFMEMORY;
    if (collected == 0) {
      const EcatResult r = await_status(unit, host);
      if (r != ECAT_S_OK) return r;
    } else if (has_requirement(unit->items[0]->command, kRequiresCycle)) {
      unit->cycleMark = host.cycle_counter();
      return kUnitLater;
    }
  }

  if (!grow_batch(batch, capacity, uint32_t{*count} + unit->inUse)) return ECAT_E_OUTOFMEMORY;
  const uint32_t now = now_ms();
  bool added = false;
  for (uint16_t i = 0; i < unit->inUse; ++i) {
    tagEcatSlaveTransitionItem* item = unit->items[i];
    if (item->earliestSendMs != 0 && !time_passed(now, item->earliestSendMs)) continue;
    tagEcatCommand* command = item->command;
    if (writes_start_time(command))
      fill_start_time(command->u.init.data.data, command->u.init.data.length, host.start_time(), 0);
    ++item->attempts;
    if (has_requirement(command, kRequiresCycle)) unit->cycleMark = host.cycle_counter();
    (*batch)[(*count)++] = command;
    added = true;
  }
  return added ? ECAT_S_OK : kUnitLater;
}

EcatResult unit_parse_cmd(tagEcatSlaveTransitionUnit* unit, unit_host& host, tagEcatCommand* command,
                          const uint8_t* header, const uint8_t* data, uint16_t length, uint16_t wkc) {
  tagEcatSlaveTransitionItem* item = nullptr;
  for (uint16_t i = 0; i < unit->inUse && item == nullptr; ++i)
    if (unit->items[i]->command == command) item = unit->items[i];
  if (item == nullptr) return ECAT_S_OK;
  if (command == unit->statusRead) {
    // Only the one addressed slave's answer says where it is.
    if (wkc != 1 || data == nullptr || length < 1) return ECAT_E_INVALID_WKC;
    unit->statusAnswered = 1;
    unit->lastStatus = data[0];
    item->alErrorFlag = (data[0] & 0x10) != 0;
    if ((data[0] & 0x0F) != (unit->target & 0x0F)) return ECAT_S_OK;
    // Recorded by the state machine's own thread: a state change notifies
    // and moves the mailbox, which this receive path must not wait for.
    unit->confirmed = 1;
    EcatSlaveTransitionUnitItemRelease(unit, item);
    return ECAT_S_OK;
  }
  // A command sent again every cycle that fails the same way (a slave that
  // does not yet show the state it is waiting for) is recorded, and counted,
  // once; the check runs silently and speaks only for a new failure.
  tagEcatError* store = command->error;
  command->error = nullptr;
  EcatResult r = EcatCommandInitValidateEthercatTelegram(command, header, data, length, wkc);
  command->error = store;
  // A validated read that does not show the awaited value yet is the slave
  // still on its way, not an answer that could not be parsed: only its
  // time-out speaks for it.
  const bool awaited = item->validate != 0 && r == ECAT_E_FRAME_INTERNAL_DATA;
  if (r != ECAT_S_OK && r != item->lastFailure && !awaited)
    r = EcatCommandInitValidateEthercatTelegram(command, header, data, length, wkc);
  if (r == ECAT_S_OK) {
    if (EcatCommandInitSetError(command, unit->transition, 0) != ECAT_S_OK)
      host.message(1, "Can't update init cmd error state");
    EcatSlaveTransitionUnitItemRelease(unit, item);
    return ECAT_S_OK;
  }
  item->lastFailure = r;
  if (reads_al_status(command) && data != nullptr && length >= 1) item->alErrorFlag = (data[0] & 0x10) != 0;
  return r;
}

void unit_check_status(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  const uint32_t now = now_ms();
  bool failed = false;
  for (uint16_t i = 0; i < unit->inUse;) {
    tagEcatSlaveTransitionItem* item = unit->items[i];
    const item_view view{item->validate != 0, reads_al_status(item->command), item->alErrorFlag != 0,
                         item->attempts,      item->retryLimit,               item->deadlineMs,
                         item->errorFlagDeadlineMs};
    const item_outcome outcome = check_item(view, now);
    if (item->command == unit->statusRead) {
      // Without an AL control write of the transition the slave had no
      // reason to move: its first answer decides.
      const bool settled = unit->statusAnswered != 0 && unit->controlWritten == 0;
      if (outcome == item_outcome::keep && !settled) {
        ++i;
        continue;
      }
      EcatSlaveTransitionUnitItemRelease(unit, item);
      // The slave stays recorded where it answered it is, or where it was.
      if (unit->statusAnswered != 0) host.set_slave_state(unit->lastStatus & 0x1F);
      failed = true;
      continue;
    }
    if (outcome == item_outcome::keep) {
      ++i;
      continue;
    }
    const bool retries = outcome == item_outcome::retries_out;
    const uint16_t entry = retries ? kInitCmdErrorRetries : kInitCmdErrorTimeout;
    host.message(2, command_text(host.address(), item->command,
                                 retries ? "Retries limit reached." : "Execution timeout elapsed."));
    host.event(kEventInitCmdFailed, host.address(), item->commandIndex, entry);
    EcatCommandInitSetError(item->command, unit->transition, entry);
    EcatSlaveTransitionUnitItemRelease(unit, item);
    // A command that never got its answer leaves the slave short of its
    // target: the unit fails instead of recording the target as reached.
    failed = true;
  }
  if (failed) fail_unit(unit, host);
}

EcatResult unit_complete(tagEcatSlaveTransitionUnit* unit, unit_host& host) {
  if (unit->state == ECAT_TU_RUNNING) fail_unit(unit, host);
  host.set_failed_flag(unit->state == ECAT_TU_FAILED);
  release_all(unit);
  unit->cursor = 0;
  return ECAT_S_OK;
}

}  // namespace ravn::esm

extern "C" {

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCreate(tagEcatSlave* slave, tagEcatSlaveTransitionUnit** unit) {
  if (unit == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* u = static_cast<tagEcatSlaveTransitionUnit*>(EcatMalloc(sizeof(tagEcatSlaveTransitionUnit)));
  *unit = u;
  if (u == nullptr) return ECAT_E_OUTOFMEMORY;
  *u = tagEcatSlaveTransitionUnit{};
  u->slave = slave;
  u->state = ECAT_TU_IDLE;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitDestroy(tagEcatSlaveTransitionUnit* unit) {
  if (unit == nullptr) return ECAT_S_OK;
  for (uint16_t i = 0; i < unit->poolSize; ++i) EcatFree(unit->items[i]);
  EcatFree(unit->items);
  if (unit->statusRead != nullptr) EcatCommandDestroy(unit->statusRead);
  EcatFree(unit);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitItemRequest(tagEcatSlaveTransitionUnit* unit,
                                                          tagEcatSlaveTransitionItem** item) {
  if (unit == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  if (unit->inUse == unit->poolSize) {
    if (unit->poolSize == 0xFFFFu) return ECAT_E_OUTOFMEMORY;
    auto* fresh = static_cast<tagEcatSlaveTransitionItem*>(EcatMalloc(sizeof(tagEcatSlaveTransitionItem)));
    if (fresh == nullptr) return ECAT_E_OUTOFMEMORY;
    auto* grown = static_cast<tagEcatSlaveTransitionItem**>(
        EcatRealloc(unit->items, (unit->poolSize + 1u) * sizeof(tagEcatSlaveTransitionItem*)));
    if (grown == nullptr) {
      EcatFree(fresh);
      return ECAT_E_OUTOFMEMORY;
    }
    unit->items = grown;
    unit->items[unit->poolSize++] = fresh;
  }
  tagEcatSlaveTransitionItem* next = unit->items[unit->inUse++];
  memset(next, 0, sizeof *next);
  *item = next;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitItemRelease(tagEcatSlaveTransitionUnit* unit,
                                                          tagEcatSlaveTransitionItem* item) {
  if (unit == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < unit->inUse; ++i) {
    if (unit->items[i] != item) continue;
    for (uint16_t j = i; j + 1 < unit->inUse; ++j) unit->items[j] = unit->items[j + 1];
    unit->items[--unit->inUse] = item;
    return ECAT_S_OK;
  }
  return ECAT_E_FAIL;
}

}  // extern "C"
