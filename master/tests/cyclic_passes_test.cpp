// Passes over prepared frames: the write pass after read answers, a read
// pass with nothing due, the output refresh, the safety resend and refused
// sends, the frame-engine offer, and the per-cycle path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cyclic_frames_support.h"
#include "tests/raised_events.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace cyclic_passes_test {

// Runs passes over prepared frames and checks their results, the order of frames and hook calls,
// and the error counters and events; the last tests call the per-cycle send directly with command
// lists. Time moves only where a test advances the master's cycleCounter, and receive deadlines
// are measured against it. The inline driver suits tests in which the answer is handled within the
// call. The threaded one serves where answers are lost, late or send a frame themselves, and it
// must be drained before results are read.
constexpr uint8_t kFirst = ECAT_FRAME_INDEX_PREPARED_FIRST;

TEST(CyclicPasses, SeparateIoCombinedPassSendsReadFramesAndEachAnswerTheWritePass) {
  struct Row {
    uint32_t ownCycleUs;
    uint32_t writeFlags;
  };
  // The own cycle time gives the write frame another class, and the read answer has to start the
  // matching write pass in either case.
  for (const Row& row : {Row{0, ECAT_PASS_WRITE}, Row{1000, ECAT_PASS_WRITE_OWN_CYCLE}}) {
    SCOPED_TRACE("own cycle " + std::to_string(row.ownCycleUs));
    FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
    CyclicMaster m(driver);
    m.master()->separateIOUpdate = 1;
    m.master()->requestedCycleTimeUs = row.ownCycleUs;
    // Separate IO keeps read and write commands in different frames, hence two prepared entries
    // for two small commands.
    m.frame(0, {{.code = ECAT_CMD_LRD}, {.code = ECAT_CMD_LWR, .inputOffset = 8}});
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    ASSERT_EQ(m.count(), 2);
    EXPECT_EQ(m.prepared(0).frameFlags, ECAT_PASS_READ);
    EXPECT_EQ(m.prepared(1).frameFlags, row.writeFlags);
    for (int p = 0; p < 3; ++p) {
      const size_t before = driver.sent().size();
      // The combined pass sends only the read frame. The write frame follows from the driver's
      // thread, once the answer to the read has been handled.
      EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK);
      // The answer may already have sent the write frame behind it.
      const std::vector<uint8_t> indexes = m.sent_indexes();
      // Must hold before indexes[before] is read, as that element exists only if this pass sent
      // something.
      ASSERT_GT(indexes.size(), before);
      EXPECT_EQ(indexes[before], kFirst) << "the pass sends the read frame";
      driver.drain();
      driver.drain();  // the write frame that the answer sent
    }
    EXPECT_EQ(m.sent_indexes(), (std::vector<uint8_t>{kFirst, kFirst + 1, kFirst, kFirst + 1, kFirst, kFirst + 1}));
    EXPECT_EQ(m.order, (std::vector<char>{'r', 'w', 'r', 'w', 'r', 'w'}));
  }
}

