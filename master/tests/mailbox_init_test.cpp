// Mailbox init commands: the records copied from the ENI, arming and
// queueing them for a transition on a real CoE engine, the engines'
// completion reports and the walk over the recorded failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "mailbox/coe_internal.h"
#include "master/master_parts.h"
#include "ravn/master/esm.h"
#include "ravn/master/mailbox_init.h"
#include "tests/coe_support.h"
#include "tests/raised_events.h"

namespace ravn::test {
namespace {
namespace mailbox_init_test {

constexpr uint16_t kPS = ECAT_TRANSITION_PS;
constexpr uint16_t kSO = ECAT_TRANSITION_SO;

// An empty list leaves the transition bit out of Presence, which is how a test asks for the
// default transition. Nothing checks the list against the size of the Transitions array, so
// callers must keep it short.
tagEcatDescCanInitCmd coe_desc(std::vector<uint32_t> transitions, uint8_t ccs = 1, uint8_t completeAccess = 0,
                               uint8_t disabled = 0) {
  tagEcatDescCanInitCmd d{};
  for (size_t i = 0; i < transitions.size(); ++i) d.Transitions[i].Transition = transitions[i];
  d.TransitionCount = static_cast<uint8_t>(transitions.size());
  d.Presence = ECAT_DESC_COECMD_CCS | ECAT_DESC_COECMD_INDEX | ECAT_DESC_COECMD_SUBINDEX | ECAT_DESC_COECMD_TIMEOUT;
  if (!transitions.empty()) d.Presence |= ECAT_DESC_MBXCMD_TRANSITION;
  d.Ccs = ccs;
  d.CompleteAccess = completeAccess;
  d.Disabled = disabled;
  d.Index = 0x1C12;
  d.SubIndex = 0x0100;
  d.Timeout = 1000;
  return d;
}

// A CoE command of the rig's slave, owned by its mailbox.
tagEcatMailboxInitCmd* add_coe(tagEcatMailBox* mb, std::vector<uint32_t> transitions, uint16_t index = 0x1C12) {
  tagEcatDescCanInitCmd d = coe_desc(std::move(transitions));
  d.Index = index;
  uint8_t data[2] = {0, 0};
  // A local array is enough: EcatMailboxCoEInitCmdSetParams makes its own copy of the data, as
  // SetUpCopiesTheDescription checks.
  d.Data = data;
  d.DataLength = 2;
  d.Presence |= ECAT_DESC_COECMD_DATA;
  tagEcatMailboxInitCmd* c = EcatMailboxCoEInitCmdCreate();
  EcatMailboxCoEInitCmdSetParams(c, &d);
  EXPECT_EQ(EcatMailboxAddCoEInitCmd(mb, c), ECAT_S_OK);
  return c;
}

// Only the transitions are filled in, so the opcode stays 0. The queueing test depends on that:
// SoE's queue refuses such a command, which gives the test a queue call that fails.
tagEcatMailboxSoEInitCmd* add_soe(tagEcatMailBox* mb, std::vector<uint32_t> transitions) {
  tagEcatDescSoEInitCmd d{};
  for (size_t i = 0; i < transitions.size(); ++i) d.Transitions[i].Transition = transitions[i];
  d.TransitionCount = static_cast<uint8_t>(transitions.size());
  d.Presence = ECAT_DESC_MBXCMD_TRANSITION;
  tagEcatMailboxSoEInitCmd* c = EcatMailboxSoEInitCmdCreate();
  EcatMailboxSoEInitCmdSetParams(c, &d);
  EXPECT_EQ(EcatMailboxAddSoEInitCmd(mb, c), ECAT_S_OK);
  return c;
}

// EoE and AoE commands share one record type, so both are built through the AoE calls, and type
// decides only which of the mailbox's lists takes the record. Any type other than EoE ends up in
// the AoE list.
tagEcatMailboxInitCmd* add_plain(tagEcatMailBox* mb, uint8_t type, std::vector<uint32_t> transitions) {
  tagEcatDescAoEInitCmd d{};
  for (size_t i = 0; i < transitions.size(); ++i) d.Transitions[i].Transition = transitions[i];
  d.TransitionCount = static_cast<uint8_t>(transitions.size());
  d.Presence = ECAT_DESC_MBXCMD_TRANSITION;
  tagEcatMailboxInitCmd* c = EcatMailboxAoEInitCmdCreate();
  EcatMailboxAoEInitCmdSetParams(c, &d);
  EXPECT_EQ(type == ECAT_MAILBOX_TYPE_EOE ? EcatMailboxAddEoEInitCmd(mb, c) : EcatMailboxAddAoEInitCmd(mb, c),
            ECAT_S_OK);
  return c;
}

// The slave's transition unit runs t: the completion reports record for it.
void run_transition(tagEcatSlave* slave, uint16_t t) {
  // ASSERT in a helper leaves only the helper, so the calling test would run on after a failure
  // here and then see its completion reports refused.
  ASSERT_EQ(EcatSlaveTransitionUnitInitTransitionEx(slave->transitionUnit, t, static_cast<uint8_t>(t & 0xFF)),
            ECAT_S_OK);
}

TEST(MailboxInitCmds, SetUpCopiesTheDescription) {
  struct Case {
    const char* name;
    tagEcatDescCanInitCmd desc;
    uint8_t count;
    uint32_t first;
    uint8_t specifier;
  };
  // Complete access adds 4 to the command specifier: ccs 1 becomes 5 and ccs 2 becomes 6, while a
  // plain upload keeps 2. For a disabled description the count, first transition and specifier
  // stay 0 although it names PS.
  const Case cases[] = {
      {"no Transition: PS only", coe_desc({}), 1, kPS, 1},
      {"transitions copied", coe_desc({kSO, kPS}), 2, kSO, 1},
      {"complete access download", coe_desc({kPS}, 1, 1), 1, kPS, 5},
      {"complete access upload", coe_desc({kPS}, 2, 1), 1, kPS, 6},
      {"plain upload", coe_desc({kPS}, 2, 0), 1, kPS, 2},
      {"disabled keeps nothing else", coe_desc({kPS}, 1, 0, 1), 0, 0, 0},
  };
  for (const Case& c : cases) {
    tagEcatMailboxInitCmd* command = EcatMailboxCoEInitCmdCreate();
    ASSERT_NE(command, nullptr);
    // A leftover result shows whether set-up touches the entry: an enabled description must bring
    // it back to 0, while a disabled one leaves the 5 in place.
    command->transitions[0].result = 5;
    EXPECT_EQ(EcatMailboxCoEInitCmdSetParams(command, &c.desc), ECAT_S_OK) << c.name;
    EXPECT_EQ(command->transitionCount, c.count) << c.name;
    EXPECT_EQ(command->transitions[0].transition, c.first) << c.name;
    EXPECT_EQ(command->transitions[0].result, c.count != 0 ? 0 : 5) << c.name << ": results cleared";
    EXPECT_EQ(command->specifier, c.specifier) << c.name;
    EXPECT_EQ(command->disabled, c.desc.Disabled) << c.name;
    EXPECT_EQ(EcatMailboxCoECmdDestroy(command), ECAT_S_OK);
  }

  // Comment and data are the record's own copies.
  char comment[] = "sm2 assignment";
  uint8_t data[] = {1, 0, 0x00, 0x16};
  tagEcatDescCanInitCmd d = coe_desc({kPS});
  d.Comment = comment;
  d.Data = data;
  d.DataLength = sizeof(data);
  d.Presence |= ECAT_DESC_MBXCMD_COMMENT | ECAT_DESC_COECMD_DATA;
  tagEcatMailboxInitCmd* command = EcatMailboxCoEInitCmdCreate();
  EcatMailboxCoEInitCmdSetParams(command, &d);
  ASSERT_NE(command->comment, nullptr);
  EXPECT_NE(command->comment, comment);
  EXPECT_STREQ(command->comment, comment);
  ASSERT_NE(command->data, nullptr);
  EXPECT_NE(command->data, data);
  EXPECT_EQ(std::memcmp(command->data, data, sizeof(data)), 0);
  EXPECT_EQ(command->dataLength, sizeof(data));
  EXPECT_EQ(command->flags & 0x1C3u, 0x1C3u) << "transitions, comment, index, subindex, data";
  EXPECT_EQ(command->timeoutMs, 1000);
  EcatMailboxCoECmdDestroy(command);

  // EoE: type 2 unless the ENI gives one.
  for (const auto& [present, type, expected] : {std::tuple{false, 0, 2}, std::tuple{true, 7, 7}}) {
    tagEcatDescEoEInitCmd e{};
    e.Type = static_cast<uint8_t>(type);
    // The presence bit decides, not the value: without it the Type of 0 is ignored and the record
    // gets 2, with it the 7 is taken as given.
    e.Presence = present ? ECAT_DESC_EOECMD_TYPE : 0;
    tagEcatMailboxInitCmd* eoe = EcatMailboxEoEInitCmdCreate();
    EXPECT_EQ(EcatMailboxEoEInitCmdSetParams(eoe, &e), ECAT_S_OK);
    EXPECT_EQ(eoe->eoeType, expected);
    EXPECT_EQ(eoe->transitions[0].transition, kPS);
    EcatMailboxEoECmdDestroy(eoe);
  }

  EXPECT_EQ(EcatMailboxCoECmdDestroy(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailboxSoECmdDestroy(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailboxAddCoEInitCmd(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

// Only the protocol list differs from the default layout. Its order matters, because both queueing
// and the failure walk go through the protocols in this order.
MailboxLayout listing(std::vector<uint32_t> protocols) {
  MailboxLayout l;
  l.protocols = std::move(protocols);
  return l;
}

TEST(MailboxInitCmds, QueueingFollowsTheProtocolList) {
  // SoE's queue refuses an init command that is no write (opcode 0 here,
  // 0x8003): the answer is the last queue call's, so it tells which protocol
  // went last.
  struct Case {
    std::vector<uint32_t> protocols;
    EcatResult answer;
  };
  const Case cases[] = {
      {{ECAT_MAILBOX_TYPE_SOE, ECAT_MAILBOX_TYPE_COE}, ECAT_S_OK},
      {{ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_SOE}, ECAT_E_FAIL},
  };
  for (const Case& c : cases) {
    CoERig rig(listing(c.protocols));
    tagEcatMailboxInitCmd* a = add_coe(rig.mb, {kPS});
    tagEcatMailboxInitCmd* other = add_coe(rig.mb, {kSO});
    tagEcatMailboxInitCmd* b = add_coe(rig.mb, {kSO, kPS});
    tagEcatMailboxSoEInitCmd* s = add_soe(rig.mb, {kPS});
    // The SO command starts as handed over so that a stray re-arm would show: preparing PS must
    // set only matching commands to pending.
    other->runState = ECAT_MAILBOX_INIT_HANDED_OVER;
    EXPECT_EQ(EcatMailboxPrepareTransition(rig.mb, kPS), ECAT_S_OK);
    EXPECT_EQ(EcatMailboxGetState(rig.mb), 1) << "armed";
    EXPECT_EQ(other->runState, ECAT_MAILBOX_INIT_HANDED_OVER) << "not of this transition";
    // In either order both CoE commands are queued and the SoE one is refused; only the answer
    // changes. With SoE first, the later CoE success covers the refusal, so ECAT_S_OK does not
    // prove that every command was queued.
    EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), c.answer);
    EXPECT_EQ(a->runState, ECAT_MAILBOX_INIT_HANDED_OVER);
    EXPECT_EQ(b->runState, ECAT_MAILBOX_INIT_HANDED_OVER);
    EXPECT_EQ(s->runState, ECAT_MAILBOX_INIT_PENDING) << "a failed queue call leaves it pending";
    EXPECT_EQ(EcatMailboxGetState(rig.mb), 1) << "the transition waits";
    EXPECT_EQ(EcatMailBoxCoEIsInitObject(rig.coe), 1);
    EXPECT_EQ(EcatMailboxSetState(rig.mb, 3), 9) << "init work held";
    EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), ECAT_E_FAIL) << "only SoE is left";
  }
}

TEST(MailboxInitCmds, AFullInitRingTakesTheRestLater) {
  CoERig rig(listing({ECAT_MAILBOX_TYPE_COE}));
  run_transition(rig.slave, kPS);
  std::vector<tagEcatMailboxInitCmd*> commands;
  for (int i = 0; i < 8; ++i) commands.push_back(add_coe(rig.mb, {kPS}, static_cast<uint16_t>(0x2000 + i)));
  EcatMailboxPrepareTransition(rig.mb, kPS);
  // Running out of room loses nothing: the command that did not fit stays pending, so a later call
  // can pick it up, and the mailbox keeps waiting in state 1.
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), ECAT_E_OUTOFMEMORY);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(commands[i]->runState, ECAT_MAILBOX_INIT_HANDED_OVER) << i;
  EXPECT_EQ(commands[7]->runState, ECAT_MAILBOX_INIT_PENDING);
  EXPECT_EQ(EcatMailboxGetState(rig.mb), 1);
  {
    mailbox::SlavesLock lock(rig.master());
    EXPECT_EQ(EcatMailboxCoECompleteRemove(rig.coe, coe::kInitRing, ECAT_S_OK), ECAT_S_OK);
  }
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), ECAT_S_OK);
  EXPECT_EQ(commands[7]->runState, ECAT_MAILBOX_INIT_HANDED_OVER);
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), 2) << "nothing pending";
  {
    mailbox::SlavesLock lock(rig.master());
    // Eight queued minus one completed leaves seven. The mailbox opens only with the last of them,
    // so a smaller count here would leave it waiting.
    for (int i = 0; i < 7; ++i) EcatMailboxCoECompleteRemove(rig.coe, coe::kInitRing, ECAT_S_OK);
  }
  EXPECT_EQ(EcatMailboxGetState(rig.mb), 3) << "the last object opens the mailbox";
}

