// A slave's transition unit with a fake slave: collection, batches, retries,
// time-outs, the AL error flag, the mailbox part and the completion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esm/transition_core.h"
#include "master_record_support.h"
#include "osal/osal_clock.h"
#include "ravn/master/command.h"
#include "ravn/master/error.h"
#include "ravn/master/esm.h"
#include "support/command_ptr.h"
#include "support/esm_fakes.h"

namespace {
namespace esm_transition_unit_test {

using namespace ravn::esm;
using namespace ravn::test::esm;
using ravn::test::CommandPtr;

// Drives one slave's transition unit step by step without a network. A test adds init commands to
// the fake slave, starts a transition, then alternates next(), which collects the batch to send,
// with answer() or status(), which feed back replies. Once the commands are answered, the unit
// issues its own AL status read, and that reply decides between kUnitFinished and kUnitFailed;
// unit_complete then sets the slave's flag. The unit, the fake slave and a hand-moved clock are
// shared by these steps, so time-outs and master cycles pass only when a test says so.
class TransitionUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EcatSlaveTransitionUnitCreate(nullptr, &unit), ECAT_S_OK);
    EXPECT_EQ(unit->state, ECAT_TU_IDLE);
  }
  void TearDown() override {
    // The unit goes first, while the commands in owned still exist: members are destroyed only
    // after TearDown.
    EcatSlaveTransitionUnitDestroy(unit);
    // The batch array starts null and is allocated through the pointer handed to
    // unit_get_next_cmd, so the test frees it; a test that never collects frees null, which does
    // nothing.
    free(batch);
  }

  // The fake slave's list only borrows the command. Growth of owned moves the owning pointers and
  // not the commands, so pointers returned earlier stay valid.
  tagEcatCommand* add(const Spec& s) {
    owned.push_back(make_command(s));
    slave.list.push_back(owned.back().get());
    return owned.back().get();
  }
  // The transition holds the old state in its high byte and the new one in its low byte: 0x0204 is
  // PREOP to SAFEOP. The target is separate because it may carry the 0x80 mark, as 0x84 does.
  void start(uint16_t transition, uint8_t target) { unit_init_transition_ex(unit, slave, transition, target); }
  // One GetNextCmd into an emptied batch.
  EcatResult next() {
    count = 0;
    return unit_get_next_cmd(unit, slave, &batch, &capacity, &count);
  }
  std::vector<tagEcatCommand*> sent() const { return {batch, batch + count}; }
  // Answers a command as the slave would: its code back, data and working counter.
  EcatResult answer(tagEcatCommand* c, std::vector<uint8_t> data, uint16_t wkc = 1) {
    uint8_t header[10] = {c->u.init.cmd};
    return unit_parse_cmd(unit, slave, c, header, data.data(), static_cast<uint16_t>(data.size()), wkc);
  }

  // Answers the unit's own AL status read, which must be in the batch.
  EcatResult status(uint8_t al, uint16_t wkc = 1) {
    const std::vector<tagEcatCommand*> batchNow = sent();
    EXPECT_EQ(batchNow, (std::vector<tagEcatCommand*>{unit->statusRead}));
    if (unit->statusRead == nullptr) return ECAT_E_FAIL;
    EXPECT_EQ(unit->statusRead->u.init.cmd, ECAT_CMD_APRD);
    EXPECT_EQ(unit->statusRead->u.init.address.phys.adp, 0);  // position 0
    EXPECT_EQ(unit->statusRead->u.init.address.phys.ado, 0x0130);
    return answer(unit->statusRead, {al, 0x00}, wkc);
  }

  ravn::osal::ManualClock clock{5'000'000'000ull};
  // Declared after the clock it refers to, so it is destroyed before it.
  ravn::osal::ScopedClock scoped{clock};
  FakeSlave slave;
  tagEcatSlaveTransitionUnit* unit = nullptr;
  std::vector<CommandPtr> owned;
  tagEcatCommand** batch = nullptr;
  uint16_t capacity = 0;
  uint16_t count = 0;
};

