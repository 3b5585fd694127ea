// One step of the state machine with a fake master and fake slaves: the
// INIT -> OP walk, master commands before and after the slaves' (together or
// per slave), reports and master-state events.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "esm/machine_core.h"
#include "osal/osal_clock.h"
#include "ravn/master/error.h"
#include "support/esm_fakes.h"

namespace {
namespace esm_step_test {

using namespace ravn::esm;
using namespace ravn::test::esm;
using ravn::test::CommandPtr;

struct Sent {
  uint8_t cmd;
  uint16_t adp;
  uint16_t ado;
  std::vector<uint8_t> data;
  bool operator==(const Sent&) const = default;
};

class FakeMaster : public machine_host {
 public:
  struct Slave {
    FakeSlave host;
    tagEcatSlaveTransitionUnit* unit = nullptr;
    std::vector<CommandPtr> commands;
    uint8_t requested = 0;  // 0: the master's
    uint16_t position = 0;
    bool dcReject = false;
    bool answers = true;  // answers its init commands with working counter 1
    uint8_t al = 1;       // its AL status: what its AL control writes asked for
    bool error = false;   // its AL error, as the auto-recovery pass last read it
    uint8_t refuses = 0;  // a state it refuses: its AL status shows the error instead
  };
  std::vector<std::unique_ptr<Slave>> slaves;
  std::vector<CommandPtr> masterCommands;
  std::vector<tagEcatCommand*> masterList;
  std::vector<std::vector<Sent>> frames;  // every frame sent
  std::vector<std::string> messages;
  std::vector<Event> events;
  uint8_t state = 1;
  uint8_t requested = 8;
  int cycleWaits = 0;
  int clears = 0;
  EcatResult sendResult = ECAT_S_OK;
  ravn::osal::ManualClock* clock = nullptr;  // moved on by each frame, when given
  uint64_t frameNs = 0;

  ~FakeMaster() override {
    for (auto& s : slaves) EcatSlaveTransitionUnitDestroy(s->unit);
  }
  Slave& add_slave(uint16_t address) {
    slaves.push_back(std::make_unique<Slave>());
    Slave& s = *slaves.back();
    s.host.fixedAddress = address;
    s.position = static_cast<uint16_t>(slaves.size() - 1);
    s.host.ownIndex = s.position;
    EcatSlaveTransitionUnitCreate(nullptr, &s.unit);
    return s;
  }
  tagEcatCommand* add_slave_command(Slave& s, const Spec& spec) {
    s.commands.push_back(make_command(spec));
    s.commands.back()->owner = index_of(s);
    s.host.list.push_back(s.commands.back().get());
    return s.commands.back().get();
  }
  tagEcatCommand* add_master_command(const Spec& spec) {
    masterCommands.push_back(make_command(spec));
    masterCommands.back()->owner = ECAT_COMMAND_OWNER_MASTER;
    masterList.push_back(masterCommands.back().get());
    return masterCommands.back().get();
  }
  uint16_t index_of(const Slave& s) const {
    for (size_t i = 0; i < slaves.size(); ++i)
      if (slaves[i].get() == &s) return static_cast<uint16_t>(i);
    return 0;
  }