TEST(CyclicPasses, ReadPassWithNothingDueCallsThePostReadHookItself) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  m.params().ForcePreparedFrames = 1;
  // Task word 1 makes the frame due on every second pass, so the first pass below has nothing to
  // send.
  m.frame(1, {{.code = ECAT_CMD_LRD}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  // Serves as a marker: the master's post-read hook clears it, so a 0 after the pass shows that
  // the hook ran although no answer could have called it.
  m.master()->outputsPending = 1;
  EXPECT_EQ(m.pass(ECAT_PASS_READ), ECAT_PASS_NOTHING_DUE);
  EXPECT_EQ(m.master()->outputsPending, 0) << "the master's post-read hook ran";
  EXPECT_TRUE(driver.sent().empty());
  // Set again, so that the write pass has something it could wrongly clear.
  m.master()->outputsPending = 1;
  EXPECT_EQ(m.pass(ECAT_PASS_WRITE), ECAT_PASS_NOTHING_DUE);
  EXPECT_EQ(m.master()->outputsPending, 1) << "a write pass does not read";
}

// The write pass normally starts from the answer to a read frame. Without a read frame no such
// answer comes, so the combined pass has to run the write pass itself and hand back its result.
TEST(CyclicPasses, SeparateIoCombinedPassWithNoReadFrameRunsTheWritePassAtOnce) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  m.master()->separateIOUpdate = 1;
  m.frame(0, {{.code = ECAT_CMD_LWR}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  m.master()->outputsPending = 1;
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK) << "the write pass's result";
  EXPECT_EQ(m.master()->outputsPending, 0);
  EXPECT_EQ(m.sent_indexes(), std::vector<uint8_t>{kFirst});
  EXPECT_EQ(m.writes, std::vector<uint32_t>{0});
}

// The four output bytes of the one prepared frame as sent.
std::vector<uint8_t> sent_outputs(FakeDriver& driver) {
  // At least one frame must have been sent, since back() needs a non-empty list. A frame without
  // datagrams gives an empty result, which fails the caller's comparison instead of reading past
  // the end.
  const std::vector<Datagram> datagrams = parse_datagrams(driver.sent().back());
  return datagrams.empty() ? std::vector<uint8_t>{} : datagrams[0].data;
}

TEST(CyclicPasses, OutputRefresh) {
  const uint8_t image[4] = {0xF0, 0x0F, 0xAA, 0x55};
  const uint8_t fallback[4] = {0x01, 0x02, 0x03, 0x04};
  const uint8_t mask[4] = {0xFF, 0x00, 0x0F, 0xF0};
  struct Row {
    const char* name;
    bool expired;
    bool withDefault;
    bool withMask;
    bool forceFirstBit;
    std::vector<uint8_t> sent;
  };
  // While the watchdog has not fired, default and mask are ignored even when present. Once it has,
  // each byte is (image & mask) | default: 0xF0 & 0xFF | 0x01 = 0xF1, 0x0F & 0x00 | 0x02 = 0x02,
  // 0xAA & 0x0F | 0x03 = 0x0B, 0x55 & 0xF0 | 0x04 = 0x54. Without a mask the default replaces the
  // image, and without either the outputs go to zero.
  const Row rows[] = {
      {"image", false, true, true, false, {0xF0, 0x0F, 0xAA, 0x55}},
      {"image with a forced bit", false, false, false, true, {0xF1, 0x0F, 0xAA, 0x55}},
      {"watchdog: image through mask, default over it", true, true, true, false, {0xF1, 0x02, 0x0B, 0x54}},
      {"watchdog: default alone", true, true, false, false, {0x01, 0x02, 0x03, 0x04}},
      {"watchdog: zeros", true, false, false, false, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CyclicMaster m(driver);
    tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LWR, .length = 4, .outputOffset = 16, .inputs = false}});
    tagEcatCyclicCommandPart& c = f->container->commands[0]->u.cyclic;
    // The command only borrows these buffers, so they have to live until its pointers are cleared
    // at the end of the round.
    uint8_t defaults[4];
    uint8_t masks[4];
    std::memcpy(defaults, fallback, 4);
    std::memcpy(masks, mask, 4);
    if (row.withDefault) {
      c.outputDefault = defaults;
      c.outputDefaultLength = 4;
      c.presence |= ECAT_CYCCMD_OUTPUT_DEFAULT;
    }
    if (row.withMask) {
      c.outputMask = masks;
      c.presence |= ECAT_CYCCMD_OUTPUT_MASK;
    }
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    tagEcatProcessImage* pi = &m.master()->processImage;
    // The image is filled after preparation, so the bytes sent show that the pass fetches the
    // outputs anew.
    ASSERT_EQ(EcatProcessImageSetOutputs(pi, 16, image, nullptr, 4), 1);
    if (row.forceFirstBit) {
      const uint8_t one = 1;
      // The offset counts bits: 16 * 8 is bit 0 of byte 16, the first output byte, which turns
      // 0xF0 into 0xF1.
      ASSERT_EQ(EcatProcessImageForceOutput(pi, 16 * 8, &one, 1), ECAT_S_OK);
    }
    // Forced values are merged into the outputs by this call, so it has to come after the force
    // and before the pass.
    ASSERT_EQ(EcatProcessImageUpdateWithForcedOutputs(m.master()), ECAT_S_OK);
    m.master()->watchdogFired = row.expired ? 1 : 0;
    EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK);
    EXPECT_EQ(sent_outputs(driver), row.sent);
    // Borrowed buffers go back before the command is destroyed.
    c.outputDefault = nullptr;
    c.outputMask = nullptr;
    c.presence &= ~(ECAT_CYCCMD_OUTPUT_DEFAULT | ECAT_CYCCMD_OUTPUT_MASK);
  }
}