TEST_F(TransitionUnit, PoolGrowsByOneReleasesForwardAndReuses) {
  tagEcatSlaveTransitionItem *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(EcatSlaveTransitionUnitItemRequest(unit, &a), ECAT_S_OK);
  ASSERT_EQ(EcatSlaveTransitionUnitItemRequest(unit, &b), ECAT_S_OK);
  ASSERT_EQ(EcatSlaveTransitionUnitItemRequest(unit, &c), ECAT_S_OK);
  EXPECT_EQ(unit->poolSize, 3);
  EXPECT_EQ(unit->inUse, 3);
  b->attempts = 7;
  // Pending items fill the front of the array: taking out a moves b and c down to 0 and 1, and the
  // pool still holds a for reuse.
  ASSERT_EQ(EcatSlaveTransitionUnitItemRelease(unit, a), ECAT_S_OK);
  EXPECT_EQ(unit->inUse, 2);
  EXPECT_EQ(unit->items[0], b);
  EXPECT_EQ(unit->items[1], c);
  EXPECT_EQ(EcatSlaveTransitionUnitItemRelease(unit, a), ECAT_E_FAIL);  // no longer pending
  tagEcatSlaveTransitionItem* again = nullptr;
  ASSERT_EQ(EcatSlaveTransitionUnitItemRequest(unit, &again), ECAT_S_OK);
  EXPECT_EQ(again, a);  // reused, zeroed
  EXPECT_EQ(again->attempts, 0);
  EXPECT_EQ(unit->poolSize, 3);
  EXPECT_EQ(b->attempts, 7);
}

TEST_F(TransitionUnit, AnsweredCommandsFinishAtTheTargetWithTheMark) {
  tagEcatCommand* a = add({.transitions = {0x0404}});
  tagEcatCommand* b = add({.transitions = {0x0404, 0x0202}});
  add({.transitions = {0x0204}});  // another transition: not sent
  EcatCommandInitSetError(a, 0x0404, 4);
  start(0x0404, 0x84);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{a, b}));
  EXPECT_EQ(answer(a, {0x02, 0x00}), ECAT_S_OK);
  EXPECT_EQ(answer(b, {0x02, 0x00}), ECAT_S_OK);
  EXPECT_EQ(a->u.init.transitions[0].error, 0);  // the error entry is cleared
  EXPECT_EQ(unit->inUse, 0);
  ASSERT_EQ(next(), ECAT_S_OK) << "the slave's AL status read closes the transition";
  EXPECT_TRUE(slave.states.empty());
  // The slave answers plain 4, which matches the target 0x84 without its mark; the state recorded
  // is the target with the mark.
  EXPECT_EQ(status(0x04), ECAT_S_OK);
  EXPECT_EQ(next(), kUnitFinished);
  EXPECT_EQ(slave.states, (std::vector<uint8_t>{0x84}));
  EXPECT_EQ(unit->state, ECAT_TU_IDLE);
  unit_complete(unit, slave);
  EXPECT_EQ(slave.flag, 0);
  EXPECT_TRUE(slave.events.empty());
}

TEST_F(TransitionUnit, RetryLimitsFailTheUnitWithoutRecordingTheTarget) {
  // -1, 0 and 65535 all fall back to three tries; 1 and 5 are taken as given.
  struct Row {
    int retries;
    int tries;
  } rows[] = {{-1, 3}, {0, 3}, {65535, 3}, {1, 1}, {5, 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.retries);
    // The slave is replaced before the commands are freed, so its list never points at freed ones.
    slave = FakeSlave{};
    owned.clear();
    tagEcatCommand* c = add({.transitions = {0x0204}, .retries = r.retries, .comment = "set SM2"});
    start(0x0204, 4);
    int tries = 0;
    EcatResult result = ECAT_S_OK;
    // With a limit of 3, the first three calls send and the fourth returns kUnitFailed, leaving
    // tries at 3. The bound of 100 ends the loop if no limit takes effect.
    while ((result = next()) == ECAT_S_OK && tries < 100) {
      ++tries;
      EXPECT_EQ(answer(c, {0x02, 0x00}, 0), ECAT_E_INVALID_WKC);  // no slave answered
    }
    EXPECT_EQ(tries, r.tries);
    EXPECT_EQ(result, kUnitFailed);
    // The last field tells the cause, 4 for the retry limit and 2 for a time-out, and the same
    // number goes into the command's error entry.
    EXPECT_EQ(slave.events, (std::vector<Event>{{0x10070003, 1001, 0, 4}}));
    EXPECT_EQ(slave.messages, (std::vector<std::string>{"2 Fix.addr. 1001 Init command 'set SM2': Retries limit reached."}));
    EXPECT_EQ(c->u.init.transitions[0].error, 4);
    EXPECT_EQ(slave.failures, 1);
    EXPECT_TRUE(slave.states.empty());
    EXPECT_EQ(next(), kUnitFailed);  // stays failed, reported once
    EXPECT_EQ(slave.failures, 1);
    unit_complete(unit, slave);
    EXPECT_EQ(slave.flag, 1);
  }
}

