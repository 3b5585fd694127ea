// The process-data cycle without threads: the cycle body on a connected
// master whose fake driver answers inside the send, the due counters, the
// answer walk's size checks, the AL-status watch, default inputs, the
// watchdog on a manual clock and the external cycle time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "master/master_cycle_internal.h"
#include "master/master_lifecycle.h"
#include "osal/osal_clock.h"
#include "ravn/master/command_container.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/object.h"
#include "ravn/master/params.h"
#include "tests/cycle_master_support.h"
#include "tests/master_record_support.h"
#include "tests/raised_events.h"
#include "tests/send_path_support.h"
#include "tests/support/ecat_wire.h"

namespace {
namespace master_cycle_test {

using namespace ravn::test;

using Events = RaisedEvents;

// ---- the cycle body ---------------------------------------------------------------

TEST(Cycle, UpdateSendsTheLrwAndItsAnswerFillsTheInputImage) {
  // The fake driver answers from within the send, so one update covers the whole round trip: the
  // frame goes out, its answer is walked and the input bytes are in the image before the call
  // returns.
  CycleMaster c;
  Events events(c.get());
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // This must be an ASSERT, because the next line indexes the first sent frame and would read past
  // an empty vector.
  ASSERT_EQ(c.driver.sent().size(), 1u);
  const std::vector<Datagram> sent = parse_datagrams(c.driver.sent()[0]);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, ECAT_CMD_LRW);
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x5A));
  EXPECT_EQ(c.get()->cycleCounter, 1u);
  EXPECT_EQ(c.get()->missedReadCount, 0u) << "the answer inside the send cleared the count";
  // Only the first and the last event are pinned, so other events may lie between them without
  // breaking the test.
  ASSERT_GE(events.seen().size(), 2u);
  EXPECT_EQ(events.seen().front().code, 0x4003000Cu);
  EXPECT_EQ(events.seen().front().p1, 3u);
  EXPECT_EQ(events.seen().back().code, 0x4003000Du);
}

// Follows one command through a run of losses and back. The fault event comes once however long
// the run lasts, and its counterpart 0x400B0001 comes once after the answers return.
TEST(Cycle, LostAnswersBeyondTheToleranceTakeDefaultsOnceReportedAndRecover) {
  CycleMaster c;
  Events events(c.get());
  ASSERT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // Six drops match the six updates of the loop below, one frame each, so the seventh send is
  // answered again.
  c.driver.drop_next(6);
  std::vector<EcatResult> results;
  for (int i = 0; i < 6; ++i) results.push_back(EcatMasterUpdate(c.get()));
  // Missed before each send: 0 (answered), 1, 2, 3, ... ; tolerance 2 with
  // miss counter growing to 2 first, then defaults.
  EXPECT_EQ(results[0], ECAT_S_OK);
  EXPECT_EQ(results.back(), 5u);
  // The sixth update judged the fifth loss before sending, so the defaults are in the image, and
  // its own dropped send brought nothing to overwrite them.
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x11));
  EXPECT_NE(c.get()->diagnosticState & 0x2u, 0u);
  EXPECT_NE(c.get()->diagnosticState & 0x40u, 0u);
  EXPECT_EQ(events.count(0x100B0001u), 1u);
  EXPECT_EQ(events.count(0x400B0001u), 0u);

  // Loss is judged before the send. This update therefore first writes 0x11 and settles on result
  // 5 for the sixth drop, then sends, and the immediate answer puts 0x5A over the defaults within
  // the same call.
  EXPECT_EQ(EcatMasterUpdate(c.get()), 5u) << "the previous cycle's loss is still reported";
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x5A)) << "this cycle's answer came after the defaults";
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_EQ(events.count(0x400B0001u), 1u);
  EXPECT_EQ(events.count(0x100B0001u), 1u);
}

// A transmission whose answer never came is one receive error, counted when
// its deadline passes; a cycle that merely finds the last answer still out
// counts nothing of its own.
TEST(Cycle, EachUnansweredTransmissionIsOneReceiveError) {
  CycleMaster c;
  ASSERT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // The baseline is taken after an answered cycle, so the checks below measure only what the three
  // drops add and don't depend on what connecting may have counted.
  const uint32_t before = c.get()->error.hitCounters[1];
  c.driver.drop_next(3);
  for (int i = 0; i < 3; ++i) EcatMasterUpdate(c.get());
  // Answered cycles again, past the queue's receive deadline of the last loss.
  for (int i = 0; i < 5; ++i) EcatMasterUpdate(c.get());
  EXPECT_EQ(c.get()->error.hitCounters[1] - before, 3u);
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_EQ(c.get()->error.hitCounters[1] - before, 3u) << "answered cycles count nothing";
}