  uint16_t slave_count() override { return static_cast<uint16_t>(slaves.size()); }
  tagEcatSlaveTransitionUnit* unit(uint16_t i) override { return slaves[i]->unit; }
  unit_host& slave(uint16_t i) override { return slaves[i]->host; }
  uint8_t slave_state(uint16_t i) override { return slaves[i]->host.current; }
  uint8_t slave_requested(uint16_t i) override { return slaves[i]->requested ? slaves[i]->requested : requested; }
  uint16_t slave_position(uint16_t i) override { return slaves[i]->position; }
  bool error_indicated(uint16_t i) override { return slaves[i]->error; }
  EcatResult dc_allow(uint16_t i, uint8_t, uint8_t* allow) override {
    *allow = slaves[i]->dcReject ? 0 : 1;
    return ECAT_S_OK;
  }
  bool missed_mark(uint16_t i) override { return slaves[i]->host.missedMark; }
  void set_missed_mark(uint16_t i) override { slaves[i]->host.missedMark = true; }
  tagEcatCommand* const* master_commands(uint16_t* count) override {
    *count = static_cast<uint16_t>(masterList.size());
    return masterList.data();
  }
  // Every datagram comes back with its data; slave commands go to their unit.
  EcatResult send(tagEcatCommand** commands, uint16_t count) override {
    std::vector<Sent> frame;
    for (uint16_t i = 0; i < count; ++i) {
      tagEcatCommand* c = commands[i];
      const auto& init = c->u.init;
      frame.push_back({init.cmd, init.address.phys.adp, init.address.phys.ado,
                       std::vector<uint8_t>(init.data.data, init.data.data + init.data.length)});
      if (c->owner == ECAT_COMMAND_OWNER_MASTER) continue;
      Slave& s = *slaves[c->owner];
      uint8_t header[10] = {init.cmd};
      const bool status = (init.cmd == ECAT_CMD_APRD || init.cmd == ECAT_CMD_FPRD) && init.address.phys.ado == 0x0130;
      if (s.answers && init.cmd == ECAT_CMD_FPWR && init.address.phys.ado == 0x0120) control(s, init.data.data[0]);
      const uint8_t al[2] = {s.al, 0};
      unit_parse_cmd(s.unit, s.host, c, header, status ? al : init.data.data, static_cast<uint16_t>(init.data.length),
                     s.answers ? 1 : 0);
    }
    frames.push_back(frame);
    if (clock != nullptr) clock->advance(frameNs);
    return sendResult;
  }
  // An ESC's AL control: with its error shown only an acknowledge counts.
  static void control(Slave& s, uint8_t value) {
    if ((s.al & 0x10) != 0 && (value & 0x10) == 0) return;
    const uint8_t state = value & 0x0F;
    s.al = s.refuses != 0 && state == s.refuses ? static_cast<uint8_t>((s.al & 0x0F) | 0x10) : state;
  }
  bool wait_next_cycle(uint32_t) override {
    ++cycleWaits;
    for (auto& s : slaves) ++s->host.counter;
    return true;
  }
  bool stopping() override { return false; }
  void clear_prepared_state() override { ++clears; }
  uint8_t master_state() override { return state; }
  void set_master_state(uint8_t s) override { state = s; }
  uint8_t master_requested() override { return requested; }
  void check_bus_status() override {}
  void message(uint16_t severity, const std::string& text) override {
    messages.push_back(std::to_string(severity) + " " + text);
  }
  void event(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) override { events.push_back({code, p1, p2, p3}); }
};

// The AL control write of each transition, as an ENI lists it.
void add_al_control_commands(FakeMaster& m, FakeMaster::Slave& s) {
  const struct {
    uint16_t transitions[2];
    uint8_t state;
  } rows[] = {{{0x0101, 0x0801}, 1}, {{0x0102, 0x0802}, 2}, {{0x0202, 0}, 2}, {{0x0204, 0}, 4},
              {{0x0404, 0}, 4},      {{0x0408, 0}, 8}};
  for (const auto& r : rows) {
    Spec spec{.transitions = {r.transitions[0]}, .data = {r.state, 0}};
    if (r.transitions[1] != 0) spec.transitions.push_back(r.transitions[1]);
    m.add_slave_command(s, spec);
  }
}

class Step : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EcatStateMachineCreate(nullptr, &machine), ECAT_S_OK); }
  void TearDown() override { EcatStateMachineDestroy(machine); }
  EcatResult step() { return machine_step(machine, master); }

  ravn::osal::ManualClock clock{5'000'000'000ull};
  ravn::osal::ScopedClock scoped{clock};
  tagEcatStateMachine* machine = nullptr;
  FakeMaster master;
};

