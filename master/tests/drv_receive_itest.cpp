// The receive threads with the fake network driver: the choice between one
// and two threads, delivery of cyclic and other frames on their threads and
// in order, the lazy start by a send, the stop by set_callback, and the
// thread helpers' scheduling attributes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/driver_test.h"

namespace {
namespace drv_receive_itest {

using ravn::test::DriverTest;
using ravn::test::FakeNetDriver;
using ravn::test::FrameLog;
using namespace std::chrono_literals;

class Receive : public DriverTest {
 protected:
  tagEcatDriver* drv = nullptr;
  FrameLog log;

  void SetUp() override {
    DriverTest::SetUp();
    drv = open_driver();
    ASSERT_NE(drv, nullptr);
    ASSERT_EQ(drv->set_callback(drv->context, FrameLog::record, &log), ECAT_S_OK);
  }

  bool wait_for(size_t count) { return log.wait_for(count); }
  EcatDrvRxHandle& rx() { return manager(drv)->rx; }
  bool high_running() { return ecat_osal_thread_running(&rx().high); }
  bool low_running() { return ecat_osal_thread_running(&rx().low); }
  int posts() {
    int v = -1;
    sem_getvalue(&rx().wakeup, &v);
    return v;
  }
};

TEST_F(Receive, CycleChoosesOneOrTwoThreads) {
  struct Row {
    uint64_t cycle;
    EcatResult result;
    bool high, low;
    int32_t offset_after;  // transmit offset after the start (40 % of 100,000 before it)
  };
  const Row rows[] = {
      {59'999, ECAT_E_INVALID_TIME, false, false, 40'000},
      {60'000, ECAT_S_OK, false, true, 60'000},      // raised by 30,000, at most the cycle
      {100'000, ECAT_S_OK, false, true, 70'000},
      {100'001, ECAT_S_OK, true, true, 40'000},
  };
  for (const Row& r : rows) {
    manager(drv)->config.pdo_tx_offset_ns = 40'000;
    EXPECT_EQ(EcatDriverStartThread(drv, r.cycle), r.result) << r.cycle;
    EXPECT_EQ(high_running(), r.high) << r.cycle;
    EXPECT_EQ(low_running(), r.low) << r.cycle;
    EXPECT_EQ(manager(drv)->config.pdo_tx_offset_ns, r.offset_after) << r.cycle;
  }
  const auto calls = fake.calls();
  EXPECT_EQ(calls.set_block, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(calls.start_thread, (std::vector<uint64_t>{60'000, 100'000, 100'001}));
  ASSERT_EQ(drv->set_callback(drv->context, nullptr, nullptr), ECAT_S_OK);
  EXPECT_FALSE(high_running());
  EXPECT_FALSE(low_running());
  EXPECT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_E_FAIL);  // no callback
}

TEST_F(Receive, TheNetworkDriversStartResultIsTheResult) {
  fake.start_result = ECAT_E_NOTIMPL;
  EXPECT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_E_NOTIMPL);
  EXPECT_TRUE(low_running());
}

TEST_F(Receive, CyclicFramesOnTheHighThreadOthersOnTheLowOneEachInOrder) {
  ASSERT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_S_OK);
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) {
    const bool cyclic = i % 3 != 0;
    const auto index = static_cast<uint8_t>(cyclic ? 1 + i % 64 : 0x80);
    fake.queue(FakeNetDriver::frame(index, {static_cast<uint8_t>(i), 0}));
    // A full ring drops frames by design: keep well below 32 waiting.
    if (i % 16 == 15) {
      ASSERT_TRUE(wait_for(size_t(i + 1)));
    }
  }
  ASSERT_TRUE(wait_for(kFrames));
  std::vector<uint8_t> cyclic, other;
  pthread_t cyclic_thread{}, other_thread{};
  for (const FrameLog::Delivery& d : log.all()) {
    if (d.index >= 1 && d.index <= 64) {
      if (cyclic.empty()) cyclic_thread = d.thread;
      EXPECT_TRUE(pthread_equal(d.thread, cyclic_thread));
      cyclic.push_back(d.sequence);
    } else {
      if (other.empty()) other_thread = d.thread;
      EXPECT_TRUE(pthread_equal(d.thread, other_thread));
      other.push_back(d.sequence);
    }
  }
  EXPECT_FALSE(pthread_equal(cyclic_thread, other_thread));
  EXPECT_FALSE(pthread_equal(cyclic_thread, pthread_self()));
  EXPECT_TRUE(std::is_sorted(cyclic.begin(), cyclic.end()));
  EXPECT_TRUE(std::is_sorted(other.begin(), other.end()));
  EXPECT_EQ(cyclic.size() + other.size(), size_t{kFrames});
  EXPECT_EQ(posts(), 0);  // one post taken per frame: the count does not grow with the traffic
}

TEST_F(Receive, SteadyOtherTrafficLeavesNoPostsBehind) {
  ASSERT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_S_OK);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 20; ++i) fake.queue(FakeNetDriver::frame(0x90, {static_cast<uint8_t>(i), 0}));
    ASSERT_TRUE(wait_for(size_t(20 * (round + 1))));
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(posts(), 0) << "round " << round;
  }
}

