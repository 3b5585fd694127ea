// The slave's AL state and status word, its events on changes, the answers
// of its commands and the scan of its failed init commands.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "mailbox/mailbox_internal.h"
#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/esm.h"
#include "ravn/master/process_image.h"
#include "slave/slave_internal.h"

namespace {

// These values are passed to and compared with the mailbox's own state, so they must match its
// numbering.
constexpr uint8_t kMailboxOff = 0;
constexpr uint8_t kMailboxStarting = 1;
constexpr uint8_t kMailboxReady = 3;
constexpr uint16_t kParseError = 3;

bool has_mailbox_state(uint8_t alState) { return (alState & ECAT_SLAVE_AL_MAILBOX_STATES) != 0; }
// Compares whole values, so callers must mask off the error bit first. BOOT does not count,
// although its number lies above PREOP's.
bool preop_or_above(uint8_t state) { return state == ECAT_STATE_PREOP || state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP; }

// The status word into the bound status variable of the input image.
void mirror_status(tagEcatSlave* slave) {
  // Until EcatSlavePostInit has bound a matching variable, the word lives only in the slave.
  if (slave->statusVariablePresent == 0 || slave->master == nullptr) return;
  // Split by hand so that the low byte comes first on any host: 0x0102 is written as 02, 01.
  const uint8_t word[2] = {static_cast<uint8_t>(slave->statusWord), static_cast<uint8_t>(slave->statusWord >> 8)};
  // The binding is kept in bits but the image is written in bytes: bit 2064 becomes byte 258.
  EcatProcessImageSetInputs(&slave->master->processImage, slave->statusVariableBitOffset / 8u, word, sizeof word);
}

// Slaves that poll their mailbox through the image: the master's count of
// those in PREOP and above is the expected working counter of its
// mailbox-state command.
void account_mailbox_status(tagEcatSlave* slave, uint8_t oldState, uint8_t newState) {
  tagEcatMaster* master = ravn::mailbox_master(slave->mailbox);
  // An address of 0xFFFF means the mailbox has no status bit in the image, so the slave is not
  // counted.
  if (master == nullptr || EcatMailboxGetStatusBitAddr(slave->mailbox) == 0xFFFFu) return;
  const bool was = preop_or_above(oldState);
  const bool is = preop_or_above(newState);
  // The cycle reads the count while the worker moves it.
  std::atomic_ref<uint16_t> above(master->slavesAboveInit);
  // A separate load and store, not one atomic step: it is right only while a single thread changes
  // the count.
  uint16_t count = above.load(std::memory_order_relaxed);
  // Only crossing the PREOP line moves the count: INIT to PREOP adds one, OP to INIT takes one
  // off, and PREOP to OP changes nothing. The limits keep it between zero and the number of active
  // slaves.
  if (was && !is && count > 0) --count;
  if (!was && is && count < master->activeSlaveCount) ++count;
  above.store(count, std::memory_order_release);
  // Each command's expected counter must follow the count, or healthy answers would be judged
  // against an outdated number.
  for (uint32_t i = 0; i < master->mbxStatesCommandCount; ++i)
    if (master->mbxStatesCommands[i] != nullptr) master->mbxStatesCommands[i]->u.cyclic.cnt = count;
}

// Expects the new state to be in the slave's alState already, because the on or off decision below
// reads it there and not from the arguments.
void follow_with_mailbox(tagEcatSlave* slave, uint8_t oldState, uint8_t newState, bool changed) {
  tagEcatMailBox* mailbox = slave->mailbox;
  if (mailbox == nullptr) return;
  bool bootSwitch = false;
  // BOOT uses its own mailbox parameters: they are switched in on entry and back on leaving,
  // whatever the other state is.
  if (oldState != ECAT_STATE_BOOT && newState == ECAT_STATE_BOOT) {
    EcatMailBoxSetBootstrapParams(slave, 1);
    bootSwitch = true;
  } else if (oldState == ECAT_STATE_BOOT && newState != ECAT_STATE_BOOT) {
    EcatMailBoxSetBootstrapParams(slave, 0);
    bootSwitch = true;
  }
  if (!has_mailbox_state(slave->alState)) {
    // Runs before the mailbox is switched off, and only on a real change, so repeated INIT reports
    // do not repeat it.
    if (changed || bootSwitch) EcatMailboxProcessTimeouts(mailbox, 1);
    EcatMailboxSetState(mailbox, kMailboxOff);
  } else if (EcatMailboxGetState(mailbox) != kMailboxStarting) {
    // Entering PREOP passes through the starting state and reaches ready at once; other mailbox
    // states go straight to ready. A mailbox found already starting is left alone.
    if (newState == ECAT_STATE_PREOP) EcatMailboxSetState(mailbox, kMailboxStarting);
    EcatMailboxSetState(mailbox, kMailboxReady);
  }
  if (changed) account_mailbox_status(slave, oldState, newState);
}

}  // namespace

