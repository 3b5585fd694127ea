// The worker pass on its own thread (scans that lose and find a slave again,
// so the line is identified anew and the active list re-stored; the
// statistics second; the diagnostic and auto-recovery passes) while a cycle
// thread runs and API threads read what the worker writes: statistics and
// their reset, DL status and information, network state, active positions,
// the diagnostic readers. The ThreadSanitizer run checks the sharing; here
// every answer must stay whole and within what the line can show.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "ravn/master/identify.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/statistics.h"
#include "tests/worker_support.h"

namespace ravn::test {
namespace {
namespace worker_concurrency_itest {

constexpr uint16_t kSlaves = 4;
constexpr int kPasses = 40;
constexpr int kMinimumReads = 3;
constexpr uint16_t kAbsent = 0xFFFF;

uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); }

// Register 0x0110 of slave i as the bench's line holds it.
uint16_t dl_status_of(uint16_t i) { return static_cast<uint16_t>((i + 1 == kSlaves ? kDlLast : kDlInLine) << 8); }

class WorkerConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    b.driver.keep_sent(false);
    m = b.master();
    for (uint16_t i = 0; i < kSlaves; ++i) {
      numbers[i] = i;
      addresses[i] = static_cast<uint16_t>(0x1001 + i);
    }
    // Cycle time 0: the test's own thread drives the cycles, as an
    // application does; a watchdog never fed makes each cycle set its bit.
    m->processThread.started = 1;
    ASSERT_EQ(EcatMasterEnableWatchdog(m, 1, 1), ECAT_S_OK);
  }

  // Runs the worker passes while `readers` and a cycle thread run beside them.
  void run(const std::vector<void (WorkerConcurrency::*)()>& readers) {
    std::vector<std::thread> threads;
    threads.emplace_back([this] {
      while (!done.load()) {
        EcatMasterUpdate(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (auto reader : readers)
      threads.emplace_back([this, reader] {
        for (int i = 0; !done.load() || i < kMinimumReads; ++i) (this->*reader)();
      });
    for (int pass = 0; pass < kPasses; ++pass) {
      // A slave drops off the end of the line and comes back: the line is
      // identified anew, and once whole the active list is stored again.
      // Later the whole line goes: the fourth failed count takes the master
      // to the offline state, and the line comes back from there.
      const int step = pass % 10;
      const uint16_t present = step == 1 ? kSlaves - 1 : step >= 4 && step <= 8 ? 0 : kSlaves;
      b.set_present(present);
      {
        // Port 0's invalid-frame counter moves: the error-counter read stores new values.
        std::lock_guard<std::mutex> lock(b.wire);
        for (EscLine::Esc& e : b.line.escs) e.reg[0x0300] = static_cast<uint8_t>(pass);
      }
      // The statistics second, the error-counter read and the scan are due.
      std::atomic_ref<uint32_t>(m->statisticsTimeBaseMs).store(now_ms() - 2000u, std::memory_order_relaxed);
      m->nextDiagnosticReadMs = 0;
      EXPECT_EQ(EcatMasterSetRescanTimeout(m, 1000), ECAT_S_OK);
      EXPECT_EQ(EcatMasterProcessWorkerTasks(m), 1);
      // This thread wrote them.
      if (present != 0 || step >= 7) {
        EXPECT_EQ(m->foundCounts[0], present) << pass;
      }
      if (step == 2 || step == 9) {
        EXPECT_EQ(m->activeSlaveCount, kSlaves) << pass;
      }
    }
    done = true;
    for (std::thread& t : threads) t.join();

    // The line is whole again: every slave active at its own position.
    ASSERT_EQ(b.settle(), ECAT_S_OK);
    ASSERT_EQ(m->activeSlaveCount, kSlaves);
    for (uint16_t i = 0; i < kSlaves; ++i) {
      EXPECT_EQ(m->activeSlaves[i], b.slave(i));
      EXPECT_EQ(b.slave(i)->activePosition, i);
    }
  }

  // The readers, one API thread each.
 public:
  void statistics() {
    tagEcatStatistics s{};
    EXPECT_EQ(EcatMasterGetStatistics(m, &s), ECAT_S_OK);
    EXPECT_EQ(s.cycleAverageUs, 0u) << "no process-data thread of the master's own";
    if (++statisticsReads % 4 == 0) {
      EXPECT_EQ(EcatMasterResetStatistics(m), ECAT_S_OK);
    }
  }

  void network_state() {
    uint16_t line = 0, a = 0, c = 0;
    EXPECT_EQ(EcatMasterGetNetworkState(m, &line, &a, &c), ECAT_S_OK);
    EXPECT_TRUE(a == 0 || a == kSlaves - 1 || a == kSlaves) << a;
    uint16_t positions[kSlaves] = {};
    EXPECT_EQ(EcatMasterGetSlaveActiveIndexPos(m, kSlaves, numbers, positions), ECAT_S_OK);
    for (uint16_t p : positions) EXPECT_TRUE(p < kSlaves || p == kAbsent) << p;
    uint16_t count = 0;
    if (EcatMasterScanSlaveCount(m, &count) == ECAT_S_OK) {
      EXPECT_TRUE(count == 0 || count == kSlaves - 1 || count == kSlaves) << count;
    }
    // The station-address check of the active list, which an API thread may run.
    EcatMasterFastValidateActiveSlaves(m);
  }

  void dl_queries() {
    uint16_t status[kSlaves] = {};
    if (EcatMasterGetDLStatus(m, kSlaves, numbers, status) == ECAT_S_OK) {
      for (uint16_t i = 0; i < kSlaves; ++i) EXPECT_TRUE(status[i] == dl_status_of(i) || status[i] == 0) << i;
    }
    uint16_t byAddress[kSlaves] = {};
    if (EcatMasterGetDLStatusByFixAddress(m, kSlaves, addresses, byAddress) == ECAT_S_OK) {
      for (uint16_t i = 0; i < kSlaves; ++i) EXPECT_TRUE(byAddress[i] == dl_status_of(i) || byAddress[i] == 0) << i;
    }
    uint8_t info[kSlaves * 10] = {};
    EcatMasterGetDLInfo(m, kSlaves, numbers, info);
  }

  void diagnostics() {
    uint32_t word = 0;
    EXPECT_EQ(EcatMasterGetDiagnosticState(m, &word), ECAT_S_OK);
    _ECAT_MASTER_DIAGNOSTIC_INFO master{};
    _ECAT_SLAVE_DIAGNOSTIC_INFO records[kSlaves] = {};
    EXPECT_EQ(EcatMasterGetDiagnostics(m, &master, kSlaves, numbers, records), ECAT_S_OK);
    uint32_t flags[kSlaves] = {};
    _ECAT_SII_CONST_CONTENT_SHORT identities[kSlaves] = {};
    EXPECT_EQ(EcatMasterGetSlaveDiagnosticStates(m, &word, kSlaves, numbers, flags, identities), ECAT_S_OK);
    for (uint16_t i = 0; i < kSlaves; ++i) {
      EXPECT_EQ(flags[i] & ECAT_DIAG_SLAVE_UNKNOWN, 0u) << i;
      // An identity is the matched slave's whole, or none.
      if (identities[i].vendorId != 0) {
        EXPECT_EQ(identities[i].productCode, product_of(i)) << i;
      }
    }
  }

 protected:
  WorkerBench b{kSlaves};
  tagEcatMaster* m = nullptr;
  uint16_t numbers[kSlaves] = {};
  uint16_t addresses[kSlaves] = {};
  std::atomic<bool> done{false};
  int statisticsReads = 0;  // the statistics reader's own
};

TEST_F(WorkerConcurrency, StatisticsAndNetworkStateWhileTheWorkerRuns) {
  run({&WorkerConcurrency::statistics, &WorkerConcurrency::network_state});
}

TEST_F(WorkerConcurrency, DlQueriesWhileTheWorkerRuns) { run({&WorkerConcurrency::dl_queries}); }

TEST_F(WorkerConcurrency, DiagnosticReadersWhileTheWorkerRuns) { run({&WorkerConcurrency::diagnostics}); }

TEST_F(WorkerConcurrency, EveryReaderAtOnce) {
  run({&WorkerConcurrency::statistics, &WorkerConcurrency::network_state, &WorkerConcurrency::dl_queries,
       &WorkerConcurrency::diagnostics});
}

}  // namespace worker_concurrency_itest
}  // namespace
}  // namespace ravn::test
