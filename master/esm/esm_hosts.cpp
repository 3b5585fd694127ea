// The state machine over the real master and slave records: the hosts the
// unit and the step run against, and the exported operations.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "dc/dc_internal.h"
#include "esm/esm_rules.h"
#include "esm/machine_core.h"
#include "esm/transition_core.h"
#include "master/master_parts.h"
#include "ravn/master/command_container.h"
#include "ravn/master/esm.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"
#include "slave/slave_internal.h"
#include "topology/topology_internal.h"

namespace ravn::esm {

namespace {

// Puts live master and slave records behind the unit_host and machine_host interfaces, through
// which the transition code reads and changes them. An exported function checks its pointers,
// builds a host on the stack for that one call and passes control to the matching ravn::esm
// function. Functions that build a slave_host also hold the slave's lock for the rest of the call.
// Hosts keep raw pointers and own no records, so master and slaves must outlive the call. Building
// a master_host allocates, so those functions catch std::bad_alloc and return ECAT_E_OUTOFMEMORY
// instead of letting it cross the C boundary.
constexpr uint16_t kInitCommandPriority = 127;
constexpr uint16_t kUncountedCode = 0xFFFF;
// Drops the event when there is no master or no object, so the hosts can pass slave_->master
// without testing it.
void raise_master_event(tagEcatMaster* master, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (master == nullptr || master->object == nullptr) return;
  ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(master->object, code, p1, p2, p3);
}

// Holds nothing but the pointer, so one can be built for a single call. It may even wrap a null
// slave, as master_host does for empty entries, provided no method is called on it.
class slave_host final : public unit_host {
 public:
  explicit slave_host(tagEcatSlave* slave) : slave_(slave) {}

  // A slave without a container gives a null array and a count of 0, so the count must be looked
  // at before the array.
  tagEcatCommand* const* commands(uint16_t* count) override {
    const tagEcatCommandContainer* c = slave_->initCommands;
    *count = c != nullptr ? c->count : 0;
    return c != nullptr ? c->commands : nullptr;
  }
  uint16_t address() override { return slave_->stationAddress; }
  uint16_t index() override { return slave_->configuredIndex; }
  // For an absent slave the position comes from the auto-increment address, which counts down from
  // 0: address 0xFFFE gives position 2.
  uint16_t position() override {
    return slave_->activePosition != ECAT_SLAVE_ABSENT_POSITION ? slave_->activePosition
                                                                : static_cast<uint16_t>(0u - slave_->autoIncAddress);
  }
  bool has_mailbox() override { return slave_->mailbox != nullptr; }
  // Having no mailbox counts as success, since there is nothing to prepare.
  EcatResult mailbox_prepare(uint16_t transition) override {
    return slave_->mailbox != nullptr ? EcatMailboxPrepareTransition(slave_->mailbox, transition) : ECAT_S_OK;
  }
  // Does not test for a mailbox, so has_mailbox must have answered true. The state is read after
  // the command is added, so the answer reflects this step.
  uint8_t mailbox_step(uint16_t transition) override {
    EcatMailboxAddNextTransitionCmd(slave_->mailbox, transition);
    return EcatMailboxGetState(slave_->mailbox);
  }
  void set_slave_state(uint8_t state) override { EcatSlaveSetState(slave_, state); }
  void init_cmd_failed() override {
    // Auto-recovery fails units from the worker without the slave lock; the
    // error word changes under it.
    ravn::slave::Lock word(slave_);
    // The flag selects between replacing and extending the word: 0x03 becomes 0x10 when
    // diagnosticFresh is set and 0x13 when it is not. Word and flag change under one lock so that
    // a second failure cannot act on the old flag. The exported functions may already hold this
    // slave's lock on the same thread, so it has to allow nested entry.
    slave_->diagnosticFlags = error_word_after_failure(slave_->diagnosticFlags, slave_->diagnosticFresh != 0);
    slave_->diagnosticFresh = 0;
  }
  void set_failed_flag(bool failed) override {
    if (failed)
      EcatSlaveSetStatusFlags(slave_, ECAT_SLAVE_STATUS_TRANSITION_FAILED);
    else
      EcatSlaveUnsetStatusFlags(slave_, ECAT_SLAVE_STATUS_TRANSITION_FAILED);
  }
  // Without a master the counter reads as a constant 0, so waiting for it to advance would never
  // end.
  uint32_t cycle_counter() override {
    return slave_->master != nullptr
               ? std::atomic_ref<uint32_t>(slave_->master->cycleCounter).load(std::memory_order_acquire)
               : 0;
  }
  // This is the X of validation_extra_ms: 500,000 with a time-out of 2000 ms adds 1000 ms. A
  // result of 0, also given when master or parameters are missing, adds nothing.
  uint32_t validation_factor() override {
    tagEcatMaster* m = slave_->master;
    return m != nullptr && m->params != nullptr ? m->params->master_statemachine_initcmdvalidationtimeout : 0;
  }
  // The answer already includes the slave's shift. Without a DC record it is the shift alone,
  // since start keeps its 0.
  uint64_t start_time() override {
    uint64_t start = 0;
    if (slave_->master != nullptr && slave_->master->dc != nullptr)
      EcatDCSyncGetStartTimeCyclicOperation(slave_->master->dc, &start);
    return start + slave_->dcShiftTimeNs;
  }
  void message(uint16_t severity, const std::string& text) override {
    // Passing the text through "%s" keeps percent signs inside it from being read as format
    // directives.
    EcatSlaveSetError(slave_, severity, kUncountedCode, "%s", text.c_str());
  }
  void event(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) override {
    raise_master_event(slave_->master, code, p1, p2, p3);
  }