TEST_F(Receive, AFirstSendStartsTheThreadsWithATenMillisecondCycle) {
  const std::vector<uint8_t> f = FakeNetDriver::frame(1);
  ASSERT_EQ(drv->send_frame(drv->context, f.data(), static_cast<uint16_t>(f.size()), 0), ECAT_S_OK);
  ASSERT_EQ(drv->send_frame(drv->context, f.data(), static_cast<uint16_t>(f.size()), 0), ECAT_S_OK);
  const auto calls = fake.calls();
  EXPECT_EQ(calls.start_thread, (std::vector<uint64_t>{10'000'000}));  // once
  EXPECT_TRUE(high_running());
  EXPECT_TRUE(low_running());
  EXPECT_EQ(fake.sent().size(), 2u);
  fake.queue(FakeNetDriver::frame(3));
  ASSERT_TRUE(wait_for(1));
}

TEST_F(Receive, SetCallbackStopsTheThreadsUntilTheNextStart) {
  ASSERT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_S_OK);
  ASSERT_EQ(drv->set_callback(drv->context, FrameLog::record, &log), ECAT_S_OK);
  EXPECT_FALSE(high_running());
  EXPECT_FALSE(low_running());
  const std::vector<uint8_t> f = FakeNetDriver::frame(1);
  ASSERT_EQ(drv->send_frame(drv->context, f.data(), static_cast<uint16_t>(f.size()), 0), ECAT_S_OK);
  EXPECT_FALSE(high_running());  // started once already: a send does not start them again
  ASSERT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_S_OK);
  EXPECT_TRUE(high_running());
  fake.queue(FakeNetDriver::frame(0xA0));
  ASSERT_TRUE(wait_for(1));
}

TEST_F(Receive, StartingConcurrentlyWithFirstSendsIsSafe) {
  const std::vector<uint8_t> f = FakeNetDriver::frame(1);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] { drv->send_frame(drv->context, f.data(), static_cast<uint16_t>(f.size()), 0); });
  EXPECT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_S_OK);
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(low_running());
  EXPECT_EQ(fake.sent().size(), 4u);
}

// ---- thread helpers ----

struct Seen {
  int policy = -1;
  int priority = -1;
  bool on_cpu = false;
  int cpu = 0;
};

void* look(void* record) {
  auto* seen = static_cast<Seen*>(static_cast<EcatOsalThread*>(record)->context);
  sched_param param{};
  pthread_getschedparam(pthread_self(), &seen->policy, &param);
  seen->priority = param.sched_priority;
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  seen->on_cpu = CPU_COUNT(&set) == 1 && CPU_ISSET(seen->cpu, &set);
  return nullptr;
}

TEST(ThreadHelpers, PriorityAndCpu) {
  // SCHED_FIFO itself is under test here: priority 1, a thread that only looks and ends.
  Seen fifo;
  fifo.cpu = std::stoi(ravn::test::usable_cpu());
  EcatOsalThread t{};
  ecat_osal_init_thread(&t);
  t.context = &fifo;
  ASSERT_EQ(ecat_osal_start_thread(fifo.cpu, 1, 1 << 20, look, &t), 0);
  EXPECT_TRUE(ecat_osal_thread_running(&t));
  EXPECT_EQ(ecat_osal_kill_thread(&t), 0);
  EXPECT_FALSE(ecat_osal_thread_running(&t));
  EXPECT_EQ(fifo.policy, SCHED_FIFO);
  EXPECT_EQ(fifo.priority, 1);
  EXPECT_TRUE(fifo.on_cpu);

  // Priority 0: the default policy; a refused stack size is only logged.
  Seen plain;
  t.context = &plain;
  ASSERT_EQ(ecat_osal_start_thread(-1, 0, 1, look, &t), 0);
  EXPECT_EQ(ecat_osal_kill_thread(&t), 0);
  EXPECT_EQ(plain.policy, SCHED_OTHER);
  EXPECT_EQ(ecat_osal_kill_thread(&t), 0);  // not running: nothing to do

  // A CPU outside 0-1023 gives an empty set, which the thread library refuses.
  EXPECT_NE(ecat_osal_start_thread(5000, 0, 0, look, &t), 0);
  EXPECT_FALSE(ecat_osal_thread_running(&t));
}

}  // namespace drv_receive_itest
}  // namespace

namespace {
namespace drv_receive_itest {

// A writer publishing offsets while readers read the system time: every
// reading is one whole published offset, never older than the last one seen.
TEST_F(DriverTest, OffsetRingUnderAConcurrentWriter) {
  fake.set_clock(1'000'000'000);
  tagEcatDriver* drv = open_driver();
  ASSERT_NE(drv, nullptr);
  constexpr uint64_t kPattern = 0x100000001ull;  // both halves equal: a torn value shows
  constexpr uint64_t kPublications = 20'000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        const uint64_t offset = EcatGetSystemTimeNs(drv) - 1'000'000'000;
        if ((offset >> 32) != (offset & 0xFFFFFFFFu) || offset < last) bad.fetch_add(1);
        last = offset;
      }
    });
  }
  for (uint64_t k = 1; k <= kPublications; ++k) EcatSetSystemTimeNs(drv, 1'000'000'000 + k * kPattern);
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(EcatGetSystemTimeNs(drv), 1'000'000'000 + kPublications * kPattern);
}

}  // namespace drv_receive_itest
}  // namespace
