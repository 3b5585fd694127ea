// The lock space between processes: owner death, the first attacher, and processes
// started from a test sharing its keys.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "../platform/linux/pci_if_linux.h"
#include "../platform/linux/segments_internal.h"

namespace {
namespace segments_itest {

// Keys for segments a test creates itself: private to this process, removed after.
class ScratchKeys : public ::testing::Test {
 protected:
  key_t key(unsigned i) {
    key_t k = static_cast<key_t>(0x60000000u + 64u * static_cast<uint32_t>(getpid()) + i);
    used_.push_back(k);
    return k;
  }
  void TearDown() override {
    for (key_t k : used_) ravn::seg::remove_segment(k);
  }
  std::vector<key_t> used_;
};

int exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(LockOwnerDeath, ParentTakesOverMailboxLockOfDeadChild) {
  pthread_mutex_t *m = getMutex_mailbox(2, 1, 0);
  ASSERT_NE(m, nullptr);
  int held[2], die[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(die), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (driverLock(m) != 0) _exit(1);
    char c = 'h';
    if (write(held[1], &c, 1) != 1) _exit(2);
    if (read(die[0], &c, 1) != 1) _exit(3);
    _exit(0);  // dies holding the lock
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(pthread_mutex_trylock(m), EBUSY);
  ASSERT_EQ(write(die[1], "d", 1), 1);
  EXPECT_EQ(exit_code(child), 0);

  EXPECT_EQ(driverLock(m), 0);  // owner died: made consistent and held
  EXPECT_EQ(driverUnlock(m), 0);
  EXPECT_EQ(driverLock(m), 0);  // and usable as before
  EXPECT_EQ(driverUnlock(m), 0);
  for (int fd : {held[0], held[1], die[0], die[1]}) close(fd);
}

// A lock left inconsistent by a dead owner and then released without repair cannot be
// taken again: the lock reports it in red and returns the error.
TEST(LockOwnerDeath, UnrecoverableLockIsReported) {
  pthread_mutex_t *m = getMutex_pi(5, 1, 3);
  ASSERT_NE(m, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(pthread_mutex_lock(m) == 0 ? 0 : 1);  // dies holding it
  ASSERT_EQ(exit_code(child), 0);
  ASSERT_EQ(pthread_mutex_lock(m), EOWNERDEAD);
  ASSERT_EQ(pthread_mutex_unlock(m), 0);  // not made consistent
  testing::internal::CaptureStdout();
  EXPECT_EQ(driverLock(m), ENOTRECOVERABLE);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string expected_tail =
      "): pthread_mutex_lock return " + std::to_string(ENOTRECOVERABLE) + "\n\033[0m";
  EXPECT_EQ(out.rfind("\033[31mdriverLock(", 0), 0u) << out;
  ASSERT_GE(out.size(), expected_tail.size());
  EXPECT_EQ(out.substr(out.size() - expected_tail.size()), expected_tail) << out;
}

TEST_F(ScratchKeys, TwoProcessesAttachingAtOnceInitialiseOnce) {
  for (unsigned round = 0; round < 10; ++round) {
    key_t k = key(round);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t children[2];
    for (pid_t &child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(gate[1]);
        char c;
        if (read(gate[0], &c, 1) != 0) _exit(10);  // released together by the close
        bool mine = false;
        process_lock_space *s = ravn::seg::open_lock_space(k, &mine);
        if (s == nullptr || s->magic != LOCK_SPACE_MAGIC) _exit(11);
        // The locks are usable at once, whoever initialised them.
        pthread_mutex_t *m = &s->mailbox[0][0][1];
        if (pthread_mutex_lock(m) != 0 || pthread_mutex_unlock(m) != 0) _exit(12);
        _exit(mine ? 1 : 0);
      }
    }
    close(gate[0]);
    close(gate[1]);
    int a = exit_code(children[0]), b = exit_code(children[1]);
    EXPECT_TRUE((a == 1 && b == 0) || (a == 0 && b == 1)) << "round " << round << ": " << a << "," << b;
  }
}

TEST_F(ScratchKeys, LaterAttacherUsesTheLocksAsTheyAre) {
  key_t k = key(20);
  bool first = false, second = true;
  process_lock_space *a = ravn::seg::open_lock_space(k, &first);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(first);
  ASSERT_EQ(pthread_mutex_lock(&a->pi[1][0][2]), 0);
  process_lock_space *b = ravn::seg::open_lock_space(k, &second);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(second);
  EXPECT_EQ(pthread_mutex_trylock(&b->pi[1][0][2]), EBUSY);  // not re-initialised under us
  pthread_mutex_unlock(&a->pi[1][0][2]);
  shmdt(a);
  shmdt(b);
}

TEST_F(ScratchKeys, InitialiserThatDiedIsReplaced) {
  // Claimed by a process that is gone.
  key_t k = key(30);
  int id = shmget(k, sizeof(process_lock_space), IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  auto *raw = static_cast<process_lock_space *>(shmat(id, nullptr, 0));
  raw->magic = 0x80000000u | static_cast<uint32_t>(dead_pid());
  bool mine = false;
  process_lock_space *s = ravn::seg::open_lock_space(k, &mine);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(mine);
  EXPECT_EQ(raw->magic, LOCK_SPACE_MAGIC);
  EXPECT_EQ(raw->end_flag, LOCK_SPACE_FLAG);
  shmdt(raw);
  shmdt(s);

  // Created by a process that died before it could claim the segment.
  key_t k2 = key(31);
  pid_t creator = fork();
  if (creator == 0) _exit(shmget(k2, sizeof(process_lock_space), IPC_CREAT | 0600) >= 0 ? 0 : 1);
  ASSERT_EQ(exit_code(creator), 0);
  mine = false;
  s = ravn::seg::open_lock_space(k2, &mine);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(mine);
  EXPECT_EQ(s->magic, LOCK_SPACE_MAGIC);
  shmdt(s);
}

// Runs this test program again (listing its tests only) with the given key setting and
// returns what it printed.
std::string run_self(const char *key_setting) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "readlink failed";
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (key_setting) setenv("RAVN_TEST_SHM_KEY", key_setting, 1);
    execl(self, self, "--gtest_list_tests", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

TEST_F(ScratchKeys, LoadTimeAttachPrintsOnlyForTheFirstProcess) {
  // A started process inherits this process's key: it finds the lock space ready.
  std::string shared = run_self(nullptr);
  EXPECT_EQ(shared.find("first make mem"), std::string::npos) << shared;
  EXPECT_NE(shared.find("LockOwnerDeath."), std::string::npos) << shared;

  // With fresh keys the first process initialises and says so, the next one does not.
  key_t base = key(40);
  key(41);  // the process-image segment of that base
  std::string number = std::to_string(base);
  std::string first = run_self(number.c_str());
  EXPECT_NE(first.find("\033[33mpre_init("), std::string::npos) << first;
  EXPECT_NE(first.find("): first make mem, init lock. [enter] continues.\n\033[0m"),
            std::string::npos)
      << first;
  std::string second = run_self(number.c_str());
  EXPECT_EQ(second.find("first make mem"), std::string::npos) << second;

  int lock_id = shmget(base, 0, 0), pi_id = shmget(base + 1, 0, 0);
  ASSERT_GE(lock_id, 0);
  ASSERT_GE(pi_id, 0);
  shmid_ds st{};
  ASSERT_EQ(shmctl(lock_id, IPC_STAT, &st), 0);
  EXPECT_EQ(st.shm_segsz, 11544u);
  EXPECT_EQ(st.shm_perm.mode & 0777, 0660);
  ASSERT_EQ(shmctl(pi_id, IPC_STAT, &st), 0);
  EXPECT_EQ(st.shm_segsz, 10485760u);
  EXPECT_EQ(st.shm_perm.mode & 0777, 0660);
}

}  // namespace segments_itest
}  // namespace