 private:
  tagEcatSlave* slave_;
};

// hosts_ runs parallel to master->slaves, so null entries get a host too and the indices stay
// equal. slave_count() reads the live count while hosts_ is fixed here, so slaves must not be
// added while a host exists.
class master_host final : public machine_host {
 public:
  explicit master_host(tagEcatMaster* master) : master_(master) {
    hosts_.reserve(master->slaveCount);
    for (uint16_t i = 0; i < master->slaveCount; ++i) hosts_.emplace_back(master->slaves[i]);
  }

  uint16_t slave_count() override { return master_->slaveCount; }
  // Gives null for an empty slave entry as well as for a slave without a unit. The other per-slave
  // methods dereference the entry directly, so indices that give null here must be skipped.
  tagEcatSlaveTransitionUnit* unit(uint16_t i) override {
    return master_->slaves[i] != nullptr ? master_->slaves[i]->transitionUnit : nullptr;
  }
  unit_host& slave(uint16_t i) override { return hosts_[i]; }
  uint8_t slave_state(uint16_t i) override { return master_->slaves[i]->alState; }
  uint8_t slave_requested(uint16_t i) override { return EcatSlaveGetReqStateEx(master_->slaves[i]); }
  // Written by the auto-recovery pass, read by API threads too.
  bool error_indicated(uint16_t i) override {
    return std::atomic_ref<uint8_t>(master_->slaves[i]->errorIndication).load() != 0;
  }
  uint16_t slave_position(uint16_t i) override {
    const tagEcatSlave* s = master_->slaves[i];
    return s->activePosition != ECAT_SLAVE_ABSENT_POSITION ? s->activePosition
                                                           : static_cast<uint16_t>(0u - s->autoIncAddress);
  }
  // Both conditions are needed: an absent slave outside every hot-connect group is not held back.
  bool held_back(uint16_t i) override {
    return master_->slaves[i]->activePosition == ECAT_SLAVE_ABSENT_POSITION &&
           ravn::hot_connect::is_group_member(master_, i);
  }
  // Without distributed clocks there is nothing to wait for, so every target is allowed.
  EcatResult dc_allow(uint16_t i, uint8_t target, uint8_t* allow) override {
    if (master_->dc == nullptr) {
      *allow = 1;
      return ECAT_S_OK;
    }
    return EcatDCSyncAllowTransition(master_->dc, master_->slaves[i], target, allow);
  }
  bool missed_mark(uint16_t i) override { return master_->slaves[i]->stateEventRaised != 0; }
  // The mark lives in the slave record, so it outlasts this host and later calls still see it.
  void set_missed_mark(uint16_t i) override { master_->slaves[i]->stateEventRaised = 1; }
  // The record's count is wider than 16 bits. Clamping prevents a plain cast from turning 0x10001
  // commands into 1.
  tagEcatCommand* const* master_commands(uint16_t* count) override {
    *count = static_cast<uint16_t>(master_->initCommandCount > 0xFFFFu ? 0xFFFFu : master_->initCommandCount);
    return master_->initCommands;
  }
  EcatResult send(tagEcatCommand** commands, uint16_t count) override {
    return EcatMasterSendFrame(master_, commands, count, kInitCommandPriority, 1, ECAT_SEND_PORT_AUTO, nullptr);
  }
  // The product is formed in 64 bits because 5000 ms is already 5,000,000,000 ns, too large for
  // 32. A time-out and any other failure both come back as false.
  bool wait_next_cycle(uint32_t timeoutMs) override {
    return EcatMasterWaitForNextCycle(master_, uint64_t{timeoutMs} * 1000000u) == ECAT_S_OK;
  }
  bool stopping() override { return std::atomic_ref<uint8_t>(master_->stopRequest).load() != 0; }
  // Clears the low four bits and keeps the high ones, so 0x52 becomes 0x50. One atomic operation
  // keeps a change made to the high bits by another thread from being lost.
  void clear_prepared_state() override { std::atomic_ref<uint8_t>(master_->cycleState).fetch_and(0xF0); }
  uint8_t master_state() override { return std::atomic_ref<uint8_t>(master_->masterState).load(); }
  void set_master_state(uint8_t state) override { std::atomic_ref<uint8_t>(master_->masterState).store(state); }
  uint8_t master_requested() override { return std::atomic_ref<uint8_t>(master_->requestedState).load(); }
  void check_bus_status() override { EcatMasterCheckBusStatus(master_); }
  void message(uint16_t severity, const std::string& text) override {
    EcatMasterSetError(master_, severity, 0xFFFFFFFFu, "%s", text.c_str());
  }
  void event(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) override {
    raise_master_event(master_, code, p1, p2, p3);
  }

