// Start, the master's own cycles and stop against a fake driver that answers
// from its own thread: the threads a start makes, what a failing start
// leaves behind (nothing), and stops racing each other and a start.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/command_container.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/slave.h"
#include "support/library.h"
#include "tests/master_record_support.h"
#include "tests/support/fake_driver.h"
#include "tests/support/task_count.h"
#include "tests/support/thread_keys.h"

namespace {
namespace master_start_itest {

using namespace ravn::test;

// Starts and stops a connected master with real threads and compares the number of tasks with a
// count taken before the start. SetUp fills in by hand what a start needs, connects the master and
// then records that baseline. The tests start the master, let it or the application run cycles,
// and expect a stop or a failed start to bring the count back to the baseline. The connection
// outlives a stop, so TearDown stops first and disconnects second.
class Started : public LibraryTest {
 protected:
  void SetUp() override {
    // Modest priorities: the master's threads must not starve a small machine.
    init(std::string("[QELMaster]\n") + kWireThreadKeys);
    create("QELMaster", &master_);
    ASSERT_NE(master_, nullptr);
    master_->paramFlags = ECAT_MASTER_PARAM_NAME;
    master_->configuredCycleTimeUs = 1000;
    ASSERT_TRUE(EcatProcessImageCreateProcessImage(&master_->processImage, 16, 16));
    ASSERT_EQ(EcatSendSchedulerInitialize(&master_->sendScheduler, 1514, 128), ECAT_S_OK);
    tagEcatFrame* frame = add_frame(master_, {Cyclic{0x10000, 4, 0, 0}});
    ASSERT_NE(frame, nullptr);
    // The mask includes the bit of ECAT_STATE_OP, the state the master is given below, so the
    // cycles have a command to send.
    frame->container->commands[0]->u.cyclic.stateMask = 0x0F;
    // EcatMasterPostInitSteps is not called here, so the per-cycle frame is made by hand. Its 8
    // places are more than the single cyclic command needs.
    master_->cycleFrame = EcatFrameCreate(0);
    ASSERT_EQ(EcatCommandContainerInitVector(master_->cycleFrame->container, 8), ECAT_S_OK);
    master_->masterState = ECAT_STATE_OP;
    const std::u16string name = u"ravn0";
    ASSERT_EQ(EcatMasterConnect(master_, 0, reinterpret_cast<const uint16_t*>(name.c_str()), nullptr,
                                driver_.table()),
              ECAT_S_OK);
    // Taken after the connect, so a thread the fake driver already runs belongs to the baseline
    // and is not mistaken for one of the master's.
    baseline_ = task_count();
  }
  void TearDown() override {
    // Disconnect refuses a started master with 0x802F, so the stop must come first. Results are
    // not checked because a test may have stopped the master already.
    EcatMasterStop(master_);
    EcatMasterDisconnect(master_);
    LibraryTest::TearDown();
  }

