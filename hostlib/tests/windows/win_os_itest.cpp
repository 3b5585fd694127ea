// Win32 services of the layer across threads and processes: semaphores, the real-time
// thread, the named locks and the shared process image.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pci_win_if.h"
#include "win_internal.h"
#include "win_test_env.h"

namespace {
namespace win_os_itest {

// ---- semaphores -----------------------------------------------------------------------

TEST(Semaphore, TimesOutWithoutAPostAndTakesAPendingOneAtOnce) {
  void *sem = ecat_os_sem_create();
  ASSERT_NE(sem, nullptr);
  // Nothing has been posted yet, so the wait must run out; this also shows that a new semaphore
  // starts unsignalled.
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 30), -1);
  EXPECT_EQ(ecat_os_sem_post(sem), 0);
  // A zero timeout polls. The first poll consumes the pending post, which is why the identical
  // second one fails.
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 0), 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 0), -1);
  ecat_os_sem_destroy(sem);
}

// The semaphore is a flag, not a counter: two posts with nobody waiting satisfy one wait, so a
// waiter cannot learn from it how many events happened.
TEST(Semaphore, PostsWhileOneIsPendingCollapseIntoIt) {
  void *sem = ecat_os_sem_create();
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(ecat_os_sem_post(sem), 0);
  EXPECT_EQ(ecat_os_sem_post(sem), 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 0), 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 0), -1);
  ecat_os_sem_destroy(sem);
}

TEST(Semaphore, NullIsRefused) {
  EXPECT_EQ(ecat_os_sem_post(nullptr), -1);
  EXPECT_EQ(ecat_os_sem_time_wait(nullptr, 0), -1);
  ecat_os_sem_destroy(nullptr);
}

TEST(Semaphore, PostFromAnotherThreadEndsTheWait) {
  void *sem = ecat_os_sem_create();
  ASSERT_NE(sem, nullptr);
  std::thread poster([sem] {
    // The delay makes it likely that the main thread is already blocked when the post arrives. If
    // the post comes first it stays pending, so the expected result does not depend on timing.
    Sleep(20);
    ecat_os_sem_post(sem);
  });
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 10000), 0);
  // The wait can return while the poster is still inside its post call, so the thread is joined
  // before the semaphore is destroyed.
  poster.join();
  ecat_os_sem_destroy(sem);
}

// ---- the real-time thread -------------------------------------------------------------

struct priority_log {
  // Static because the hooks are plain function pointers without a context argument. There is no
  // lock: the tests read the logs only after joining the thread they started.
  static inline std::vector<DWORD> classes;
  static inline std::vector<int> levels;
  // SetUp leaves this flag as it is, so a test whose outcome depends on it sets it first.
  static inline bool refuse = false;
  static BOOL WINAPI set_class(HANDLE, DWORD c) {
    classes.push_back(c);
    if (refuse) SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return refuse ? FALSE : TRUE;
  }
  static BOOL WINAPI set_level(HANDLE, int l) {
    levels.push_back(l);
    if (refuse) SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return refuse ? FALSE : TRUE;
  }
};
// Must have static storage, since SetUp hands out its address.
constexpr ravn::win::priority_calls logged{priority_log::set_class, priority_log::set_level};

std::atomic<int> runs{0};
void *count_run(void *arg) {
  runs.fetch_add(1);
  return arg;
}

class Thread : public testing::Test {
 protected:
  void SetUp() override {
    priority_log::classes.clear();
    priority_log::levels.clear();
    runs = 0;
    ravn::win::set_priority_calls(&logged);
  }
  void TearDown() override { ravn::win::set_priority_calls(nullptr); }
};

// Priority 10 must start the function without asking for any class or level, so both logs stay
// empty; the tests below use 99 to get the real-time path.
TEST_F(Thread, OrdinaryPriorityRunsAtOnce) {
  ecat_os_thread *t = ecat_os_thread_create(nullptr, count_run, 10);
  ASSERT_NE(t, nullptr);
  ecat_os_thread_join(t);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(priority_log::classes.empty());
  EXPECT_TRUE(priority_log::levels.empty());
}

TEST_F(Thread, RealTimeAsksForTheRealTimeClassAndTimeCritical) {
  priority_log::refuse = false;
  ecat_os_thread *t = ecat_os_thread_create(nullptr, count_run, 99);
  ASSERT_NE(t, nullptr);
  ecat_os_thread_join(t);
  EXPECT_EQ(runs, 1);
  // Exactly one entry in each log: once the first request is granted, no fallback may be tried.
  EXPECT_EQ(priority_log::classes, std::vector<DWORD>{REALTIME_PRIORITY_CLASS});
  EXPECT_EQ(priority_log::levels, std::vector<int>{THREAD_PRIORITY_TIME_CRITICAL});
}

// The hooks refuse the fallbacks too, so each log shows one step down and then no further attempt.
// The function still runs once, because a refused priority is not a failure to create the thread.
TEST_F(Thread, RealTimeRefusedStillRunsAtTheBestPriorityGranted) {
  priority_log::refuse = true;
  ecat_os_thread *t = ecat_os_thread_create(nullptr, count_run, 99);
  ASSERT_NE(t, nullptr);
  ecat_os_thread_join(t);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(priority_log::classes,
            (std::vector<DWORD>{REALTIME_PRIORITY_CLASS, HIGH_PRIORITY_CLASS}));
  EXPECT_EQ(priority_log::levels,
            (std::vector<int>{THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST}));
}

