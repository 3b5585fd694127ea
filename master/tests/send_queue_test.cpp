// Send queues: redundancy resends and fallbacks, receive time-outs (the
// cyclic resend, the deadline's wrap), the ring's span and the delayed
// background frames with their time budget and limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ravn/master/frame_logger.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"
#include "tests/send_path_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace send_queue_test {

// Drives the master's send queues against a fake driver that records the accepted frames and their
// ports and can refuse a port or drop frames. A command list goes through a send call either
// straight to the driver or, while the master thread counts as running, into a delayed list that
// is emptied by priority and by the room left in the send period. The tests write master fields
// such as the redundancy state and the cycle counter by hand, so line faults and time-outs come
// without waiting. Command reference counts serve as the main probe: 1 means only the test holds
// the command, and a frame in flight or queued adds one.
uint8_t frame_index(const std::vector<uint8_t>& frame) { return frame[ECAT_ETHERCAT_FRAME_OFFSET + 1]; }

TEST(SendScheduler, DetachFreesAndAttachRestoresTheCycleState) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  tagEcatSendScheduler* s = m.scheduler();
  EXPECT_EQ(s->cyclicWaiter.cycle.scratchCapacity, 128);
  EXPECT_EQ(s->cyclicItems[0].commandCapacity, 128);
  // Detaching takes the scratch buffer away, so after the reconnect the pointer is checked as well
  // as the capacity: a restored 128 alone would not show that there is a buffer again.
  ASSERT_EQ(EcatSendSchedulerDetach(s), ECAT_S_OK);
  EXPECT_EQ(s->callbackAttached, 0);
  EXPECT_EQ(s->cyclicWaiter.cycle.scratch, nullptr);
  ASSERT_EQ(driver.connect(m.get()), ECAT_S_OK);  // connected again
  EXPECT_EQ(s->callbackAttached, 1);
  EXPECT_EQ(s->cyclicWaiter.cycle.scratchCapacity, 128);
  EXPECT_NE(s->cyclicWaiter.cycle.scratch, nullptr);
  EXPECT_EQ(s->cyclicItems[0].commandCapacity, 128);
}

// ---- redundancy -----------------------------------------------------------------------

struct ResendCase {
  const char* name;
  uint16_t state;
  uint16_t countPort0, countPort1;
  uint16_t lineState;
  // A named port is one-based here: the row with selection 1 expects its frame on port 0.
  uint32_t selection;
  bool threadRuns;
  // The command then expects a working counter of 3 while the fake driver answers 1, which makes
  // the send return 0x801A.
  bool errorAnswer;
  // Two entries mean a resend took place, the second being the port of the resend.
  std::vector<uint16_t> ports;  // as sent
};

