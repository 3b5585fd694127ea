// Master threads on the real clock with real scheduling: the attributes as
// the thread itself sees them, the stop and join, and creation refused when
// the process may not use real-time scheduling. Periods of 1 ms or more, low
// real-time priorities, jobs that only record and return.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "osal/drv_internal.h"
#include "ravn/master/master.h"
#include "ravn/master/threads.h"

namespace {
namespace threads_rt_itest {

constexpr uint32_t kLowRtPriority = 10;
constexpr uint32_t kStack = 256 * 1024;

bool realtime_allowed() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param{};
  param.sched_priority = 1;
  pthread_attr_setschedparam(&attr, &param);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(t, nullptr);
  return rc == 0;
}

// What the job saw of its own thread.
struct Seen {
  std::atomic<int> jobs{0};
  std::atomic<bool> exit{false};
  int policy = -1;
  int priority = -1;
  cpu_set_t cpus{};
  size_t stack = 0;
};

Seen* g_seen = nullptr;

EcatResult look_around(tagEcatMaster*) {
  Seen& s = *g_seen;
  if (s.jobs.load() == 0) {
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    pthread_getaffinity_np(pthread_self(), sizeof(s.cpus), &s.cpus);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s.stack);
      pthread_attr_destroy(&attr);
    }
  }
  s.jobs.fetch_add(1);
  return ECAT_S_OK;
}

uint32_t exit_when_told(tagEcatMaster*) { return g_seen->exit.load() ? 1u : 0u; }

bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

class RealThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!realtime_allowed()) GTEST_SKIP() << "real-time scheduling is not allowed here";
    master = EcatMasterCreate(nullptr);
    ASSERT_NE(master, nullptr);
    g_seen = &seen;
  }
  void TearDown() override {
    if (thread.context != nullptr) EcatMasterThreadDestroy(&thread.context);
    g_seen = nullptr;
    EcatMasterDestroy(master);
  }
  tagEcatMaster* master = nullptr;
  tagEcatMasterThread thread{};
  Seen seen;
};

TEST_F(RealThreads, TheThreadRunsUnderSchedFifoAtItsPriorityOnItsCpu) {
  ASSERT_EQ(EcatMasterThreadSetParams(&thread, 2, ECAT_MASTER_THREAD_KIND_LOW, 1000), ECAT_S_OK);
  ASSERT_EQ(EcatMasterThreadCreate(look_around, exit_when_told, master, &thread, kLowRtPriority, kStack, 0), 1u);
  ASSERT_TRUE(wait_for([&] { return seen.jobs.load() >= 1; }));
  EXPECT_EQ(seen.policy, SCHED_FIFO);
  EXPECT_EQ(seen.priority, static_cast<int>(kLowRtPriority));
  EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
  EXPECT_TRUE(CPU_ISSET(0, &seen.cpus));
  EXPECT_GE(seen.stack, kStack);
  EXPECT_EQ(EcatMasterThreadIsStarted(&thread), 1);

  seen.exit.store(true);
  ASSERT_TRUE(wait_for([&] { return EcatMasterThreadIsStarted(&thread) == 0; }));
  EcatMasterThreadDestroy(&thread.context);
  EXPECT_EQ(thread.context, nullptr);
}

TEST_F(RealThreads, ACpuNumberFrom1024OnLeavesTheAffinityAlone) {
  cpu_set_t process{};
  ASSERT_EQ(sched_getaffinity(0, sizeof(process), &process), 0);
  ASSERT_EQ(EcatMasterThreadSetParams(&thread, 1, ECAT_MASTER_THREAD_KIND_MID, 1000), ECAT_S_OK);
  ASSERT_EQ(EcatMasterThreadCreate(look_around, exit_when_told, master, &thread, kLowRtPriority, kStack,
                                   ECAT_THREADS_NOT_SET),
            1u);
  ASSERT_TRUE(wait_for([&] { return seen.jobs.load() >= 1; }));
  EXPECT_TRUE(CPU_EQUAL(&seen.cpus, &process));
}