TEST(CyclicPasses, UnansweredFrameIsResentForSafetyWhenSentAgain) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
  CyclicMaster m(driver);
  RaisedEvents events(m.master());
  m.frame(0, {{.code = ECAT_CMD_LRD}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  // Draining after each pass settles its answer, or the loss of it, before the counter moves on.
  auto pass = [&] {
    const EcatResult r = m.pass(ECAT_PASS_COMBINED);
    driver.drain();
    return r;
  };
  driver.drop_next(1);
  EXPECT_EQ(pass(), ECAT_S_OK);
  m.master()->cycleCounter += 1;
  driver.drop_next(1);
  EXPECT_EQ(pass(), ECAT_S_OK) << "unanswered, its deadline not yet passed";
  EXPECT_TRUE(m.reads.empty());
  // Six cycles now lie between the first lost transmission and the next pass, which is past the
  // deadline; one cycle was not.
  m.master()->cycleCounter += 5;
  // The result speaks of the earlier transmission: this pass sends its frame all the same, and
  // that one is answered.
  EXPECT_EQ(pass(), ECAT_PASS_SEND_FAILED) << "the previous one is overdue";
  EXPECT_EQ(events.count(0x100B0001u), 1u) << "status event of a receive error";
  EXPECT_EQ(m.reads, (std::vector<uint32_t>{0x8011, 0})) << "the lost answer once, then the new one's answer";
  EXPECT_EQ(driver.sent().size(), 3u) << "no second port to resend on";
  // The answer to the previous pass ended the error state, so this pass succeeds without any
  // further step.
  EXPECT_EQ(pass(), ECAT_S_OK) << "answered since";
  EXPECT_EQ(m.reads.back(), 0u);
  EXPECT_EQ(events.count(0x400B0001u), 1u) << "the answer reports the recovery";
}

// A frame sent every pass keeps the deadline of its first unanswered
// transmission: lost answers are found once the receive time-out passed.
TEST(CyclicPasses, FrameSentEveryPassIsFoundOverdueWhileItsAnswersAreLost) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
  CyclicMaster m(driver);
  RaisedEvents events(m.master());
  m.frame(0, {{.code = ECAT_CMD_LRD}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  std::vector<EcatResult> results;
  // Covers passes one to five; the sixth is the first to get an answer.
  driver.drop_next(5);
  for (int i = 0; i < 7; ++i) {
    // One cycle per pass: passes two and three come one and two cycles after the first lost
    // transmission and still succeed, and pass four, three cycles after it, finds the frame
    // overdue.
    m.master()->cycleCounter += 1;
    results.push_back(m.pass(ECAT_PASS_COMBINED));
    driver.drain();
  }
  // The sixth pass is answered, but still reports the fifth one's loss.
  const std::vector<EcatResult> expected = {ECAT_S_OK, ECAT_S_OK, ECAT_S_OK, ECAT_PASS_SEND_FAILED,
                                            ECAT_PASS_SEND_FAILED, ECAT_PASS_SEND_FAILED, ECAT_S_OK};
  EXPECT_EQ(results, expected) << "overdue from the fourth pass until an answer came";
  // Three passes fail, yet the error is raised once and the recovery once: the events mark the
  // change of state, not each failed pass.
  EXPECT_EQ(events.count(0x100B0001u), 1u);
  EXPECT_EQ(events.count(0x400B0001u), 1u);
}

TEST(CyclicPasses, SafetyResendGoesOnTheOtherPortInRedundancy) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
  CyclicMaster m(driver);
  // With redundancy on there is a second port, which the safety resend needs.
  m.master()->redundancyState = 1;
  m.frame(0, {{.code = ECAT_CMD_LRD}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  driver.drop_next(1);
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK);
  driver.drain();
  m.master()->cycleCounter += 5;
  driver.late_next(1, std::chrono::microseconds(20000));  // the resend goes before this answer
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_PASS_SEND_FAILED);
  driver.drain();
  // The first pass and the second each send on port 0; the last entry is the resend of the overdue
  // frame on port 1.
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 0, 1}));
  EXPECT_EQ(m.reads.size(), 1u) << "the two answers of one pass report once";
}