extern "C" {

// Takes the state reported by the slave and returns the previous one without its error bit. It
// also returns 0 for a null slave or when the notifier fails, so 0 is not an AL state.
RAVN_EXPORT uint8_t EcatSlaveSetState(tagEcatSlave* slave, uint8_t state) {
  if (slave == nullptr) return 0;
  // Only the stored side loses its error bit in the comparison below. With 0x02 stored, a new 0x12
  // gives no change of state but still differs from 2, so it is stored; reporting 0x12 again
  // passes the same way.
  const uint8_t old = slave->alState & ECAT_SLAVE_AL_STATE_MASK;
  const uint8_t now = state & ECAT_SLAVE_AL_STATE_MASK;
  const bool changed = old != now;
  // The stored nibble is compared with the whole byte: an error bit on the
  // same state is stored and notified, without event or message.
  if (old != state) {
    if (changed) {
      // Old state in the low byte, new state in the next: INIT (1) to PREOP (2) gives 1 + 2 * 256
      // = 0x0201.
      ravn::slave::raise(slave, ECAT_EVENT_SLAVE_STATE_CHANGED, old + now * 256u, now);
      slave->stateEventRaised = 0;
      // An ordinary state change: traced, counted nowhere.
      EcatSlaveSetError(slave, ECAT_TRACE_SEVERITY_TRACE, ECAT_ERROR_LEVEL_NONE,
                        "[L]:Worker tasks detected slave(%d@P%d) state change(%d -> %d).", slave->stationAddress,
                        slave->configuredIndex, old, now);
    }
    // Listeners run before the new state is stored, so they still see the old one in the slave. If
    // this fails, the status word, the stored state and the mailbox all stay as they were, though
    // the event has been raised.
    if (ECAT_FAILED(EcatNotifierNotify(slave->stateNotifier))) return 0;
    // The status word and the clock hook are brought up to date before the state is published to
    // other threads.
    EcatSlaveSetStatusState(slave, state);
    EcatDCSyncHookSlaveStateChange(slave, state);
    // The mailbox thread reads the state for its pass.
    std::atomic_ref<uint8_t>(slave->alState).store(state, std::memory_order_release);
  }
  // Falling back to PREOP or INIT drops the validation. BOOT (3) lies above PREOP (2) and keeps
  // it.
  if (now <= ECAT_STATE_PREOP) slave->validated = 0;
  // Runs even when the state is unchanged, so each report sets the mailbox state again.
  follow_with_mailbox(slave, old, now, changed);
  return old;
}

// The slave's own request wins. The master's counts only when the slave has none and the master is
// configured; in all other cases the answer is INIT, never 0.
RAVN_EXPORT uint8_t EcatSlaveGetReqStateEx(tagEcatSlave* slave) {
  if (slave == nullptr) return ECAT_STATE_INIT;
  // The requested states are set by API threads.
  const uint8_t own = std::atomic_ref<uint8_t>(slave->requestedState).load();
  if (own != 0) return own;
  tagEcatMaster* master = slave->master;
  if (master == nullptr || (master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) == 0) return ECAT_STATE_INIT;
  const uint8_t requested = std::atomic_ref<uint8_t>(master->requestedState).load();
  return requested != 0 ? requested : ECAT_STATE_INIT;
}

// Gives 0 when the slave has no transition unit or the unit is idle, so a finished transition is
// not reported as running.
RAVN_EXPORT EcatResult EcatSlaveGetTransition(tagEcatSlave* slave, uint16_t* transition) {
  if (slave == nullptr || transition == nullptr) return ECAT_E_INVALIDPOINTER;
  const tagEcatSlaveTransitionUnit* unit = slave->transitionUnit;
  // Auto-recovery may fail the unit from the worker meanwhile.
  const bool busy =
      unit != nullptr && std::atomic_ref<uint32_t>(const_cast<uint32_t&>(unit->state)).load() != ECAT_TU_IDLE;
  *transition = busy ? unit->transition : 0;
  return ECAT_S_OK;
}

// Replaces the state bits and keeps the flag bits, the counterpart of the two flag setters below.
// All three mirror the result into the image.
RAVN_EXPORT void EcatSlaveSetStatusState(tagEcatSlave* slave, uint8_t state) {
  if (slave == nullptr) return;
  slave->statusWord = static_cast<uint16_t>((slave->statusWord & ECAT_SLAVE_STATUS_FLAGS_MASK) |
                                            (state & ECAT_SLAVE_STATUS_STATE_MASK));
  mirror_status(slave);
}

// Input outside the flag mask is ignored, so a caller cannot disturb the state bits through here.
RAVN_EXPORT void EcatSlaveSetStatusFlags(tagEcatSlave* slave, uint16_t flags) {
  if (slave == nullptr) return;
  slave->statusWord = static_cast<uint16_t>(slave->statusWord | (flags & ECAT_SLAVE_STATUS_FLAGS_MASK));
  mirror_status(slave);
}

RAVN_EXPORT void EcatSlaveUnsetStatusFlags(tagEcatSlave* slave, uint16_t flags) {
  if (slave == nullptr) return;
  slave->statusWord = static_cast<uint16_t>(slave->statusWord & ~(flags & ECAT_SLAVE_STATUS_FLAGS_MASK));
  mirror_status(slave);
}

// Raises an event only when the value differs from the stored one. Going online carries the
// position, going offline 0xFFFFFFFF, and a hot-plug slave gets its own offline event.
RAVN_EXPORT void EcatSlaveUpdateOnlineState(tagEcatSlave* slave, uint8_t online) {
  if (slave == nullptr || slave->online == online) return;
  if (online != 0)
    ravn::slave::raise(slave, ECAT_EVENT_SLAVE_ONLINE, slave->activePosition, online);
  else
    ravn::slave::raise(slave, (slave->presence & ECAT_SLAVE_HAS_HOTPLUG) != 0 ? ECAT_EVENT_SLAVE_HOTPLUG_OFFLINE
                                                                            : ECAT_EVENT_SLAVE_OFFLINE,
                       0xFFFFFFFFu, 0);
  slave->online = online;
}

// Returns 1 whenever the arguments are valid, also when nothing changed and no event was raised; 0
// means a null slave or a bad port.
RAVN_EXPORT uint8_t EcatSlaveSetPortDiagnostics(tagEcatSlave* slave, uint8_t port, uint8_t rxError,
                                                uint8_t invalidFrame, uint8_t lostLink, uint8_t forwardedRxError) {
  if (slave == nullptr || port >= ECAT_SLAVE_PORTS) return 0;
  tagEcatSlavePortDiag& d = slave->portDiag[port];
  if (d.rxError == rxError && d.invalidFrame == invalidFrame && d.lostLink == lostLink &&
      d.forwardedRxError == forwardedRxError)
    return 1;
  // One byte per counter, receive errors lowest: rxError 1 with lostLink 2 gives 0x00020001. Zero
  // therefore means that all four are clear.
  const uint32_t packed = uint32_t{rxError} | uint32_t{invalidFrame} << 8 | uint32_t{lostLink} << 16 |
                          uint32_t{forwardedRxError} << 24;
  // The port is added to the event number, so each of the two events needs a run of consecutive
  // numbers, one per port.
  ravn::slave::raise(slave, (packed != 0 ? ECAT_EVENT_SLAVE_PORT_ERRORS : ECAT_EVENT_SLAVE_PORT_CLEAR) + port, packed,
                     0);
  d = {rxError, invalidFrame, lostLink, forwardedRxError};
  return 1;
}

// Every change raises an event, a falling counter included; only a return to zero counts as clear.
RAVN_EXPORT void EcatSlaveSetProcessingUnitErrorCounter(tagEcatSlave* slave, uint8_t counter) {
  if (slave == nullptr || slave->processingUnitErrors == counter) return;
  ravn::slave::raise(slave, counter != 0 ? ECAT_EVENT_SLAVE_PU_ERRORS : ECAT_EVENT_SLAVE_PU_CLEAR, counter, 0);
  slave->processingUnitErrors = counter;
}

RAVN_EXPORT void EcatSlaveSetPDIErrorCounter(tagEcatSlave* slave, uint8_t counter) {
  if (slave == nullptr || slave->pdiErrors == counter) return;
  ravn::slave::raise(slave, counter != 0 ? ECAT_EVENT_SLAVE_PDI_ERRORS : ECAT_EVENT_SLAVE_PDI_CLEAR, counter, 0);
  slave->pdiErrors = counter;
}

// Returns 0 without reporting when the slave was created without a master, as it then has no error
// target.
RAVN_EXPORT uint32_t EcatSlaveSetError(tagEcatSlave* slave, uint16_t severity, uint16_t code, const char* format,
                                       ...) {
  if (slave == nullptr || slave->error == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r = EcatErrorSetError(slave->error, severity, ECAT_TRACE_LOCATION_SLAVE, code, format, args);
  va_end(args);
  return r;
}

// Init commands are passed on to the transition unit, which judges the answer. Acyclic ones are
// finished here and need a mailbox.
RAVN_EXPORT EcatResult EcatSlaveParseTelegram(tagEcatSlave* slave, tagEcatCommand* command, const uint8_t* header,
                                              const uint8_t* data, uint16_t length, uint16_t wkc) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (command == nullptr || (command->kind == ECAT_COMMAND_KIND_ACYCLIC && slave->mailbox == nullptr) ||
      (command->kind != ECAT_COMMAND_KIND_INIT && command->kind != ECAT_COMMAND_KIND_ACYCLIC)) {
    EcatSlaveSetError(slave, ECAT_TRACE_SEVERITY_ERROR, kParseError,
                      "Slave %d: Process command error: invalid command type.", slave->configuredIndex);
    // A null command or an acyclic one without mailbox gives the general failure; any other kind
    // gives 0x8016.
    return command == nullptr || command->kind == ECAT_COMMAND_KIND_ACYCLIC ? ECAT_E_FAIL : 0x8016;
  }
  if (command->kind == ECAT_COMMAND_KIND_INIT)
    return EcatSlaveTransitionUnitParseCmd(slave->transitionUnit, command, header, data, length, wkc);
  tagEcatInitCommandPart& part = command->u.init;
  // Stored before the check, so the command shows the counter it received even when the answer is
  // refused.
  part.receivedWkc = wkc;
  // A command addressed to one slave raises the counter by exactly one when that slave handled it;
  // 0 means that nobody answered.
  if (wkc != 1) return 0x801A;
  // Only a read brings data back; other commands are done once the counter is right.
  if (part.cmd != ECAT_CMD_FPRD) return ECAT_S_OK;
  // Data larger than the command's buffer is not copied, and the buffer keeps its contents.
  if (length > part.data.capacity) return ECAT_S_OK;
  if (data != nullptr)
    std::memcpy(part.data.data, data, length);
  else
    std::memset(part.data.data, 0, length);
  return ECAT_S_OK;
}

// Walks the failed init commands one error per call. Mode 0 starts over, mode 1 continues, and
// mode 2 clears the recorded errors. Mailbox failures are reported before those of the slave's own
// commands.
RAVN_EXPORT EcatResult EcatSlaveGetFailInitCmdState(tagEcatSlave* slave, uint8_t mode, uint16_t* found,
                                                    uint16_t* index, uint16_t* value1, uint16_t* value2) {
  if (slave == nullptr || found == nullptr || index == nullptr || value1 == nullptr || value2 == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (mode > 2) return ECAT_E_INVALIDARG;
  tagEcatCommandContainer* list = slave->initCommands;
  const uint16_t count = list != nullptr ? list->count : 0;
  // Goes on past a failure so that every command is cleared, and reports the failure at the end.
  if (mode == 2) {
    EcatResult r = ECAT_S_OK;
    for (uint16_t i = 0; i < count; ++i)
      if (ECAT_FAILED(EcatCommandInitCleanupErrors(list->commands[i]))) r = ECAT_E_FAIL;
    slave->failedInitCmdCursor = 0;
    if (slave->mailbox != nullptr &&
        ECAT_FAILED(EcatMailboxGetFailInitCmdState(slave->mailbox, 2, found, index, value1, value2)))
      r = ECAT_E_FAIL;
    return r;
  }
  if (mode == 0) {
    for (uint16_t i = 0; i < count; ++i)
      if (ECAT_FAILED(EcatCommandInitResetError(list->commands[i]))) return ECAT_E_FAIL;
    slave->failedInitCmdCursor = 0;
  }
  // A restart restarts the mailbox's walk too: left at its end by an earlier
  // query, it would hide every failure recorded since.
  if (slave->mailbox != nullptr &&
      EcatMailboxGetFailInitCmdState(slave->mailbox, mode == 0 ? 0 : 1, found, index, value1, value2) == ECAT_S_OK)
    return ECAT_S_OK;
  // The cursor stays on the command that reported, because one command can hold several errors:
  // the next call asks it again and moves on only when it has none left.
  for (; slave->failedInitCmdCursor < count; ++slave->failedInitCmdCursor) {
    uint32_t transition = 0;
    uint16_t error = 0;
    if (EcatCommandInitGetNextError(list->commands[slave->failedInitCmdCursor], &transition, &error) == ECAT_S_OK) {
      *found = 1;
      *index = slave->failedInitCmdCursor;
      *value1 = static_cast<uint16_t>(transition);
      *value2 = error;
      return ECAT_S_OK;
    }
  }
  *found = 0;
  // The end of the walk is also a success, so callers must test found and not the result.
  return ECAT_S_OK;
}

// The callback runs inside EcatSlaveSetState before the new state is stored, so reading the slave
// there gives the old state.
RAVN_EXPORT EcatResult EcatSlaveStateChangeNotifierAdd(tagEcatSlave* slave, EcatNotifierCallback callback,
                                                       void* context, uint16_t priority) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierAdd(slave->stateNotifier, callback, context, priority);
}

RAVN_EXPORT EcatResult EcatSlaveStateChangeNotifierRemove(tagEcatSlave* slave, EcatNotifierCallback callback,
                                                          void* context) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierRemove(slave->stateNotifier, callback, context);
}

RAVN_EXPORT EcatResult EcatSlaveStateChangeNotifierNotify(tagEcatSlave* slave) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatNotifierNotify(slave->stateNotifier);
}

}  // extern "C"