TEST_F(TransitionUnit, FrameStartsANewBatch) {
  // Requirement 1 opens a new batch and a command without one joins the batch before it, so the
  // four commands go out as a, then b with c, then d.
  tagEcatCommand* a = add({.transitions = {0x0102}});
  tagEcatCommand* b = add({.transitions = {0x0102}, .requirement = 1});
  tagEcatCommand* c = add({.transitions = {0x0102}});
  tagEcatCommand* d = add({.transitions = {0x0102}, .requirement = 1});
  start(0x0102, 2);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{a}));
  answer(a, {0x02, 0x00});
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{b, c}));
  answer(b, {0x02, 0x00});
  answer(c, {0x02, 0x00});
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{d}));
}

TEST_F(TransitionUnit, CycleGoesInALaterMasterCycle) {
  tagEcatCommand* a = add({.transitions = {0x0102}});
  tagEcatCommand* b = add({.transitions = {0x0102}, .requirement = 2});
  start(0x0102, 2);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{a}));
  answer(a, {0x02, 0x00});
  EXPECT_EQ(next(), kUnitLater);  // collected: waits for the next cycle
  EXPECT_EQ(next(), kUnitLater);
  // The second call changed nothing because the cycle counter stood still; raising it plays the
  // next master cycle and lets b go.
  ++slave.counter;
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{b}));
  EXPECT_EQ(unit->cycleMark, slave.counter);
}

TEST_F(TransitionUnit, ValidationTimeoutFailsTheUnit) {
  tagEcatCommand* c = add({.transitions = {0x0408}, .cmd = ECAT_CMD_FPRD, .ado = 0x0130, .data = {0, 0},
                           .validate = {0x08, 0x00}, .timeoutMs = 100});
  start(0x0408, 8);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(answer(c, {0x04, 0x00}), ECAT_E_FRAME_INTERNAL_DATA);  // still SAFEOP: sent again
  // The limit must be passed, not just reached: at exactly 100 ms the command is still sent, at
  // 101 ms the unit fails. The five sends also exceed the default of three tries.
  clock.advance(100'000'000);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(next(), ECAT_S_OK);  // no retry limit with validation
  clock.advance(1'000'000);
  EXPECT_EQ(next(), kUnitFailed);
  EXPECT_EQ(slave.events, (std::vector<Event>{{0x10070003, 1001, 0, 2}}));
  EXPECT_EQ(slave.messages, (std::vector<std::string>{"2 Fix.addr. 1001 Init command: Execution timeout elapsed."}));
  EXPECT_EQ(c->u.init.transitions[0].error, 2);
  EXPECT_EQ(slave.failures, 1);
  EXPECT_EQ(unit->inUse, 0);
}

