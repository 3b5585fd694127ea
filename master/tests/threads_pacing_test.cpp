// Pacing of the master threads on an injected clock: each loop runs on the
// test's own thread (no real-time scheduling), jobs advance the clock by a
// scripted duration, and the test reads when each job started.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ravn/master/osal_drv.h"
#include "osal/threads_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "osal/osal_clock.h"
#include "ravn/master/threads.h"

namespace {
namespace threads_pacing_test {

using ravn::osal::ManualClock;
using ravn::osal::ScopedClock;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 1'000'000'000;

// The script the jobs follow; one per test.
struct Script {
  ManualClock* clock = nullptr;
  tagEcatMasterThread* thread = nullptr;
  std::vector<uint64_t> durations;
  std::vector<uint64_t> starts;  // master system time at each job start
  std::vector<size_t> hooks;     // jobs done when the mailbox timer hook ran
  bool started_inside = true;
};

Script* g_script = nullptr;

EcatResult job(tagEcatMaster* master) {
  Script& s = *g_script;
  s.started_inside = s.started_inside && EcatMasterThreadIsStarted(s.thread) == 1;
  s.starts.push_back(EcatGetSystemTimeNs(master->driver));
  s.clock->advance(s.durations[s.starts.size() - 1]);
  return ECAT_S_OK;
}

uint32_t done(tagEcatMaster*) { return g_script->starts.size() >= g_script->durations.size() ? 1u : 0u; }

void hook(void*) { g_script->hooks.push_back(g_script->starts.size()); }

class Pacing : public ::testing::Test {
 protected:
  ManualClock clock{kStart};
  ScopedClock use{clock};
  tagEcatMaster* master = nullptr;
  tagEcatMasterThread thread{};
  Script script;

  void SetUp() override {
    master = EcatMasterCreate(nullptr);
    ASSERT_NE(master, nullptr);
    script.clock = &clock;
    script.thread = &thread;
    g_script = &script;
  }
  void TearDown() override {
    g_script = nullptr;
    EcatMasterDestroy(master);
  }

  // Job starts relative to the first one, in ns.
  std::vector<uint64_t> run(uint16_t kind, uint32_t cycle_us, std::vector<uint64_t> durations) {
    script.durations = std::move(durations);
    EXPECT_EQ(EcatMasterThreadSetParams(&thread, kind, kind, cycle_us), ECAT_S_OK);
    EXPECT_EQ(ravn::threads::run_inline(job, done, master, &thread, 0), 1u);
    EXPECT_EQ(thread.context, nullptr);
    EXPECT_EQ(EcatMasterThreadIsStarted(&thread), 0);
    EXPECT_TRUE(script.started_inside);
    std::vector<uint64_t> relative;
    for (uint64_t s : script.starts) relative.push_back(s - script.starts.front());
    return relative;
  }
};

TEST_F(Pacing, HighThreadKeepsThePeriodAndDropsOnlyWholeMissedPeriods) {
  const uint64_t P = kMs;
  master->cycleTimeNs = P;
  // The third job overruns by one and a half periods: the due time that passed
  // entirely is dropped, the one it ran into still runs (late), and the
  // schedule afterwards is the original one.
  const auto starts = run(ECAT_MASTER_THREAD_KIND_HIGH, 1000, {P / 5, P / 5, 5 * P / 2, P / 5, P / 5, P / 5});
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, P, 2 * P, 9 * P / 2, 5 * P, 6 * P}));
  // The first job starts one period after the cycle-aligned zero tick.
  EXPECT_EQ(script.starts.front(), (kStart / P + 2) * P);
  EXPECT_EQ(thread.intervalMinNs, P / 2);
  EXPECT_EQ(thread.intervalMaxNs, 5 * P / 2);
  EXPECT_EQ(thread.intervalAvgNs, 6 * P / 5);
}

TEST_F(Pacing, HighThreadSkipsTwoPeriodsAfterAnOverrunOfThree) {
  const uint64_t P = kMs;
  master->cycleTimeNs = P;
  const auto starts = run(ECAT_MASTER_THREAD_KIND_HIGH, 1000, {P / 5, P / 5, 7 * P / 2, P / 5, P / 5, P / 5});
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, P, 2 * P, 11 * P / 2, 6 * P, 7 * P}));
}