TEST_F(Step, InitToOpOneTransitionPerStep) {
  auto& a = master.add_slave(1001);
  auto& b = master.add_slave(1002);
  add_al_control_commands(master, a);
  add_al_control_commands(master, b);
  std::vector<uint16_t> walked;
  for (int i = 0; i < 10 && master.state != 8; ++i) {
    const uint16_t before = master.frames.size();
    ASSERT_EQ(step(), ECAT_S_OK);
    ASSERT_GT(master.frames.size(), before);
    walked.push_back(a.unit->transition);
    EXPECT_EQ(b.unit->transition, a.unit->transition);
  }
  EXPECT_EQ(walked, (std::vector<uint16_t>{0x0101, 0x0102, 0x0202, 0x0204, 0x0404, 0x0408}));
  EXPECT_EQ(a.host.states, (std::vector<uint8_t>{0x81, 2, 0x82, 4, 0x84, 8}));
  EXPECT_EQ(master.events, (std::vector<Event>{{0x40030009, 1, 2, 8}, {0x40030009, 2, 4, 8}, {0x40030009, 4, 8, 8}}));
  // At the target: nothing listed, no event.
  const size_t frames = master.frames.size();
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(master.frames.size(), frames);
  EXPECT_EQ(master.events.size(), 3u);

  // Back to INIT in one transition, then II leaves the mark.
  master.requested = 1;
  ASSERT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(a.unit->transition, 0x0801);
  EXPECT_EQ(master.state, 1);
  ASSERT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(a.unit->transition, 0x0101);
  EXPECT_EQ(a.host.current, 0x81);
  EXPECT_EQ(b.host.current, 0x81);
  EXPECT_EQ(master.events.back(), (Event{0x40030009, 8, 1, 1}));
}

TEST_F(Step, MasterCommandsAroundTheSlavesInBatches) {
  auto& a = master.add_slave(1001);
  master.add_slave_command(a, {.transitions = {0x0101}, .ado = 0x0120, .data = {1, 0}});
  master.add_master_command({.transitions = {0x0101}, .cmd = ECAT_CMD_BWR, .ado = 0x0600, .beforeSlave = 1});
  master.add_master_command({.transitions = {0x0101}, .cmd = ECAT_CMD_BWR, .ado = 0x0601, .beforeSlave = 1});
  master.add_master_command(
      {.transitions = {0x0101}, .cmd = ECAT_CMD_BWR, .ado = 0x0602, .requirement = 1, .beforeSlave = 1});
  master.add_master_command({.transitions = {0x0101}, .cmd = ECAT_CMD_BRD, .ado = 0x0900, .requirement = 2});
  master.add_master_command({.transitions = {0x0102}, .cmd = ECAT_CMD_BWR, .ado = 0x0700, .beforeSlave = 1});
  ASSERT_EQ(step(), ECAT_S_OK);
  std::vector<std::vector<uint16_t>> ados;
  for (const auto& f : master.frames) {
    ados.emplace_back();
    for (const Sent& s : f) ados.back().push_back(s.ado);
  }
  // The slave's AL status read closes its transition before the master's last commands.
  EXPECT_EQ(ados, (std::vector<std::vector<uint16_t>>{{0x0600, 0x0601}, {0x0602}, {0x0120}, {0x0130}, {0x0900}}));
  EXPECT_EQ(master.cycleWaits, 1);  // the "cycle" command waited for the next cycle
  EXPECT_EQ(master.clears, 1);
}

TEST_F(Step, DcRejectionSendsMasterBroadcastsPerSlave) {
  auto& a = master.add_slave(1001);
  auto& b = master.add_slave(1002);
  auto& c = master.add_slave(1003);
  for (auto* s : {&a, &b, &c}) master.add_slave_command(*s, {.transitions = {0x0101}, .data = {1, 0}});
  c.dcReject = true;
  master.add_master_command({.transitions = {0x0101}, .cmd = ECAT_CMD_BWR, .ado = 0x0600, .data = {7}, .beforeSlave = 1});
  master.add_master_command({.transitions = {0x0101}, .cmd = ECAT_CMD_FPWR, .ado = 0x0601, .beforeSlave = 1});
  master.add_master_command({.transitions = {0x0101}, .cmd = ECAT_CMD_BRD, .ado = 0x0130, .data = {0}});
  master.add_master_command({.transitions = {0x0202}, .cmd = ECAT_CMD_BWR, .ado = 0x0602, .beforeSlave = 1});
  ASSERT_EQ(step(), ECAT_S_OK);
  ASSERT_EQ(master.frames.size(), 4u) << "master commands, slave commands, AL status reads, master commands";
  EXPECT_EQ(master.frames[0], (std::vector<Sent>{{ECAT_CMD_APWR, 0, 0x0600, {7}}, {ECAT_CMD_APWR, 0xFFFF, 0x0600, {7}}}));
  EXPECT_EQ(master.frames[3], (std::vector<Sent>{{ECAT_CMD_APRD, 0, 0x0130, {0}}, {ECAT_CMD_APRD, 0xFFFF, 0x0130, {0}}}));
  EXPECT_TRUE(std::find(master.messages.begin(), master.messages.end(),
                        "1 Transition of 0x03EB slave from Init state to Init state was rejected by DC module.") !=
              master.messages.end());
  EXPECT_EQ(c.host.current, 1);
  EXPECT_EQ(a.host.current, 0x81);
}

