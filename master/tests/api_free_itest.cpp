// A master freed while other threads call on its handle, and the first
// creation made by two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "api/frame.h"
#include "api_support.h"
#include "ravn/master/error.h"

namespace ravn::test {
namespace {
namespace api_free_itest {

using namespace std::chrono_literals;

class FreeWhileCalling : public ApiTest {};

TEST_F(FreeWhileCalling, CallsAnswerTheirOwnCodeOr8002AndTheFreeWaitsForThem) {
  for (int round = 0; round < 20; ++round) {
    void* h = create();
    std::atomic<bool> started{false};
    std::atomic<int> unexpected{0};
    std::thread caller([&] {
      // The master is neither configured nor connected: these are the
      // answers of a live master; 0x8002 once it is gone.
      const std::set<EcatResult> state{ECAT_E_NOT_CONFIGURED, ECAT_E_INVALIDARG};
      const std::set<EcatResult> other{ECAT_E_NOT_CONNECTED, ECAT_E_INVALIDARG};
      bool gone = false;
      while (!gone) {
        uint8_t s = 0;
        tagEcatStatistics statistics;
        const EcatResult a = EcatGetMasterState(h, &s);
        const EcatResult b = EcatGetStatistics(h, &statistics);
        const EcatResult c = EcatUpdateProcessImage(h);
        started.store(true);
        unexpected += state.count(a) == 0;
        unexpected += other.count(b) == 0;
        unexpected += other.count(c) == 0;
        gone = a == ECAT_E_INVALIDARG && b == ECAT_E_INVALIDARG && c == ECAT_E_INVALIDARG;
      }
    });
    while (!started.load()) std::this_thread::yield();
    EXPECT_EQ(EcatFreeMaster(h), ECAT_S_OK);
    caller.join();
    EXPECT_EQ(unexpected.load(), 0) << "round " << round;
  }
}

// A call that holds the master keeps the free waiting until it lets go.
TEST_F(FreeWhileCalling, TheFreeReturnsOnlyOnceTheCallInFlightLetGo) {
  static constexpr ravn::api::Row kHeld = ravn::api::row("held", ravn::api::Kind::master);
  void* h = create();
  std::latch inside(1);
  std::atomic<bool> release{false};
  std::atomic<bool> freed{false};
  std::thread caller([&] {
    const EcatResult r = ravn::api::run(kHeld, h, {}, [&](const ravn::api::Call& c) {
      inside.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
      // Still the live record: the free has not destroyed it under us.
      EXPECT_EQ(c.master->object, static_cast<tagEcatObject*>(h));
      EXPECT_FALSE(freed.load());
      return ECAT_S_OK;
    });
    EXPECT_EQ(r, ECAT_S_OK);
  });
  inside.wait();
  std::thread freer([&] {
    EXPECT_EQ(EcatFreeMaster(h), ECAT_S_OK);
    freed.store(true);
  });
  // Once the master refuses new calls the free is under way; it must still
  // be waiting for the call in flight.
  uint8_t s = 0;
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (EcatGetMasterState(h, &s) != ECAT_E_INVALIDARG && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(EcatGetMasterState(h, &s), ECAT_E_INVALIDARG) << "a closing master takes no new call";
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(freed.load()) << "the free returned while a call held the master";
  release.store(true);
  caller.join();
  freer.join();
  EXPECT_TRUE(freed.load());
}

class FirstCreation : public ApiTest {};

TEST_F(FirstCreation, TwoThreadsAtOnceGiveOneInitialisationAndTwoHandles) {
  for (int round = 0; round < 10; ++round) {
    ASSERT_FALSE(EcatMasterCreatorIsCreated(nullptr));
    std::latch go(2);
    void* handles[2] = {};
    EcatResult results[2] = {1, 1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = EcatCreateMaster(&handles[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results[0], ECAT_S_OK);
    EXPECT_EQ(results[1], ECAT_S_OK);
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    EXPECT_NE(handles[0], handles[1]);
    // One creator holds both.
    void* listed[2] = {};
    ASSERT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 0, &listed[0]), ECAT_S_OK);
    ASSERT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 1, &listed[1]), ECAT_S_OK);
    EXPECT_EQ(std::set<void*>(listed, listed + 2), std::set<void*>(handles, handles + 2));
    ASSERT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  }
}

}  // namespace api_free_itest
}  // namespace
}  // namespace ravn::test