TEST(CyclicPasses, RefusedSendFailsThePass) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LRD}});
  tagEcatCommand* command = f->container->commands[0];
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  // A value other than 0 lets the test tell a counter that is kept from one that is cleared or
  // counted up.
  command->failureCount = 2;
  driver.refuse_next(1);
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_PASS_SEND_FAILED);
  EXPECT_EQ(command->pdErrorReported, 1);
  EXPECT_EQ(command->failureCount, 2) << "the miss counters are kept";
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK);
  EXPECT_EQ(command->failureCount, 0) << "a good send clears them";
}

// A transmission the driver refused is one send error; no answer was due, so
// its deadline passing adds no receive error.
TEST(CyclicPasses, ARefusedSendIsCountedOnceAsASendError) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  m.frame(0, {{.code = ECAT_CMD_LRD}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  // Points at the live counters, so each check below sees the current values: entry 0 counts send
  // errors, entry 1 receive errors.
  const uint32_t* hits = m.master()->error.hitCounters;
  driver.refuse_next(1);
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_PASS_SEND_FAILED);
  // Ten cycles are well past the receive deadline, so a refused frame still treated as awaiting an
  // answer would now be counted as a receive error.
  m.master()->cycleCounter += 10;
  m.pass(ECAT_PASS_COMBINED);  // reports the refused transmission's loss to the hooks
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK);
  EXPECT_EQ(hits[0], 1u) << "send errors";
  EXPECT_EQ(hits[1], 0u) << "receive errors";
  // A transmission that went out and was not answered is a receive error.
  driver.drop_next(1);
  m.master()->cycleCounter += 1;
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_S_OK);
  // The same wait as after the refused send, but this frame did go out, so its loss now counts in
  // entry 1 while entry 0 stays at 1.
  m.master()->cycleCounter += 10;
  EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_PASS_SEND_FAILED);
  EXPECT_EQ(hits[0], 1u);
  EXPECT_EQ(hits[1], 1u);
}

TEST(CyclicPasses, SubCycleFrameIsOfferedOncePerPreparationAndNeverSent) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  m.frame(0x0200, {{.code = ECAT_CMD_LRW, .length = 4, .inputOffset = 4}, {.code = ECAT_CMD_LRD, .inputOffset = 8}});
  // An offer shows up as the error line it leaves in the trace. Reading the trace also empties it,
  // so each call counts the offers made since the one before.
  auto offers = [&] {
    int n = 0;
    for (const std::string& line : trace_lines(m.master()))
      n += line.rfind("4/", 0) == 0 && line.find("EcatDriverCMDInputSet error(") != std::string::npos;
    return n;
  };
  // The first pass makes the offer and parks the frame's counter, so the other four stay silent.
  // Preparing again lifts the parking and allows one new offer.
  for (int preparation = 0; preparation < 2; ++preparation) {
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    for (int p = 0; p < 5; ++p) EXPECT_EQ(m.pass(ECAT_PASS_COMBINED), ECAT_PASS_NOTHING_DUE);
    EXPECT_EQ(offers(), 1);
    EXPECT_EQ(m.prepared(0).counter, ECAT_PREPARED_COUNTER_PARKED);
  }
  EXPECT_TRUE(driver.sent().empty());
}

TEST(CyclicPasses, PerCyclePathGuards) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  // One entry more than the scratch space holds. The entries are null, so the call has to refuse
  // the count before it uses any of them.
  std::vector<tagEcatCommand*> many(m.scheduler()->cyclicWaiter.cycle.scratchCapacity + 1u, nullptr);
  // Neither a read nor a write command is given, and that is refused as an invalid argument, not
  // passed over as an empty success.
  EXPECT_EQ(EcatSendSchedulerSendFrameEx(m.scheduler(), nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0,
                                         ECAT_SEND_PRIORITY_CYCLIC),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSendSchedulerSendFrameEx(m.scheduler(), nullptr, 0, nullptr, nullptr, many.data(),
                                         static_cast<uint16_t>(many.size()), nullptr, nullptr, 0,
                                         ECAT_SEND_PRIORITY_CYCLIC_HIGH),
            ECAT_E_OUTOFMEMORY);
  EXPECT_TRUE(driver.sent().empty());
}

