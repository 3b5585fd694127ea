// One step of the state machine: which slaves take which transition, the
// master's and the slaves' init commands, the reports and the master state.
#include <cstdio>
#include <new>
#include <vector>

#include "esm/esm_rules.h"
#include "esm/machine_core.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"

namespace ravn::esm {

namespace {

// Moves the slaves one transition nearer to the requested state and reports the outcome.
// machine_step lists the slaves that can move, starts their transition units, sends the master's
// init commands marked for before the slaves, drives the units until none has more to send, then
// sends the remaining master commands and completes the units. Events and the new master state
// follow even when an earlier phase failed. The master and slave phases share the growable batch
// array in the machine record, so they must run one after the other.
constexpr uint8_t kAlErrorBit = 0x10;

// A wrong working counter or unexpected data still counts as sent: for slave commands,
// unit_check_status judges such answers by retries and deadlines.
bool send_failed(EcatResult r) { return r != ECAT_S_OK && r != ECAT_E_INVALID_WKC && r != ECAT_E_FRAME_INTERNAL_DATA; }

// Text beyond 255 characters is cut off, since snprintf keeps the result within the buffer and
// terminated.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char text[256];
  snprintf(text, sizeof text, fmt, args...);
  return text;
}

// Owns the copied commands, so every return path destroys them, early ones included. It must
// outlive the send, which works on these pointers.
struct command_copies {
  std::vector<tagEcatCommand*> list;
  ~command_copies() {
    for (tagEcatCommand* c : list) EcatCommandDestroy(c);
  }
};

}  // namespace

// The mask drops the error bit, so 0x14 gets the name of state 0x04.
const char* state_name(uint8_t state) { return EcatMasterGetStateString(nullptr, static_cast<uint8_t>(state & 0x0F)); }

// A unit that is not idle answers with its own transition, whatever is requested now. An idle one
// is asked for the next state on the way; target 0 means there is none and makes the transition 0
// too.
void unit_get_transition(tagEcatSlaveTransitionUnit* unit, uint8_t current, uint8_t requested,
                         uint16_t* transition, uint8_t* target) {
  if (unit->state != ECAT_TU_IDLE) {
    *transition = unit->transition;
    *target = unit->target;
    return;
  }
  *target = EcatMasterGetNextTransitionState(current, requested);
  *transition = *target != 0 ? transition_code(current, *target) : 0;
}

EcatResult unit_init_transition(tagEcatSlaveTransitionUnit* unit, unit_host& host, uint8_t current,
                                uint8_t requested) {
  // Without this reset unit_get_transition would hand back the failed transition instead of
  // choosing one from the current state. A running unit keeps its transition, but its commands
  // start again from the first.
  if (unit->state == ECAT_TU_FAILED) unit->state = ECAT_TU_IDLE;
  uint16_t transition = 0;
  uint8_t target = 0;
  unit_get_transition(unit, current, requested, &transition, &target);
  return unit_init_transition_ex(unit, host, transition, target);
}

// Used when all slaves take the same transition: the master's commands go out unchanged, in list
// order, split into frames where a command demands a new one.
EcatResult machine_master_commands(tagEcatStateMachine* machine, machine_host& host, uint16_t transition,
                                   uint8_t beforeSlaves) {
  uint16_t total = 0;
  tagEcatCommand* const* commands = host.master_commands(&total);
  uint16_t count = 0;
  // Reads machine->batch at each call, because growing the array may have moved it.
  auto flush = [&]() -> EcatResult {
    if (count == 0) return ECAT_S_OK;
    const EcatResult r = host.send(machine->batch, count);
    count = 0;
    return send_failed(r) ? r : ECAT_S_OK;
  };
  for (uint16_t i = 0; i < total; ++i) {
    tagEcatCommand* c = commands[i];
    if (c == nullptr || !EcatCommandInitIsAvaliableTransition(c, transition)) continue;
    // Both sides are reduced to yes or no, so any nonzero mark counts as "before".
    if ((c->u.init.beforeSlave != 0) != (beforeSlaves != 0)) continue;
    if (starts_batch(c)) {
      if (const EcatResult r = flush(); r != ECAT_S_OK) return r;
      // The flush comes first, so the earlier commands are out before the wait. A time-out is
      // reported and the command is sent all the same.
      if (has_requirement(c, kRequiresCycle) && !host.wait_next_cycle(kCycleWaitMs))
        host.message(2, "Next master cycle wait timeout while sending master init commands.");
    }
    if (!grow_batch(&machine->batch, &machine->capacity, uint32_t{count} + 1)) return ECAT_E_OUTOFMEMORY;
    machine->batch[count++] = c;
  }
  return flush();
}