// In this table 1 is waiting for init commands, 2 is blocked and 3 is open. Preparing a transition
// picks the new state by whether a command is armed: with one it is 1 whatever came before,
// without one it is 3, which also lifts an earlier block.
TEST(MailboxInitCmds, StateTable) {
  struct Case {
    const char* name;
    uint8_t before;
    bool armed;  // the transition has a command
    uint8_t afterPrepare;
    EcatResult queueAnswer;
  };
  const Case cases[] = {
      {"blocked, nothing armed: re-opened", 2, false, 3, 2},
      {"blocked, armed: waits again", 2, true, 1, ECAT_S_OK},
      {"open, nothing armed: stays", 3, false, 3, 2},
      {"open, armed", 3, true, 1, ECAT_S_OK},
  };
  for (const Case& c : cases) {
    CoERig rig(listing({ECAT_MAILBOX_TYPE_COE}));
    // The unarmed cases get a command too, for SO, so the outcome depends on matching the
    // transition rather than on having commands at all.
    add_coe(rig.mb, {c.armed ? kPS : kSO});
    rig.mb->state = c.before;
    EXPECT_EQ(EcatMailboxPrepareTransition(rig.mb, kPS), ECAT_S_OK) << c.name;
    EXPECT_EQ(EcatMailboxGetState(rig.mb), c.afterPrepare) << c.name;
    EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), c.queueAnswer) << c.name;
  }

  CoERig rig(listing({ECAT_MAILBOX_TYPE_COE}));
  tagEcatMailboxInitCmd* c = add_coe(rig.mb, {kPS});
  rig.mb->state = 2;
  EXPECT_EQ(EcatMailboxSetState(rig.mb, 3), 9) << "blocked stays blocked";
  EXPECT_EQ(EcatMailboxGetState(rig.mb), 2);
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), 2) << "a blocked mailbox queues nothing";
  EXPECT_EQ(c->runState, ECAT_MAILBOX_INIT_PENDING);
  EcatSlaveSetState(rig.slave, ECAT_STATE_INIT);
  // The mailbox is opened again so that the slave being in INIT is the only thing left that can
  // keep the pending command from being queued.
  rig.mb->state = 3;
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), 2) << "nothing in INIT";
}