 private:
  tagEcatMaster* master_;
  std::vector<slave_host> hosts_;
};

// The listed slaves of the exported per-list operations.
std::vector<listed_slave> listed(tagEcatMaster* master, tagEcatSlave** slaves, uint16_t count) {
  // The result keeps the caller's order but may be shorter than count: null slaves, slaves without
  // a unit and slaves of another master are left out silently. Transition, target and state are
  // copied as they stand now, so the units must have been given their transition beforehand.
  std::vector<listed_slave> list;
  for (uint16_t i = 0; i < count; ++i) {
    tagEcatSlave* s = slaves[i];
    if (s == nullptr || s->transitionUnit == nullptr) continue;
    for (uint16_t k = 0; k < master->slaveCount; ++k)
      if (master->slaves[k] == s)
        list.push_back({k, s->transitionUnit->transition, s->transitionUnit->target, s->alState});
  }
  return list;
}

}  // namespace

}  // namespace ravn::esm

using ravn::esm::master_host;

extern "C" {

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitGetTransition(tagEcatSlaveTransitionUnit* unit, uint16_t* transition,
                                                            uint8_t* target) {
  if (unit == nullptr || unit->slave == nullptr || transition == nullptr || target == nullptr)
    return ECAT_E_INVALIDPOINTER;
  ravn::esm::unit_get_transition(unit, unit->slave->alState, EcatSlaveGetReqStateEx(unit->slave), transition, target);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitInitTransition(tagEcatSlaveTransitionUnit* unit) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::esm::slave_host host(unit->slave);
  ravn::slave::Lock lock(unit->slave);
  // Both states are read after the lock is taken, so they are not values from before a wait for
  // it.
  return ravn::esm::unit_init_transition(unit, host, unit->slave->alState, EcatSlaveGetReqStateEx(unit->slave));
}

// Takes the transition from the caller instead of working it out from the slave's states. The code
// has the form built by transition_code, such as 0x0102 for INIT to PREOP.
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitInitTransitionEx(tagEcatSlaveTransitionUnit* unit, uint16_t transition,
                                                               uint8_t target) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::esm::slave_host host(unit->slave);
  ravn::slave::Lock lock(unit->slave);
  return ravn::esm::unit_init_transition_ex(unit, host, transition, target);
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitGetNextCmd(tagEcatSlaveTransitionUnit* unit, tagEcatCommand*** batch,
                                                         uint16_t* capacity, uint16_t* count) {
  if (unit == nullptr || unit->slave == nullptr || batch == nullptr || capacity == nullptr || count == nullptr)
    return ECAT_E_INVALIDPOINTER;
  ravn::esm::slave_host host(unit->slave);
  ravn::slave::Lock lock(unit->slave);
  return ravn::esm::unit_get_next_cmd(unit, host, batch, capacity, count);
}

// Null header or data pointers go on to unit_parse_cmd as they are; just the unit, its slave and
// the command are tested here.
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitParseCmd(tagEcatSlaveTransitionUnit* unit, tagEcatCommand* command,
                                                       const uint8_t* header, const uint8_t* data, uint16_t length,
                                                       uint16_t wkc) {
  if (unit == nullptr || unit->slave == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::esm::slave_host host(unit->slave);
  ravn::slave::Lock lock(unit->slave);
  return ravn::esm::unit_parse_cmd(unit, host, command, header, data, length, wkc);
}

// ECAT_S_OK says that the check ran, not that the transition is going well; unit_check_status has
// no result to pass on.
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCheckStatus(tagEcatSlaveTransitionUnit* unit) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::esm::slave_host host(unit->slave);
  ravn::slave::Lock lock(unit->slave);
  ravn::esm::unit_check_status(unit, host);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCompleteTransition(tagEcatSlaveTransitionUnit* unit) {
  if (unit == nullptr || unit->slave == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::esm::slave_host host(unit->slave);
  ravn::slave::Lock lock(unit->slave);
  return ravn::esm::unit_complete(unit, host);
}

RAVN_EXPORT EcatResult EcatStateMachineHookAutorecovery(tagEcatStateMachine* machine) {
  if (machine == nullptr || machine->master == nullptr) return ECAT_E_INVALIDPOINTER;
  try {
    // Built anew for each step, so slaves added or removed between steps are picked up. It sits
    // inside the try block because its constructor can throw.
    master_host host(machine->master);
    return ravn::esm::machine_step(machine, host);
  } catch (const std::bad_alloc&) {
    EcatMasterSetError(machine->master, 4, 0xFFFFFFFFu, "Out of memory while preparing transition slaves.");
    return ECAT_E_OUTOFMEMORY;
  }
}

RAVN_EXPORT EcatResult EcatStateMachineDoTransitMasterCommands(tagEcatStateMachine* machine, uint16_t transition,
                                                               uint8_t beforeSlaves) {
  if (machine == nullptr || machine->master == nullptr) return ECAT_E_INVALIDPOINTER;
  try {
    master_host host(machine->master);
    return ravn::esm::machine_master_commands(machine, host, transition, beforeSlaves);
  } catch (const std::bad_alloc&) {
    return ECAT_E_OUTOFMEMORY;
  }
}

RAVN_EXPORT EcatResult EcatStateMachineDoTransitMasterCommandsSeparately(tagEcatStateMachine* machine,
                                                                         tagEcatSlave** slaves, uint16_t count,
                                                                         uint8_t beforeSlaves) {
  // A null array is accepted with a count of 0, because listed() then never reads it.
  if (machine == nullptr || machine->master == nullptr || (slaves == nullptr && count != 0))
    return ECAT_E_INVALIDPOINTER;
  try {
    master_host host(machine->master);
    const auto list = ravn::esm::listed(machine->master, slaves, count);
    return ravn::esm::machine_master_commands_separately(host, list.data(), static_cast<uint16_t>(list.size()),
                                                         beforeSlaves);
  } catch (const std::bad_alloc&) {
    return ECAT_E_OUTOFMEMORY;
  }
}

RAVN_EXPORT EcatResult EcatStateMachineDoTransitSlavesCommands(tagEcatStateMachine* machine, tagEcatSlave** slaves,
                                                               uint16_t count) {
  if (machine == nullptr || machine->master == nullptr || (slaves == nullptr && count != 0))
    return ECAT_E_INVALIDPOINTER;
  try {
    master_host host(machine->master);
    // The states in this list are a snapshot; later changes are visible through
    // host.slave_state().
    const auto list = ravn::esm::listed(machine->master, slaves, count);
    return ravn::esm::machine_slave_commands(machine, host, list.data(), static_cast<uint16_t>(list.size()));
  } catch (const std::bad_alloc&) {
    return ECAT_E_OUTOFMEMORY;
  }
}

}  // extern "C"
