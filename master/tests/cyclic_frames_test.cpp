// Prepared cyclic frames: preparation, the task-word cadence, the
// classification of commands, passes and write passes, output refresh,
// safety resend, the frame-engine offer and the per-cycle path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/cyclic_frames_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace cyclic_frames_test {

// Builds ENI frames by hand, has the scheduler prepare them, and checks both the prepared entries
// and the frames that reach the fake driver. The tests set the master's state, parameters and
// commands before they prepare, because preparation decides from these which commands are kept and
// how they are grouped. Passes then send what was prepared. With the inline driver an answer is
// handled within the pass, so the hook lists can be read straight after it; the threaded driver
// has to be drained first.
constexpr uint8_t kFirst = ECAT_FRAME_INDEX_PREPARED_FIRST;

// Which of `passes` combined passes sent a frame (1-based).
std::vector<int> sending_passes(CyclicMaster& m, FakeDriver& driver, int passes) {
  std::vector<int> out;
  for (int p = 1; p <= passes; ++p) {
    // Comparing the count around the pass lists a pass once however many frames it sends, and
    // leaves out a pass that sends nothing.
    const size_t before = driver.sent().size();
    m.pass(ECAT_PASS_COMBINED);
    if (driver.sent().size() > before) out.push_back(p);
  }
  return out;
}