// An answer that comes inside the send is never taken for a lost one, not
// even by a command that tolerates no loss.
TEST(Cycle, ImmediateAnswersNeverCountAsLostWithToleranceZero) {
  // With tolerance 0 a single miscounted answer would at once bring defaults and the fault event,
  // so three clean updates show that a count raised for the send is cleared by the answer inside
  // it.
  CycleMaster c;
  Events events(c.get());
  c.command->u.cyclic.maxErrors = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x5A));
  EXPECT_EQ(events.count(0x100B0001u), 0u);
  // Two drops, traced: the first update returns OK because its loss is still unjudged. The second
  // reports that loss, writes 0x11 and loses its own answer. The third reports the second loss,
  // writes 0x11 again and then receives 0x5A. The fourth finds nothing missing.
  c.driver.drop_next(2);
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK) << "a lost answer is judged by the next cycle";
  EXPECT_EQ(EcatMasterUpdate(c.get()), 5u);
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x11));
  EXPECT_EQ(EcatMasterUpdate(c.get()), 5u) << "reports the second loss";
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x5A)) << "its own answer came after the defaults";
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
}

// With separate halves only the input half counts: output halves have no
// read answer that could clear the count.
TEST(Cycle, OutputHalvesDoNotCountAsMissedReads) {
  CycleMaster c;
  // Turning the fixture's command into a pure write leaves the first frame with outputs only, and
  // the frame added below supplies the reads, so each half has something of its own to send.
  c.command->u.cyclic.cmd = ECAT_CMD_LWR;
  c.command->u.cyclic.maxErrors = 0;
  tagEcatFrame* reads = add_frame(c.get(), {Cyclic{0x20000, kInputBytes, 8, 8}});
  reads->container->commands[0]->u.cyclic.stateMask = ECAT_STATE_OP;
  // Without this flag the input half would send the LWR as well, and the two halves could not be
  // told apart.
  c.get()->separateIOUpdate = 1;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 1), ECAT_S_OK);
    EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_S_OK);
  }
  EXPECT_EQ(c.get()->missedReadCount, 0u);
}

TEST(Cycle, WrongWorkingCounterCountsAsAnErrorAndKeepsTheDataOut) {
  // A wrong counter differs from a lost answer: the answer did arrive, so the update still returns
  // OK. The fault shows in the command's error count, in the same event 0x100B0001 that a loss
  // raises, and in the trace.
  CycleMaster c;
  Events events(c.get());
  c.wkc = 2;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // The image still holds its initial zeros. Had the answer been copied before its counter was
  // checked, 0x5A would stand here.
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0)) << "inputs of a wrong answer are not taken";
  EXPECT_EQ(c.command->wkcErrorCount, 1u);
  EXPECT_EQ(events.count(0x100B0001u), 1u);
  const auto lines = trace_lines(c.get());
  bool counted = false;
  for (const auto& l : lines) counted |= l.find("invalid working counter for cyclic command") != std::string::npos;
  EXPECT_TRUE(counted);
}

TEST(Cycle, SecondCycleWhileOneRunsOrWithOwnThreadIsRefused) {
  CycleMaster c;
  // Setting the guard by hand imitates a cycle body in progress without needing a second thread.
  c.get()->cycleBusy = 1;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 1), ECAT_E_BUSY);
  c.get()->cycleBusy = 0;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // An update has to give the guard back on its way out, otherwise the next cycle would be refused
  // as busy.
  EXPECT_EQ(c.get()->cycleBusy, 0u);
  // With the driver closed the two update calls refuse with 0x8008, while the body called directly
  // has a different kind of return value and answers 0.
  c.driver.set_opened(false);
  EXPECT_EQ(EcatMasterUpdate(c.get()), 0x8008u);
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), 0x8008u);
  EXPECT_EQ(EcatMasterUpdateProcessDataEx(c.get(), 3), 0u);
}

// Beside the master's own thread only an output half runs, and only while
// no cycle body holds the guard; it sends nothing of its own (the thread's
// cycles carry the outputs, and its answers would call the control-task
// hook again). Full cycles and input halves stay refused.
TEST(Cycle, OutputHalfRunsBesideTheOwnThreadUnlessABodyIsInProgress) {
  CycleMaster c;
  c.command->u.cyclic.cmd = ECAT_CMD_LWR;
  c.get()->separateIOUpdate = 1;
  // No thread is started here. The requested cycle time and the started mark together present the
  // master as one that runs its own cycle.
  c.get()->requestedCycleTimeUs = 1000;
  c.get()->processThread.started = 1;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 1), ECAT_E_BUSY);
  EXPECT_TRUE(c.driver.sent().empty()) << "refused before any frame";
  // The output half succeeds although nothing reaches the driver; the sent list stays empty until
  // the thread's body is called further down.
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_S_OK);
  EXPECT_TRUE(c.driver.sent().empty()) << "no frames of its own";
  EXPECT_EQ(c.get()->cycleBusy, 0u) << "the half gave the guard back";
  c.get()->cycleBusy = 1;
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_E_BUSY) << "a body of the master is in progress";
  c.get()->cycleBusy = 0;
  // Calls the body directly, as the own thread would. The refusal sits in the outer update calls,
  // so the started mark doesn't stop this one, and the LWR goes out here.
  EXPECT_EQ(EcatMasterUpdateProcessData(c.get()), ECAT_S_OK) << "the own thread's body is not refused by the rule";
  EXPECT_EQ(c.driver.sent().size(), 1u) << "the own thread's cycle sends the outputs";
  // The marks are put back before the fixture is torn down, since there is no real thread behind
  // them.
  c.get()->processThread.started = 0;
  c.get()->requestedCycleTimeUs = 0;
}