TEST(MailboxInitCmds, CompletionReportsRecordForTheCurrentTransition) {
  CoERig rig(listing({ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_FOE}));
  RaisedEvents events(rig.master());
  tagEcatMailboxInitCmd* c = add_coe(rig.mb, {kSO, kPS});
  EXPECT_EQ(EcatMailboxSetInitCmdState(rig.mb, ECAT_MAILBOX_TYPE_COE, 0, 1), ECAT_E_FAIL) << "no transition runs";
  run_transition(rig.slave, kPS);
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t position;
  };
  const Case refused[] = {
      {"protocol not listed", ECAT_MAILBOX_TYPE_SOE, 0},
      {"FoE has no init commands", ECAT_MAILBOX_TYPE_FOE, 0},
      {"position beyond the list", ECAT_MAILBOX_TYPE_COE, 1},
  };
  for (const Case& r : refused) EXPECT_EQ(EcatMailboxSetInitCmdState(rig.mb, r.type, r.position, 1), ECAT_E_FAIL) << r.name;
  add_coe(rig.mb, {kSO});
  // Position 1 exists now, unlike in the table above, so this refusal has another cause: the
  // command there has an entry for SO only, while PS runs.
  EXPECT_EQ(EcatMailboxSetInitCmdState(rig.mb, ECAT_MAILBOX_TYPE_COE, 1, 1), ECAT_E_FAIL) << "not of this transition";
  EXPECT_EQ(events.count(ECAT_EVENT_MAILBOX_INIT_CMD), 0u);

  EXPECT_EQ(EcatMailboxSetInitCmdState(rig.mb, ECAT_MAILBOX_TYPE_COE, 0, 5), ECAT_S_OK);
  EXPECT_EQ(c->transitions[1].result, 5);
  EXPECT_EQ(c->transitions[0].result, 0);
  const std::vector<RaisedEvent> seen = events.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, ECAT_EVENT_MAILBOX_INIT_CMD);
  EXPECT_EQ(seen[0].p1, rig.slave->stationAddress);
  EXPECT_EQ(seen[0].p2, 1u << 16 | 0);
  EXPECT_EQ(seen[0].p3, 5u);
}