TEST_F(Step, RefusingSlaveReportedOnceMasterNotReachedOnce) {
  master.requested = 2;
  auto& a = master.add_slave(1001);
  add_al_control_commands(master, a);
  a.host.current = 0x81;
  a.answers = false;  // nobody answers: the retries run out
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step(), kUnitFailed);
  size_t missed = 0, notReached = 0, cmdFailed = 0;
  for (const Event& e : master.events) {
    missed += e == Event{0x10070001, 1001, 0x0101, 2};
    notReached += e == Event{0x10030009, 1, 1, 2};
    cmdFailed += e.code == 0x10070003;
  }
  EXPECT_EQ(missed, 1u);
  EXPECT_EQ(notReached, 1u);
  EXPECT_EQ(cmdFailed, 0u);  // reported by the slave's own host
  EXPECT_EQ(a.host.events.size(), 3u);
  EXPECT_EQ(a.host.events[0], (Event{0x10070003, 1001, 1, 4}));
  EXPECT_EQ(a.host.flag, 1);
  EXPECT_EQ(a.host.current, 0x81);

  // Answers come back: the next step takes the slave on, the master follows.
  a.answers = true;
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(a.host.current, 2);
  EXPECT_EQ(a.host.flag, 0);
  EXPECT_EQ(master.events.back(), (Event{0x40030009, 1, 2, 2}));
}

// A slave recorded with its AL error (0x14: it left OP while its transition
// waited for its AL status) stays there while the error stands, and once the
// error is acknowledged goes on from SAFEOP: the stored byte keeps the bit,
// as a state change compares the plain state.
TEST_F(Step, ASlaveRecordedWithItsErrorGoesOnOnceTheErrorIsGone) {
  auto& a = master.add_slave(1001);
  add_al_control_commands(master, a);
  a.host.current = 0x14;
  a.al = 0x14;
  a.error = true;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(step(), ECAT_S_OK);
    EXPECT_TRUE(master.frames.empty()) << "nothing written while the error stands";
    EXPECT_EQ(a.host.current, 0x14);
  }

  a.al = ECAT_STATE_SAFEOP;  // acknowledged
  a.error = false;
  std::vector<uint16_t> walked;
  for (int i = 0; i < 4 && a.host.current != ECAT_STATE_OP; ++i) {
    ASSERT_EQ(step(), ECAT_S_OK);
    walked.push_back(a.unit->transition);
  }
  EXPECT_EQ(walked, (std::vector<uint16_t>{0x0404, 0x0408}));
  EXPECT_EQ(a.host.states, (std::vector<uint8_t>{0x84, ECAT_STATE_OP}));
  EXPECT_EQ(master.state, ECAT_STATE_OP);
}

// The auto-recovery pass before a step: the slave's AL status as it
// answered it; an unanswered read changes nothing.
void recovery_read(FakeMaster::Slave& s) {
  if (!s.answers) return;
  s.error = (s.al & 0x10) != 0;
  s.host.set_slave_state(s.al & 0x0F);
}

size_t control_writes(const FakeMaster& m, size_t fromFrame) {
  size_t n = 0;
  for (size_t f = fromFrame; f < m.frames.size(); ++f)
    for (const Sent& d : m.frames[f]) n += d.cmd == ECAT_CMD_FPWR && d.ado == 0x0120;
  return n;
}

