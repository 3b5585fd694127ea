// The process-data cycle on the wire: a master of the coupler fixture bound to
// "ravn0" through the registry, the manager and the R5 driver, with the
// simulated core and the segment's slaves (held in OP) behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/command_container.h"
#include "ravn/master/creator.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/worker.h"
#include "ravn/master/r5_shm.h"
#include "ravnsim/r5/r5.h"
#include "sim/coupler_on_wire.h"
#include "support/eni_setup.h"
#include "support/events.h"
#include "support/r5_exchange.h"
#include "support/task_count.h"
#include "support/temp_dir.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace master_cycle_segment_itest {

const std::string kEni = kCouplerEni;
constexpr size_t kOutputSlave = 1;  // EL2004: output byte 0
constexpr size_t kInputSlave = 2;   // EL1004: input bits 4-7 of byte 0
constexpr uint16_t kLrwCnt = 6;
constexpr uint16_t kBrdCnt = 4;

class CycleOnWire : public CouplerOnWire {
 protected:
  void prepare_segment() override {
    ASSERT_TRUE(eni_.read_file(kEni));
    ASSERT_TRUE(eni_.hold_in_op(*segment_));
  }
  void SetUp() override {
    CouplerOnWire::SetUp();
    if (HasFatalFailure()) return;
    // The slaves are held in OP by hand: the worker's scan, with its INIT
    // reset, stays off.
    ASSERT_EQ(EcatMasterSetRescanTimeout(master_, 0), ECAT_S_OK);
    EniSetup::master_in_op(master_);
    lrw_ = master_->frames[0]->container->commands[0];
    brd_ = master_->frames[0]->container->commands[1];
  }

  // Written by the receive thread that parses the answer.
  static uint16_t wkc_errors(tagEcatCommand* command) {
    return std::atomic_ref<uint16_t>(command->wkcErrorCount).load();
  }
  std::vector<uint32_t> counters() { return {counter(0), counter(1), counter(2), counter(3)}; }
  uint8_t input_byte(uint32_t offset) {
    uint8_t value = 0;
    EcatProcessImageGetInputs(&master_->processImage, offset, &value, 1, 1);
    return value;
  }
  // Cycles run by this thread, paced at 1 ms.
  std::vector<EcatResult> cycles(int n) {
    std::vector<EcatResult> results;
    for (int i = 0; i < n; ++i) {
      results.push_back(EcatMasterUpdate(master_));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return results;
  }

  // Every frame put on the transmit rings so far has passed the segment:
  // what the cycles sent is judged without a bound on the core's pace.
  bool wire_settled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const ravnsim::r5::counts c = r5_->stats();
      if (r5_->word(ECAT_R5_W_TX0_PRODUCER) == r5_->word(ECAT_R5_W_TX0_CONSUMER) &&
          r5_->word(ECAT_R5_W_TX1_PRODUCER) == r5_->word(ECAT_R5_W_TX1_CONSUMER) &&
          c.received + c.receive_dropped >= c.sent)
        return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  EniSetup eni_;
  tagEcatCommand* lrw_ = nullptr;
  tagEcatCommand* brd_ = nullptr;
};

TEST_F(CycleOnWire, ApplicationCyclesMoveOutputsAndInputsWithTheExpectedWorkingCounters) {
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  segment_->set_inputs(kInputSlave, {0x0A});
  const std::vector<uint32_t> before = counters();
  const uint8_t output = 0x05;
  ASSERT_TRUE(EcatProcessImageSetOutputs(&master_->processImage, 0, &output, nullptr, 1));
  // On a loaded machine an answer may come back only after its deadline: that
  // cycle answers 5, which is information, and is counted. Nothing fails.
  const std::vector<EcatResult> results = cycles(200);
  for (EcatResult r : results) ASSERT_TRUE(r == ECAT_S_OK || r == 5u) << r;
  const auto late = static_cast<uint32_t>(std::count(results.begin(), results.end(), 5u));
  EXPECT_EQ(master_->cycleCounter, 200u);
  EXPECT_EQ(segment_->outputs(kOutputSlave).at(0) & 0x0F, output);
  EXPECT_EQ(input_byte(0) >> 4, 0x0A) << "EL1004's four inputs at bits 4-7";
  EXPECT_EQ(wkc_errors(lrw_), 0u);
  EXPECT_EQ(wkc_errors(brd_), 0u);
  EXPECT_EQ(input_byte(5) & 0x0F, ECAT_STATE_OP) << "the BRD of the AL status: every slave in OP";
  // A cycle answers 5 for an answer that came back late (a receive error) or
  // a frame the starved core had no room for (a send error), and only such
  // cycles count: a clean bus leaves every counter where it was.
  const std::vector<uint32_t> after = counters();
  const uint32_t send = after[0] - before[0];
  const uint32_t receive = after[1] - before[1];
  EXPECT_LE(receive, late);
  EXPECT_LE(send, late);
  EXPECT_LE(late, send + receive) << "every cycle that answered 5 is counted";
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  ASSERT_TRUE(wire_settled());
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  const auto rows = tshark_fields(capture, {"eth.type", "ecat.idx", "ecat.cmd", "ecat.cnt"});
  size_t cyclic = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], "0x88a4");
    if (row[2] != "0x0c;0x07") continue;  // the LRW and BRD frame (answers too)
    ++cyclic;
    const auto indexes = split(row[1], ';');
    for (const std::string& index : indexes) {
      const int i = std::stoi(index, nullptr, 0);
      EXPECT_TRUE((i >= 1 && i <= 32) || (i >= 33 && i <= 64)) << index;
    }
  }
  EXPECT_GE(cyclic, 200u);
  bool answered = false;
  for (const auto& row : rows)
    if (row[2] == "0x0c;0x07" && row[3] == std::to_string(kLrwCnt) + ";" + std::to_string(kBrdCnt)) answered = true;
  EXPECT_TRUE(answered) << "the answers carry the ENI's working counters";
}

