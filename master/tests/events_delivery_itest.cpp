// Events raised on other threads reach an application thread that waits on
// its sync queue, as the engine's threads will raise them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "support/library.h"
#include "ravn/master/events.h"
#include "ravn/master/syncq.h"
#include "support/events.h"

namespace {
namespace events_delivery_itest {

using namespace std::chrono_literals;

constexpr char kIni[] = "[QELMaster]\nDefaultFolder=/tmp/ravn-events\n";

class EventDelivery : public ravn::test::LibraryTest {
 protected:
  void SetUp() override {
    init(kIni);
    master_ = create("QELMaster");
    ASSERT_NE(master_, nullptr);
  }

  void raise(uint32_t code, uint32_t p1 = 0, uint32_t p2 = 0) {
    ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(static_cast<tagEcatObject*>(master_), code, p1, p2, 0u);
  }

  void* master_ = nullptr;
};

TEST_F(EventDelivery, AWaitingThreadGetsTheMatchingEventOfAnotherThread) {
  void* queue = nullptr;
  void* h = nullptr;
  ASSERT_EQ(EcatSyncQueueCreate(master_, 10, &queue), ECAT_S_OK);
  ASSERT_EQ(EcatMasterEventHandlerCreate(master_, queue, &h), ECAT_S_OK);
  ASSERT_EQ(EcatMasterEventHandlerAddFilter(h, 0x40030009, 0x0FFF0000), ECAT_S_OK);
  ASSERT_EQ(EcatMasterEventHandlerAttach(h), ECAT_S_OK);

  std::vector<tagEcatMasterEvent> received;
  std::thread application([&] {
    for (int i = 0; i < 2; ++i) {
      uint64_t result = 0;
      // The second wait must time out: the warning never matches.
      if (EcatSyncQueueWait(queue, i == 0 ? 5000 : 200, &result) != ECAT_S_OK) break;
      if (result != reinterpret_cast<uintptr_t>(h)) continue;
      uint32_t flags = 0, status = 0;
      tagEcatMasterEvent e{};
      if (EcatMasterEventHandlerGetStatus(h, &flags, &status) == ECAT_S_OK &&
          (flags & ECAT_EH_FLAG_EVENT_ARRIVED) != 0 && EcatMasterEventHandlerGetLastEvent(h, &e) == ECAT_S_OK)
        received.push_back(e);
    }
  });
  std::thread warning([&] { raise(0x20030008, 1); });
  warning.join();
  std::thread information([&] { raise(0x4003000C, 2); });
  information.join();
  application.join();

  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].code, 0x4003000Cu);
  EXPECT_EQ(received[0].param1, 2u);
}

TEST_F(EventDelivery, TheRecorderSeesEventsInOrder) {
  ravn::test::EventRecorder recorder(master_);
  ASSERT_EQ(recorder.result(), ECAT_S_OK);
  raise(0x4003000A, 1);
  raise(0x1003000A, 2);
  raise(0x00030001, 3);  // no class bit: matches nothing
  raise(0x2003000A, 4);
  ASSERT_TRUE(recorder.wait_for(0x2003000A));
  const std::vector<tagEcatMasterEvent> seen = recorder.events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].code, 0x4003000Au);
  EXPECT_EQ(seen[1].code, 0x1003000Au);
  EXPECT_EQ(seen[2].param1, 4u);
  EXPECT_FALSE(recorder.wait_for(0x00030001, 50ms));
}

// Two raisers against one slow-enough waiter: every event arrives once or is
// replaced by the overflow rule, never twice or out of order, and no slot is
// lost along the way.
TEST_F(EventDelivery, TwoRaisersForABoundedTimeLoseAndDuplicateNothing) {
  constexpr uint32_t kCapacity = 4;
  ravn::test::EventRecorder recorder(master_, kCapacity);
  ASSERT_EQ(recorder.result(), ECAT_S_OK);

  std::atomic<bool> stop{false};
  uint32_t raised[2] = {0, 0};
  std::vector<std::thread> raisers;
  for (uint32_t r = 0; r < 2; ++r) {
    raisers.emplace_back([&, r] {
      uint32_t seq = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        raise(0x4003000C + r, r, ++seq);
        if (seq % 64 == 0) std::this_thread::yield();
      }
      raised[r] = seq;
    });
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (std::thread& t : raisers) t.join();

  // Once the queue is drained a marker still finds a slot: none was lost.
  constexpr uint32_t kMarker = 0x40030001;
  ASSERT_TRUE(recorder.wait_for_count(1));
  bool marker_seen = false;
  for (int i = 0; i < 50 && !marker_seen; ++i) {
    raise(kMarker);
    marker_seen = recorder.wait_for(kMarker, 100ms);
  }
  ASSERT_TRUE(marker_seen);

  uint32_t last[2] = {0, 0};
  uint32_t delivered = 0;
  uint32_t overflows = 0;
  for (const tagEcatMasterEvent& e : recorder.events()) {
    if (e.code == ECAT_EVENT_OVERFLOW) {
      ++overflows;
      continue;
    }
    if (e.code == kMarker) continue;
    ASSERT_TRUE(e.code == 0x4003000C || e.code == 0x4003000D) << std::hex << e.code;
    const uint32_t r = e.code - 0x4003000C;
    ASSERT_EQ(e.param1, r);
    ASSERT_GT(e.param2, last[r]) << "raiser " << r << " delivered twice or out of order";
    ASSERT_LE(e.param2, raised[r]);
    last[r] = e.param2;
    ++delivered;
  }
  EXPECT_GT(delivered, 0u);
  EXPECT_LE(delivered + overflows, raised[0] + raised[1]);

  // Everything waited for: the detach completes and every item is back.
  EXPECT_EQ(recorder.stop(), ECAT_S_OK);
}

// A handler that comes and goes on another thread, with more filters each
// time, never hides a raise from a handler that stays attached: each raise
// waits for its arrival before the next, so none can be dropped for want of a
// slot.
TEST_F(EventDelivery, AttachAndDetachOnAnotherThreadHideNoRaise) {
  ravn::test::EventRecorder steady(master_, 4, {{0x40030000, 0x0FFF0000}});
  ASSERT_EQ(steady.result(), ECAT_S_OK);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uint32_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
      void* queue = nullptr;
      void* h = nullptr;
      if (EcatSyncQueueCreate(master_, 4, &queue) != ECAT_S_OK) return;
      EcatMasterEventHandlerCreate(master_, queue, &h);
      for (uint32_t f = 0; f <= round % 40; ++f) EcatMasterEventHandlerAddFilter(h, 0x40100000 + (f << 16), 0x0FFF0000);
      EcatMasterEventHandlerAttach(h);
      EcatMasterEventHandlerDetach(h);
      EcatMasterEventHandlerDestroy(h);
      EcatSyncQueueDestroy(queue);
    }
  });
  constexpr uint32_t kRaises = 300;
  uint32_t arrived = 0;
  for (uint32_t i = 1; i <= kRaises; ++i) {
    raise(0x4003000C, i);
    if (!steady.wait_for_count(i)) break;
    ++arrived;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(arrived, kRaises);
  for (const tagEcatMasterEvent& e : steady.events()) EXPECT_EQ(e.code, 0x4003000Cu);
}

}  // namespace events_delivery_itest
}  // namespace