TEST(CyclicFrames, TaskWordCadence) {
  struct Row {
    uint16_t task;
    uint8_t force;
    std::vector<int> sent;
  };
  // A task word n makes the frame due on each pass that is a multiple of n + 1. With 3 the period
  // is four passes, so passes 4 and 8 send; with 1 the even passes do. The first transmission
  // comes at the end of the first period, not at its start.
  const Row rows[] = {
      {0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {3, 1, {4, 8}},
      {1, 1, {2, 4, 6, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("task " + std::to_string(row.task));
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CyclicMaster m(driver);
    // Task words 3 and 1 need this parameter, since preparation refuses a slot other than 0
    // without it.
    m.params().ForcePreparedFrames = row.force;
    m.frame(row.task, {{}});
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    EXPECT_EQ(m.scheduler()->preparedPresent, 1);
    EXPECT_EQ(sending_passes(m, driver, 8), row.sent);
    EXPECT_EQ(m.reads.size(), row.sent.size()) << "every answer reaches the post-read hook";
  }
}

TEST(CyclicFrames, ClassificationOfCommands) {
  struct Row {
    uint8_t separate;
    uint32_t ownCycleUs;
    uint8_t code;
    uint32_t flags;  // of the one prepared frame
  };
  // With neither separate IO nor an own cycle time, write commands and read commands get different
  // flags, and LRW counts as a read. An own cycle time without separate IO puts both kinds in the
  // combined class. With separate IO the kinds are split again, and the own cycle time changes
  // only the class of the write.
  const Row rows[] = {
      {0, 0, ECAT_CMD_LWR, ECAT_PASS_WRITE},    {0, 0, ECAT_CMD_APWR, ECAT_PASS_WRITE},
      {0, 0, ECAT_CMD_FPWR, ECAT_PASS_WRITE},   {0, 0, ECAT_CMD_BWR, ECAT_PASS_WRITE},
      {0, 0, ECAT_CMD_LRW, ECAT_PASS_READ},     {0, 0, ECAT_CMD_LRD, ECAT_PASS_READ},
      {0, 1000, ECAT_CMD_LWR, ECAT_PASS_COMBINED}, {0, 1000, ECAT_CMD_LRD, ECAT_PASS_COMBINED},
      {1, 1000, ECAT_CMD_LWR, ECAT_PASS_WRITE_OWN_CYCLE}, {1, 1000, ECAT_CMD_FPRD, ECAT_PASS_READ},
      {1, 0, ECAT_CMD_BWR, ECAT_PASS_WRITE},    {1, 0, ECAT_CMD_LRW, ECAT_PASS_READ},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("separate " + std::to_string(row.separate) + " own " + std::to_string(row.ownCycleUs) + " code " +
                 std::to_string(row.code));
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CyclicMaster m(driver);
    m.master()->separateIOUpdate = row.separate;
    m.master()->requestedCycleTimeUs = row.ownCycleUs;
    // A single command per frame makes the flags of entry 0 the class of that command alone.
    m.frame(0, {{.code = row.code}});
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    ASSERT_EQ(m.count(), 1);
    EXPECT_EQ(m.prepared(0).frameFlags, row.flags);
    EXPECT_EQ(m.prepared(0).item.commandCount, 1);
  }
}

TEST(CyclicFrames, StateMaskOwnersAndTheMailboxStatesCommand) {
  struct Row {
    uint8_t masterState;
    bool mailboxCommand;
    uint16_t kept;  // of the two commands
  };
  // Command 0 runs in OP only; command 1 in PREOP..OP.
  const Row rows[] = {
      {ECAT_STATE_OP, false, 2}, {ECAT_STATE_PREOP, false, 1}, {ECAT_STATE_PREOP, true, 2},
      {ECAT_STATE_INIT, true, 0}, {ECAT_STATE_SAFEOP, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("state " + std::to_string(row.masterState) + (row.mailboxCommand ? " mailbox" : ""));
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CyclicMaster m(driver);
    m.master()->masterState = row.masterState;
    tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LRD, .states = ECAT_STATE_OP}, {.code = ECAT_CMD_LRD}});
    // Being the master's hotConnectCommand keeps command 0 in PREOP although its mask names OP
    // only, so two commands are kept there instead of one. In INIT it does not help: both commands
    // are dropped.
    if (row.mailboxCommand)
      m.master()->hotConnectCommand = reinterpret_cast<tagEcatHotConnectCmd*>(f->container->commands[0]);
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    // With nothing prepared there is no entry 0 to read, so the kept count is taken as 0.
    // Preparation still succeeds in that case; only preparedPresent tells that there is nothing to
    // send.
    EXPECT_EQ(m.count() == 0 ? 0 : m.prepared(0).item.commandCount, row.kept);
    EXPECT_EQ(m.scheduler()->preparedPresent, row.kept != 0 ? 1 : 0);
    // The frame owns this command, so the master's extra pointer to it is taken back before
    // teardown.
    m.master()->hotConnectCommand = nullptr;
  }
}

TEST(CyclicFrames, CommandOfAnOfflineOwnerIsSkipped) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  tagEcatSlave* slave = make_slave(1001);
  ASSERT_EQ(EcatMasterAddSlave(m.master(), slave), 1);
  uint16_t owner = 1001;
  tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LRD}, {.code = ECAT_CMD_LRD}});
  tagEcatCyclicCommandPart& owned = f->container->commands[0]->u.cyclic;
  // The list refers to the slave by the number given to make_slave. The command only borrows the
  // local variable, and the presence bit set below marks the list as filled in.
  owned.owners = &owner;
  owned.ownerCount = 1;
  owned.presence |= ECAT_CYCCMD_OWNERS;
  slave->alState = ECAT_STATE_INIT;
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  EXPECT_EQ(m.prepared(0).item.commandCount, 1) << "owner offline";
  slave->alState = ECAT_STATE_OP;
  // The owner's state is looked at during preparation, so the change to OP takes effect through
  // this second call.
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  EXPECT_EQ(m.prepared(0).item.commandCount, 2) << "owner back in OP";
  // The local is gone before the master destroys its commands, so the borrowed pointer must not
  // stay behind.
  owned.owners = nullptr;
}

