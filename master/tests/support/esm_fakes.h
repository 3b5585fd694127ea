// Fakes of the state machine's tests: a slave behind unit_host that records
// what the unit does to it, and init commands built from a short spec.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esm/transition_core.h"
#include "ravn/master/command.h"
#include "command_ptr.h"

namespace ravn::test::esm {

using ravn::esm::unit_host;

// The defaulted comparison covers the code and all three parameters, so a test can compare whole
// recorded events.
struct Event {
  uint32_t code, p1, p2, p3;
  bool operator==(const Event&) const = default;
};

// A test sets the plain fields as the answers the unit gets, runs the unit, then reads the
// vectors, which keep calls in order. There is no locking, so the unit and the checks must not
// touch one object concurrently.
class FakeSlave : public unit_host {
 public:
  // Raw pointers that are not freed here: the CommandPtr of each entry has to outlive its use.
  std::vector<tagEcatCommand*> list;
  bool mailbox = false;
  std::vector<uint8_t> mailboxStates;  // answered in turn, then 0
  std::vector<uint16_t> mailboxCalls;
  std::vector<uint8_t> states;
  int failures = 0;
  // -1 until set_failed_flag is called, which tells "never set" from "cleared" (0).
  int flag = -1;
  uint32_t counter = 10;
  uint32_t factor = 0;
  uint64_t startTime = 0;
  std::vector<std::string> messages;
  std::vector<Event> events;

  // Hands out the vector's own storage, so growing the list invalidates a pointer obtained
  // earlier.
  tagEcatCommand* const* commands(uint16_t* count) override {
    *count = static_cast<uint16_t>(list.size());
    return list.data();
  }
  uint16_t fixedAddress = 1001;
  uint16_t address() override { return fixedAddress; }
  uint16_t ownIndex = 0;
  uint16_t index() override { return ownIndex; }
  uint16_t position() override { return ownIndex; }
  bool has_mailbox() override { return mailbox; }
  EcatResult mailbox_prepare(uint16_t) override { return ECAT_S_OK; }
  // Consumes one scripted state per call: with {1, 1} the answers are 1, 1, 0, 0 and so on.
  uint8_t mailbox_step(uint16_t transition) override {
    mailboxCalls.push_back(transition);
    if (mailboxStates.empty()) return 0;
    const uint8_t s = mailboxStates.front();
    mailboxStates.erase(mailboxStates.begin());
    return s;
  }
  uint8_t current = 1;       // the stored AL state byte
  bool missedMark = false;  // cleared on a change of the plain state, as the slave record does
  // Every call is recorded, even one that changes nothing. The low four bits of the stored byte
  // are compared with the whole new state: from 0x12, a call with 0x02 leaves 0x12 stored, a call
  // with 0x12 stores it again and keeps missedMark, and a call with 0x04 stores 0x04 and clears
  // missedMark.
  void set_slave_state(uint8_t state) override {
    states.push_back(state);
    if ((current & 0x0F) != state) {
      if ((current & 0x0F) != (state & 0x0F)) missedMark = false;
      current = state;
    }
  }
  void init_cmd_failed() override { ++failures; }
  void set_failed_flag(bool failed) override { flag = failed ? 1 : 0; }
  uint32_t cycle_counter() override { return counter; }
  uint32_t validation_factor() override { return factor; }
  uint64_t start_time() override { return startTime; }
  void message(uint16_t severity, const std::string& text) override {
    messages.push_back(std::to_string(severity) + " " + text);
  }
  void event(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) override { events.push_back({code, p1, p2, p3}); }
};

struct Spec {
  std::vector<uint16_t> transitions;
  uint8_t cmd = ECAT_CMD_FPWR;
  uint16_t ado = 0x0120;
  // Little-endian 2 for AL control at 0x0120.
  std::vector<uint8_t> data = {0x02, 0x00};
  std::vector<uint8_t> validate = {};  // validation data; with timeoutMs
  int timeoutMs = -1;                  // -1: no validation time-out
  int retries = -1;                    // -1: absent
  uint8_t requirement = 0;             // 1 frame, 2 cycle
  const char* comment = nullptr;
  uint8_t beforeSlave = 0;
};

// Short data lives inside the buffer itself, so data then points into b and a bytewise copy would
// still refer to the original. The old pointer is overwritten without a free: pass only a buffer
// that owns no heap block.
inline void set_buffer(tagEcatCommandBuffer& b, const std::vector<uint8_t>& bytes) {
  b.data = bytes.size() <= ECAT_COMMAND_INLINE_DATA ? b.inline_ : static_cast<uint8_t*>(malloc(bytes.size()));
  b.capacity = bytes.size() <= ECAT_COMMAND_INLINE_DATA ? ECAT_COMMAND_INLINE_DATA : bytes.size();
  b.length = static_cast<uint32_t>(bytes.size());
  if (!bytes.empty()) memcpy(b.data, bytes.data(), bytes.size());
}

inline CommandPtr make_command(const Spec& s) {
  CommandPtr c(EcatCommandCreate());
  c->kind = ECAT_COMMAND_KIND_INIT;
  auto& i = c->u.init;
  for (uint16_t t : s.transitions) i.transitions[i.transitionCount++].transition = t;
  i.cmd = s.cmd;
  // Equals FakeSlave's default fixedAddress, but does not follow it when a test changes that.
  i.address.phys.adp = 1001;
  i.address.phys.ado = s.ado;
  set_buffer(i.data, s.data);
  i.presence = ECAT_INITCMD_TRANSITION | ECAT_INITCMD_CMD | ECAT_INITCMD_ADP | ECAT_INITCMD_ADO | ECAT_INITCMD_DATA;
  if (!s.validate.empty()) {
    set_buffer(i.validateData, s.validate);
    i.presence |= ECAT_INITCMD_VALIDATE_DATA;
  }
  // Zero counts as given here and for retries; only a negative value leaves the presence bit
  // clear.
  if (s.timeoutMs >= 0) {
    i.validateTimeoutMs = static_cast<uint32_t>(s.timeoutMs);
    i.presence |= ECAT_INITCMD_VALIDATE_TIMEOUT;
  }
  if (s.retries >= 0) {
    i.retries = static_cast<uint16_t>(s.retries);
    i.presence |= ECAT_INITCMD_RETRIES;
  }
  if (s.requirement != 0) {
    i.requirement = s.requirement;
    i.presence |= ECAT_INITCMD_REQUIRES;
  }
  i.beforeSlave = s.beforeSlave;
  if (s.comment != nullptr) {
    // Copied, so the spec's string need not outlive the command.
    i.comment = strdup(s.comment);
    i.presence |= ECAT_INITCMD_COMMENT;
  }
  return c;
}

}  // namespace ravn::test::esm