TEST_F(TransitionUnit, AlErrorFlagFailsAfterTwoSeconds) {
  tagEcatCommand* c = add({.transitions = {0x0204}, .cmd = ECAT_CMD_FPRD, .ado = 0x0130, .data = {0, 0},
                           .validate = {0x04, 0x00}, .timeoutMs = 10000});
  start(0x0204, 4);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_NE(answer(c, {0x12, 0x00}), ECAT_S_OK);  // PREOP with the error bit
  EXPECT_EQ(unit->items[0]->alErrorFlag, 1);
  clock.advance(2'000'000'000);
  EXPECT_EQ(next(), ECAT_S_OK);  // not past yet
  clock.advance(1'000'000);
  EXPECT_EQ(next(), kUnitFailed);
  EXPECT_EQ(slave.events, (std::vector<Event>{{0x10070003, 1001, 0, 2}}));
}

TEST_F(TransitionUnit, AlErrorFlagFollowsTheLastAnswer) {
  tagEcatCommand* c = add({.transitions = {0x0204}, .cmd = ECAT_CMD_FPRD, .ado = 0x0130, .data = {0, 0},
                           .validate = {0x04, 0x00}, .timeoutMs = 10000});
  start(0x0204, 4);
  ASSERT_EQ(next(), ECAT_S_OK);
  answer(c, {0x12, 0x00});
  answer(c, {0x02, 0x00});  // still PREOP, the error gone
  EXPECT_EQ(unit->items[0]->alErrorFlag, 0);
  // 2.5 s is past the error flag's 2 s but inside the command's 10 s, so the command goes out
  // again only because the flag was cleared.
  clock.advance(2'500'000'000);
  EXPECT_EQ(next(), ECAT_S_OK);
}

// A validated read awaiting its value (a slave not yet in the state checked
// for) is no parse error, however often it is answered so; a wrong working
// counter is recorded once. A check without a time-out that fails is
// recorded and counted once; a different failure, or the same one after a
// good answer, counts again.
TEST_F(TransitionUnit, AFailureRepeatedTheSameWayIsRecordedOnce) {
  ravn::test::MasterPtr master = ravn::test::make_master();
  tagEcatCommand* awaited = add({.transitions = {0x0408}, .cmd = ECAT_CMD_FPRD, .ado = 0x0130, .data = {0, 0},
                                 .validate = {0x08, 0x00}, .timeoutMs = 10000});
  // The expected value is 1001 (0x03E9, low byte first) and the answers below give 1002. Without a
  // time-out this is a plain check, not a wait for a state.
  tagEcatCommand* c = add({.transitions = {0x0408}, .cmd = ECAT_CMD_FPRD, .ado = 0x0010, .data = {0, 0},
                           .validate = {0xE9, 0x03}});
  awaited->error = &master->error;
  c->error = &master->error;
  start(0x0408, 8);
  ASSERT_EQ(next(), ECAT_S_OK);
  const uint32_t parse = master->error.hitCounters[3];
  const uint32_t wkc = master->error.hitCounters[2];
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(awaited, {0x04, 0x00}), 0x8038) << i;
  EXPECT_EQ(master->error.hitCounters[3] - parse, 0u) << "the slave is on its way";
  EXPECT_EQ(answer(awaited, {0x04, 0x00}, 0), 0x801A) << "unanswered";
  EXPECT_EQ(master->error.hitCounters[2] - wkc, 1u);

  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(c, {0xEA, 0x03}), 0x8038) << i;
  EXPECT_EQ(master->error.hitCounters[3] - parse, 1u);
  // The wrong working counter comes between two equal mismatches, so the next mismatch is counted
  // again. This is the second such hit: the first was the awaited read's.
  EXPECT_EQ(answer(c, {0xEA, 0x03}, 0), 0x801A) << "another failure";
  EXPECT_EQ(master->error.hitCounters[2] - wkc, 2u);
  EXPECT_EQ(answer(c, {0xEA, 0x03}), 0x8038);
  EXPECT_EQ(master->error.hitCounters[3] - parse, 2u);
  EXPECT_EQ(c->error, &master->error) << "the store is given back";
  size_t mismatches = 0;
  for (const std::string& line : ravn::test::trace_lines(master.get()))
    mismatches += line.find("invalid byte at position #0 (received value is 0x") != std::string::npos;
  EXPECT_EQ(mismatches, 2u) << "the check's, twice; none of the awaited read";
}

