// The convenience layer's cycle synchronisation object on a master made
// through the API, its cycle played by a thread of the test that calls the
// control-task hook as the cycle does: made hooked or not, set once a
// cycle, and destroyed while the cycle keeps calling (ASan, TSan).
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "api_support.h"
#include "qel/qel_sync.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/qel.h"

namespace ravn::test {
namespace {
namespace qel_sync_itest {

uint32_t signalled(tagQELSync* sync) {
  pthread_mutex_lock(&sync->lock);
  const uint32_t s = sync->signalled;
  pthread_mutex_unlock(&sync->lock);
  return s;
}

// Waits until the object is set, then takes the signal back.
void wait_and_reset(tagQELSync* sync) {
  pthread_mutex_lock(&sync->lock);
  while (sync->signalled == 0) pthread_cond_wait(&sync->condition, &sync->lock);
  sync->signalled = 0;
  pthread_mutex_unlock(&sync->lock);
}

std::atomic<uint32_t> g_otherHookCalls{0};
uint32_t other_hook(void*, uint8_t*, uint8_t*) {
  g_otherHookCalls.fetch_add(1);
  return 0;
}

class QelSync : public ApiMasterTest {
 protected:
  // One cycle's call of the control-task hook.
  void cycle() { EcatMasterCallExtCtrlTaskFunc(m_); }
};

TEST_F(QelSync, MissingArgumentsAndAnUnknownMasterMakeNothing) {
  tagQELSync* sync = nullptr;
  EXPECT_EQ(QELSyncCreate(nullptr, nullptr, &sync), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(QELSyncCreate(h_, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  void* unknown = reinterpret_cast<void*>(uintptr_t{0xBAD});
  EXPECT_EQ(QELSyncCreate(unknown, nullptr, &sync), EcatSetExtCtrlTaskHandler(unknown, other_hook, &sync));
  EXPECT_EQ(sync, nullptr);
  EXPECT_EQ(QELSyncDestroy(h_, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(QelSync, HookedByDefaultSetOnceACycleAndNamedFromTheOptions) {
  tagQELSync* sync = nullptr;
  ASSERT_EQ(QELSyncCreate(h_, nullptr, &sync), ECAT_S_OK);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(signalled(sync), 0u);
  EXPECT_STREQ(sync->name, "");
  cycle();
  EXPECT_EQ(signalled(sync), 1u);
  EXPECT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);

  tagQELSyncOptions options{};
  std::memset(options.name, 'n', sizeof options.name);  // 64 characters, no terminator
  options.install = 1;
  ASSERT_EQ(QELSyncCreate(h_, &options, &sync), ECAT_S_OK);
  EXPECT_EQ(std::string(sync->name), std::string(64, 'n'));
  cycle();
  EXPECT_EQ(signalled(sync), 1u);
  EXPECT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);
}

// Install 0: made, not hooked; destroying it still clears every hook.
TEST_F(QelSync, InstallZeroHooksNothingAndDestroyStillClearsEveryHook) {
  ASSERT_EQ(EcatSetExtCtrlTaskHandler(h_, other_hook, this), ECAT_S_OK);
  tagQELSyncOptions options{};
  std::strcpy(options.name, "masterSyncObject");
  options.install = 0;
  tagQELSync* sync = nullptr;
  ASSERT_EQ(QELSyncCreate(h_, &options, &sync), ECAT_S_OK);
  EXPECT_STREQ(sync->name, "masterSyncObject");
  const uint32_t before = g_otherHookCalls.load();
  cycle();
  EXPECT_EQ(g_otherHookCalls.load(), before + 1) << "the earlier hook stays";
  EXPECT_EQ(signalled(sync), 0u);
  EXPECT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);
  cycle();
  EXPECT_EQ(g_otherHookCalls.load(), before + 1) << "cleared with the object";
}

// In lock step with a waiter: every cycle wakes it exactly once.
TEST_F(QelSync, AWaiterIsWokenOnceEachCycle) {
  tagQELSync* sync = nullptr;
  ASSERT_EQ(QELSyncCreate(h_, nullptr, &sync), ECAT_S_OK);
  constexpr int kCycles = 200;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    for (int i = 0; i < kCycles; ++i) {
      wait_and_reset(sync);
      woken.fetch_add(1);
    }
  });
  for (int i = 0; i < kCycles; ++i) {
    cycle();
    while (woken.load() <= i) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(woken.load(), kCycles);
  EXPECT_EQ(signalled(sync), 0u);
  EXPECT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);
}

// The hook call that runs while the object goes must have ended before it
// is freed: the reset waits for it.
TEST_F(QelSync, DestroyedWhileTheCycleKeepsCallingTheHook) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> cycles{0};
  std::thread cycleThread([&] {
    while (!stop.load()) {
      cycle();
      cycles.fetch_add(1);
    }
  });
  while (cycles.load() < 10) std::this_thread::yield();
  for (int i = 0; i < 300; ++i) {
    tagQELSync* sync = nullptr;
    ASSERT_EQ(QELSyncCreate(h_, nullptr, &sync), ECAT_S_OK);
    const uint64_t seen = cycles.load();
    while (cycles.load() < seen + 2) std::this_thread::yield();
    ASSERT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);
  }
  stop.store(true);
  cycleThread.join();
}

}  // namespace qel_sync_itest
}  // namespace
}  // namespace ravn::test