// The master state is switched by hand, so each step isolates the state filter: INIT and PREOP
// send nothing, and SAFEOP lets the same command out.
TEST(Cycle, NothingIsCollectedInInitOrOutsideTheCommandsStates) {
  CycleMaster c;
  c.get()->masterState = ECAT_STATE_INIT;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  c.get()->masterState = ECAT_STATE_PREOP;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_TRUE(c.driver.sent().empty());
  c.get()->masterState = ECAT_STATE_SAFEOP;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_EQ(c.driver.sent().size(), 1u);
  c.get()->masterState = ECAT_STATE_PREOP;
  // The hot-connect pointer is aimed at the fixture's own cyclic command. PREOP held this command
  // back a few lines above; being the hot-connect command is the one thing that now lets it
  // through.
  c.get()->hotConnectCommand = reinterpret_cast<tagEcatHotConnectCmd*>(c.command);
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_EQ(c.driver.sent().size(), 2u) << "the hot-connect command goes in every state";
  // The pointer refers to an object of another type, so it is cleared before teardown can meet it.
  c.get()->hotConnectCommand = nullptr;
}

TEST(Cycle, SeparateHalvesSplitLwrFromReadsOnlyWithSeparateIoUpdate) {
  for (uint8_t separate : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(separate));
    CycleMaster c;
    // An LRW both writes and reads, so it can't show the split. An LWR belongs clearly to the
    // output half.
    c.command->u.cyclic.cmd = ECAT_CMD_LWR;
    c.get()->separateIOUpdate = separate;
    EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 1), ECAT_S_OK);
    // Without separate halves the input call sends the whole list, LWR included, and the output
    // call adds nothing. With them it is the other way round. Both paths end at one frame in
    // total, and only the second leaves the outputs marked as pending.
    EXPECT_EQ(c.driver.sent().size(), separate ? 0u : 1u) << "the input half sends the read list";
    EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_S_OK);
    EXPECT_EQ(c.driver.sent().size(), 1u);
    EXPECT_EQ(c.get()->outputsPending, separate ? 1u : 0u);
  }
}

TEST(Cycle, ConsistencyEventsFollowTheOutputsPendingMarkInOp) {
  CycleMaster c;
  Events events(c.get());
  c.command->u.cyclic.cmd = ECAT_CMD_LWR;
  tagEcatFrame* reads = add_frame(c.get(), {Cyclic{0x20000, kInputBytes, 8, 8}});
  reads->container->commands[0]->u.cyclic.stateMask = ECAT_STATE_OP;
  c.get()->separateIOUpdate = 1;
  c.get()->s2sConnectionCount = 1;
  // First half: nothing is pending, so 0x20030004 is raised and the outputs become pending. Second
  // half: they are still pending because no input half ran, so 0x40030004 is raised. Third half:
  // the same finding, not raised again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_S_OK);
  EXPECT_EQ(events.count(0x40030004u), 1u) << "output halves alone: inconsistent once";
  EXPECT_EQ(events.count(0x20030004u), 1u) << "the very first half found nothing pending";
  // The input half takes the pending mark away, so the output half after it finds a consistent
  // order and raises 0x20030004 a second time.
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 1), ECAT_S_OK);
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_S_OK);
  EXPECT_EQ(events.count(0x20030004u), 2u) << "inputs read after the outputs: consistent again";
  // Leaving OP while the last report was consistent raises 0x40030004 once more, which makes two,
  // and resets the reported state so that a later OP phase starts afresh.
  c.get()->masterState = ECAT_STATE_SAFEOP;
  EXPECT_EQ(EcatMasterUpdateSeparate(c.get(), 0), ECAT_S_OK);
  EXPECT_EQ(events.count(0x40030004u), 2u) << "leaving OP ends the check";
  EXPECT_EQ(c.get()->consistencyReported, 0u);
  // No connection object stands behind this count, so it goes back to zero before teardown.
  c.get()->s2sConnectionCount = 0;
}