TEST(CyclicFrames, PreparationRefusals) {
  struct Row {
    const char* name;
    uint16_t task;
    uint16_t shift;
    uint8_t force;
    bool empty;
    uint32_t commands;  // of 1000 bytes each: one prepared frame apiece
    bool message;
  };
  // Slot 32 is tried with ForcePreparedFrames set, so that the slot number itself is what gets
  // refused. In the last row two commands of 1000 bytes would exceed the 1500-byte Ethernet
  // payload, so 33 commands need 33 frames.
  const Row rows[] = {
      {"shift factor", 0, 1, 1, false, 1, false},
      {"slot 1 without ForcePreparedFrames", 1, 0, 0, false, 1, false},
      {"slot 32", 32, 0, 1, false, 1, true},
      {"frame without commands", 0, 0, 0, true, 0, true},
      {"33 prepared frames", 0, 0, 0, false, 33, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CyclicMaster m(driver);
    m.params().ForcePreparedFrames = row.force;
    tagEcatFrame* f = m.frame(row.task, {});
    f->shift = row.shift;
    for (uint32_t c = 0; c < row.commands; ++c) {
      tagEcatCommand* command = make_cyclic({c * 1000u, 1000, c * 1000u, c * 1000u});
      command->u.cyclic.stateMask = ECAT_STATE_OP;
      EcatCommandContainerAddCmd(f->container, command);
    }
    trace_lines(m.master());  // drop earlier lines
    EXPECT_EQ(m.prepare(), ECAT_E_FAIL);
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.scheduler()->preparedPresent, 0);
    // Refusals that mean "use the per-cycle path" come after grouping was begun.
    if (row.shift != 0 || (row.task != 0 && !row.force)) {
      EXPECT_EQ(m.scheduler()->containersGrouped, 1);
    }
    const std::vector<std::string> lines = trace_lines(m.master());
    EXPECT_EQ(has_line(lines, ECAT_TRACE_SEVERITY_TRACE, "Unable prebuild the ethernet frames."), row.message);
    // The shift factor and the unforced slot are refused without a trace line, since the per-cycle
    // path can still serve such frames.
    if (!row.message) {
      EXPECT_TRUE(lines.empty());
    }
    // After a refusal a pass is still allowed: it finds nothing due and sends nothing.
    EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_PASS_NOTHING_DUE);
    EXPECT_TRUE(driver.sent().empty());
  }
}

// A master without ENI frames is a success with nothing prepared, unlike an ENI frame without
// commands, which is refused.
TEST(CyclicFrames, NoEniFramesPreparesNothing) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  EXPECT_EQ(m.prepare(), ECAT_S_OK);
  EXPECT_EQ(m.scheduler()->preparedPresent, 0);
}

TEST(CyclicFrames, SplitListTakesConsecutiveIndexesAndReportsOnce) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
  CyclicMaster m(driver);
  // Two commands take 2 * (700 + 12) = 1424 bytes of datagrams and fit in one Ethernet frame; the
  // third does not, so the list is split in two.
  m.frame(0, {{.code = ECAT_CMD_LRD, .length = 700, .inputOffset = 0},
              {.code = ECAT_CMD_LRD, .length = 700, .inputOffset = 700},
              {.code = ECAT_CMD_LRD, .length = 700, .inputOffset = 1400}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  ASSERT_EQ(m.count(), 2);
  EXPECT_EQ(m.prepared(0).item.commandCount + m.prepared(1).item.commandCount, 3);
  // The link chains both parts of the split list, and one pass sends them together.
  EXPECT_EQ(m.prepared(0).item.next, &m.prepared(1).item);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(m.pass(ECAT_PASS_READ), ECAT_S_OK);
    driver.drain();  // as a cycle would: the answers come before the next pass
  }
  // sent_indexes() looks at the first datagram only, so this loop is what extends the index check
  // to the whole frame.
  for (const std::vector<uint8_t>& f : driver.sent()) {
    const std::vector<Datagram> datagrams = parse_datagrams(f);
    ASSERT_FALSE(datagrams.empty());
    for (const Datagram& d : datagrams) EXPECT_EQ(d.index, datagrams[0].index) << "every datagram of a frame";
  }
  // An index belongs to the prepared entry, not to the transmission: each pass uses the same two
  // again.
  EXPECT_EQ(m.sent_indexes(), (std::vector<uint8_t>{kFirst, kFirst + 1, kFirst, kFirst + 1, kFirst, kFirst + 1}));
  EXPECT_EQ(m.reads, (std::vector<uint32_t>{0, 0, 0})) << "one report per pass, from the last frame";
}

}  // namespace cyclic_frames_test
}  // namespace
}  // namespace ravn::test