TEST_F(RealThreads, DestroyStopsARunningThreadAndARecordCanStartAgain) {
  ASSERT_EQ(EcatMasterThreadSetParams(&thread, 0, ECAT_MASTER_THREAD_KIND_HIGH, 1000), ECAT_S_OK);
  for (int round = 0; round < 2; ++round) {
    seen.jobs.store(0);
    ASSERT_EQ(EcatMasterThreadCreate(look_around, nullptr, master, &thread, kLowRtPriority, kStack,
                                     ECAT_THREADS_NOT_SET),
              1u);
    ASSERT_TRUE(wait_for([&] { return seen.jobs.load() >= 5; }));
    EcatMasterThreadDestroy(&thread.context);
    EXPECT_EQ(thread.context, nullptr);
    EXPECT_EQ(EcatMasterThreadIsStarted(&thread), 0);
    const int after = seen.jobs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen.jobs.load(), after);  // joined: no job runs any more
  }
  EXPECT_GT(thread.intervalAvgNs, 0u);
  EXPECT_LE(thread.intervalMinNs, thread.intervalMaxNs);
}

TEST_F(RealThreads, BadAttributesLeaveNoContext) {
  ASSERT_EQ(EcatMasterThreadSetParams(&thread, 2, ECAT_MASTER_THREAD_KIND_LOW, 1000), ECAT_S_OK);
  // Priority 0 is no SCHED_FIFO priority; a 16-byte stack is below the minimum.
  EXPECT_EQ(EcatMasterThreadCreate(look_around, exit_when_told, master, &thread, 0, kStack, ECAT_THREADS_NOT_SET), 0u);
  EXPECT_EQ(thread.context, nullptr);
  EXPECT_EQ(EcatMasterThreadCreate(look_around, exit_when_told, master, &thread, kLowRtPriority, 16,
                                   ECAT_THREADS_NOT_SET),
            0u);
  EXPECT_EQ(thread.context, nullptr);
  EXPECT_EQ(EcatMasterThreadCreate(look_around, exit_when_told, master, nullptr, kLowRtPriority, kStack, 0), 0u);
  EXPECT_EQ(seen.jobs.load(), 0);
}

// ---- the end of a thread ----------------------------------------------------
// What runs after a thread's function returned (the C library's and the
// sanitizers' teardown, here a thread_local's destructor) runs at the default
// policy: a lock taken there by a yielding spin, as the sanitizers' allocator
// takes one as each thread ends, is handed on between two threads of
// different FIFO priorities on one CPU. At their FIFO priorities the higher
// one would yield for ever to itself while the lower one holds it.

constexpr auto kEndBound = std::chrono::seconds(10);

struct Ends {
  std::atomic<bool> held{false};  // the lock
  std::atomic<bool> holderHolds{false};
  std::atomic<bool> waiterWaits{false};
  std::atomic<bool> waiterGotIt{false};
  std::atomic<int> holderPolicy{-1};
  std::atomic<int> waiterPolicy{-1};
  std::atomic<int> holderJobs{0};
  std::atomic<int> waiterJobs{0};
  std::atomic<bool> stopHolder{false};
  std::atomic<bool> stopWaiter{false};
};

Ends* g_ends = nullptr;

int own_policy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// Takes the lock as a sanitizer's spin lock does: yielding, here within a bound.
bool take_yielding(std::atomic<bool>& held) {
  const auto deadline = std::chrono::steady_clock::now() + kEndBound;
  while (held.exchange(true)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sched_yield();
  }
  return true;
}

enum class Role { none, holder, waiter, recorder };