TEST(Cycle, StopRequestFailsAPendingSnapshotAndSendsNothing) {
  CycleMaster c;
  tagEcatSnapshotTask task{};
  // A value that is neither success nor ECAT_E_FAIL, so the check below proves that the body wrote
  // the result itself.
  task.result = 7;
  c.get()->snapshotTask = &task;
  c.get()->snapshotRequest = 1;
  c.get()->stopRequest = 1;
  // With a stop requested, the body has to finish a waiting snapshot as failed and drop the
  // request; a caller waiting on it would otherwise get no result.
  EXPECT_EQ(EcatMasterUpdateProcessDataEx(c.get(), 3), 1u);
  EXPECT_EQ(task.result, ECAT_E_FAIL);
  EXPECT_EQ(c.get()->snapshotRequest, 0u);
  EXPECT_TRUE(c.driver.sent().empty());
  c.get()->stopRequest = 0;
}

TEST(Cycle, CycleTimeIsMeasuredFromTheSecondCallAndClamped) {
  ravn::osal::ManualClock clock;
  // The manual clock is installed before the master is built. Locals are destroyed in reverse
  // order, so the master is also gone before the previous clock returns.
  ravn::osal::ScopedClock scoped(clock);
  CycleMaster c;
  c.get()->cycleTimeNs = 0;
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // The first call has no earlier time stamp to subtract, so the measured time stays 0.
  EXPECT_EQ(c.get()->cycleTimeNs, 0u);
  // 10,000 ns lie between the two calls, which is below the 60,000 ns floor, so the stored cycle
  // time is the floor and not the measured value.
  clock.advance(10'000);
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  EXPECT_EQ(c.get()->cycleTimeNs, 60'000u);
}

TEST(Cycle, HookCallersAnswer8015WithoutAHookAndPassTheImages) {
  CycleMaster c;
  EXPECT_EQ(EcatMasterCallExtCtrlTaskFunc(c.get()), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterCallExtPrevWriteCtrlTaskFunc(c.get()), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterCallTimerExtCtrlFunc(c.get()), ECAT_E_INVALIDPOINTER);
  struct Seen {
    int calls = 0;
    uint8_t* inputs = nullptr;
  } seen;
  // The lambda captures nothing, so that it converts to a plain function pointer; its state
  // travels through the context argument instead.
  auto hook = [](void* context, uint8_t* inputs, uint8_t*) -> uint32_t {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->inputs = inputs;
    return 42;
  };
  ravn::master::hook_set(c.get(), ravn::master::Hook::task, hook, &seen);
  EXPECT_EQ(EcatMasterCallExtCtrlTaskFunc(c.get()), 42u);
  EXPECT_EQ(EcatMasterUpdate(c.get()), ECAT_S_OK);
  // One call came from the direct invocation above and one from the update, which also passed the
  // cyclic input image.
  EXPECT_EQ(seen.calls, 2) << "the post-read hook runs the task hook";
  EXPECT_EQ(seen.inputs, c.get()->processImage.inputCycle);
  EXPECT_EQ(EcatMasterDisconnect(c.get()), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCallExtCtrlTaskFunc(c.get()), ECAT_E_INVALIDPOINTER) << "disconnect clears the hooks";
}

// ---- due counters -----------------------------------------------------------------

TEST(CycleDue, FramesAreDueEveryTaskPlusShiftPlusOneCycles) {
  for (uint16_t task : {0, 1, 3}) {
    for (uint16_t shift : {0, 1, 2}) {
      SCOPED_TRACE("task " + std::to_string(task) + " shift " + std::to_string(shift));
      tagEcatFrame frame{};
      // This bit marks the task word as present. The plain frame at the end lacks it, and its task
      // value of 5 is then ignored.
      frame.presence = 0x2;
      frame.task = task;
      frame.shift = shift;
      std::vector<int> due;
      for (int cycle = 1; cycle <= 40; ++cycle)
        if (ravn::master::frame_due(&frame)) due.push_back(cycle);
      // Task 3 with shift 2 gives a period of 6, so a frame due in one cycle is due again six
      // cycles later.
      const int period = task + shift + 1;
      // The first due cycle is left open, so one period is allowed for it: for period 6 at least
      // 40 / 6 - 1 = 5 hits. The check also keeps the loop below from passing on an empty list.
      ASSERT_GE(due.size(), static_cast<size_t>(40 / period - 1));
      for (size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i] - due[i - 1], period) << "at " << due[i];
    }
  }
  tagEcatFrame plain{};
  plain.task = 5;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ravn::master::frame_due(&plain)) << "no task word: always due";
}

// ---- the answer walk ----------------------------------------------------------------