TEST_F(Thread, WithoutAFunctionNothingStarts) {
  EXPECT_EQ(ecat_os_thread_create(nullptr, nullptr, 99), nullptr);
  ecat_os_thread_join(nullptr);
}

// ---- named locks ----------------------------------------------------------------------

TEST(NamedMutex, HeldLockKeepsAnotherThreadOutUntilReleased) {
  ravn_lock_t *m = getMutex_mailbox(0, 1, 0);
  ASSERT_EQ(driverLock(m), 0);
  std::atomic<bool> entered{false};
  // The contender has to be another thread: a Win32 mutex is recursive, so its owner would get it
  // again at once.
  std::thread other([&] {
    EXPECT_EQ(driverLock(m), 0);
    entered = true;
    EXPECT_EQ(driverUnlock(m), 0);
  });
  // Gives the other thread time to reach the lock. If it is slower than this, the check below
  // still passes, so a slow machine cannot cause a false failure.
  Sleep(50);
  EXPECT_FALSE(entered);
  EXPECT_EQ(driverUnlock(m), 0);
  other.join();
  EXPECT_TRUE(entered);
}

TEST(NamedMutex, FiveAreasOfAChannelShareOneLock) {
  ASSERT_EQ(driverLock(getMutex_pi(1, 1, 0)), 0);
  std::thread other([] {
    // A bounded wait instead of driverLock, because the main thread holds this lock until the join
    // returns and an unbounded wait would deadlock. Area 4 timing out while area 0 is held shows
    // that they share a lock.
    EXPECT_EQ(WaitForSingleObject(*getMutex_pi(1, 1, 4), 30), WAIT_TIMEOUT);
    // Another channel's areas are free.
    ASSERT_EQ(WaitForSingleObject(*getMutex_pi(1, 0, 0), 30), WAIT_OBJECT_0);
    ReleaseMutex(*getMutex_pi(1, 0, 0));
  });
  other.join();
  EXPECT_EQ(driverUnlock(getMutex_pi(1, 1, 0)), 0);
}

TEST(NamedMutex, UnlockingALockNotHeldFails) {
  // A Win32 mutex can be released only by the thread that owns it, and this one has not taken it.
  EXPECT_NE(driverUnlock(getMutex_sock(2, 1, 1)), 0);
  EXPECT_NE(driverLock(nullptr), 0);
  EXPECT_NE(driverUnlock(nullptr), 0);
}

RAVN_WIN_CHILD(hold_lock_and_die) {
  if (driverLock(getMutex_mailbox(3, 1, 0)) != 0) return 2;
  ExitProcess(7);  // without unlocking
}

// Windows marks a mutex abandoned when its owner dies and reports that to the next waiter, who
// nevertheless owns it. driverLock must treat this as success, and the lock must then release
// normally.
TEST(NamedMutex, LockOfADeadProcessIsTakenOver) {
  ASSERT_EQ(ravn_test::run_child("hold_lock_and_die", {}), 7);
  ravn_lock_t *m = getMutex_mailbox(3, 1, 0);
  EXPECT_EQ(driverLock(m), 0);
  EXPECT_EQ(driverUnlock(m), 0);
}

// ---- the shared process image ---------------------------------------------------------

RAVN_WIN_CHILD(check_and_bump_pi_word) {
  // Each exit code names one cause: 2 for bad arguments or no mapping, 3 for an unexpected word, 4
  // for a temp.dat in the child's folder.
  if (args.size() != 1 || __pi_shared_memory == nullptr) return 2;
  const uint32_t expected = static_cast<uint32_t>(std::stoul(args[0]));
  uint32_t &word = __pi_shared_memory->channel_ctl[31].bus_ctrl_work_cnt;
  if (word != expected) return 3;
  word = expected + 1;
  return GetFileAttributesA("temp.dat") == INVALID_FILE_ATTRIBUTES ? 0 : 4;
}

TEST(ProcessImage, SharedWithAProcessStartedInAnotherFolder) {
  ASSERT_NE(__pi_shared_memory, nullptr);
  ravn_test::temp_dir elsewhere;
  // Varies with the process id so that a value left by another run is unlikely to match. For id
  // 5000 the remainder is 0x388 and the token 0x1234388.
  const uint32_t token = 0x1234000 + GetCurrentProcessId() % 0x1000;
  __pi_shared_memory->channel_ctl[31].bus_ctrl_work_cnt = token;
  EXPECT_EQ(ravn_test::run_child("check_and_bump_pi_word", {std::to_string(token)},
                                 elsewhere.path()),
            0);
  // The child saw the parent's token, and its increment is visible here, so the sharing works in
  // both directions.
  EXPECT_EQ(__pi_shared_memory->channel_ctl[31].bus_ctrl_work_cnt, token + 1);
}

// Durations are not checked; the test passes once zero, one microsecond and a span that is not a
// whole number of milliseconds have all returned.
TEST(Sleep, MicrosecondSleepsReturn) {
  __usleep_window(0);
  __usleep_window(1);
  __usleep_window(1500);
}

}  // namespace win_os_itest
}  // namespace