// The thread's last act, after its function returned.
struct AtEnd {
  Role role = Role::none;
  std::atomic<int>* policy = nullptr;
  ~AtEnd() {
    if (role == Role::none) return;
    if (policy != nullptr) policy->store(own_policy());
    Ends& e = *g_ends;
    if (role == Role::holder && take_yielding(e.held)) {
      e.holderHolds.store(true);
      const auto deadline = std::chrono::steady_clock::now() + kEndBound;
      while (!e.waiterWaits.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      e.held.store(false);
    } else if (role == Role::waiter) {
      e.waiterWaits.store(true);
      e.waiterGotIt.store(take_yielding(e.held));
      if (e.waiterGotIt.load()) e.held.store(false);
    }
  }
};

thread_local AtEnd t_atEnd;

EcatResult holder_job(tagEcatMaster*) {
  t_atEnd.role = Role::holder;
  t_atEnd.policy = &g_ends->holderPolicy;
  g_ends->holderJobs.fetch_add(1);
  return ECAT_S_OK;
}
EcatResult waiter_job(tagEcatMaster*) {
  t_atEnd.role = Role::waiter;
  t_atEnd.policy = &g_ends->waiterPolicy;
  g_ends->waiterJobs.fetch_add(1);
  return ECAT_S_OK;
}
uint32_t holder_exit(tagEcatMaster*) { return g_ends->stopHolder.load() ? 1u : 0u; }
uint32_t waiter_exit(tagEcatMaster*) { return g_ends->stopWaiter.load() ? 1u : 0u; }

uint32_t first_usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

class ThreadEnds : public RealThreads {
 protected:
  void SetUp() override {
    RealThreads::SetUp();
    g_ends = &ends;
  }
  void TearDown() override {
    ends.stopHolder.store(true);
    ends.stopWaiter.store(true);
    if (waiter.context != nullptr) EcatMasterThreadDestroy(&waiter.context);
    RealThreads::TearDown();
    g_ends = nullptr;
  }
  Ends ends;
  tagEcatMasterThread waiter{};
};

// The thread that ends holding the lock is of lower priority than the one
// that ends waiting for it, both on one CPU: the waiter gets the lock, and
// each thread's end ran at the default policy.
TEST_F(ThreadEnds, TwoMasterThreadsEndingOnOneCpuHandOnALockTheirEndsTake) {
  const uint32_t cpu = first_usable_cpu();
  ASSERT_EQ(EcatMasterThreadSetParams(&thread, 2, ECAT_MASTER_THREAD_KIND_LOW, 1000), ECAT_S_OK);
  ASSERT_EQ(EcatMasterThreadSetParams(&waiter, 1, ECAT_MASTER_THREAD_KIND_MID, 1000), ECAT_S_OK);
  ASSERT_EQ(EcatMasterThreadCreate(holder_job, holder_exit, master, &thread, kLowRtPriority, kStack, cpu), 1u);
  ASSERT_EQ(EcatMasterThreadCreate(waiter_job, waiter_exit, master, &waiter, kLowRtPriority + 1, kStack, cpu), 1u);
  ASSERT_TRUE(wait_for([&] { return ends.holderJobs.load() >= 1 && ends.waiterJobs.load() >= 1; }));

  ends.stopHolder.store(true);
  ASSERT_TRUE(wait_for([&] { return ends.holderHolds.load(); }));
  ends.stopWaiter.store(true);
  EcatMasterThreadDestroy(&waiter.context);
  EcatMasterThreadDestroy(&thread.context);
  EXPECT_TRUE(ends.waiterGotIt.load()) << "the waiter yielded for " << kEndBound.count()
                                       << " s without the holder running";
  EXPECT_EQ(ends.holderPolicy.load(), SCHED_OTHER);
  EXPECT_EQ(ends.waiterPolicy.load(), SCHED_OTHER);
}

void* record_end(void* record) {
  auto* thread = static_cast<EcatOsalThread*>(record);
  t_atEnd.role = Role::recorder;
  t_atEnd.policy = static_cast<std::atomic<int>*>(thread->context);
  while (!ecat_osal_thread_stopping(thread)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

// The driver's threads (receive, pacing, capture) end the same way.
TEST_F(ThreadEnds, ADriverThreadAtAFifoPriorityEndsAtTheDefaultPolicy) {
  std::atomic<int> policy{-1};
  EcatOsalThread t{};
  ecat_osal_init_thread(&t);
  t.context = &policy;
  ASSERT_EQ(ecat_osal_start_thread(static_cast<int32_t>(first_usable_cpu()), kLowRtPriority, 1 << 20, record_end, &t),
            0);
  EXPECT_EQ(ecat_osal_kill_thread(&t), 0);
  EXPECT_EQ(policy.load(), SCHED_OTHER);
}

// A process that may not use SCHED_FIFO (no CAP_SYS_NICE, RLIMIT_RTPRIO 0)
// gets a clean failure: no thread, no context, nothing started.
TEST(RealtimeRefused, CreationFailsCleanlyInAProcessWithoutThePrivilege) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
    // Leaving root drops every capability, CAP_SYS_NICE with them.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
    if (realtime_allowed()) _exit(12);
    tagEcatMaster* master = EcatMasterCreate(nullptr);
    tagEcatMasterThread thread{};
    EcatMasterThreadSetParams(&thread, 2, ECAT_MASTER_THREAD_KIND_LOW, 1000);
    const uint32_t made = EcatMasterThreadCreate(
        [](tagEcatMaster*) -> EcatResult { return ECAT_S_OK; }, nullptr, master, &thread, kLowRtPriority, kStack,
        ECAT_THREADS_NOT_SET);
    int code = 0;
    if (made != 0) code = 1;
    if (thread.context != nullptr) code = 2;
    if (EcatMasterThreadIsStarted(&thread) != 0) code = 3;
    EcatMasterDestroy(master);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace threads_rt_itest
}  // namespace