TEST(CycleParse, MalformedFramesAreRefusedWithTheirMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t commands;
    EcatResult expected;
    const char* line;
  };
  // Overwrites the length in the EtherCAT header behind the 14 Ethernet bytes: the low byte first,
  // then the upper length bits beside type 1 in the high nibble. The real datagram takes 10 + 2 +
  // 2 = 14 bytes, so 5 and 10 are both too short, while 0 is accepted as an empty frame.
  auto with_length = [](uint16_t l) {
    std::vector<uint8_t> f = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 1}});
    f[14] = static_cast<uint8_t>(l);
    f[15] = static_cast<uint8_t>(0x10 | (l >> 8));
    return f;
  };
  std::vector<uint8_t> longer = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 1}});
  // Offset 6 is the low byte of the datagram's own length field. It now claims 40 data bytes where
  // the frame carries 2.
  longer[ECAT_ETHERCAT_FRAME_OFFSET + 6] = 40;
  std::vector<uint8_t> shortTail = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 1}});
  shortTail[ECAT_ETHERCAT_FRAME_OFFSET + 7] |= 0x80;  // more follows, but only 4 bytes do
  shortTail.insert(shortTail.end(), 4, 0);
  // The header length grows from 14 to 18 so that the four added bytes count as part of the frame.
  // The walk then gets past the first datagram and fails on the second, which needs at least 12
  // bytes.
  shortTail[14] = static_cast<uint8_t>(shortTail[14] + 4);
  const std::vector<Case> cases = {
      {"EtherCAT length 0", with_length(0), 1, ECAT_S_OK, nullptr},
      {"EtherCAT length 5", with_length(5), 1, 0x8035, "Process frame error: invalid frame size."},
      {"EtherCAT length 10", with_length(10), 1, 0x8035, "Process frame error: invalid frame size."},
      {"datagram longer than what is left", longer, 1, 0x8035, "Process frame error: invalid frame size."},
      {"more follows with fewer than 12 bytes", shortTail, 1, 0x8035, "Process frame error: invalid frame size."},
      {"null command", ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 1}}), 1,
       ECAT_E_FAIL, "Process frame error: unknown command #0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterPtr master = make_master();
    CommandPtr a = acyclic(ECAT_CMD_BRD, 0, 0, 2);
    // The null-command case has a well-formed frame, so its command list is the only thing wrong
    // with it and has to be singled out by name.
    tagEcatCommand* list[] = {std::string(c.name) == "null command" ? nullptr : a.get()};
    // The walk may write into the frame, as the next test shows, so each case works on its own
    // mutable copy.
    std::vector<uint8_t> frame = c.frame;
    EXPECT_EQ(EcatMasterProcessFrame(master.get(), frame.data(), static_cast<uint32_t>(frame.size()), list,
                                     c.commands),
              c.expected);
    if (c.line != nullptr) {
      EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR, c.line));
    }
  }
}

TEST(CycleParse, ReservedLengthBitsAreClearedInPlaceAndEachDatagramGetsItsOwnCounter) {
  MasterPtr master = make_master();
  CommandPtr a = acyclic(ECAT_CMD_BRD, 0, 0x0130, 2);
  CommandPtr b = acyclic(ECAT_CMD_FPRD, 0x1001, 0x0130, 3);
  std::vector<uint8_t> frame = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, phys_address(0, 0x0130), {0x11, 0x22}, 7},
                                               Datagram{ECAT_CMD_FPRD, 0x80, phys_address(0x1001, 0x0130),
                                                        {0x33, 0x44, 0x55}, 1}});
  // The extra 1 selects the high byte of the length field, which holds the upper length bits, the
  // reserved bits, the circulated bit and the more-follows bit.
  const size_t first = ECAT_ETHERCAT_FRAME_OFFSET + ECAT_DATAGRAM_LENGTH_OFFSET + 1;
  // The same byte of the second datagram lies one header and working counter plus the first
  // datagram's 2 data bytes further on.
  const size_t second = first + ECAT_DATAGRAM_OVERHEAD + 2;
  // Reserved bits and the circulated bit set on the way back.
  frame[first] |= 0x78;
  frame[second] |= 0x78;
  // 0x87 keeps length bits 8 to 10 and the more-follows bit. The first datagram should thus end at
  // 0x80 because another follows, and the second at 0x00.
  const uint8_t firstHigh = frame[first] & 0x87, secondHigh = frame[second] & 0x87;
  tagEcatCommand* list[] = {a.get(), b.get()};
  EXPECT_EQ(EcatMasterProcessFrame(master.get(), frame.data(), static_cast<uint32_t>(frame.size()), list, 2),
            ECAT_S_OK);
  EXPECT_EQ(frame[first], firstHigh);
  EXPECT_EQ(frame[second], secondHigh);
  EXPECT_EQ(a->u.init.receivedWkc, 7);
  EXPECT_EQ(b->u.init.receivedWkc, 1);
  EXPECT_EQ(std::vector<uint8_t>(a->u.init.data.data, a->u.init.data.data + 2), (std::vector<uint8_t>{0x11, 0x22}));
  EXPECT_EQ(std::vector<uint8_t>(b->u.init.data.data, b->u.init.data.data + 3),
            (std::vector<uint8_t>{0x33, 0x44, 0x55}));
}

// ---- AL-status watch ---------------------------------------------------------------

