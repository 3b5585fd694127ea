// The sample helpers' threads without a wire: the event handler's filter
// rule and its stop while its queue is full, the synchronisation object
// woken from another thread, and each thread's own error text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "ravn/master/events.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace ravn::test {
namespace {
namespace qel_sample_events_itest {

using namespace std::chrono_literals;

// What the callbacks saw, by callback.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<char, uint32_t>> calls;  // callback, event code

  void add(char who, uint32_t code) {
    {
      std::lock_guard<std::mutex> l(lock);
      calls.emplace_back(who, code);
    }
    changed.notify_all();
  }
  bool wait_for(char who, uint32_t code) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, 10s, [&] {
      for (const auto& c : calls)
        if (c.first == who && c.second == code) return true;
      return false;
    });
  }
  size_t count(char who, uint32_t code) {
    std::lock_guard<std::mutex> l(lock);
    size_t n = 0;
    for (const auto& c : calls) n += c.first == who && c.second == code;
    return n;
  }
};
Seen g_seen;

void on_a(uint32_t code, uint32_t, uint32_t, uint32_t) { g_seen.add('A', code); }
void on_b(uint32_t code, uint32_t, uint32_t, uint32_t) { g_seen.add('B', code); }
void on_c(uint32_t code, uint32_t, uint32_t, uint32_t) { g_seen.add('C', code); }

// Source 0xFFF: the first provider of a master, made by the test before the
// handler's own.
constexpr uint32_t kInfo5 = 0x4FFF0005;
constexpr uint32_t kWarning5 = 0x2FFF0005;
constexpr uint32_t kInfo7 = 0x4FFF0007;
constexpr uint32_t kEnd = 0x4FFF00EE;

class QELSampleThreads : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    uint32_t id = 0;
    ASSERT_EQ(QELMasterEventProviderCreate(h_, &provider_, &id), ECAT_S_OK);
    ASSERT_EQ(id, 0xFFFu);
  }
  void TearDown() override {
    QELMasterEventProviderDestroy(provider_);
    ApiMasterTest::TearDown();
  }
  void raise(uint32_t code) { ASSERT_EQ(QELMasterEventProviderGenerateEvent(provider_, code, 1, 2, 3), ECAT_S_OK); }
  void* provider_ = nullptr;
};

// An entry takes an event only when its source and number bits fit and the
// two share a class bit: the same module bits with another class call
// nothing.
TEST_F(QELSampleThreads, ACallbackTakesAnEventOnlyWithACommonClassBit) {
  tagQELEventHandler* handler = nullptr;
  ASSERT_EQ(QELEventHandlerCreate(h_, &handler), ECAT_S_OK);
  ASSERT_EQ(QELEventHandlerAddEvent(handler, kInfo5, 0x0FFFFFFF, on_a), ECAT_S_OK);
  ASSERT_EQ(QELEventHandlerAddEvent(handler, kWarning5, 0x0FFFFFFF, on_b), ECAT_S_OK);
  ASSERT_EQ(QELEventHandlerAddEvent(handler, 0x4FFF0000, 0x0FFF0000, on_c), ECAT_S_OK);
  ASSERT_EQ(QELEventHandlerStart(handler), ECAT_S_OK);
  EXPECT_EQ(handler->providerId, 0xFFEu) << "the handler's own provider comes second";
  EXPECT_EQ(QELEventHandlerStart(handler), 0x8003u);
  EXPECT_EQ(QELEventHandlerAddEvent(handler, kInfo7, 0x0FFFFFFF, on_a), ECAT_E_BUSY) << "the thread reads the table";
  EXPECT_EQ(QELEventHandlerDestroy(handler), ECAT_E_BUSY) << "its thread still runs";

  for (uint32_t code : {kWarning5, kInfo5, kInfo7, kEnd}) raise(code);
  ASSERT_TRUE(g_seen.wait_for('C', kEnd));
  // Events come in order: once the last is seen, every call before it is in.
  EXPECT_EQ(g_seen.count('B', kWarning5), 1u);
  EXPECT_EQ(g_seen.count('A', kWarning5), 0u) << "same module bits, no common class bit";
  EXPECT_EQ(g_seen.count('C', kWarning5), 0u);
  EXPECT_EQ(g_seen.count('A', kInfo5), 1u);
  EXPECT_EQ(g_seen.count('C', kInfo5), 1u);
  EXPECT_EQ(g_seen.count('B', kInfo5), 0u);
  EXPECT_EQ(g_seen.count('C', kInfo7), 1u);
  EXPECT_EQ(g_seen.count('A', kInfo7), 0u);

  EXPECT_EQ(QELEventHandlerStop(handler), ECAT_S_OK);
  EXPECT_EQ(handler->started, 0u);
  EXPECT_EQ(handler->handler, nullptr) << "the master's handler is gone";
  EXPECT_EQ(QELEventHandlerDestroy(handler), ECAT_S_OK);
}

std::atomic<bool> g_hold{false};
std::atomic<uint32_t> g_held{0};
void holding(uint32_t, uint32_t, uint32_t, uint32_t) {
  g_held.fetch_add(1);
  while (g_hold.load()) std::this_thread::sleep_for(1ms);
}

// The handler's queue is full when the stop comes: its stop event is lost
// (or becomes the overflow event), yet the thread ends at its next wake-up
// and the stop returns.
TEST_F(QELSampleThreads, StopWithAFullQueueEndsTheThread) {
  tagQELEventHandler* handler = nullptr;
  ASSERT_EQ(QELEventHandlerCreate(h_, &handler), ECAT_S_OK);
  ASSERT_EQ(QELEventHandlerAddEvent(handler, 0x4FFF0000, 0x0FFF0000, holding), ECAT_S_OK);
  ASSERT_EQ(QELEventHandlerStart(handler), ECAT_S_OK);
  g_hold = true;
  raise(kInfo5);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (g_held.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g_held.load(), 1u);
  // Ten slots: nine events and the overflow fill them; the rest are lost.
  for (int i = 0; i < 30; ++i) raise(kInfo7);

  auto stopped = std::async(std::launch::async, [&] { return QELEventHandlerStop(handler); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "the thread is inside a callback";
  g_hold = false;
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop did not end the thread";
  EXPECT_EQ(stopped.get(), ECAT_S_OK);
  EXPECT_LE(g_held.load(), 2u) << "the thread ended at its next wake-up";
  EXPECT_EQ(handler->syncQueue, nullptr);
  EXPECT_EQ(QELEventHandlerDestroy(handler), ECAT_S_OK);
}

TEST_F(QELSampleThreads, AWaitWithoutLimitOrFarDeadlineEndsWithTheSet) {
  tagQELSyncOptions options{};
  tagQELSync* sync = nullptr;
  ASSERT_EQ(QELSyncCreate(h_, &options, &sync), ECAT_S_OK);
  for (uint64_t timeout : {~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{3'600'000'000'000}}) {
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      QELSyncSet(sync);
    });
    EXPECT_EQ(QELSyncWait(sync, timeout), ECAT_S_OK) << timeout;
    setter.join();
  }
  EXPECT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);
}

TEST(QELSampleErrorText, EachThreadKeepsItsOwnText) {
  const EcatResult codes[] = {0x8002, 0x8018};
  std::string expected[2];
  for (int i = 0; i < 2; ++i) expected[i] = QELGetErrorDescription(codes[i]);
  ASSERT_NE(expected[0], expected[1]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const char* text = QELGetErrorDescription(codes[t]);
        std::this_thread::yield();
        if (expected[t] != text) wrong.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace qel_sample_events_itest
}  // namespace
}  // namespace ravn::test
