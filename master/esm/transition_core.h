// A slave's transition unit over what it needs of its slave and master: the
// unit's rules live here, the slave record's side sits behind unit_host, so
// the rules are tested with a fake slave and run with the real one.
#pragma once

#include <cstdint>
#include <string>

#include "ravn/master/command.h"
#include "ravn/master/esm.h"

namespace ravn::esm {

// Mailbox states the unit tells apart.
constexpr uint8_t kMailboxBusy = 1;
constexpr uint8_t kMailboxFailed = 2;

// Results of GetNextCmd besides 0 (added) and 0x8014 (failed).
constexpr EcatResult kUnitFinished = 2;
constexpr EcatResult kUnitMailboxWait = 4;
constexpr EcatResult kUnitLater = 9;
constexpr EcatResult kUnitFailed = 0x8014;

constexpr uint32_t kEventInitCmdFailed = 0x10070003;
constexpr uint16_t kInitCmdErrorRetries = 4;
constexpr uint16_t kInitCmdErrorTimeout = 2;
constexpr uint32_t kErrorFlagHoldMs = 2000;
constexpr uint16_t kAlStatusRegister = 0x0130;
constexpr uint16_t kAlControlRegister = 0x0120;
// How long a slave told its state by an unvalidated AL control write is
// given to show it in its AL status.
constexpr uint32_t kStatusConfirmMs = 5000;
constexpr uint16_t kStartTimeRegister = 0x0990;

class unit_host {
 public:
  virtual ~unit_host() = default;
  // The slave's init commands in ENI order.
  virtual tagEcatCommand* const* commands(uint16_t* count) = 0;
  virtual uint16_t address() = 0;  // fixed address, for messages and events
  virtual uint16_t index() = 0;    // the slave's number in the master's list
  // Its auto-increment position: a slave may not have its station address yet.
  virtual uint16_t position() = 0;
  virtual bool has_mailbox() = 0;
  virtual EcatResult mailbox_prepare(uint16_t transition) = 0;
  // Adds the mailbox's next command of the transition and answers its state.
  virtual uint8_t mailbox_step(uint16_t transition) = 0;
  virtual void set_slave_state(uint8_t state) = 0;
  // The slave's error word takes the init-command bit 0x10.
  virtual void init_cmd_failed() = 0;
  // Status flag 0x40: the last transition failed.
  virtual void set_failed_flag(bool failed) = 0;
  virtual uint32_t cycle_counter() = 0;
  // INI master.statemachine.initcmdvalidationtimeout.
  virtual uint32_t validation_factor() = 0;
  // DC start time of cyclic operation plus the slave's shift.
  virtual uint64_t start_time() = 0;
  virtual void message(uint16_t severity, const std::string& text) = 0;
  virtual void event(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) = 0;
};

EcatResult unit_init_transition_ex(tagEcatSlaveTransitionUnit* unit, unit_host& host, uint16_t transition,
                                   uint8_t target);
// Adds the slave's next commands to the growable batch (*capacity entries,
// *count used). 0 added, 2 finished, 4 mailbox, 9 later, 0x8014 failed,
// 0x8001 without memory for the batch.
EcatResult unit_get_next_cmd(tagEcatSlaveTransitionUnit* unit, unit_host& host, tagEcatCommand*** batch,
                             uint16_t* capacity, uint16_t* count);
EcatResult unit_parse_cmd(tagEcatSlaveTransitionUnit* unit, unit_host& host, tagEcatCommand* command,
                          const uint8_t* header, const uint8_t* data, uint16_t length, uint16_t wkc);
void unit_check_status(tagEcatSlaveTransitionUnit* unit, unit_host& host);
EcatResult unit_complete(tagEcatSlaveTransitionUnit* unit, unit_host& host);

constexpr uint8_t kRequiresFrame = 1;  // ENI Requires "frame"
constexpr uint8_t kRequiresCycle = 2;  // ENI Requires "cycle"
bool has_requirement(const tagEcatCommand* command, uint8_t requirement);
// "frame" or "cycle": the command starts a new batch.
bool starts_batch(const tagEcatCommand* command);
// Grows a batch array to hold `needed` commands; false without memory.
bool grow_batch(tagEcatCommand*** batch, uint16_t* capacity, uint32_t needed);

// An init command reading the AL status register.
bool reads_al_status(const tagEcatCommand* command);
// An init command writing the DC start-time register.
bool writes_start_time(const tagEcatCommand* command);

}  // namespace ravn::esm