struct WatchedSlave {
  MasterPtr master = make_master();
  tagEcatCommand* command = nullptr;
  WatchedSlave() {
    EcatMasterAddSlave(master.get(), make_slave(0x1001));
    EcatMasterAddSlave(master.get(), make_slave(0x1002));
    // A two-byte FPRD of register 0x0130 at station 0x1002, the second slave added, which is why
    // the tests look at index 1 of the status array.
    command = make_cyclic(Cyclic{0, 2, 0, 0});
    command->u.cyclic.cmd = ECAT_CMD_FPRD;
    command->u.cyclic.address.phys = {0x1002, 0x0130};
    command->u.cyclic.maxErrors = 3;
    // The command counts its faults through this pointer into the master, so it must not outlive
    // the master.
    command->error = &master->error;
  }
  // A destructor's body runs before the members are destroyed, so the command goes while the
  // master it points into still exists.
  ~WatchedSlave() { EcatCommandDestroy(command); }
  // Hands one datagram straight to the parser, without a frame or driver, so each call is exactly
  // one evaluation of the status.
  void answer(std::vector<uint8_t> data, uint16_t wkc = 1) {
    const std::vector<uint8_t> d =
        datagram_bytes(Datagram{ECAT_CMD_FPRD, 0x21, phys_address(0x1002, 0x0130), std::move(data), wkc}, false);
    EcatMasterParseDatagram(master.get(), command, d.data());
  }
};

TEST(CycleAlWatch, LeavingOpIsRaisedOnceFromTheStatusByteOfATwoByteRead) {
  WatchedSlave w;
  Events events(w.master.get());
  // Status 0x08 is OP. The working counter 1 follows directly behind the two data bytes, so a
  // wider read would give 0x00010008 and look like a change of state.
  w.answer({0x08, 0x00});
  w.answer({0x08, 0x00});
  EXPECT_EQ(events.count(0x40070001u), 0u) << "the working counter behind the data is not read as status";
  w.answer({0x04, 0x00});
  w.answer({0x04, 0x00});
  ASSERT_EQ(events.count(0x40070001u), 1u);
  // The parameters are the station address, the old status 8 and the new status 4.
  const RaisedEvent e = events.seen().back();
  EXPECT_EQ(e.p1, 0x1002u);
  EXPECT_EQ(e.p2, 8u);
  EXPECT_EQ(e.p3, 4u);
  EXPECT_EQ(w.master->lastAlStatus[1], 4u);
  EXPECT_EQ(w.master->error.hitCounters[3], 0u) << "a state change is no parse error";
  w.answer({0x08, 0x00});
  // A recognisable stamp: if the unanswered read below were evaluated, it would be replaced by the
  // current time.
  w.master->alStatusStampUs = 1;
  w.answer({0x00, 0x00}, 0);
  EXPECT_EQ(events.count(0x40070001u), 1u) << "an unanswered read is no state change";
  EXPECT_EQ(w.master->lastAlStatus[1], 8u);
  EXPECT_EQ(w.master->alStatusStampUs, 1u) << "nor an evaluation";
  w.answer({});
  EXPECT_EQ(w.master->lastAlStatus[1], 8u) << "nothing for length 0";
}

// In OP, a cyclic AL-status read whose status shows the error indication is a
// failed answer though its working counter is right: a run of them is one
// fault (one line, one event), ended by a good answer.
TEST(CycleAlWatch, InOpAnErrorIndicationFailsTheAnswerOnceARun) {
  struct Case {
    uint8_t code;
    uint8_t masterState;
    uint8_t status;
    EcatResult expected;
  };
  const std::vector<Case> cases = {
      {ECAT_CMD_BRD, ECAT_STATE_OP, 0x1C, 0x801A},     // one slave of many fell with an error
      {ECAT_CMD_FPRD, ECAT_STATE_OP, 0x14, 0x801A},
      {ECAT_CMD_APRD, ECAT_STATE_OP, 0x12, 0x801A},
      {ECAT_CMD_BRD, ECAT_STATE_OP, 0x0C, ECAT_S_OK},  // taken down on request: no error indication
      {ECAT_CMD_BRD, ECAT_STATE_SAFEOP, 0x14, ECAT_S_OK},
      {ECAT_CMD_LRD, ECAT_STATE_OP, 0x14, ECAT_S_OK},  // not an AL-status read
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.code) + "/" + std::to_string(k.masterState) + "/" + std::to_string(k.status));
    MasterPtr master = make_master();
    master->masterState = k.masterState;
    Events events(master.get());
    tagEcatCommand* command = make_cyclic(Cyclic{0, 2, 0, 0});
    command->u.cyclic.cmd = k.code;
    // Without process-data offsets the answer has no place in the image, which leaves the status
    // check as the only effect under test.
    command->u.cyclic.presence &= ~(ECAT_CYCCMD_INPUTOFFS | ECAT_CYCCMD_OUTPUTOFFS);
    command->error = &master->error;
    // The logical address carries 0x0130 in its upper half, where a physical address holds the
    // register offset. The LRD case thus shows that the command type decides, not the number.
    const uint32_t address = k.code == ECAT_CMD_LRD ? 0x01300000u : phys_address(0x1002, 0x0130);
    auto answer = [&](uint8_t status) {
      std::vector<uint8_t> d = datagram_bytes(Datagram{k.code, 0x21, address, {status, 0x00}, 3}, false);
      return EcatMasterParseTelegram(master.get(), command, d.data(), d.data() + ECAT_DATAGRAM_HEADER_SIZE, 2, 3);
    };
    const uint32_t before = master->error.hitCounters[2];
    // Bit 0x10 of the status is the error indication: 0x14 is SAFEOP with an error, 0x0C has no
    // such bit. Three bad answers raise the command's count to 3 but add a single hit and a single
    // event.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(k.status), k.expected) << i;
    const bool failed = k.expected != ECAT_S_OK;
    EXPECT_EQ(master->error.hitCounters[2] - before, failed ? 1u : 0u);
    EXPECT_EQ(events.count(0x100B0001u), failed ? 1u : 0u);
    EXPECT_EQ(command->wkcErrorCount, failed ? 3u : 0u);
    // A clean OP status ends the run: the count returns to 0 and 0x400B0001 is raised, so the next
    // bad answer opens a new run with a second hit.
    EXPECT_EQ(answer(0x08), ECAT_S_OK);
    EXPECT_EQ(command->wkcErrorCount, 0u);
    EXPECT_EQ(events.count(0x400B0001u), failed ? 1u : 0u);
    answer(k.status);
    EXPECT_EQ(master->error.hitCounters[2] - before, failed ? 2u : 0u) << "a new run counts again";
    EcatCommandDestroy(command);
  }
}