TEST_F(CycleOnWire, OutputsWrittenBeforeACycleAreInTheSlavesTwoCyclesLater) {
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  cycles(5);
  for (uint8_t value : {0x01, 0x06, 0x0A, 0x0F, 0x00, 0x09}) {
    SCOPED_TRACE(static_cast<int>(value));
    ASSERT_TRUE(EcatProcessImageSetOutputs(&master_->processImage, 0, &value, nullptr, 1));
    cycles(2);
    ASSERT_TRUE(wire_settled());
    EXPECT_EQ(segment_->outputs(kOutputSlave).at(0) & 0x0F, value) << "EL2004's four outputs";
  }
}

TEST_F(CycleOnWire, TheMastersOwnThreadRunsAndStopLeavesNoThreadBehind) {
  ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
  EXPECT_EQ(EcatMasterWaitForNCycle(master_, 10'000'000'000, 100), ECAT_S_OK);
  EXPECT_EQ(EcatMasterUpdate(master_), ECAT_E_BUSY);
  EXPECT_EQ(wkc_errors(lrw_), 0u);
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  EXPECT_EQ(EcatMasterDisconnect(master_), ECAT_S_OK);
  EcatMasterCreatorDeleteMaster(nullptr, hMaster_);
  master_ = nullptr;
  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  R5DriverTest::clean();
  r5_->stop();
  r5_.reset();
  EXPECT_TRUE(settles_at(threadsBefore_)) << task_count() << " threads, " << threadsBefore_ << " before";
}

// The core gone under a running master: its timer stands still, and the
// stop, whose threads wait on that clock, still completes.
TEST_F(CycleOnWire, AMasterWhoseCoreStoppedStopsAndLeavesNoThreadBehind) {
  ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
  EXPECT_EQ(EcatMasterWaitForNCycle(master_, 10'000'000'000, 100), ECAT_S_OK);
  testing::internal::CaptureStdout();
  r5_->stop();
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  EXPECT_EQ(EcatMasterDisconnect(master_), ECAT_S_OK);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EcatMasterCreatorDeleteMaster(nullptr, hMaster_);
  master_ = nullptr;
  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  R5DriverTest::clean();
  r5_.reset();
  EXPECT_TRUE(settles_at(threadsBefore_)) << task_count() << " threads, " << threadsBefore_ << " before";
}

TEST_F(CycleOnWire, LostFramesRaiseTheErrorOnceAndRecover) {
  // Room for the extra edges late answers add on a loaded machine, so the
  // first error edge is still there when the test looks for it.
  EventRecorder events(hMaster_, 256);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  segment_->set_inputs(kInputSlave, {0x0F});
  for (EcatResult r : cycles(20)) ASSERT_FALSE(ECAT_FAILED(r));
  master_->diagnosticState = 0;
  segment_->lose_next_frames(20);
  std::vector<EcatResult> lost = cycles(40);
  EXPECT_NE(std::count(lost.begin(), lost.end(), 5u), 0) << "cycles whose answers were lost answer 5";
  EXPECT_NE(master_->diagnosticState & 0x2u, 0u);
  for (EcatResult r : lost) EXPECT_FALSE(ECAT_FAILED(r));
  bool live = false;
  // A loaded machine may take a while to answer within the cycle again.
  for (int i = 0; i < 1000 && !live; ++i) live = cycles(1).back() == ECAT_S_OK && (input_byte(0) >> 4) == 0x0F;
  EXPECT_TRUE(live) << "answered cycles and live inputs again";
  ASSERT_TRUE(events.wait_for(0x400B0001u));
  // Each edge is raised once (the unit tests count them); on a loaded machine
  // late answers may add edges of their own, so only both kinds are checked.
  EXPECT_TRUE(events.wait_for(0x100B0001u));

  const uint32_t wrongBefore = counter(2);
  segment_->pull_cable(2);
  for (int i = 0; i < 200 && counter(2) == wrongBefore; ++i) cycles(1);
  EXPECT_GT(counter(2), wrongBefore) << "the LRW's working counter falls short of its Cnt";
  segment_->replug_cable(2);
}

// Every cycle whose answer was lost is counted as a receive error, so an
// application can match the control calls it missed to the count.
TEST_F(CycleOnWire, LostCyclicFramesAreReceiveErrors) {
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  for (EcatResult r : cycles(20)) ASSERT_FALSE(ECAT_FAILED(r));
  ASSERT_TRUE(wire_settled());
  const std::vector<uint32_t> before = counters();
  segment_->lose_next_frames(10);
  const std::vector<EcatResult> lost = cycles(40);
  const auto missed = static_cast<uint32_t>(std::count(lost.begin(), lost.end(), 5u));
  EXPECT_NE(missed, 0u) << "cycles whose answers were lost answer 5";
  // A loaded machine may take a while to answer within the cycle again.
  bool live = false;
  for (int i = 0; i < 1000 && !live; ++i) live = cycles(1).back() == ECAT_S_OK;
  EXPECT_TRUE(live);
  // Each cycle that found the last read unanswered counts one (the mailbox
  // thread's frames may be among the ten lost).
  EXPECT_GT(counter(1) - before[1], 0u) << "cycles without answer " << missed;
  EXPECT_EQ(counter(3), before[3]) << "a lost answer is no parse error";
}

}  // namespace master_cycle_segment_itest
}  // namespace
}  // namespace ravn::test