  FakeDriver driver_{FakeDriver::Mode::Thread, echo_responder([](uint8_t) { return uint16_t{1}; })};
  tagEcatMaster* master_ = nullptr;
  size_t baseline_ = 0;
};

TEST_F(Started, OwnThreadRunsTheCyclesAndStopLeavesNoThreadBehind) {
  ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
  EXPECT_GE(task_count(), baseline_ + 3) << "worker, mailbox and process-data thread";
  EXPECT_EQ(EcatMasterStart(master_, 1000, 10000, 0), 0x802Fu);
  // 100 cycles of 1000 us take about 100 ms, so the 5 s limit leaves ample room for a slow
  // machine.
  EXPECT_EQ(EcatMasterWaitForNCycle(master_, 5'000'000'000, 100), ECAT_S_OK);
  EXPECT_EQ(EcatMasterUpdate(master_), ECAT_E_BUSY) << "the master runs its own cycles";
  EXPECT_EQ(EcatMasterUpdateSeparate(master_, 1), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterDisconnect(master_), 0x802Fu);
  EXPECT_FALSE(driver_.sent().empty());

  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  // The started flag alone would not show a thread that was never joined, hence the count of
  // tasks.
  EXPECT_TRUE(settles_at(baseline_));
  EXPECT_EQ(master_->masterState, ECAT_STATE_INIT);
  EXPECT_EQ(master_->processThread.started, 0u);
  EXPECT_EQ(master_->mailboxRequests, nullptr);
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK) << "a second stop finds nothing to stop";
  // Stop ends the threads but keeps the driver bound; only a disconnect releases it.
  EXPECT_EQ(EcatMasterIsConnected(master_), 1u);
}

TEST_F(Started, CycleTimeZeroLeavesTheCyclesToTheApplication) {
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  EXPECT_EQ(master_->processThread.started, 1u) << "counts as started";
  // The started flag is 1 although no process-data thread exists, so the flag must not be read as
  // proof of a thread.
  EXPECT_EQ(master_->processThread.context, nullptr);
  // This comes from the configured 1000 us of SetUp, because the start itself passed 0.
  EXPECT_EQ(master_->cycleTimeNs, 1'000'000u);
  EXPECT_GE(task_count(), baseline_ + 2) << "worker and mailbox thread";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(EcatMasterUpdate(master_), ECAT_S_OK);
    driver_.drain();
  }
  // Every update is one cycle and nothing else runs cycles here, so the count is exactly 20.
  EXPECT_EQ(master_->cycleCounter, 20u);
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  EXPECT_TRUE(settles_at(baseline_));
}

TEST_F(Started, StopSetsEverySlaveToInitAndClearsItsErrorAndItsAcknowledgeRequest) {
  for (uint16_t station : {1001, 1002}) ASSERT_TRUE(EcatMasterAddSlave(master_, make_slave(station, master_)));
  // With cycle time 0 there is no process-data thread, and the test calls no update, so no cycle
  // runs between the writes below and the stop.
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  // As a slave that reported an AL error and waits for its acknowledge.
  for (uint16_t i = 0; i < master_->slaveCount; ++i) {
    tagEcatSlave* slave = master_->slaves[i];
    EcatSlaveSetState(slave, ECAT_STATE_OP | ECAT_SLAVE_AL_ERROR);
    slave->errorIndication = 1;
    slave->errorClearRequest = 1;
  }
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  EXPECT_EQ(master_->masterState, ECAT_STATE_INIT);
  for (uint16_t i = 0; i < master_->slaveCount; ++i) {
    SCOPED_TRACE(i);
    const tagEcatSlave* slave = master_->slaves[i];
    // The mask leaves the state bits only, so this line does not judge the error bit that was set
    // with OP.
    EXPECT_EQ(slave->alState & 0x0F, ECAT_STATE_INIT);
    EXPECT_EQ(slave->errorIndication, 0u);
    EXPECT_EQ(slave->errorClearRequest, 0u);
  }
}

TEST_F(Started, StopEndsTheThreadsEvenWhenTheDriverNoLongerReportsOpen) {
  ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
  driver_.set_opened(false);
  // The result is the one a stop without a connection gives, yet the threads must be joined all
  // the same.
  EXPECT_EQ(EcatMasterStop(master_), 0x8008u);
  EXPECT_TRUE(settles_at(baseline_));
  EXPECT_EQ(master_->processThread.started, 0u);
  EXPECT_EQ(master_->mailboxRequests, nullptr);
  // Reopened so that TearDown's stop and disconnect meet an open driver again.
  driver_.set_opened(true);
}

// Answers with success for every class and changes the priority only for the class its context
// names. The start therefore fails when it makes that thread, not when it asks for the priority.
EcatResult refuse_class(void* context, uint32_t threadClass, uint16_t* priority) {
  if (threadClass != *static_cast<uint32_t*>(context)) return ECAT_S_OK;
  *priority = 500;  // no SCHED_FIFO priority: the thread cannot be made
  return ECAT_S_OK;
}

// Fails the question itself, whatever the class, so no priority is ever delivered.
EcatResult fail_query(void*, uint32_t, uint16_t*) { return ECAT_E_FAIL; }

TEST_F(Started, AStartFailingAtALateStepLeavesNoThreadAndCanBeRepeated) {
  struct Case {
    const char* name;
    uint32_t threadClass;  // the class whose thread cannot be made
    bool queryFails;
  };
  // The later the refused thread is made, the more running threads the failing start has to end
  // again.
  const std::vector<Case> cases = {
      {"class query fails", ECAT_THREAD_CLASS_LOW, true},
      {"worker", ECAT_THREAD_CLASS_LOW, false},
      {"mailbox thread", ECAT_THREAD_CLASS_NORMAL, false},
      {"process-data thread", ECAT_THREAD_CLASS_RT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler gets a pointer to this variable, so it must be detached before the loop body
    // ends.
    uint32_t threadClass = c.threadClass;
    if (c.queryFails)
      ravn::object_attach<ECAT_CB_THREAD_PRIORITY>(master_->object, fail_query, nullptr);
    else
      ravn::object_attach<ECAT_CB_THREAD_PRIORITY>(master_->object, refuse_class, &threadClass);
    EXPECT_EQ(EcatMasterStart(master_, 1000, 10000, 0), 0x8030u);
    EXPECT_TRUE(settles_at(baseline_));
    EXPECT_EQ(master_->processThread.started, 0u);
    EXPECT_EQ(master_->stopRequest, 0u);
    EXPECT_EQ(EcatMasterIsConnected(master_), 1u);
    // Detaching names the same function and context as attaching. A handler left behind would
    // still be asked in the next case and in the final start.
    if (c.queryFails)
      EcatObjectDetach(master_->object, ECAT_CB_THREAD_PRIORITY, reinterpret_cast<EcatObjectHandlerFn>(fail_query),
                       nullptr);
    else
      EcatObjectDetach(master_->object, ECAT_CB_THREAD_PRIORITY, reinterpret_cast<EcatObjectHandlerFn>(refuse_class),
                       &threadClass);
  }
  // No new connect is needed: the failed starts left the connection usable.
  ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  EXPECT_TRUE(settles_at(baseline_));
}

TEST_F(Started, StopsRacingEachOtherAndAStartJoinEveryThreadOnce) {
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
    std::atomic<int> ok{0};
    std::vector<std::thread> racers;
    // A stop that finds nothing left to stop also answers ECAT_S_OK, so all three count whichever
    // of them does the work.
    for (int i = 0; i < 3; ++i)
      racers.emplace_back([&] { ok += EcatMasterStop(master_) == ECAT_S_OK ? 1 : 0; });
    // The result is ignored because both outcomes are valid: refused while the master still runs,
    // or accepted after a stop has finished.
    racers.emplace_back([&] { EcatMasterStart(master_, 1000, 10000, 0); });
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(ok.load(), 3);
    // The racing start may have come after the last stop and left a running master, which this
    // stop ends before the tasks are counted.
    EcatMasterStop(master_);
    EXPECT_TRUE(settles_at(baseline_));
  }
}

}  // namespace master_start_itest
}  // namespace