TEST(MailboxInitCmds, AnInitTimeOutNamesTheHeadCommand) {
  CoERig rig(listing({ECAT_MAILBOX_TYPE_COE}));
  RaisedEvents events(rig.master());
  run_transition(rig.slave, kPS);
  tagEcatMailboxInitCmd* first = add_coe(rig.mb, {kPS});
  tagEcatMailboxInitCmd* second = add_coe(rig.mb, {kPS});
  // Both commands are armed and queued before the time-out, so two objects wait in the ring when
  // it strikes. Only the head one is blamed, with result 5, and the mailbox goes to blocked.
  EcatMailboxPrepareTransition(rig.mb, kPS);
  EXPECT_EQ(EcatMailboxAddNextTransitionCmd(rig.mb, kPS), ECAT_S_OK);
  {
    mailbox::SlavesLock lock(rig.master());
    EXPECT_EQ(EcatMailboxCoERemoveTimeoutObjects(rig.coe, 1), ECAT_S_OK);
  }
  EXPECT_EQ(EcatMailboxGetState(rig.mb), 2);
  EXPECT_EQ(first->transitions[0].result, 5);
  EXPECT_EQ(second->transitions[0].result, 0) << "never ran";
  EXPECT_EQ(events.count(ECAT_EVENT_MAILBOX_INIT_CMD), 1u);
  uint16_t v[4] = {};
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 0, &v[0], &v[1], &v[2], &v[3]), ECAT_S_OK);
  // The four outputs are protocol number, position in that protocol's command list, result and
  // transition: CoE is 2 here, the first command is 0, and it ended with 5 for PS.
  EXPECT_EQ((std::vector<uint16_t>{v[0], v[1], v[2], v[3]}), (std::vector<uint16_t>{2, 0, 5, kPS}));
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 1, &v[0], &v[1], &v[2], &v[3]), ECAT_E_FAIL);
}

