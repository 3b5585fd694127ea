// The scan beside a running cycle: the receive thread sets bits of the
// diagnostic word without the diagnostic lock while the worker's scans
// refresh the word and take bit 0x8 out of it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "master/master_lifecycle.h"
#include "tests/worker_support.h"

namespace ravn::test {
namespace {
namespace worker_scan_cycle_itest {

TEST(WorkerScanCycle, BitsTheCycleSetsWhileTheLineIsScannedStay) {
  WorkerBench b(2);
  tagEcatMaster* m = b.master();
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  std::atomic_ref<uint32_t> word(m->diagnosticState);
  word.fetch_or(ECAT_DIAG_NO_NETWORK);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sets{0};
  std::thread cycle([&] {
    while (!stop) {
      ravn::master::set_diagnostic(m, ECAT_DIAG_DEFAULT_INPUTS);
      ++sets;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 50 || sets.load() == 0; ++i) EXPECT_EQ(b.scan(), ECAT_S_OK) << i;
  stop = true;
  cycle.join();
  EXPECT_NE(word.load() & ECAT_DIAG_DEFAULT_INPUTS, 0u);
  EXPECT_EQ(word.load() & ECAT_DIAG_NO_NETWORK, 0u);
}

}  // namespace worker_scan_cycle_itest
}  // namespace
}  // namespace ravn::test