// Automatic selection resends when slaves were counted behind the port not yet used. In the first
// row the frame leaves on port 0 and port 1 has a count of 2, so it goes out again there; in state
// 2 it starts on port 1 and returns to port 0 for the same reason. With both counts at 0 the state
// decides: state 3 resends, state 1 does not. State 0 sends once, even with counts on both sides
// and an error answer.
TEST(SendQueueRedundancy, AcyclicAnswerIsResentOnTheOtherPortByTheRules) {
  const std::vector<ResendCase> cases = {
      {"automatic, slaves behind port 1, sent on 0", 1, 1, 2, 1, ECAT_SEND_PORT_AUTO, false, false, {0, 1}},
      {"automatic, slaves only behind port 0", 1, 3, 0, 1, ECAT_SEND_PORT_AUTO, false, false, {0}},
      {"automatic in state 2: sent on 1, slaves behind port 0", 2, 1, 2, 2, ECAT_SEND_PORT_AUTO, false, false, {1, 0}},
      {"automatic, no counts, line broken (state 3)", 3, 0, 0, 3, ECAT_SEND_PORT_AUTO, false, false, {0, 1}},
      {"automatic, no counts, state 1", 1, 0, 0, 1, ECAT_SEND_PORT_AUTO, false, false, {0}},
      {"all ports, line-closed bit 8 set", 1, 3, 0, 0x101, ECAT_SEND_PORT_AUTO_ALL, false, false, {0, 1}},
      {"all ports, bit 8 clear", 1, 3, 0, 1, ECAT_SEND_PORT_AUTO_ALL, false, false, {0}},
      {"all ports, state 3", 3, 3, 0, 3, ECAT_SEND_PORT_AUTO_ALL, false, false, {0, 1}},
      {"a named port, state 3", 3, 1, 2, 3, 1, false, false, {0}},
      {"error answer, master thread stopped", 1, 3, 0, 1, ECAT_SEND_PORT_AUTO, false, true, {0, 1}},
      {"error answer, master thread running", 1, 3, 0, 1, ECAT_SEND_PORT_AUTO, true, true, {0}},
      {"no redundancy", 0, 1, 2, 0, ECAT_SEND_PORT_AUTO, false, true, {0}},
  };
  for (const ResendCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    // Declared before the master, so it is destroyed after it and outlives the queues that may
    // still refer to it.
    CommandPtr brd = c.errorAnswer ? expecting(ECAT_CMD_BRD, 3) : acyclic(ECAT_CMD_BRD, 0, 0, 2);
    Connected m(driver);
    tagEcatMaster* master = m.get();
    master->redundancyState = c.state;
    master->lastSlaveCounts[0] = c.countPort0;
    master->lastSlaveCounts[1] = c.countPort1;
    master->lineState = c.lineState;
    if (c.threadRuns) master->processThread.started = 1;
    tagEcatCommand* list[] = {brd.get()};
    uint16_t wkc = 0;
    EXPECT_EQ(EcatMasterSendFrame(master, list, 1, ECAT_SEND_PRIORITY_USER, 1, c.selection, &wkc),
              c.errorAnswer ? 0x801Au : ECAT_S_OK);
    // The flag was set by hand, so it is cleared before the master is torn down at the end of the
    // loop body.
    master->processThread.started = 0;
    // Still 1 in the rows with two ports: the counters of the first send and the resend do not add
    // up.
    EXPECT_EQ(wkc, 1);
    EXPECT_EQ(driver.sent_ports(), c.ports);
    EXPECT_EQ(brd->refCount, 1u);
  }
}

// The retry needs both a redundancy state other than 0 and automatic selection. When either is
// lacking, 0x8010 goes back to the caller, the driver has accepted nothing, and the reference
// taken for the send is released all the same.
TEST(SendQueueRedundancy, RefusedSendTriesTheOtherPortOnceWithAutomaticSelection) {
  struct Case {
    const char* name;
    uint16_t state;
    uint32_t selection;
    int refusedPort;
    EcatResult result;
    std::vector<uint16_t> ports;  // as accepted by the driver
  };
  const std::vector<Case> cases = {
      {"redundancy, port 0 refused", 1, ECAT_SEND_PORT_AUTO, 0, ECAT_S_OK, {1}},
      {"redundancy, a named port refused", 1, 1, 0, 0x8010, {}},
      {"no redundancy, port 0 refused", 0, ECAT_SEND_PORT_AUTO, 0, 0x8010, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
    Connected m(driver);
    m.get()->redundancyState = c.state;
    m.get()->lastSlaveCounts[0] = 1;
    m.get()->lastSlaveCounts[1] = 2;  // the answer would be resent: the retry counts as the resend
    driver.refuse_port(c.refusedPort);
    tagEcatCommand* list[] = {brd.get()};
    EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, c.selection, nullptr), c.result);
    EXPECT_EQ(driver.sent_ports(), c.ports);
    // The error line belongs to a frame that left on no port; a refusal made good by the other
    // port must not log it.
    EXPECT_EQ(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR,
                       "Unable to send ethernet frame. Error code: 0x8010."),
              c.result != ECAT_S_OK);
    EXPECT_EQ(brd->refCount, 1u);
  }
}

TEST(SendQueueRedundancy, FailedResendFinishesTheFrameWithItsFirstAnswer) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(2));
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  Connected m(driver);
  make_redundant(m.get());
  // Port 0 still works, so the first send is answered and only the resend on port 1 fails.
  driver.refuse_port(1);
  uint32_t handle = 0;
  // Enabled before the send, so that both attempts are recorded.
  ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, 16, &handle), ECAT_S_OK);
  tagEcatCommand* list[] = {brd.get()};
  uint16_t wkc = 0;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, ECAT_SEND_PORT_AUTO, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 2);
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(brd->refCount, 1u);
  // Room for more records than expected, so a count of 2 is not just the array's limit.
  _ECAT_FRAME_INFO records[4];
  uint32_t count = 0;
  ASSERT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 4, &count, records), ECAT_S_OK);
  ASSERT_EQ(count, 2u) << "the failed resend has a record of its own";
  tagEcatFrameLogRecord resend{};
  // Records come oldest first, so index 1 is the resend. The copy takes the size of the source,
  // which therefore must not exceed that of tagEcatFrameLogRecord.
  std::memcpy(&resend, &records[1], sizeof records[1]);
  // EXPECT_EQ binds its arguments by reference; a local copy gives it an ordinary aligned value
  // whatever the record's layout.
  const uint32_t sendResult = resend.sendResult;
  EXPECT_EQ(resend.sendPort, 1);
  EXPECT_EQ(sendResult, 0x8010u);
  EXPECT_EQ(resend.receivePort, 0xFFFF);
}