TEST_F(TransitionUnit, EarliestSendWaitsTheValidationShare) {
  slave.factor = 200000;  // E = 0.2 x T
  tagEcatCommand* c = add({.transitions = {0x0204}, .timeoutMs = 50});
  start(0x0204, 4);
  // The 50 ms time-out times 0.2 gives a wait of 10 ms, and the deadline moves to 10 + 50 = 60 ms.
  // Taking 2000 from the error flag's deadline gives back the moment of collection.
  EXPECT_EQ(next(), kUnitLater);  // collected, earliest = now + 10
  EXPECT_EQ(unit->items[0]->earliestSendMs, unit->items[0]->errorFlagDeadlineMs - 2000 + 10);
  EXPECT_EQ(unit->items[0]->deadlineMs, unit->items[0]->errorFlagDeadlineMs - 2000 + 60);
  clock.advance(10'000'000);
  EXPECT_EQ(next(), kUnitLater);
  clock.advance(1'000'000);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{c}));
}

TEST_F(TransitionUnit, StartTimeWrittenBeforeSending) {
  slave.startTime = 0x0102030405060708ull;
  tagEcatCommand* eight = add({.transitions = {0x0204}, .ado = 0x0990, .data = std::vector<uint8_t>(8, 0xEE)});
  // Six bytes cannot hold the whole time, so just its low four bytes are written and the last two
  // keep their 0xEE.
  tagEcatCommand* four = add({.transitions = {0x0204}, .ado = 0x0990, .data = std::vector<uint8_t>(6, 0xEE)});
  tagEcatCommand* other = add({.transitions = {0x0204}, .ado = 0x0980, .data = std::vector<uint8_t>(8, 0xEE)});
  start(0x0204, 4);
  ASSERT_EQ(next(), ECAT_S_OK);
  const std::vector<uint8_t> le8 = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::vector<uint8_t>(eight->u.init.data.data, eight->u.init.data.data + 8), le8);
  EXPECT_EQ(std::vector<uint8_t>(four->u.init.data.data, four->u.init.data.data + 6),
            (std::vector<uint8_t>{8, 7, 6, 5, 0xEE, 0xEE}));
  EXPECT_EQ(other->u.init.data.data[0], 0xEE);
}

TEST_F(TransitionUnit, MailboxPartOrder) {
  slave.mailbox = true;
  // Each entry answers one mailbox call: 1 is still busy, 2 is failed, and an emptied list means
  // done. Two waits and one completion make the three calls counted below.
  tagEcatCommand* ps = add({.transitions = {0x0204}});
  // PREOP -> SAFEOP: the mailbox first.
  slave.mailboxStates = {1, 1};
  start(0x0204, 4);
  EXPECT_EQ(next(), kUnitMailboxWait);
  EXPECT_EQ(next(), kUnitMailboxWait);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{ps}));
  EXPECT_EQ(slave.mailboxCalls.size(), 3u);

  // INIT -> PREOP: the ESC commands first, the mailbox after.
  slave.mailboxCalls.clear();
  tagEcatCommand* ip = add({.transitions = {0x0102}});
  // ps was never answered, yet the new batch holds ip alone: a start drops what the last
  // transition left pending.
  start(0x0102, 2);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(sent(), (std::vector<tagEcatCommand*>{ip}));
  EXPECT_TRUE(slave.mailboxCalls.empty());
  answer(ip, {0x02, 0x00});
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(status(0x02), ECAT_S_OK);
  EXPECT_EQ(next(), kUnitMailboxWait);  // commands done: the slave is at PREOP, the mailbox next
  EXPECT_EQ(slave.states, (std::vector<uint8_t>{2}));
  slave.mailboxStates = {1};
  EXPECT_EQ(next(), kUnitMailboxWait);
  EXPECT_EQ(next(), kUnitFinished);
  EXPECT_EQ(slave.mailboxCalls, (std::vector<uint16_t>{0x0102, 0x0102}));

  // A failing mailbox fails the unit.
  slave.mailboxStates = {2};
  start(0x0204, 4);
  EXPECT_EQ(next(), kUnitFailed);
  EXPECT_EQ(slave.failures, 1);
}

TEST_F(TransitionUnit, InitToPreopWithoutMailboxFinishes) {
  // 0x0101 does not match the transition 0x0102, so there is nothing to send and the first batch
  // is the status read.
  add({.transitions = {0x0101}});
  start(0x0102, 2);
  ASSERT_EQ(next(), ECAT_S_OK);
  EXPECT_EQ(status(0x02), ECAT_S_OK);
  EXPECT_EQ(next(), kUnitMailboxWait);
  EXPECT_EQ(next(), kUnitFinished);
  EXPECT_EQ(slave.states, (std::vector<uint8_t>{2}));
}

