// Semaphores, the real-time thread and sleeps used by the portable code.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform_sleep.h"
#include "ravn/pci_if.h"

namespace ravn {

// Splits the time so that the nanoseconds stay below one second: 2500000 us becomes 2 s and
// 500000000 ns.
void platform_sleep_us(uint32_t us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  // A signal cuts the sleep short; the rest is slept.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace ravn

extern "C" {

// The count starts at 0, so a wait blocks until the first post. The semaphore serves threads of
// this process only; null means creation failed.
void *ecat_os_sem_create(void) {
  auto *sem = static_cast<sem_t *>(std::malloc(sizeof(sem_t)));
  if (sem && sem_init(sem, 0, 0) != 0) {
    std::free(sem);
    sem = nullptr;
  }
  return sem;
}

// No thread may still be waiting on the semaphore.
void ecat_os_sem_destroy(void *sem) {
  if (sem == nullptr) return;
  sem_destroy(static_cast<sem_t *>(sem));
  std::free(sem);
}

int ecat_os_sem_post(void *sem) {
  if (sem == nullptr) {
    errno = EINVAL;
    std::perror("sem_post error.");
    return -1;
  }
  if (sem_post(static_cast<sem_t *>(sem)) != 0) {
    std::perror("sem_post error.");
    return -1;
  }
  return 0;
}

// Returns 0 when a post was taken and -1 for a time-out or any other failure.
int ecat_os_sem_time_wait(void *sem, uint32_t ms) {
  if (sem == nullptr) return -1;
  // Deadline on the monotonic clock, which sem_clockwait measures: a change of the
  // wall clock neither cuts nor stretches the wait.
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
    std::perror("clock_gettime error.");
    return -1;
  }
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Nanoseconds of 1000000000 or more would be rejected as invalid. With 700000000 ns on the clock
  // and ms = 2500, the sum is 1200000000, which becomes one more second and 200000000. Both parts
  // are below a second, so one carry is enough.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(static_cast<sem_t *>(sem), CLOCK_MONOTONIC, &deadline) == 0) return 0;
    // The deadline is absolute, so a retry after a signal does not lengthen the wait.
    if (errno != EINTR) return -1;
  }
}

static void *ecat_os_thread_entry(void *arg) {
  auto *thread = static_cast<ecat_os_thread *>(arg);
  sched_param param{};
  param.sched_priority = thread->priority;
  // Uses pthread_self() because the new thread may run before pthread_create has stored tid. If
  // real-time priority is refused, the thread still runs fn with the scheduling it has.
  int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (r != 0) {
    errno = r;
    std::perror("pthread_setschedparam error.");
  }
  return thread->fn(thread->arg);
}

// The record is filled before the thread starts, since the entry function reads it at once. The
// caller owns it until ecat_os_thread_join.
ecat_os_thread *ecat_os_thread_create(void *arg, ecat_os_thread_fn fn, int priority) {
  if (fn == nullptr) return nullptr;
  auto *thread = static_cast<ecat_os_thread *>(std::calloc(1, sizeof(ecat_os_thread)));
  if (thread == nullptr) return nullptr;
  thread->priority = priority;
  thread->fn = fn;
  thread->arg = arg;
  if (pthread_create(&thread->tid, nullptr, ecat_os_thread_entry, thread) != 0) {
    std::free(thread);
    return nullptr;
  }
  return thread;
}

// Blocks until fn returns, drops its result and frees the record, so call it once per thread.
void ecat_os_thread_join(ecat_os_thread *thread) {
  if (thread == nullptr) return;
  pthread_join(thread->tid, nullptr);
  std::free(thread);
}

}  // extern "C"
