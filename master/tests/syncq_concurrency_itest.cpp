// Sync queues across threads: each wait gets the result of the call it ran,
// and a destroy or a master free never pulls a queue from under a waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/syncq.h"
#include "support/library.h"

namespace {
namespace syncq_concurrency_itest {

using ravn::test::LibraryTest;

tagEcatObject* g_master = nullptr;
void* g_queue = nullptr;
thread_local uint64_t t_ran = 0;

// Sets the result of its own wait to its argument and remembers what it ran.
void echo(uint64_t argument) {
  t_ran = argument;
  ravn::object_call_first<ECAT_CB_SQ_SET_RESULT>(g_master, g_queue, argument);
}

class SyncQueueThreads : public LibraryTest {
 protected:
  void SetUp() override {
    init("[QELMaster]\n");
    h = create(nullptr);
    g_master = static_cast<tagEcatObject*>(h);
  }
  void TearDown() override {
    g_master = nullptr;
    g_queue = nullptr;
    LibraryTest::TearDown();
  }
  // Takes a free item, waiting while all are out.
  void produce(void* q, EcatSyncQueueItemFn fn, uint64_t arg) {
    void* item = nullptr;
    EcatResult r;
    while ((r = ravn::object_call_first<ECAT_CB_SQ_TAKE_ITEM>(g_master, q, fn, arg, &item)) == ECAT_E_BUFFER_SIZE)
      std::this_thread::yield();
    ASSERT_EQ(r, ECAT_S_OK);
    ASSERT_EQ(ravn::object_call_first<ECAT_CB_SQ_POST_ITEM>(g_master, q, item), ECAT_S_OK);
  }
  void* h = nullptr;
};

TEST_F(SyncQueueThreads, EveryWaitReturnsTheResultOfTheCallItRan) {
  void* q = nullptr;
  ASSERT_EQ(EcatSyncQueueCreate(h, 8, &q), ECAT_S_OK);
  g_queue = q;
  constexpr uint64_t kItems = 4000;
  constexpr int kWaiters = 4;
  std::atomic<uint64_t> handled{0};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      while (!stop.load()) {
        uint64_t result = 0;
        const EcatResult r = EcatSyncQueueWait(q, 20, &result);
        if (r == ECAT_E_TIMEOUT) continue;
        if (r != ECAT_S_OK) break;
        if (result != t_ran) mismatches.fetch_add(1);
        handled.fetch_add(1);
      }
    });
  }
  for (uint64_t i = 1; i <= kItems; ++i) produce(q, echo, i);
  while (handled.load() < kItems) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(handled.load(), kItems);
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_S_OK);  // every item came back
}

// Whoever comes first wins: a destroy before the wait makes the wait fail, a
// wait before the destroy makes the destroy refuse. Never both, never a crash.
// The wait's time-out only bounds a failing round: on a loaded machine a short one
// could run out before the destroy comes.
TEST_F(SyncQueueThreads, DestroyAndWaitRacingNeverTouchAFreedQueue) {
  for (int round = 0; round < 200; ++round) {
    void* q = nullptr;
    ASSERT_EQ(EcatSyncQueueCreate(h, 2, &q), ECAT_S_OK);
    std::atomic<EcatResult> waited{0xFFFFFFFFu};
    std::thread waiter([&] {
      uint64_t result = 0;
      waited.store(EcatSyncQueueWait(q, 10'000, &result));
    });
    if (round % 2) std::this_thread::yield();
    const EcatResult destroyed = EcatSyncQueueDestroy(q);
    if (destroyed == ECAT_E_BUSY) {
      g_queue = q;
      produce(q, echo, 1);  // lets the waiter go
      waiter.join();
      EXPECT_EQ(waited.load(), ECAT_S_OK);
      EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_S_OK);
    } else {
      ASSERT_EQ(destroyed, ECAT_S_OK);
      waiter.join();
      EXPECT_EQ(waited.load(), ECAT_E_INVALIDARG);
    }
  }
}

TEST_F(SyncQueueThreads, FreeingTheMasterEndsABlockedWait) {
  void* q = nullptr;
  ASSERT_EQ(EcatSyncQueueCreate(h, 2, &q), ECAT_S_OK);
  std::atomic<bool> entered{false};
  std::atomic<EcatResult> waited{0xFFFFFFFFu};
  std::thread waiter([&] {
    entered.store(true);
    uint64_t result = 0;
    waited.store(EcatSyncQueueWait(q, ECAT_MQ_WAIT_FOREVER, &result));
  });
  while (!entered.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Waits for the waiter to let go of the master, which it does at once.
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_S_OK);
  waiter.join();
  // Aborted inside the wait, or refused because the master was already gone.
  const EcatResult r = waited.load();
  EXPECT_TRUE(r == ECAT_E_ABORTED || r == ECAT_E_INVALIDARG) << std::hex << r;
}

TEST_F(SyncQueueThreads, TearingTheLibraryDownEndsABlockedWait) {
  void* q = nullptr;
  ASSERT_EQ(EcatSyncQueueCreate(h, 2, &q), ECAT_S_OK);
  std::atomic<bool> entered{false};
  std::atomic<EcatResult> waited{0xFFFFFFFFu};
  std::thread waiter([&] {
    entered.store(true);
    uint64_t result = 0;
    waited.store(EcatSyncQueueWait(q, ECAT_MQ_WAIT_FOREVER, &result));
  });
  while (!entered.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  waiter.join();
  const EcatResult r = waited.load();
  EXPECT_TRUE(r == ECAT_E_ABORTED || r == ECAT_E_INVALIDARG || r == ECAT_E_FAIL) << std::hex << r;
}

}  // namespace syncq_concurrency_itest
}  // namespace