// ---- receive time-outs ----------------------------------------------------------------------

TEST(SendQueueTimeout, OverdueCyclicFrameIsResentInRedundancyElseTheWaiterTimesOut) {
  for (const uint16_t state : {uint16_t{1}, uint16_t{0}}) {
    SCOPED_TRACE(state);
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
    Connected m(driver);
    m.get()->redundancyState = state;
    // Only the first frame is lost, so a resend does get its answer.
    driver.drop_next(1);
    tagEcatCommand* list[] = {brd.get()};
    tagEcatSendWaiter* waiter = nullptr;
    // With a waiter passed, the call returns while the answer is outstanding; the result is
    // fetched further down, within the time bound given here.
    ASSERT_EQ(EcatSendSchedulerSendFrame(m.scheduler(), list, 1, ECAT_SEND_PORT_AUTO, 20'000'000ull,
                                         ECAT_SEND_PRIORITY_CYCLIC, &waiter),
              ECAT_S_OK);
    // A frame is overdue only once the counter is past its deadline: with a time-out of two
    // cycles, adding 2 would land exactly on it and change nothing, 3 is the first value that
    // works.
    m.get()->cycleCounter += 3;  // past the cyclic queue's two cycles
    EXPECT_EQ(EcatSendQueueProcessReceiveTimeouts(&m.scheduler()->cyclicQueue, m.scheduler()), ECAT_S_OK);
    EXPECT_TRUE(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR, "EtherCAT frame receive timeout."));
    uint16_t port = 0xFFFF;
    const EcatResult r = EcatSendSchedulerGetSendFrameResult(m.scheduler(), waiter, &port);
    if (state != 0) {
      EXPECT_EQ(r, ECAT_S_OK) << "the resend's answer completes the waiter";
      EXPECT_EQ(port, 1);
      ASSERT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1}));
      // The resend must stay in the cyclic index range as the lost frame did.
      for (const std::vector<uint8_t>& f : driver.sent()) EXPECT_LE(frame_index(f), uint8_t{ECAT_FRAME_INDEX_CYCLIC_LAST});
      EXPECT_EQ(brd->u.init.receivedWkc, 1);
    } else {
      EXPECT_EQ(r, 0x803Du) << "handed over to no one: the waiter's bound ends the wait";
      EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0}));
    }
    EXPECT_EQ(brd->refCount, 1u);
  }
}

// With the deadline at 0xFFFFFFFF a plain "counter greater than deadline" could never become true,
// and the frame would hold its slot and command for good. Taken modulo 2^32, the counter value 0
// lies one cycle past that deadline, so the frame has to be released there and not one cycle
// earlier.
TEST(SendQueueTimeout, DeadlineAtTheTopIsOverdueOnlyAfterTheCounterWraps) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  Connected m(driver);
  tagEcatSendQueue* queue = &m.scheduler()->acyclicQueue;
  m.get()->cycleCounter = 0xFFFFFFFFu - queue->receiveTimeout;  // deadline 0xFFFFFFFF
  driver.drop_next(1);
  tagEcatCommand* list[] = {brd.get()};
  ASSERT_EQ(EcatSendSchedulerSendFrame(m.scheduler(), list, 1, 0, 0, ECAT_SEND_PRIORITY_USER, nullptr), ECAT_S_OK);
  EXPECT_EQ(queue->items[0].deadline, 0xFFFFFFFFu);
  m.get()->cycleCounter = 0xFFFFFFFFu;
  ASSERT_EQ(EcatSendQueueProcessReceiveTimeouts(queue, m.scheduler()), ECAT_S_OK);
  EXPECT_EQ(brd->refCount, 2u) << "not overdue at 0xFFFFFFFF";
  m.get()->cycleCounter = 0;
  ASSERT_EQ(EcatSendQueueProcessReceiveTimeouts(queue, m.scheduler()), ECAT_S_OK);
  EXPECT_EQ(brd->refCount, 1u) << "overdue at 0";
  // Equal indexes mean an empty ring.
  EXPECT_EQ(queue->readIndex, queue->writeIndex);
}

