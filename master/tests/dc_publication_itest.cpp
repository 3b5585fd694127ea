// The reference state's readers and writers on one CPU at two real-time
// priorities: a reader that preempted a writer mid-write must let it finish.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <thread>

#include "dc/dc_internal.h"

namespace {
namespace dc_publication_itest {

using namespace std::chrono_literals;

// Pins the calling thread to `cpu` at SCHED_FIFO `priority`; false when the
// system does not allow it (no privilege, no real-time scheduling).
bool pin_fifo(int cpu, int priority) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return false;
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// A thread ends at the normal policy: its teardown (the C library's, a
// sanitizer's allocator lock) could otherwise spin, yielding, at its priority
// on a lock the other thread holds on the same CPU, and never be joined.
void leave_fifo() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

bool fifo_allowed() {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    leave_fifo();
  }).join();
  return allowed;
}

// Both ways a higher-priority thread waits for the writer: reading the
// state, and taking the writer lock itself.
class PreemptedWriter : public ::testing::TestWithParam<bool> {};

TEST_P(PreemptedWriter, TheHigherPriorityWaiterLetsItFinish) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own spin locks livelock the same way between the two.
  GTEST_SKIP() << "not under the thread sanitizer";
#endif
  if (!fifo_allowed()) GTEST_SKIP() << "SCHED_FIFO is not allowed here";
  const bool writes = GetParam();
  auto dc = std::make_unique<tagEcatDCSync>();
  const int cpu = sched_getcpu() >= 0 ? sched_getcpu() : 0;
  std::binary_semaphore go(0);
  std::atomic<bool> done{false};
  std::atomic<bool> pinned{true};
  uint64_t seen = 0;

  std::thread waiter([&] {
    pinned = pinned && pin_fifo(cpu, 20);
    go.acquire();
    if (writes) {
      ravn::dc::begin_write(dc.get());
      ravn::dc::end_write(dc.get());
    }
    seen = ravn::dc::read_ref(dc.get()).referenceTime;
    leave_fifo();
    done = true;
  });
  std::thread writer([&] {
    pinned = pinned && pin_fifo(cpu, 10);
    ravn::dc::begin_write(dc.get());
    ravn::dc::RefState s{};
    s.referenceTime = 42;
    // The waiter wakes on this CPU at once and preempts the writer mid-write.
    go.release();
    ravn::dc::write_ref(dc.get(), s);
    ravn::dc::end_write(dc.get());
    leave_fifo();
  });

  // A waiter that never lets the writer run spins for ever: nothing can be
  // joined then, so the program ends with the failure.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  if (!done) {
    std::fprintf(stderr, "the waiter still spins 30 s after preempting the writer\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  waiter.join();
  writer.join();
  if (!pinned) GTEST_SKIP() << "the threads could not be pinned at real-time priorities";
  EXPECT_EQ(seen, 42u) << "the waiter saw the whole write";
}

INSTANTIATE_TEST_SUITE_P(Ways, PreemptedWriter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TakingTheWriterLock" : "Reading"; });

}  // namespace dc_publication_itest
}  // namespace
