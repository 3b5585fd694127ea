// The convenience layer's cycle synchronisation object on a master that
// cycles on its own thread over the coupler fixture's segment: a waiter is
// woken by the cycles (never more often than they run), and the object is
// made and destroyed a few hundred times while the cycle keeps calling its
// hook (ASan, TSan).
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_on_segment.h"
#include "qel/qel_sync.h"
#include "ravn/master/master.h"
#include "ravn/master/qel.h"

namespace ravn::test {
namespace {
namespace convenience_sync_segment_itest {

using namespace std::chrono_literals;

constexpr uint8_t kOp = 8;

// Waits up to the bound for the object to be set and takes the signal back.
bool wait_and_reset(tagQELSync* sync, std::chrono::milliseconds bound) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ns = deadline.tv_nsec + std::chrono::nanoseconds(bound).count();
  deadline.tv_sec += ns / 1'000'000'000;
  deadline.tv_nsec = ns % 1'000'000'000;
  pthread_mutex_lock(&sync->lock);
  int r = 0;
  while (sync->signalled == 0 && r == 0) r = pthread_cond_timedwait(&sync->condition, &sync->lock, &deadline);
  const bool set = sync->signalled != 0;
  sync->signalled = 0;
  pthread_mutex_unlock(&sync->lock);
  return set;
}

class QelSyncOnSegment : public ApiOnSegment {
 protected:
  void SetUp() override {
    ApiOnSegment::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_in(kOp, 10000));
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, hMaster_, &record_), ECAT_S_OK);
  }
  uint32_t cycles() { return std::atomic_ref<uint32_t>(record_->cycleCounter).load(); }
  tagEcatMaster* record_ = nullptr;
};

TEST_F(QelSyncOnSegment, AWaiterIsWokenByTheMastersCycles) {
  tagQELSync* sync = nullptr;
  ASSERT_EQ(QELSyncCreate(hMaster_, nullptr, &sync), ECAT_S_OK);
  ASSERT_TRUE(wait_and_reset(sync, 5s));
  const uint32_t first = cycles();
  int woken = 0;
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end)
    if (wait_and_reset(sync, 5s)) ++woken;
  const uint32_t ran = cycles() - first;
  EXPECT_GT(woken, 100) << "a 1 ms cycle for a second";
  EXPECT_LE(woken, static_cast<int>(ran) + 1) << "one wake-up a cycle at most";
  EXPECT_EQ(QELSyncDestroy(hMaster_, sync), ECAT_S_OK);
}

TEST_F(QelSyncOnSegment, MadeAndDestroyedWhileTheCycleRuns) {
  for (int i = 0; i < 300; ++i) {
    tagQELSync* sync = nullptr;
    ASSERT_EQ(QELSyncCreate(hMaster_, nullptr, &sync), ECAT_S_OK);
    // Destroyed right after a cycle set it, or while the next one may be
    // inside the hook.
    if (i % 2 == 0) {
      EXPECT_TRUE(wait_and_reset(sync, 5s)) << i;
    }
    ASSERT_EQ(QELSyncDestroy(hMaster_, sync), ECAT_S_OK);
  }
  uint8_t state = 0;
  EXPECT_EQ(EcatGetMasterState(hMaster_, &state), ECAT_S_OK);
  EXPECT_EQ(state, kOp);
}

}  // namespace convenience_sync_segment_itest
}  // namespace
}  // namespace ravn::test
