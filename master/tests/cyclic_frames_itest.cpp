// Prepared frames under two threads: the cycle thread runs passes and
// prepares again now and then, while the driver's thread delivers answers
// that run the write pass. Bounded; meant for the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/cyclic_frames_support.h"

namespace ravn::test {
namespace {
namespace cyclic_frames_itest {

TEST(CyclicFramesThreads, AnswersRunWritePassesWhileTheCycleRunsAndPrepares) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), std::chrono::microseconds(50));
  CyclicMaster m(driver);
  m.master()->separateIOUpdate = 1;
  m.master()->requestedCycleTimeUs = 1000;
  m.frame(0, {{.code = ECAT_CMD_LRD, .length = 700},
              {.code = ECAT_CMD_LRD, .length = 700, .inputOffset = 700},
              {.code = ECAT_CMD_LWR, .length = 8, .outputOffset = 8}});
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  uint32_t good = 0;
  for (int p = 1; p <= 3000; ++p) {
    std::atomic_ref<uint32_t>(m.master()->cycleCounter).fetch_add(1, std::memory_order_relaxed);
    const EcatResult r = m.pass(ECAT_PASS_COMBINED);
    ASSERT_TRUE(r == ECAT_S_OK || r == ECAT_PASS_SEND_FAILED) << r;
    good += r == ECAT_S_OK;
    if (p % 500 == 0) {
      ASSERT_EQ(m.prepare(), ECAT_S_OK);  // a state change
    }
    if (p % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  driver.drain();
  // The hooks ran on the driver's thread; their lists are read once it is idle.
  ASSERT_EQ(m.prepare(), ECAT_S_OK);
  EXPECT_GT(good, 0u);
  EXPECT_FALSE(m.reads.empty());
  EXPECT_FALSE(m.writes.empty());
}

}  // namespace cyclic_frames_itest
}  // namespace
}  // namespace ravn::test