// ---- the ring ------------------------------------------------------------------------------

struct Finished {
  std::vector<EcatResult> results;
};

// Send queue callback; the context must point to a Finished that outlives the frames. Other events
// are ignored, so the vector holds one result per finished frame, in the order they finished.
void count_finished(void* context, uint32_t event, tagEcatSendQueueItem* item, void*, uint32_t) {
  if (event == ECAT_SEND_EVENT_FINISHED) static_cast<Finished*>(context)->results.push_back(item->result);
}

// Equal read and write indexes stand for empty, so one of the 32 slots stays free and 31 frames
// fit. After 31 sends the read index is 0 and the write index 31. The 32nd frame takes slot 31,
// the write index wraps to 0, and the oldest frame has to go, which moves the read index to 1.
TEST(SendQueueRing, CyclicRingSpansThirtyOneSlotsAndDropsTheOldestWithATimeout) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  Connected m(driver);
  tagEcatSendQueue* queue = &m.scheduler()->cyclicQueue;
  // More than the 32 sends below, so no answer frees a slot.
  driver.drop_next(40);
  Finished finished;
  tagEcatCommand* list[] = {brd.get()};
  auto send = [&] {
    return EcatSendQueueSendFrame(queue, m.scheduler(), queue->frame, ECAT_SEND_PRIORITY_CYCLIC, list, 1,
                                  ECAT_SEND_CYCLIC_BASE, 0, count_finished, &finished, 0);
  };
  for (int i = 0; i < 31; ++i) ASSERT_EQ(send(), ECAT_S_OK) << i;
  EXPECT_TRUE(finished.results.empty()) << "31 frames out, none dropped";
  EXPECT_EQ(brd->refCount, 32u);
  ASSERT_EQ(send(), ECAT_S_OK);
  ASSERT_EQ(finished.results, (std::vector<EcatResult>{0x803D})) << "the oldest frame gave way";
  EXPECT_EQ(queue->readIndex, 1);
  EXPECT_EQ(queue->writeIndex, 0);
  // 31 frames in flight plus the test's own reference: the dropped frame gave one back and the new
  // one took one.
  EXPECT_EQ(brd->refCount, 32u);
  EXPECT_EQ(frame_index(driver.sent().back()), uint8_t{ECAT_SEND_CYCLIC_BASE + 31});
  // Detaching releases the frames still in flight, which brings the count from 32 down to 1.
  ASSERT_EQ(EcatSendSchedulerDetach(m.scheduler()), ECAT_S_OK);
  EXPECT_EQ(brd->refCount, 1u);
}

// ---- delayed frames ------------------------------------------------------------------------

uint64_t reservation_of(const tagEcatMaster* master) {
  // The tests add this to the end of the period, so the fallback must equal the reserve the send
  // path uses without parameters; otherwise the room left would not be the intended 50,000 ns.
  return master->params != nullptr ? master->params->scheduller_busload_reservation : 25000u;
}

// A master whose thread runs, so acyclic frames wait in the delayed list;
// answers are dropped so the list is all that moves.
struct DelayedBench {
  // The order of the members matters: they are destroyed in reverse, so the thread state ends
  // first, then the master, then the commands its queues refer to, and the driver last.
  FakeDriver driver{FakeDriver::Mode::Inline, wkc_responder(1)};
  std::vector<CommandPtr> commands;
  Connected m{driver};
  ThreadRuns runs{m.get()};
  DelayedBench() { driver.drop_next(1000); }

  // Queues one frame of one read of `length` bytes; it must wait.
  void queue(uint16_t priority, uint16_t length = 2) {
    // The bench keeps the command because the queued frame outlives this call. A failing ASSERT
    // below leaves only this helper, not the test that called it.
    commands.push_back(acyclic(ECAT_CMD_APRD, 0, 0x1000, length));
    tagEcatCommand* list[] = {commands.back().get()};
    tagEcatSendScheduler* s = m.scheduler();
    ASSERT_EQ(EcatSendQueueSendFrame(&s->acyclicQueue, s, nullptr, priority, list, 1, ECAT_SEND_ACYCLIC_BASE,
                                     ECAT_SEND_PORT_AUTO, nullptr, nullptr, 0),
              ECAT_SEND_RESULT_DELAYED);
  }
  // Frame indexes in the order of sending. An acyclic index is 128 plus the slot, so 129 is the
  // frame that was queued second.
  std::vector<uint8_t> indexes() {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& f : driver.sent()) out.push_back(frame_index(f));
    return out;
  }
};