// The walk is nested: protocols in list order, then the commands of each, then their transition
// entries, skipping results of 0. FoE is listed without commands and is stepped over. Entries for
// SO and PS are both reported, whatever transition runs.
TEST(MailboxInitCmds, TheFailureWalkFollowsListCommandsAndEntries) {
  CoERig rig(listing({ECAT_MAILBOX_TYPE_SOE, ECAT_MAILBOX_TYPE_FOE, ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_EOE,
                      ECAT_MAILBOX_TYPE_AOE}));
  tagEcatMailboxSoEInitCmd* s = add_soe(rig.mb, {kPS});
  tagEcatMailboxInitCmd* c0 = add_coe(rig.mb, {kPS});
  tagEcatMailboxInitCmd* c1 = add_coe(rig.mb, {kSO, kPS});
  tagEcatMailboxInitCmd* e = add_plain(rig.mb, ECAT_MAILBOX_TYPE_EOE, {kPS});
  tagEcatMailboxInitCmd* a = add_plain(rig.mb, ECAT_MAILBOX_TYPE_AOE, {kSO});
  s->transitions[0].result = 1;
  c0->transitions[0].result = 0;
  c1->transitions[0].result = 5;
  c1->transitions[1].result = 1;
  e->transitions[0].result = 1;
  a->transitions[0].result = 1;

  using Row = std::vector<uint16_t>;
  // c0 has result 0 and yields no row, but it still counts as position 0, so c1 appears as
  // position 1, once for SO with 5 and once for PS with 1. The first column is 7 for SoE, 2 for
  // CoE, 3 for EoE and 5 for AoE.
  const std::vector<Row> expected = {
      {7, 0, 1, kPS}, {2, 1, 5, kSO}, {2, 1, 1, kPS}, {3, 0, 1, kPS}, {5, 0, 1, kSO}};
  uint16_t v[4] = {};
  for (size_t i = 0; i < expected.size(); ++i) {
    // Mode 0 starts the walk and mode 1 continues it, so only the first row is fetched with 0.
    // Passing 0 each time would return the SoE row over and over.
    ASSERT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, i == 0 ? 0 : 1, &v[0], &v[1], &v[2], &v[3]), ECAT_S_OK) << i;
    EXPECT_EQ((Row{v[0], v[1], v[2], v[3]}), expected[i]) << i;
  }
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 1, &v[0], &v[1], &v[2], &v[3]), ECAT_E_FAIL);
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 1, &v[0], &v[1], &v[2], &v[3]), ECAT_E_FAIL) << "stays at the end";
  ASSERT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 0, &v[0], &v[1], &v[2], &v[3]), ECAT_S_OK) << "mode 0 restarts";
  EXPECT_EQ(v[0], 7);

  // Mode 2 clears CoE, AoE and SoE; EoE results stay.
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 2, nullptr, nullptr, nullptr, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 1, &v[0], &v[1], &v[2], &v[3]), ECAT_S_OK) << "iterator reset";
  EXPECT_EQ((Row{v[0], v[1], v[2], v[3]}), (Row{3, 0, 1, kPS}));
  EXPECT_EQ(EcatMailboxGetFailInitCmdState(rig.mb, 1, &v[0], &v[1], &v[2], &v[3]), ECAT_E_FAIL);
}