TEST_F(Pacing, HighThreadWithoutCycleRunsAtTheAutoRecoveryTimeout) {
  master->autoRecoveryTimeoutMs = 250;
  EXPECT_EQ(run(ECAT_MASTER_THREAD_KIND_HIGH, 0, {kMs, kMs, kMs}),
            (std::vector<uint64_t>{0, 250 * kMs, 500 * kMs}));
  EXPECT_EQ(thread.cycleTimeUs, 250'000u);
}

TEST_F(Pacing, HighThreadWithoutCycleOrTimeoutRunsEvery100ms) {
  master->autoRecoveryTimeoutMs = 0;
  EXPECT_EQ(run(ECAT_MASTER_THREAD_KIND_HIGH, 0, {kMs, kMs}), (std::vector<uint64_t>{0, 100 * kMs}));
  EXPECT_EQ(thread.cycleTimeUs, 0u);
}

TEST_F(Pacing, WorkerThreadPausesAfterALateJobAndReturnsToTheSchedule) {
  const uint64_t P = 10 * kMs;
  master->cycleTimeNs = P;
  // Late by 1.5 periods: one whole period dropped, then a fixed 1 ms pause,
  // then the next job at once (it is due), then the original grid again.
  const auto starts = run(ECAT_MASTER_THREAD_KIND_LOW, 10'000, {P / 5, 5 * P / 2, P / 5, P / 5});
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, P, 7 * P / 2 + kMs, 4 * P}));
  EXPECT_TRUE(script.hooks.empty());  // only the mailbox thread calls the hook
}

TEST_F(Pacing, MailboxThreadCallsTheTimerHookAfterEveryJob) {
  const uint64_t P = 2 * kMs;
  master->cycleTimeNs = P;
  master->mailboxTimerHook = hook;
  const auto starts = run(ECAT_MASTER_THREAD_KIND_MID, 2000, {P / 2, P / 2, P / 2});
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, P, 2 * P}));
  EXPECT_EQ(script.hooks, (std::vector<size_t>{1, 2, 3}));
}

TEST_F(Pacing, AZeroPeriodIsRefusedForTheMailboxAndWorkerThreads) {
  for (uint16_t kind : {ECAT_MASTER_THREAD_KIND_MID, ECAT_MASTER_THREAD_KIND_LOW}) {
    ASSERT_EQ(EcatMasterThreadSetParams(&thread, 1, kind, 0), ECAT_S_OK);
    EXPECT_EQ(ravn::threads::run_inline(job, done, master, &thread, 0), 0u);
    EXPECT_EQ(thread.context, nullptr);
    EXPECT_EQ(EcatMasterThreadCreate(job, done, master, &thread, 10, 1 << 20, ECAT_THREADS_NOT_SET), 0u);
    EXPECT_EQ(thread.context, nullptr);
  }
  EXPECT_TRUE(script.starts.empty());
}

TEST_F(Pacing, EveryThreadLeavesItsTraceLine) {
  uint32_t check = 0;
  ASSERT_EQ(EcatErrorSetTraceMode(&master->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
  master->error.severityMask = 0xFFFF;
  master->error.locationMask = 0xFFFF;
  master->cycleTimeNs = kMs;
  run(ECAT_MASTER_THREAD_KIND_HIGH, 1000, {kMs / 10});
  char text[300] = {};
  uint32_t length = 0;
  uint16_t severity = 0;
  uint16_t location = 0;
  ASSERT_EQ(EcatErrorGetErrorDesc(&master->error, &severity, &location, text, sizeof(text) - 1, &length), ECAT_S_OK);
  const std::string line(text, length);
  EXPECT_EQ(severity, 1);
  EXPECT_EQ(location, ECAT_TRACE_LOCATION_MASTER);
  EXPECT_TRUE(std::regex_search(line, std::regex("Thread TX high: pthread:[0-9a-fA-F]+, prio=0, cycle=1000000ns")))
      << line;
}

TEST_F(Pacing, DebugLinesNameTheFunctionAndLine) {
  const uint32_t old = ecatdbg;
  ecatdbg = 1u << 30;
  master->cycleTimeNs = 10 * kMs;
  testing::internal::CaptureStdout();
  run(ECAT_MASTER_THREAD_KIND_LOW, 10'000, {kMs});
  const std::string out = testing::internal::GetCapturedStdout();
  ecatdbg = old;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(ravn: \d+\.\d{6}: EcatMasterThreadCreate<270>: Ecat Thread\(0\) zero tick is: 1010000000\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(ravn: \d+\.\d{6}: thread_entry_l<179>: \+\+\+ thread prio=0, cycle_time=10000000\n)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(ravn: \d+\.\d{6}: thread_entry_l<206>: ---\n)"))) << out;
}

TEST(ThreadRecord, DestroyAndQueriesTolerateMissingParts) {
  EcatMasterThreadDestroy(nullptr);
  tagEcatMasterThreadContext* none = nullptr;
  EcatMasterThreadDestroy(&none);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(EcatMasterThreadIsStarted(nullptr), 0);
  tagEcatMasterThread thread{};
  EcatMasterThreadCalcStatistics(&thread, 5);  // no context: nothing to measure
  EXPECT_EQ(thread.intervalAvgNs, 0u);
  EXPECT_EQ(EcatMasterThreadSetParams(nullptr, 0, 0, 0), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatMasterThreadSetParams(&thread, 3, 2, 1234), ECAT_S_OK);
  EXPECT_EQ(thread.tag, 3);
  EXPECT_EQ(thread.kind, 2);
  EXPECT_EQ(thread.cycleTimeUs, 1234u);
  EXPECT_EQ(EcatMasterThreadGetCurrentThreadId(), static_cast<uint64_t>(pthread_self()));
}

}  // namespace threads_pacing_test
}  // namespace