TEST(SendQueueDelayed, FramesWaitForRoomInThePeriodAndGoByPriority) {
  DelayedBench b;
  b.queue(10);  // slot 0
  b.queue(20);  // slot 1
  b.queue(10);  // slot 2
  b.queue(20);  // slot 3
  EXPECT_TRUE(b.driver.sent().empty());
  tagEcatSendScheduler* s = b.m.scheduler();
  ASSERT_EQ(EcatSendSchedulerStartSendPeriod(s, 0), ECAT_S_OK);  // no room at all
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 0), ECAT_S_OK);
  EXPECT_TRUE(b.driver.sent().empty());
  // The second argument forces out a single frame even though the period has no room.
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 1), ECAT_S_OK);
  EXPECT_EQ(b.indexes(), (std::vector<uint8_t>{129})) << "forced: the first of the highest priority";
  ASSERT_EQ(EcatSendSchedulerStartSendPeriod(s, 1'000'000'000ull), ECAT_S_OK);
  // One unforced call sends all that fits, here the three frames left: slot 3 with priority 20,
  // then slots 0 and 2 with priority 10.
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 0), ECAT_S_OK);
  EXPECT_EQ(b.indexes(), (std::vector<uint8_t>{129, 131, 128, 130})) << "higher first, equal ones in order";
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 1), ECAT_S_OK);
  EXPECT_EQ(b.driver.sent().size(), 4u) << "nothing is sent twice";
  for (const CommandPtr& c : b.commands) EXPECT_EQ(c->refCount, 2u) << "sent and still waiting for the answer";
}

// Priority orders the frames but does not block the line. The short frame needs 60 * 80 + 1920 =
// 6,720 ns and fits into 50,000; the data of the long one alone takes 1400 * 80 = 112,000 ns, so
// it is passed over despite its higher priority.
TEST(SendQueueDelayed, AShorterFrameFitsWhereALongOneDoesNot) {
  DelayedBench b;
  b.queue(20, 1400);  // about 115 us on the wire
  b.queue(10, 2);     // 6.7 us
  tagEcatSendScheduler* s = b.m.scheduler();
  // The line is busy far ahead; 50 us are left after the reservation.
  const uint64_t busy = EcatTimerNsGetCurTimeStampEx() + 10'000'000'000ull;
  s->lineBusyUntil = busy;
  s->sendPeriodEnd = busy + reservation_of(b.m.get()) + 50'000;
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 0), ECAT_S_OK);
  EXPECT_EQ(b.indexes(), (std::vector<uint8_t>{129}));
  EXPECT_EQ(s->lineBusyUntil, busy + (60 * 80 + 1920)) << "the line estimate grows by the wire time";
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 1), ECAT_S_OK);
  EXPECT_EQ(b.indexes(), (std::vector<uint8_t>{129, 128})) << "the long one only when forced";
}

// A list cut into a long frame and a short one: the short one fits the
// period, the long one does not, and the short one still waits its turn.
TEST(SendQueueDelayed, TheFramesOfOneListKeepTheirOrder) {
  DelayedBench b;
  // An EtherCAT datagram adds 12 bytes to its data, so the first two commands need 1,412 + 212
  // bytes, more than an Ethernet payload of 1,500. The list is therefore cut after the first
  // command.
  b.commands.push_back(acyclic(ECAT_CMD_FPWR, 0x1001, 0x1000, 1400));
  b.commands.push_back(acyclic(ECAT_CMD_FPWR, 0x1001, 0x1578, 200));  // goes with the next in a short frame
  b.commands.push_back(acyclic(ECAT_CMD_FPWR, 0x1001, 0x1BB7, 1));
  tagEcatCommand* list[] = {b.commands[0].get(), b.commands[1].get(), b.commands[2].get()};
  tagEcatSendScheduler* s = b.m.scheduler();
  ASSERT_EQ(EcatSendQueueSendFrame(&s->acyclicQueue, s, nullptr, 10, list, 3, ECAT_SEND_ACYCLIC_BASE,
                                   ECAT_SEND_PORT_AUTO, nullptr, nullptr, 0),
            ECAT_SEND_RESULT_DELAYED);
  const uint64_t busy = EcatTimerNsGetCurTimeStampEx() + 10'000'000'000ull;
  s->lineBusyUntil = busy;
  s->sendPeriodEnd = busy + reservation_of(b.m.get()) + 50'000;
  // The short frame would fit, as in the test before, but it comes from the same list as the long
  // one and so must not pass it.
  ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 0), ECAT_S_OK);
  EXPECT_TRUE(b.driver.sent().empty()) << "the short last frame does not overtake the long ones";
  ASSERT_EQ(b.commands[1]->refCount, 2u) << "the short frame is queued";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(s, 1), ECAT_S_OK);
  EXPECT_EQ(b.indexes(), (std::vector<uint8_t>{128, 129})) << "forced, one at a time, in order";
}

