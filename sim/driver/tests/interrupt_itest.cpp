// Interrupt waits through the library against raises of the simulated card, within one
// process and across processes.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/sim_dir.h"

namespace {
namespace interrupt_itest {

// Checks how waitInterrupt of the library meets raises that come directly through the simulated
// directory, from the same process, a thread or a forked child. The fixture creates two boards and
// keeps a handle to the second, which is why the raises meant for node_ name board 1. Most tests
// begin with a short wait that is expected to time out: it fixes the point from which raises
// count, and a later raise then ends the next wait even if it comes first.
class Interrupts : public SimDirTest {
 protected:
  void SetUp() override {
    SimDirTest::SetUp();
    create({board("SN-A", 0), board("SN-B", 1)});
    ASSERT_EQ(getBoardHandle("ID1", &node_), 0);
  }
  board_node node_{};
};

TEST_F(Interrupts, WaitWithoutRaiseTimesOut) {
  EXPECT_NE(waitInterrupt(&node_, 2, 20), 0);
  EXPECT_NE(waitInterrupt(&node_, 2, 0), 0);
}

TEST_F(Interrupts, FailingRequestCountsAsTimeout) {
  EXPECT_NE(waitInterrupt(&node_, 8, 10), 0);  // no such line: the driver refuses
  // Only the copy loses its descriptor; node_ stays usable.
  board_node closed = node_;
  closed.fd = -1;
  EXPECT_NE(waitInterrupt(&closed, 2, 10), 0);
  EXPECT_NE(waitInterrupt(nullptr, 2, 10), 0);
}

TEST_F(Interrupts, RaiseBetweenTwoWaitsIsNotLost) {
  EXPECT_NE(waitInterrupt(&node_, 3, 1), 0);  // first wait: from now on
  ASSERT_TRUE(ravnsim::raise_irq(dir_, 1, 3));
  EXPECT_EQ(waitInterrupt(&node_, 3, 10000), 0);
  EXPECT_NE(waitInterrupt(&node_, 3, 1), 0);  // consumed
}

TEST_F(Interrupts, LinesAndBoardsAreSeparate) {
  EXPECT_NE(waitInterrupt(&node_, 5, 1), 0);
  board_node other{};
  ASSERT_EQ(getBoardHandle("ID0", &other), 0);
  EXPECT_NE(waitInterrupt(&other, 5, 1), 0);
  ASSERT_TRUE(ravnsim::raise_irq(dir_, 0, 5));  // board 0
  ASSERT_TRUE(ravnsim::raise_irq(dir_, 1, 4));  // board 1, another line
  // Both raises are near misses for node_: the right line on the wrong board and the wrong line on
  // the right board.
  EXPECT_NE(waitInterrupt(&node_, 5, 20), 0);
  EXPECT_EQ(waitInterrupt(&other, 5, 10000), 0);
}

TEST_F(Interrupts, RaiseFromAnotherProcessEndsTheWait) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  EXPECT_NE(waitInterrupt(&node_, 2, 1), 0);  // start counting before the child raises
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // The child blocks here until the parent writes its byte, and reports through its exit status
    // whether the raise worked.
    bool ok = read(go[0], &c, 1) == 1 && ravnsim::raise_irq(dir_, 1, 2);
    // _exit keeps the child from returning into the test framework, whose teardown would remove
    // the directory the parent still uses.
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(waitInterrupt(&node_, 2, 10000), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(go[0]);
  close(go[1]);
}

// A time-out longer than anyone waits is still a wait, not an immediate time-out.
TEST_F(Interrupts, VeryLongTimeoutWaitsForTheRaise) {
  // None of these fits a signed 64-bit count of nanoseconds: even 2^44 ms are about 1.8e19 ns,
  // above the limit of 9.2e18.
  for (uint64_t timeout : {uint64_t{UINT64_MAX}, uint64_t{INT64_MAX}, uint64_t{1} << 62,
                           uint64_t{1} << 44}) {
    // Uses up the raise of the previous round, so that the long wait can end only through the new
    // one.
    EXPECT_NE(waitInterrupt(&node_, 1, 1), 0);
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ravnsim::raise_irq(dir_, 1, 1);
    });
    EXPECT_EQ(waitInterrupt(&node_, 1, timeout), 0) << timeout;
    raiser.join();
  }
}

// Every waiter sees every raise: two threads of this process and one other process.
TEST_F(Interrupts, OneRaiseWakesEveryWaiter) {
  // ready tells the parent that the child has its starting point; result brings back the outcome
  // of its wait.
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    waitInterrupt(&node_, 6, 1);
    char r = 'r';
    if (write(ready[1], &r, 1) != 1) _exit(2);
    char got = waitInterrupt(&node_, 6, 10000) == 0 ? 'y' : 'n';
    _exit(write(result[1], &got, 1) == 1 ? 0 : 2);
  }
  std::atomic<int> armed{0};
  // 9 is not the expected 0, so a thread that stored nothing would show up as a failure.
  uint8_t outcome[2] = {9, 9};
  std::thread waiters[2];
  for (int t = 0; t < 2; ++t)
    waiters[t] = std::thread([&, t] {
      waitInterrupt(&node_, 6, 1);
      ++armed;
      outcome[t] = waitInterrupt(&node_, 6, 10000);
    });
  char r;
  // The raise must not come before all three waiters have their starting point. They need not be
  // asleep yet, because a raise before the second wait still ends it.
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  while (armed.load() < 2) std::this_thread::yield();
  ASSERT_TRUE(ravnsim::raise_irq(dir_, 1, 6));
  for (auto &w : waiters) w.join();
  char got = 0;
  ASSERT_EQ(read(result[0], &got, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(outcome[0], 0);
  EXPECT_EQ(outcome[1], 0);
  EXPECT_EQ(got, 'y');
  for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);
}

}  // namespace interrupt_itest
}  // namespace