// ---- default inputs -----------------------------------------------------------------

TEST(CycleDefaults, DefaultsFollowToleranceErrorsAndMask) {
  struct Case {
    uint16_t tolerance;
    uint16_t misses;
    uint16_t errors;
    bool mask;
    uint8_t expected;  // every input byte afterwards (image starts at 0x3C)
    uint32_t diagnostic;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, false, 0x11, 0x40},  // tolerance 0: at once
      {0, 0, 0, true, 0x31, 0x40},   // (0x3C & 0xF0) | 0x11
      {2, 0, 0, false, 0x3C, 0},     // the first miss is only counted
      {2, 1, 0, true, 0x3C, 0},
      {2, 2, 0, false, 0x11, 0x40},  // tolerance spent
      {2, 0, 3, true, 0x31, 0x40},   // three wrong answers, tolerance 2
      {5, 0, 3, false, 0x3C, 0},     // errors below the tolerance
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.tolerance) + "/" + std::to_string(k.misses) + "/" + std::to_string(k.errors) +
                 (k.mask ? " mask" : ""));
    CycleMaster c;
    // The start value tells the outcomes apart: 0x3C means untouched, 0x11 plain defaults and 0x31
    // masked defaults.
    const std::vector<uint8_t> start(kInputBytes, 0x3C);
    EcatProcessImageSetInputs(&c.get()->processImage, 0, start.data(), kInputBytes);
    c.command->u.cyclic.maxErrors = k.tolerance;
    c.command->failureCount = k.misses;
    c.command->wkcErrorCount = k.errors;
    if (k.mask) {
      c.command->u.cyclic.presence |= ECAT_CYCCMD_INPUT_MASK;
      c.command->u.cyclic.inputMask = c.mask;
      c.command->u.cyclic.inputMasked = c.scratch;
    }
    // Cleared after the master has connected, so the comparison below sees only the bits this call
    // sets.
    c.get()->diagnosticState = 0;
    EXPECT_EQ(EcatMasterSetDefaultInputProcessData(c.get(), &c.command, 1, 1), ECAT_S_OK);
    EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, k.expected));
    EXPECT_EQ(c.get()->diagnosticState, k.diagnostic);
  }
  CycleMaster c;
  c.command->failureCount = 2;
  EcatMasterSetDefaultInputProcessData(c.get(), &c.command, 1, 0);
  EXPECT_EQ(c.command->failureCount, 0u) << "apply 0 clears the miss counter";
}

TEST(CycleDefaults, WithoutDefaultsALoaderFlaggedCommandReportsIt) {
  CycleMaster c;
  // With the defaults removed and tolerance 0 the call has nothing to write. Bit 0x1000 then
  // depends on the last argument alone: 0 leaves it clear, 1 sets it.
  c.command->u.cyclic.presence &= ~ECAT_CYCCMD_INPUT_DEFAULT;
  c.command->u.cyclic.maxErrors = 0;
  EcatMasterUpdateCyclicCmdInputsByDefaultValues(c.get(), c.command, 0);
  EXPECT_EQ(c.get()->diagnosticState & 0x1000u, 0u);
  EcatMasterUpdateCyclicCmdInputsByDefaultValues(c.get(), c.command, 1);
  EXPECT_EQ(c.get()->diagnosticState & 0x1000u, 0x1000u);
}

// ---- watchdog -------------------------------------------------------------------------

class CycleWatchdog : public ::testing::TestWithParam<bool> {};

