// The real-time thread wrapper and semaphores across threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "ravn/pci_if.h"

namespace {
namespace pci_if_itest {

// Runs a probe on threads made by ecat_os_thread_create and checks from inside which scheduling
// they got, and that a post crosses threads. probe_fn fills the shared Probe and posts its
// semaphore last. The Probe and semaphore belong to the test, so the thread is joined before
// either goes away.
struct Probe {
  void *sem;
  int policy = -1;
  int priority = -1;
  std::atomic<bool> ran{false};
};

void *probe_fn(void *arg) {
  auto *p = static_cast<Probe *>(arg);
  sched_param param{};
  pthread_getschedparam(pthread_self(), &p->policy, &param);
  p->priority = param.sched_priority;
  p->ran = true;
  ecat_os_sem_post(p->sem);
  return nullptr;
}

TEST(OsThread, RunsTheFunctionAtTheGivenFifoPriority) {
  Probe probe;
  probe.sem = ecat_os_sem_create();
  ecat_os_thread *t = ecat_os_thread_create(&probe, probe_fn, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->priority, 10);
  EXPECT_EQ(ecat_os_sem_time_wait(probe.sem, 10000), 0);
  // Joined before the destroy below, since a finished wait does not mean the thread has left its
  // post.
  ecat_os_thread_join(t);
  EXPECT_TRUE(probe.ran);
  // Without the right to real-time priorities the thread still runs.
  if (probe.policy == SCHED_FIFO) {
    EXPECT_EQ(probe.priority, 10);
  }
  ecat_os_sem_destroy(probe.sem);
}

TEST(OsThread, ImpossiblePriorityStillRunsTheFunction) {
  Probe probe;
  probe.sem = ecat_os_sem_create();
  // Linux FIFO priorities end at 99, so 1000 cannot be granted and the thread has to start under
  // another policy.
  ecat_os_thread *t = ecat_os_thread_create(&probe, probe_fn, 1000);
  ASSERT_NE(t, nullptr);
  ecat_os_thread_join(t);
  EXPECT_TRUE(probe.ran);
  EXPECT_NE(probe.policy, SCHED_FIFO);
  ecat_os_sem_destroy(probe.sem);
  EXPECT_EQ(ecat_os_thread_create(nullptr, nullptr, 1), nullptr);
}

TEST(Semaphore, PostFromAnotherThreadEndsTheWait) {
  void *sem = ecat_os_sem_create();
  Probe probe;
  probe.sem = sem;
  ecat_os_thread *t = ecat_os_thread_create(&probe, probe_fn, 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 10000), 0);
  ecat_os_thread_join(t);
  ecat_os_sem_destroy(sem);
}

}  // namespace pci_if_itest
}  // namespace
