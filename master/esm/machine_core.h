// One step of the state machine over what it needs of its master: the rules
// live here, the master record's side sits behind machine_host, so the step is
// tested with a fake master and runs with the real one.
#pragma once

#include <cstdint>
#include <string>

#include "esm/transition_core.h"
#include "ravn/master/esm.h"

namespace ravn::esm {

constexpr uint32_t kEventSlaveMissedTarget = 0x10070001;
constexpr uint32_t kEventMasterStateChanged = 0x40030009;
constexpr uint32_t kEventMasterStateNotReached = 0x10030009;
constexpr uint32_t kCycleWaitMs = 1000;

class machine_host {
 public:
  virtual ~machine_host() = default;
  virtual uint16_t slave_count() = 0;
  virtual tagEcatSlaveTransitionUnit* unit(uint16_t slave) = 0;
  virtual unit_host& slave(uint16_t slave) = 0;
  // The stored AL state byte (with the done mark) and the requested state.
  virtual uint8_t slave_state(uint16_t slave) = 0;
  virtual uint8_t slave_requested(uint16_t slave) = 0;
  // The AL error bit of the slave's last answered AL status read.
  virtual bool error_indicated(uint16_t slave) = 0;
  virtual uint16_t slave_position(uint16_t slave) = 0;  // auto-increment position
  // A slave the step leaves alone: a hot-connect group member that is not on
  // the bus, whose auto-increment commands would reach whichever slave now
  // sits at its last position.
  virtual bool held_back(uint16_t /*slave*/) { return false; }
  // 0 with *allow set, or the DC module's error.
  virtual EcatResult dc_allow(uint16_t slave, uint8_t target, uint8_t* allow) = 0;
  // The slave's "missed its target" mark; the slave record clears it on a state change.
  virtual bool missed_mark(uint16_t slave) = 0;
  virtual void set_missed_mark(uint16_t slave) = 0;
  virtual tagEcatCommand* const* master_commands(uint16_t* count) = 0;
  // One frame, priority 127, waiting for the answers, automatic port.
  virtual EcatResult send(tagEcatCommand** commands, uint16_t count) = 0;
  virtual bool wait_next_cycle(uint32_t timeoutMs) = 0;
  virtual bool stopping() = 0;
  virtual void clear_prepared_state() = 0;
  virtual uint8_t master_state() = 0;
  virtual void set_master_state(uint8_t state) = 0;
  virtual uint8_t master_requested() = 0;
  virtual void check_bus_status() = 0;
  virtual void message(uint16_t severity, const std::string& text) = 0;
  virtual void event(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) = 0;
};

// The running or failed transition, or the next one towards the requested state.
void unit_get_transition(tagEcatSlaveTransitionUnit* unit, uint8_t current, uint8_t requested,
                         uint16_t* transition, uint8_t* target);
// Resets a failed unit and starts the slave's next transition.
EcatResult unit_init_transition(tagEcatSlaveTransitionUnit* unit, unit_host& host, uint8_t current,
                                uint8_t requested);

struct listed_slave {
  uint16_t slave;
  uint16_t transition;
  uint8_t target;
  uint8_t from;  // the state byte when the step began
};

EcatResult machine_step(tagEcatStateMachine* machine, machine_host& host);
EcatResult machine_master_commands(tagEcatStateMachine* machine, machine_host& host, uint16_t transition,
                                   uint8_t beforeSlaves);
EcatResult machine_master_commands_separately(machine_host& host, const listed_slave* list, uint16_t count,
                                              uint8_t beforeSlaves);
EcatResult machine_slave_commands(tagEcatStateMachine* machine, machine_host& host, const listed_slave* list,
                                  uint16_t count);
void machine_calculate_master_state(machine_host& host);

// The state names of messages.
const char* state_name(uint8_t state);

}  // namespace ravn::esm