TEST(MailboxInitCmds, TheSlavesRestartRestartsTheMailboxWalk) {
  CoERig rig(listing({ECAT_MAILBOX_TYPE_COE}));
  tagEcatMailboxInitCmd* c = add_coe(rig.mb, {kPS});
  // found starts at 9 so that the 0 below must have been written by the call. At slave level the
  // end of the walk is ECAT_S_OK with found 0, where the mailbox call answers ECAT_E_FAIL.
  uint16_t found = 9, index = 0, v1 = 0, v2 = 0;
  ASSERT_EQ(EcatSlaveGetFailInitCmdState(rig.slave, 0, &found, &index, &v1, &v2), ECAT_S_OK);
  EXPECT_EQ(found, 0) << "nothing failed yet";
  c->transitions[0].result = 5;
  // The walk above already ran to its end. Mode 0 has to rewind the mailbox's own iterator as
  // well, or the failure recorded since then would be missed.
  ASSERT_EQ(EcatSlaveGetFailInitCmdState(rig.slave, 0, &found, &index, &v1, &v2), ECAT_S_OK);
  EXPECT_EQ((std::vector<uint16_t>{found, index, v1, v2}), (std::vector<uint16_t>{2, 0, 5, kPS}));
  ASSERT_EQ(EcatSlaveGetFailInitCmdState(rig.slave, 1, &found, &index, &v1, &v2), ECAT_S_OK);
  EXPECT_EQ(found, 0);
}

}  // namespace mailbox_init_test
}  // namespace
}  // namespace ravn::test