struct RefusalCase {
  const char* name;
  bool validatingRead;  // the ENI checks the AL status itself, else the unit's own read does
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public Step, public ::testing::WithParamInterface<RefusalCase> {};

// PREOP to SAFEOP: the first AL control write is lost (no working counter)
// and is tried again in the next step; the slave then refuses SAFEOP. The
// refusal is reported once and, while the slave shows its error, not written
// again step after step; once the error is acknowledged the slave goes on.
TEST_P(Refusal, ALostWriteIsRetriedARefusedTransitionIsNotWhileTheErrorStands) {
  master.clock = &clock;
  master.frameNs = 50'000'000;
  master.requested = ECAT_STATE_SAFEOP;
  auto& a = master.add_slave(1001);
  master.add_slave_command(a, {.transitions = {0x0204}, .data = {4, 0}, .retries = 3});
  if (GetParam().validatingRead)
    master.add_slave_command(a, {.transitions = {0x0204}, .cmd = ECAT_CMD_FPRD, .ado = 0x0130, .data = {0, 0},
                                 .validate = {4, 0}, .timeoutMs = 10000});
  a.host.current = 0x82;
  a.al = ECAT_STATE_PREOP;
  a.refuses = ECAT_STATE_SAFEOP;

  a.answers = false;
  EXPECT_EQ(step(), kUnitFailed);
  EXPECT_EQ(a.al, ECAT_STATE_PREOP) << "nothing reached the slave";
  ASSERT_FALSE(a.host.events.empty());
  EXPECT_EQ(a.host.events[0], (Event{0x10070003, 1001, 0, 4})) << "retries of the write";

  a.answers = true;
  recovery_read(a);
  size_t before = master.frames.size();
  EXPECT_EQ(step(), kUnitFailed);
  EXPECT_GE(control_writes(master, before), 1u) << "the lost write is tried again";
  EXPECT_EQ(a.al, ECAT_STATE_PREOP | 0x10) << "refused";
  EXPECT_EQ(a.host.flag, 1);

  before = master.frames.size();
  for (int i = 0; i < 5; ++i) {
    recovery_read(a);
    EXPECT_EQ(step(), ECAT_S_OK);
  }
  EXPECT_EQ(control_writes(master, before), 0u) << "nothing written while the error stands";
  EXPECT_EQ(a.al, ECAT_STATE_PREOP | 0x10);
  EXPECT_EQ(a.host.current & 0x0F, ECAT_STATE_PREOP);
  size_t missed = 0;
  for (const Event& e : master.events) missed += e.code == 0x10070001;
  EXPECT_EQ(missed, 1u);
  EXPECT_EQ(master.events.back(), (Event{0x10030009, 2, 2, 4})) << "the master's state not reached, once";

  // Acknowledged (the recovery pass's write) with the refusal lifted.
  a.al = ECAT_STATE_PREOP;
  a.refuses = 0;
  for (int i = 0; i < 4 && a.host.current != ECAT_STATE_SAFEOP; ++i) {
    recovery_read(a);
    step();
  }
  EXPECT_EQ(a.host.current, ECAT_STATE_SAFEOP);
  EXPECT_EQ(a.al, ECAT_STATE_SAFEOP);
  EXPECT_EQ(master.state, ECAT_STATE_SAFEOP);
}

INSTANTIATE_TEST_SUITE_P(Step, Refusal,
                         ::testing::Values(RefusalCase{"ValidatingReadInTheEni", true},
                                           RefusalCase{"TheUnitsOwnStatusRead", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Step, SendFailureEndsTheSlaveCommands) {
  auto& a = master.add_slave(1001);
  add_al_control_commands(master, a);
  master.sendResult = 0x803D;
  EXPECT_EQ(step(), ECAT_E_SEND_FRAME);
  EXPECT_EQ(a.host.flag, 1);  // completed while still running: failed
  EXPECT_EQ(a.host.current, 1);
  master.sendResult = ECAT_E_INVALID_WKC;  // wrong working counter: not a send failure
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(a.host.flag, 0);
  EXPECT_EQ(a.host.current, 0x81);
}

TEST_F(Step, NoSlavesMasterInit) {
  master.state = 8;
  master.requested = 8;
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(master.state, 1);
  EXPECT_EQ(master.events, (std::vector<Event>{{0x40030009, 8, 1, 8}}));
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(master.events.back(), (Event{0x10030009, 1, 1, 8}));  // empty list counts as all failed
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(master.events.size(), 2u);
}

}  // namespace esm_step_test
}  // namespace