// Keeps the calls of both hooks in one list, so that their order can be compared as well as their
// results. It has no lock: with the threaded driver the list is read only after draining.
struct Hooks {
  std::vector<std::string> calls;
  static void read(void* c, uint32_t r) { static_cast<Hooks*>(c)->calls.push_back("read " + std::to_string(r)); }
  static void write(void* c, uint32_t r) { static_cast<Hooks*>(c)->calls.push_back("write " + std::to_string(r)); }
};

TEST(CyclicPasses, PerCyclePathSendsTheReadFrameThenTheWriteFrame) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
  CyclicMaster m(driver);
  // The frame serves here as owner of the two commands. It is never prepared; the commands go
  // straight to the per-cycle send.
  tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LRD}, {.code = ECAT_CMD_LWR}});
  tagEcatCommand* reads[] = {f->container->commands[0]};
  tagEcatCommand* writes[] = {f->container->commands[1]};
  Hooks hooks;
  EXPECT_EQ(EcatSendSchedulerSendFrameEx(m.scheduler(), reads, 1, Hooks::read, &hooks, writes, 1, Hooks::write,
                                         &hooks, 0, ECAT_SEND_PRIORITY_CYCLIC_HIGH),
            ECAT_S_OK);
  // The first drain covers the read answer, which sends the write frame; the second covers the
  // answer to that write.
  driver.drain();
  driver.drain();
  ASSERT_EQ(driver.sent().size(), 2u);
  EXPECT_EQ(parse_datagrams(driver.sent()[0])[0].cmd, ECAT_CMD_LRD);
  EXPECT_EQ(parse_datagrams(driver.sent()[1])[0].cmd, ECAT_CMD_LWR);
  // Per-cycle frames have to stay within the index range that ends at this constant.
  for (uint8_t index : m.sent_indexes()) EXPECT_LE(index, ECAT_FRAME_INDEX_CYCLIC_LAST);
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"read 0", "write 0"}));
}

// The read answer of a cycle that comes only after the next cycle was sent
// belongs to no cycle any more: it neither runs the read hook nor sends the
// new cycle's writes a second time.
TEST(CyclicPasses, PerCyclePathAnEarlierCyclesLateAnswerReportsNothing) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1));
  CyclicMaster m(driver);
  tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LRD}, {.code = ECAT_CMD_LWR}});
  tagEcatCommand* reads[] = {f->container->commands[0]};
  tagEcatCommand* writes[] = {f->container->commands[1]};
  Hooks hooks;
  // Delays the first cycle's answer by 50 ms, so that the second cycle is sent before it arrives.
  driver.late_next(1, std::chrono::milliseconds(50));
  // There is deliberately no drain between the two cycles, as it would let the first answer arrive
  // in time.
  for (int cycle = 0; cycle < 2; ++cycle)
    ASSERT_EQ(EcatSendSchedulerSendFrameEx(m.scheduler(), reads, 1, Hooks::read, &hooks, writes, 1, Hooks::write,
                                           &hooks, 0, ECAT_SEND_PRIORITY_CYCLIC_HIGH),
              ECAT_S_OK);
  driver.drain();
  driver.drain();
  std::vector<uint8_t> codes;
  for (const auto& frame : driver.sent()) codes.push_back(parse_datagrams(frame)[0].cmd);
  // Two reads but a single write: only the second cycle's answer sends the writes, and only that
  // answer reaches the read hook.
  EXPECT_EQ(codes, (std::vector<uint8_t>{ECAT_CMD_LRD, ECAT_CMD_LRD, ECAT_CMD_LWR}));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"read 0", "write 0"}));
}

// No read answer will come to trigger the writes, so the call sends them itself; with the inline
// driver the write hook has run by the time it returns.
TEST(CyclicPasses, PerCyclePathWithoutReadCommandsWritesAtOnce) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  CyclicMaster m(driver);
  tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_LWR}});
  tagEcatCommand* writes[] = {f->container->commands[0]};
  Hooks hooks;
  EXPECT_EQ(EcatSendSchedulerSendFrameEx(m.scheduler(), nullptr, 0, nullptr, nullptr, writes, 1, Hooks::write,
                                         &hooks, 0, ECAT_SEND_PRIORITY_CYCLIC_HIGH),
            ECAT_S_OK);
  ASSERT_EQ(driver.sent().size(), 1u);
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"write 0"});
}

}  // namespace cyclic_passes_test
}  // namespace
}  // namespace ravn::test
