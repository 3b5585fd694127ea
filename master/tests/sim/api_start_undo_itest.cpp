// A start through the card API whose thread creation fails at each of its
// threads: the call returns the error without waiting on the threads it
// started (they may wait for the lock the call holds), leaves no thread, and
// the master starts again.
#include <gtest/gtest.h>

#include "api_on_segment.h"
#include "osal/threads_internal.h"
#include "support/task_count.h"

namespace ravn::test {
namespace {
namespace api_start_undo_itest {

constexpr EcatResult kThreadFailure = 0x8030;

class StartUndo : public ApiOnSegment {
 protected:
  void TearDown() override {
    ravn::threads::refuse_creation(0);
    ApiOnSegment::TearDown();
  }
};

TEST_F(StartUndo, AStartRefusedAtEachThreadReturnsTheErrorAndStartsAgain) {
  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatConnectMaster(hMaster_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr),
            ECAT_S_OK);
  ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, eni_.c_str()), ECAT_S_OK);
  // The driver's own threads start with the first start and stay: counted after it.
  ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), ECAT_S_OK);
  ASSERT_EQ(EcatStopCyclicOperation(hMaster_), ECAT_S_OK);
  const size_t baseline = task_count();
  // The worker, the mailbox thread, the process-data thread.
  for (const uint32_t nth : {1u, 2u, 3u}) {
    SCOPED_TRACE(nth);
    ravn::threads::refuse_creation(nth);
    EXPECT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), kThreadFailure);
    ravn::threads::refuse_creation(0);
    EXPECT_TRUE(settles_at(baseline)) << task_count() << " threads, " << baseline << " before";
    uint8_t started = 1;
    ASSERT_EQ(EcatIsMasterStarted(hMaster_, &started), ECAT_S_OK);
    EXPECT_EQ(started, 0);
    // Every call goes on: the lock was let go, the master is as before.
    ASSERT_EQ(EcatRequestMasterState(hMaster_, ECAT_STATE_INIT), ECAT_S_OK);
  }
  ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), ECAT_S_OK);
  ASSERT_EQ(EcatRequestMasterState(hMaster_, ECAT_STATE_PREOP), ECAT_S_OK);
  EXPECT_TRUE(reaches(hMaster_, ECAT_STATE_PREOP, std::chrono::seconds(30)));
  EXPECT_EQ(EcatStopCyclicOperation(hMaster_), ECAT_S_OK);
  EXPECT_TRUE(settles_at(baseline));
}

}  // namespace api_start_undo_itest
}  // namespace
}  // namespace ravn::test