TEST(SendQueueDelayed, BackgroundLimitHoldsOnlyForAConfiguredMasterInOp) {
  struct Case {
    const char* name;
    bool configured;
    uint8_t state;
    // 0 switches the limit off.
    uint32_t limit;
    // How many of the three queued frames leave in one unforced call; 3 means the limit is not in
    // force.
    size_t perCall;
  };
  const std::vector<Case> cases = {
      {"limit 1 in OP", true, ECAT_STATE_OP, 1, 1},
      {"limit 2 in OP", true, ECAT_STATE_OP, 2, 2},
      {"limit 1 below OP", true, ECAT_STATE_OP - 4, 1, 3},
      {"limit 1 without a configuration", false, ECAT_STATE_OP, 1, 3},
      {"no limit in OP", true, ECAT_STATE_OP, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelayedBench b;
    tagEcatMaster* master = b.m.get();
    // A copy of the defaults, so that only the limit differs between the rows.
    tagEcatIniParams params = *EcatGetINIParams();
    params.scheduller_busload_bglimit = c.limit;
    const uint32_t oldFlags = master->paramFlags;
    const uint8_t oldState = master->masterState;
    master->params = &params;
    if (c.configured) master->paramFlags |= ECAT_MASTER_PARAM_CONFIGURED;
    master->masterState = c.state;
    for (int i = 0; i < 3; ++i) b.queue(10);
    // Ample room in the period, so that the limit alone can hold frames back.
    ASSERT_EQ(EcatSendSchedulerStartSendPeriod(b.m.scheduler(), 1'000'000'000ull), ECAT_S_OK);
    ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(b.m.scheduler(), 0), ECAT_S_OK);
    EXPECT_EQ(b.driver.sent().size(), c.perCall);
    // The limit counts per call and not per period: with limit 1 the second call brings the total
    // to 2, with limit 2 to all 3.
    ASSERT_EQ(EcatSendSchedulerSendDelayedFrames(b.m.scheduler(), 0), ECAT_S_OK);
    EXPECT_EQ(b.driver.sent().size(), std::min<size_t>(3, 2 * c.perCall));
    // The parameters are declared after the bench and so are destroyed before it; the master must
    // let go of them first or its teardown would see a dangling pointer.
    master->params = nullptr;
    master->paramFlags = oldFlags;
    master->masterState = oldState;
  }
}

TEST(SendQueueDelayed, ExchangeWhileTheThreadRunsGoesThroughTheListAndFreesItsRecord) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(3), std::chrono::microseconds(200));
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  Connected m(driver);
  ThreadRuns runs(m.get());
  tagEcatCommand* list[] = {brd.get()};
  // A record that was not given back after its answer would use up the pool and make a later send
  // fail.
  for (int i = 0; i < 70; ++i) {  // more exchanges than delayed records
    uint16_t wkc = 0;
    ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK) << i;
    ASSERT_EQ(wkc, 3);
  }
  // The driver runs in thread mode here, so it is drained before its frames and the scheduler's
  // list are inspected.
  driver.drain();
  EXPECT_EQ(driver.sent().size(), 70u);
  EXPECT_EQ(m.scheduler()->delayedHead, nullptr) << "answered records leave the list";
  for (uint32_t i = 0; i < ECAT_SEND_DELAYED_FRAMES; ++i) EXPECT_EQ(m.scheduler()->delayedFrames[i].inUse, 0) << i;
  EXPECT_EQ(brd->refCount, 1u);
}

}  // namespace send_queue_test
}  // namespace
}  // namespace ravn::test