// The slave is recorded where its AL status answered, never at a target it
// did not show; an unanswered read records nothing.
TEST_F(TransitionUnit, TheTargetIsRecordedOnlyAsTheAlStatusAnswered) {
  // With an AL control write the unit keeps polling for the target and has failed by 5.001 s, or
  // by 2.001 s once the error bit is set (0x14 is SAFEOP with 0x10). Without such a write, a slave
  // that is not at the target fails at once.
  struct Row {
    const char* name;
    bool controlWrite;             // the transition writes the AL control
    std::vector<uint8_t> answers;  // AL status answers in turn (0xFF: unanswered)
    uint64_t waitNs;               // then the clock moves on
    EcatResult result;
    std::vector<uint8_t> states;
  } rows[] = {
      {"reached", true, {0x08}, 0, kUnitFinished, {0x08}},
      {"reached after a while", true, {0x04, 0x04, 0x08}, 0, kUnitFinished, {0x08}},
      {"lost answers are no state", true, {0xFF, 0xFF, 0x08}, 0, kUnitFinished, {0x08}},
      {"nothing told it to move", false, {0x04}, 0, kUnitFailed, {0x04}},
      {"never got there", true, {0x04, 0x04}, 5'001'000'000ull, kUnitFailed, {0x04}},
      {"refused with an error", true, {0x14}, 2'001'000'000ull, kUnitFailed, {0x14}},
      {"never answered", true, {0xFF, 0xFF}, 5'001'000'000ull, kUnitFailed, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    slave = FakeSlave{};
    owned.clear();
    if (r.controlWrite) {
      tagEcatCommand* w = add({.transitions = {0x0408}, .data = {0x08, 0x00}});
      start(0x0408, 8);
      ASSERT_EQ(next(), ECAT_S_OK);
      answer(w, {0x08, 0x00});
    } else {
      start(0x0408, 8);
    }
    EcatResult result = ECAT_S_OK;
    for (uint8_t al : r.answers) {
      ASSERT_EQ(result = next(), ECAT_S_OK);
      // The unanswered reply still carries the target 8 with a working counter of 0, so a unit
      // that looked at the data alone would finish wrongly.
      if (al == 0xFF)
        EXPECT_EQ(status(0x08, 0), ECAT_E_INVALID_WKC);
      else
        status(al);
    }
    clock.advance(r.waitNs);
    // From here on the reads go unanswered, which adds no state; a unit that has its result leaves
    // on the first call, and ten rounds bound one that keeps polling.
    for (int i = 0; i < 10 && (result = next()) == ECAT_S_OK; ++i) status(0x04, 0);
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(slave.states, r.states);
    for (const Event& e : slave.events) EXPECT_NE(e.code, 0x10070003u) << "no init command of the ENI failed";
    unit_complete(unit, slave);
    EXPECT_EQ(slave.flag, r.result == kUnitFinished ? 0 : 1);
  }
}

TEST_F(TransitionUnit, CompletionOfARunningUnitFails) {
  add({.transitions = {0x0204}});
  start(0x0204, 4);
  ASSERT_EQ(next(), ECAT_S_OK);
  // The command is still pending, so completion has to fail the unit, count the failure, release
  // the item and rewind the cursor itself.
  unit_complete(unit, slave);
  EXPECT_EQ(unit->state, ECAT_TU_FAILED);
  EXPECT_EQ(slave.failures, 1);
  EXPECT_EQ(slave.flag, 1);
  EXPECT_EQ(unit->inUse, 0);
  EXPECT_EQ(unit->cursor, 0);
}

TEST_F(TransitionUnit, AnswerOfACommandNotPendingIsIgnored) {
  tagEcatCommand* c = add({.transitions = {0x0204}});
  start(0x0204, 4);
  // next() was not called, so nothing is pending. A pending command would answer a working counter
  // of 0 with ECAT_E_INVALID_WKC; ECAT_S_OK shows the reply was dropped.
  EXPECT_EQ(answer(c, {0x02, 0x00}, 0), ECAT_S_OK);
}

}  // namespace esm_transition_unit_test
}  // namespace
