// System time over the network driver's clock, the time zero, the clock
// filter, the wait for the next cycle, the receive step run on the caller's
// thread, and the timing statistics.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "osal/osal_clock.h"
#include "support/driver_test.h"
#include "support/poll_until.h"

namespace {
namespace drv_time_test {

using ravn::osal::ManualClock;
using ravn::osal::ScopedClock;
using ravn::test::DriverTest;
using ravn::test::FakeNetDriver;
using ravn::test::ScopedEnv;

class Time : public DriverTest {
 protected:
  ManualClock manual{50'000'000'000};
  ScopedClock use{manual};
  tagEcatDriver* drv = nullptr;
  void SetUp() override {
    DriverTest::SetUp();
    fake.follow_os_clock(-40'000'000'000);  // hardware 10 s behind the OS clock
    drv = open_driver();
    ASSERT_NE(drv, nullptr);
  }
  int64_t offset() { return static_cast<int64_t>(EcatGetSystemTimeNs(drv) - fake.now()); }
};

TEST_F(Time, TransmitOffsetFromTheCycle) {
  struct Row {
    uint64_t cycle;
    int32_t offset;
  };
  const Row rows[] = {{50'000, 15'000},        {99'999, 29'999},        {100'000, 40'000},
                      {250'000, 100'000},      {499'999, 199'999},      {500'000, 225'000},
                      {999'999, 449'999},      {1'000'000, 500'000},    {20'000'001, 10'000'000},
                      {20'000'002, 10'000'000}, {40'000'000, 10'000'000}};
  for (const Row& r : rows) {
    manager(drv)->config.pdo_tx_offset_ns = -1;
    EcatGetSystemTimeNsZero(drv, r.cycle);
    EXPECT_EQ(manager(drv)->config.pdo_tx_offset_ns, r.offset) << r.cycle;
  }
}

TEST_F(Time, ZeroIsTheNextBoundaryLessTheOffsetComputedOnce) {
  fake.set_clock(12'345'678);
  EXPECT_EQ(EcatGetSystemTimeNsZero(drv, 1'000'000), 12'500'000);
  EXPECT_EQ(manager(drv)->rx.cycle_ns, 1'000'000u);
  EXPECT_EQ(manager(drv)->max_adjust_ns, 10'000);  // 10 per mille
  fake.set_clock(99'000'000);
  EXPECT_EQ(EcatGetSystemTimeNsZero(drv, 2'000'000), 12'500'000);
  EXPECT_EQ(manager(drv)->rx.cycle_ns, 2'000'000u);
  EXPECT_EQ(manager(drv)->max_adjust_ns, 10'000);
}

TEST_F(Time, ASetOffsetLargerThanTheCycleIsCut) {
  ScopedEnv pdo("KORAX_PDO_OFFSET", "2000000");
  ASSERT_EQ(drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn1"), 1), ECAT_S_OK);  // reloads
  EXPECT_EQ(manager(drv)->config.pdo_tx_offset_ns, 2'000'000);
  fake.set_clock(0);
  EXPECT_EQ(EcatGetSystemTimeNsZero(drv, 1'000'000), 0);  // one cycle, less the whole cycle
  EXPECT_EQ(manager(drv)->config.pdo_tx_offset_ns, 1'000'000);
}

TEST_F(Time, SetThenReadFollowsTheHardwareClock) {
  EXPECT_EQ(offset(), 0);
  EcatSetSystemTimeNs(drv, 5'000'000'000);
  EXPECT_EQ(EcatGetSystemTimeNs(drv), 5'000'000'000u);
  manual.advance(1234);
  EXPECT_EQ(EcatGetSystemTimeNs(drv), 5'000'001'234u);
}

TEST_F(Time, ClockUpdates) {
  fake.offload_hooks = true;  // fnUpdateClock present
  ravn::drv::reset_registry();
  drv = open_driver();
  EcatGetSystemTimeNsZero(drv, 640'000);  // largest step 6400 ns
  // Filtered without apply: the filter moves by 1/64 of the clamp, the clock does not.
  EcatTimerUpdateClock(drv, 0, 1'000'000'000, 1, 0);
  EXPECT_DOUBLE_EQ(manager(drv)->filtered_drift, 100.0);
  EXPECT_EQ(offset(), 0);
  EcatTimerUpdateClock(drv, 0, -1'000'000'000, 1, 0);
  EXPECT_DOUBLE_EQ(manager(drv)->filtered_drift, 0.984375 * 100 - 100);
  // Unfiltered with apply: the drift itself is published.
  EcatTimerUpdateClock(drv, 77, 2500, 0, 1);
  EXPECT_EQ(offset(), 2500);
  const auto updates = fake.calls().clock_updates;
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at, 77u);
  EXPECT_EQ(updates[0].offset, 2500);
  EXPECT_EQ(updates[0].index, manager(drv)->offset_index);
  EXPECT_EQ(EcatGetSystemTimeNs(nullptr), manual.monotonic_ns());  // a null driver has no offset
}

// A step (unfiltered error) moves the clock once; the updates after it see
// the clock already corrected and must not move it again.
TEST_F(Time, AStepIsAppliedOnce) {
  EcatGetSystemTimeNsZero(drv, 1'000'000);  // largest filtered step 10 us
  EcatTimerUpdateClock(drv, 0, 40'000, 0, 1);
  EXPECT_EQ(offset(), 40'000);
  for (int i = 0; i < 10; ++i) EcatTimerUpdateClock(drv, 0, 0, 1, 1);
  EXPECT_EQ(offset(), 40'000);
  // The filter goes on from there: a small error moves the clock by its 64th.
  EcatTimerUpdateClock(drv, 0, 6400, 1, 1);
  EXPECT_EQ(offset(), 40'100);
}

TEST_F(Time, ClockUpdatesFeedValidStatistics) {
  EcatGetSystemTimeNsZero(drv, 1'000'000);
  EcatDrvTimingStats& s = manager(drv)->rx.timing;
  s.valid = 1;
  EcatTimerUpdateClock(drv, 0x1234, 640, 1, 0);
  EXPECT_EQ(s.dc_reference, 0x1234u);
  EXPECT_EQ(s.dc_adjust, 10);
  EXPECT_EQ(s.dc_synchronised, 1u);
  EXPECT_EQ(s.dc_lost, 0u);
  EcatTimerUpdateClock(drv, 0x1235, -300, 0, 0);
  EXPECT_EQ(s.dc_adjust, -300);
  EXPECT_EQ(s.dc_adjust_min, -300);
  EXPECT_EQ(s.dc_adjust_max, 10);
  EXPECT_EQ(s.dc_lost, 1u);
}

TEST_F(Time, WaitThroughTheNetworkDriversOwnWait) {
  fake.offload_hooks = true;  // fnSetWakeup present
  fake.wait_until = [](uint64_t target, int64_t) { return static_cast<int64_t>(target) + 7; };
  ravn::drv::reset_registry();
  drv = open_driver();
  EcatSetSystemTimeNs(drv, fake.now() + 1000);  // offset 1000
  EcatTimeForSynchAdd(drv, 90'000'000'000, 500'000);
  EXPECT_EQ(EcatGetTimeForSynchronization(drv), 90'000'000'007);
  const auto wakeups = fake.calls().wakeups;
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_EQ(wakeups[0].at, 90'000'000'007u - 1000);  // back in the driver's clock
  EXPECT_EQ(wakeups[0].offset, 1000);
}

// A clock whose sleeps come back 10 % short, as a loaded machine's may.
class ShortSleeps final : public ravn::osal::Clock {
 public:
  uint64_t now = 1'000'000'000;
  uint64_t monotonic_ns() override { return now; }
  void sleep_ns(uint64_t ns) override { now += ns - ns / 10; }
};

TEST_F(Time, SleepLoopTakesTheRemainderFromTheClock) {
  ShortSleeps clock;
  ScopedClock short_sleeps(clock);
  fake.offload_hooks = true;
  ravn::drv::reset_registry();
  drv = open_driver();
  EcatGetSystemTimeNsZero(drv, 1'000'000);  // transmit offset 500,000
  const uint64_t start = EcatGetSystemTimeNs(drv);
  const uint64_t target = start + 5'000'000;
  EcatTimeForSynchAdd(drv, target, 5'000'000);
  const uint64_t end = EcatGetSystemTimeNs(drv);
  // Woken within 30 us of the target, never after it.
  EXPECT_LE(end, target);
  EXPECT_GE(end + 30'000, target);
  EXPECT_EQ(EcatGetTimeForSynchronization(drv), static_cast<int64_t>(target) + 500'000);
  ASSERT_EQ(fake.calls().wakeups.size(), 1u);
  EXPECT_EQ(fake.calls().wakeups[0].at, target + 500'000);  // offset 0: same clock
}

// A clock that runs only in sleeps, with something happening in its first
// one (a step of the system time, a stop).
class EventInFirstSleep final : public ravn::osal::Clock {
 public:
  uint64_t now = 50'000'000'000;
  std::function<void()> event;
  uint64_t monotonic_ns() override { return now; }
  void sleep_ns(uint64_t ns) override {
    now += ns;
    if (event) std::exchange(event, nullptr)();
  }
};

// The system time steps 10 s back in the middle of a 5 ms wait: the wait
// still ends after what was asked (within its eighth of slack), on the cycle
// boundary asked for, not 10 s later.
TEST_F(Time, AStepBackInTheWaitDoesNotLengthenIt) {
  EventInFirstSleep clock;
  ScopedClock stepping(clock);
  EcatGetSystemTimeNsZero(drv, 1'000'000);  // transmit offset 500,000
  const uint64_t target = EcatGetSystemTimeNs(drv) + 5'000'000;
  clock.event = [&] { EcatSetSystemTimeNs(drv, EcatGetSystemTimeNs(drv) - 10'000'000'000); };
  const uint64_t start = clock.now;
  EcatTimeForSynchAdd(drv, target, 5'000'000);
  const uint64_t waited = clock.now - start;
  EXPECT_GE(waited, 5'000'000u);
  EXPECT_LE(waited, 5'000'000u + 5'000'000u / 8);
  EXPECT_EQ(EcatGetTimeForSynchronization(drv), static_cast<int64_t>(target) + 500'000);
}

// The master's stop ends a long wait within a slice of it.
TEST_F(Time, TheMastersStopEndsTheWait) {
  EventInFirstSleep clock;
  ScopedClock stopping(clock);
  tagEcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  manager(drv)->master = master;
  clock.event = [&] { std::atomic_ref<uint8_t>(master->stopRequest).store(1); };
  const uint64_t start = clock.now;
  EcatTimeForSynchAdd(drv, EcatGetSystemTimeNs(drv) + 60'000'000'000, 60'000'000'000);
  EXPECT_LT(clock.now - start, 1'000'000'000u);
  // A stop already requested: no sleep at all.
  const uint64_t again = clock.now;
  EcatTimeForSynchAdd(drv, EcatGetSystemTimeNs(drv) + 60'000'000'000, 60'000'000'000);
  EXPECT_EQ(clock.now, again);
  manager(drv)->master = nullptr;
  EcatMasterDestroy(master);
}

TEST_F(Time, WithoutAHighReceiveThreadTheWaitDrainsTheReceiver) {
  fake.receive_wait = std::chrono::microseconds(0);
  std::vector<uint8_t> got;
  auto cb = [](void* ctx, uint8_t* frame, uint16_t, uint16_t) {
    static_cast<std::vector<uint8_t>*>(ctx)->push_back(frame[17]);
  };
  ASSERT_EQ(drv->set_callback(drv->context, cb, &got), ECAT_S_OK);
  fake.queue(FakeNetDriver::frame(1));
  fake.queue(FakeNetDriver::frame(0x90));
  fake.queue(FakeNetDriver::frame(2));
  EcatTimeForSynchAdd(drv, EcatGetSystemTimeNs(drv), 0);
  EXPECT_EQ(fake.waiting(), 0u);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));  // cyclic ones at once
  EXPECT_EQ(manager(drv)->rx.write_index, 1u);  // the other waits in the ring
}

TEST_F(Time, StatisticsSkipNineUpdatesAndNeedBit31) {
  EcatDrvTimingStats& s = manager(drv)->rx.timing;
  EcatDriverSetStatistics(drv, 0, manual.monotonic_ns(), 0);
  EXPECT_EQ(s.updates, 0u);  // bit 31 clear: nothing counted
  ecatdbg = 0x80000000u;
  for (int i = 0; i < 9; ++i) EcatDriverSetStatistics(drv, 0, manual.monotonic_ns(), 0);
  EXPECT_EQ(s.valid, 0);
  const uint64_t start = manual.monotonic_ns();
  manual.advance(300'000);
  EcatDriverSetStatistics(drv, 0, start, 250'000);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.last_print_ns, manual.monotonic_ns());
  EXPECT_EQ(s.thread[0].run_max, 300);
  EXPECT_EQ(s.remain, 250);
  EXPECT_EQ(s.remain_min, 250);
  manual.advance(1'000'000);
  EcatDriverSetStatistics(drv, 0, start + 1'000'000, -10'000);
  EXPECT_EQ(s.period_min, 1000);
  EXPECT_EQ(s.period_max, 1000);
  EXPECT_EQ(s.remain_min, -10);
  // A receive update far from the last one counts as jitter 10.
  ecat_drv_statistics_update(&s, 1, start + 200'000'000'000, 0);
  EXPECT_EQ(s.thread[1].jitter_max, 10);
  ecatdbg = 0;
  EcatDriverSetStatistics(drv, 0, manual.monotonic_ns(), 0);
  EXPECT_EQ(s.valid, 0);
}

// ---- the wait on the real clock, ended by a stop from another thread ----

class StoppedWait : public DriverTest {
 protected:
  tagEcatMaster* master = nullptr;
  tagEcatDriver* drv = nullptr;
  void SetUp() override {
    DriverTest::SetUp();
    drv = open_driver();
    ASSERT_NE(drv, nullptr);
    master = EcatMasterCreate(nullptr);
    ASSERT_NE(master, nullptr);
    manager(drv)->master = master;
  }
  void TearDown() override {
    if (drv != nullptr && manager(drv) != nullptr) manager(drv)->master = nullptr;
    DriverTest::TearDown();
    EcatMasterDestroy(master);
  }
};

// A wait of 60 s in the cyclic thread's place ends when the master stops
// (well before its end; the limit is generous, not a measure).
TEST_F(StoppedWait, AStopFromAnotherThreadEndsALongWait) {
  std::atomic<bool> waiting{false}, done{false};
  std::thread waiter([&] {
    waiting = true;
    EcatTimeForSynchAdd(drv, EcatGetSystemTimeNs(drv) + 60'000'000'000, 60'000'000'000);
    done = true;
  });
  ASSERT_TRUE(ravn::test::poll_until([&] { return waiting.load(); }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely in its sleep by now
  EXPECT_FALSE(done.load());
  std::atomic_ref<uint8_t>(master->stopRequest).store(1);  // what the master's stop raises first
  EXPECT_TRUE(ravn::test::poll_until([&] { return done.load(); }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(5)));
  waiter.join();
}

// ---- the receive step on the caller's thread ----

class ReceiveStep : public DriverTest {
 protected:
  ManualClock manual{5'000'000'000};
  ScopedClock use{manual};
  tagEcatDriver* drv = nullptr;
  tagEcatMaster* master = nullptr;
  std::vector<uint8_t> delivered;

  void SetUp() override {
    DriverTest::SetUp();
    fake.receive_wait = std::chrono::microseconds(0);
    drv = open_driver();
    ASSERT_NE(drv, nullptr);
    master = EcatMasterCreate(nullptr);
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    master->error.severityMask = 0xFFFF;
    master->error.locationMask = 0xFFFF;
    manager(drv)->rx.master = master;  // the report goes to this master's store
    auto cb = [](void* ctx, uint8_t* frame, uint16_t, uint16_t) {
      static_cast<ReceiveStep*>(ctx)->delivered.push_back(frame[17]);
    };
    ASSERT_EQ(drv->set_callback(drv->context, cb, this), ECAT_S_OK);
  }
  void TearDown() override {
    DriverTest::TearDown();
    EcatMasterDestroy(master);
  }
  EcatResult step() { return ecat_drv_rx_step(&manager(drv)->rx); }
  int posts() {
    int v = -1;
    sem_getvalue(&manager(drv)->rx.wakeup, &v);
    return v;
  }
  std::vector<std::string> reports() {
    std::vector<std::string> lines;
    char text[4096];
    uint16_t severity = 0, location = 0;
    uint32_t length = 0;
    while (EcatErrorGetErrorDesc(&master->error, &severity, &location, text, sizeof(text) - 1, &length) ==
           ECAT_S_OK) {
      text[std::min<uint32_t>(length, sizeof(text) - 1)] = '\0';
      lines.emplace_back(text);
    }
    return lines;
  }
};

TEST_F(ReceiveStep, NothingToReceiveIsTheDriversFailure) { EXPECT_EQ(step(), ECAT_E_FAIL); }

TEST_F(ReceiveStep, AFullRingDropsOthersAndStillDeliversCyclicFrames) {
  for (int i = 0; i < 33; ++i) fake.queue(FakeNetDriver::frame(static_cast<uint8_t>(0x80 + i)));
  for (int i = 0; i < 33; ++i) ASSERT_EQ(step(), ECAT_S_OK);
  EcatDrvRxHandle& rx = manager(drv)->rx;
  EXPECT_EQ(rx.write_index, 32u);  // the 33rd was dropped
  EXPECT_EQ(posts(), 32);
  EXPECT_EQ(rx.slots[31].frame[17], 0x80 + 31);
  fake.queue(FakeNetDriver::frame(5));
  ASSERT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(delivered, (std::vector<uint8_t>{5}));  // from the spare slot
  EXPECT_EQ(rx.write_index, 32u);
}

TEST_F(ReceiveStep, BreaksAreReportedSixTimesThenOncePerSecond) {
  EcatGetSystemTimeNsZero(drv, 1'000'000);  // threshold 250 % of 1 ms
  auto cyclic_after = [&](uint64_t gap) {
    manual.advance(gap);
    fake.queue(FakeNetDriver::frame(1));
    ASSERT_EQ(step(), ECAT_S_OK);
  };
  cyclic_after(0);
  cyclic_after(2'500'000);  // at the threshold: no break
  EXPECT_TRUE(reports().empty());
  for (int i = 0; i < 7; ++i) cyclic_after(3'000'000);
  std::vector<std::string> lines = reports();
  ASSERT_EQ(lines.size(), 6u);  // the seventh within the same second is not
  EXPECT_NE(lines[0].find("RX-BREAK L:60B,T:3000us,C:p=0,cmds=N1@60|CIPOWL-D:7,1,0,130,3,2-0800;"),
            std::string::npos)
      << lines[0];
  cyclic_after(1'100'000'000);  // more than a second after the last report
  cyclic_after(3'000'000);      // the count restarted
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(delivered.size(), 11u);
}

}  // namespace drv_time_test
}  // namespace