// Used when the slaves differ: a broadcast would also reach slaves that take another transition or
// none. Each matching broadcast read or write becomes one auto-increment copy per listed slave,
// and other command types are skipped.
EcatResult machine_master_commands_separately(machine_host& host, const listed_slave* list, uint16_t count,
                                              uint8_t beforeSlaves) {
  uint16_t total = 0;
  tagEcatCommand* const* commands = host.master_commands(&total);
  command_copies copies;
  for (uint16_t i = 0; i < total; ++i) {
    const tagEcatCommand* c = commands[i];
    if (c == nullptr || (c->u.init.cmd != ECAT_CMD_BRD && c->u.init.cmd != ECAT_CMD_BWR)) continue;
    if ((c->u.init.beforeSlave != 0) != (beforeSlaves != 0)) continue;
    for (uint16_t s = 0; s < count; ++s) {
      if (!EcatCommandInitIsAvaliableTransition(c, list[s].transition)) continue;
      tagEcatCommand* copy = EcatCommandCreate();
      if (copy == nullptr) return ECAT_E_OUTOFMEMORY;
      copy->kind = c->kind;
      copy->owner = c->owner;
      try {
        // Until push_back succeeds the list does not own the copy, which is why the handler
        // destroys it itself.
        copies.list.push_back(copy);
      } catch (const std::bad_alloc&) {
        EcatCommandDestroy(copy);
        return ECAT_E_OUTOFMEMORY;
      }
      if (EcatCommandInitCopyParams(copy, c) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
      // Must follow the parameter copy, which works from the broadcast original; the original
      // itself stays untouched for later steps.
      copy->u.init.cmd = c->u.init.cmd == ECAT_CMD_BRD ? ECAT_CMD_APRD : ECAT_CMD_APWR;
      // Auto-increment addresses count up to zero along the ring, so position 3 becomes 0xFFFD and
      // position 0 stays 0.
      copy->u.init.address.phys.adp = static_cast<uint16_t>(0u - host.slave_position(list[s].slave));
    }
  }
  if (copies.list.empty()) return ECAT_S_OK;
  const EcatResult r = host.send(copies.list.data(), static_cast<uint16_t>(copies.list.size()));
  return send_failed(r) ? r : ECAT_S_OK;
}

// Each round lets every listed unit add its next commands to one batch, sends it and asks again.
// Failed or finished units add nothing, while the others go on; the last error seen is returned
// once nobody adds or waits.
EcatResult machine_slave_commands(tagEcatStateMachine* machine, machine_host& host, const listed_slave* list,
                                  uint16_t count) {
  EcatResult remembered = ECAT_S_OK;
  for (;;) {
    uint16_t added = 0;
    bool waiting = false;
    for (uint16_t s = 0; s < count; ++s) {
      const EcatResult r = unit_get_next_cmd(host.unit(list[s].slave), host.slave(list[s].slave), &machine->batch,
                                             &machine->capacity, &added);
      // The unit has work left but nothing to add now, so the loop must not end on an empty batch.
      if (r == kUnitMailboxWait || r == kUnitLater)
        waiting = true;
      else if (r != ECAT_S_OK && r != kUnitFinished)
        remembered = r;
    }
    if (added != 0) {
      if (send_failed(host.send(machine->batch, added))) return ECAT_E_SEND_FRAME;
    } else if (!waiting) {
      // Nothing added and nobody waiting: all units have finished or failed.
      return remembered;
    } else if (!host.wait_next_cycle(kCycleWaitMs)) {
      host.message(2, "Next master cycle wait timeout while sending slave init commands.");
    }
    // Checked after a round, so a stop can leave units running; unit_complete then marks them
    // failed.
    if (host.stopping()) return remembered;
  }
}

void machine_calculate_master_state(machine_host& host) {
  const uint16_t n = host.slave_count();
  std::vector<uint8_t> states(n);
  for (uint16_t i = 0; i < n; ++i) states[i] = host.slave_state(i);
  host.set_master_state(master_state(states.data(), states.size(), host.master_requested()));
}

EcatResult machine_step(tagEcatStateMachine* machine, machine_host& host) {
  EcatResult result = ECAT_S_OK;
  std::vector<listed_slave> list;
  const uint16_t n = host.slave_count();
  // Without memory for the list the slave phases are skipped, but the master state and bus status
  // are still updated.
  bool listed = true;
  try {
    list.reserve(n);
  } catch (const std::bad_alloc&) {
    host.message(4, "Out of memory while preparing transition slaves.");
    result = ECAT_E_OUTOFMEMORY;
    listed = false;
  }

  // Which slaves take which transition in this step.
  for (uint16_t i = 0; listed && i < n; ++i) {
    tagEcatSlaveTransitionUnit* unit = host.unit(i);
    if (unit == nullptr || host.held_back(i)) continue;
    // A slave whose AL status shows its error (a request it refused, or a
    // state it fell out of) stays where it is until the error is
    // acknowledged: its ESC ignores a request without the acknowledge, and
    // asking again each step would only repeat the refusal. A transition the
    // scan started for a returning slave goes on.
    if (host.error_indicated(i) && unit->state != ECAT_TU_RUNNING) continue;
    uint8_t current = host.slave_state(i);
    // Once the error is gone on the wire the stored byte may keep its bit (a
    // state change compares the plain state), and with it no transition
    // would start again: the slave goes on from its plain state.
    if ((current & kAlErrorBit) != 0 && !host.error_indicated(i))
      current = static_cast<uint8_t>(current & ~kAlErrorBit);
    uint16_t transition = 0;
    uint8_t target = 0;
    unit_get_transition(unit, current, host.slave_requested(i), &transition, &target);
    // No next state towards the request, so this slave has nothing to do in this step.
    if (transition == 0 || target == 0) continue;
    uint8_t allow = 1;
    // Only a successful answer that clears allow holds the slave back; an error from the DC module
    // does not.
    if (host.dc_allow(i, target, &allow) == ECAT_S_OK && allow == 0) {
      host.message(1, format("Transition of 0x%04X slave from %s state to %s state was rejected by DC module.",
                             host.slave(i).address(), state_name(current), state_name(target)));
      continue;
    }
    list.push_back({i, transition, target, current});
  }

  bool started = listed && !list.empty();
  // All units start before any command goes out. If one fails, no commands are sent in this step,
  // and units already started keep their transition for the next one.
  for (listed_slave& l : list) {
    if (!started) break;
    tagEcatSlaveTransitionUnit* unit = host.unit(l.slave);
    const EcatResult r = unit_init_transition(unit, host.slave(l.slave), l.from, host.slave_requested(l.slave));
    if (r != ECAT_S_OK) {
      host.message(4, format("Prepare slave 0x%04X transition failed", host.slave(l.slave).address()));
      result = r;
      started = false;
      break;
    }
    // The request is read again when the unit starts and may have changed since listing, so the
    // unit's own values replace the planned ones.
    l.transition = unit->transition;
    l.target = unit->target;
  }

  if (started) {
    // Broadcasts fit only if every slave of the master is listed and all transitions are equal;
    // one slave left out is enough to force the separate way.
    bool sameForAll = list.size() == n;
    for (const listed_slave& l : list) sameForAll = sameForAll && l.transition == list.front().transition;
    const auto count = static_cast<uint16_t>(list.size());
    if (sameForAll) {
      const uint16_t t = list.front().transition;
      const std::string failed = format("Transit from %s to %s failed! Can't send master before slaves commands.",
                                        state_name(static_cast<uint8_t>(t >> 8)), state_name(static_cast<uint8_t>(t)));
      // A failed send is reported, yet the slave commands still follow and decide the result.
      if (machine_master_commands(machine, host, t, 1) != ECAT_S_OK) host.message(4, failed);
      result = machine_slave_commands(machine, host, list.data(), count);
      host.clear_prepared_state();
      if (machine_master_commands(machine, host, t, 0) != ECAT_S_OK) host.message(4, failed);
    } else {
      const char* failed = "Transit failed! Can't send master before slaves commands.";
      if (machine_master_commands_separately(host, list.data(), count, 1) != ECAT_S_OK) host.message(4, failed);
      result = machine_slave_commands(machine, host, list.data(), count);
      host.clear_prepared_state();
      if (machine_master_commands_separately(host, list.data(), count, 0) != ECAT_S_OK) host.message(4, failed);
    }
    for (const listed_slave& l : list) {
      // A unit still running here never confirmed its target, so completing it marks it failed.
      const EcatResult r = unit_complete(host.unit(l.slave), host.slave(l.slave));
      if (r != ECAT_S_OK) {
        host.message(4, format("Complete transition failed for slave 0x%04X", host.slave(l.slave).address()));
        result = r;
        break;
      }
    }
  }

  // Reports: a missed target once per slave until its state changes.
  bool allFailed = true;
  // The stored states are read afresh. For transition 0x0204 with the slave still in 2, the event
  // carries 0x0202 (current, then from) and target 4.
  for (const listed_slave& l : list) {
    const uint8_t current = host.slave_state(l.slave) & 0x0Fu;
    const uint8_t from = static_cast<uint8_t>((l.transition >> 8) & 0x0Fu);
    const uint8_t to = static_cast<uint8_t>(l.transition & 0x0Fu);
    const bool missed = current != to;
    // Stays true for an empty list, so a master short of its request is reported even when no
    // slave could move.
    allFailed = allFailed && missed;
    if (from != to && missed && !host.missed_mark(l.slave)) {
      host.event(kEventSlaveMissedTarget, host.slave(l.slave).address(), (uint32_t{current} << 8) | from,
                 l.target & 0x0Fu);
      host.set_missed_mark(l.slave);
    }
  }

  const uint8_t before = host.master_state() & 0x0Fu;
  machine_calculate_master_state(host);
  const uint8_t after = host.master_state() & 0x0Fu;
  const uint8_t requested = host.master_requested() & 0x0Fu;
  if (before != after) {
    host.event(kEventMasterStateChanged, before, after, requested);
    // A change re-arms the "not reached" event, which otherwise is raised once and then held back
    // while the master state stays the same.
    machine->notReached = 0;
  } else if (machine->notReached == 0 && requested != after && allFailed) {
    host.event(kEventMasterStateNotReached, before, after, requested);
    machine->notReached = 1;
  }
  host.check_bus_status();
  return result;
}

}  // namespace ravn::esm