TEST_P(CycleWatchdog, ExpiresOnceAndIsFedAgainUnlessResetIsRequired) {
  const bool resetRequired = GetParam();
  ravn::osal::ManualClock clock(5'000'000'000);
  ravn::osal::ScopedClock scoped(clock);
  MasterPtr master = make_master();
  // A copy, so that changing the reset rule doesn't leak into the shared parameters and from there
  // into other tests.
  tagEcatIniParams params = *EcatGetINIParams();
  params.watchdog_resetrequired = resetRequired ? 1 : 0;
  master->params = &params;
  Events events(master.get());
  ASSERT_EQ(EcatMasterEnableWatchdog(master.get(), 1, 100), ECAT_S_OK);
  // Fifteen steps of 10 ms reach 150 ms against a timeout of 100 ms, so several checks run after
  // expiry and yet the event may come only once.
  for (int ms = 0; ms < 150; ms += 10) {
    clock.advance(10'000'000);
    EcatMasterCheckWatchdogTimeout(master.get());
  }
  EXPECT_EQ(events.count(0x10030006u), 1u);
  EXPECT_NE(master->diagnosticState & 0x80u, 0u);
  master->diagnosticState = 0;
  clock.advance(10'000'000);
  EcatMasterCheckWatchdogTimeout(master.get());
  EXPECT_NE(master->diagnosticState & 0x80u, 0u) << "every expired cycle sets the bit";
  EXPECT_EQ(events.count(0x10030006u), 1u);

  // Feeding moves the deadline, and the following check decides: without the reset rule it raises
  // 0x40030006 and clears the fired mark, with it the mark stays until the watchdog is enabled
  // again.
  EcatMasterResetWatchdogTimeout(master.get());
  EcatMasterCheckWatchdogTimeout(master.get());
  EXPECT_EQ(events.count(0x40030006u), resetRequired ? 0u : 1u);
  EXPECT_EQ(master->watchdogFired, resetRequired ? 1u : 0u);
  if (resetRequired) {
    ASSERT_EQ(EcatMasterEnableWatchdog(master.get(), 1, 100), ECAT_S_OK);
    EXPECT_EQ(master->watchdogFired, 0u) << "only enabling clears it";
  }
  // The parameter copy is declared after the master and dies before it, so the master must not
  // keep the pointer into teardown.
  master->params = nullptr;
}

INSTANTIATE_TEST_SUITE_P(ResetRequired, CycleWatchdog, ::testing::Bool());

TEST(CycleWatchdogWrap, DeadlineComparesInWrapAroundArithmetic) {
  // The start is 16 ms below 2^32 ms, given in nanoseconds. The 64-bit factor matters, since the
  // product would overflow in 32 bits.
  ravn::osal::ManualClock clock(uint64_t{0xFFFFFFF0} * 1'000'000);
  ravn::osal::ScopedClock scoped(clock);
  MasterPtr master = make_master();
  EcatMasterEnableWatchdog(master.get(), 1, 100);  // the deadline wraps past 2^32 ms
  // The deadline wraps to 84 ms. After 50 ms the wrapped time is 34, still before it; 60 ms later
  // it is 94 and the watchdog fires.
  clock.advance(50'000'000);
  EcatMasterCheckWatchdogTimeout(master.get());
  EXPECT_EQ(master->watchdogFired, 0u);
  clock.advance(60'000'000);
  EcatMasterCheckWatchdogTimeout(master.get());
  EXPECT_EQ(master->watchdogFired, 1u);
}

// ---- external cycle time --------------------------------------------------------------

TEST(CycleExternal, ExternalCycleTimeFollowsTheConfiguredOne) {
  struct Case {
    uint32_t configuredUs;
    uint64_t ns;
    EcatResult expected;
    uint64_t stored;
  };
  const std::vector<Case> cases = {
      {0, 0, 0x8040, 0},         {1000, 0, ECAT_S_OK, 1'000'000},   {0, 59'999, 0x8040, 0},
      {0, 60'000, ECAT_S_OK, 60'000}, {0, 1'000'000'001, 0x8040, 0}, {1000, 500'000, 0x8040, 0},
      {1000, 1'000'000, ECAT_S_OK, 1'000'000},
  };
  // Zero means taking the configured time, and is refused when there is none. Otherwise 60,000 ns
  // is the lowest value accepted, anything over a second is refused, and a value that contradicts
  // the configured time is refused too. A refusal leaves both stored forms at 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configuredUs) + "/" + std::to_string(c.ns));
    MasterPtr master = make_master();
    master->configuredCycleTimeUs = c.configuredUs;
    EXPECT_EQ(EcatMasterSetExternalCycleTime(master.get(), c.ns), c.expected);
    EXPECT_EQ(master->externalCycleTimeNs, c.stored);
    EXPECT_EQ(master->externalCycleTimeUs, c.stored / 1000);
  }
}

}  // namespace master_cycle_test
}  // namespace
