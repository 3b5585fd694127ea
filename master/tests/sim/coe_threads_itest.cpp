// Two API threads queue CoE transfers and wait for them while the mailbox
// thread serves, then the master stops in the middle: every record queued
// is confirmed, and exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sim/coe_on_wire.h"

namespace ravn::test {
namespace {
namespace coe_threads_itest {

TEST_F(CoEOnWire, EveryRecordIsConfirmedExactlyOnceAcrossAStop) {
  constexpr int kPerThread = 40;
  struct Side {
    std::vector<std::unique_ptr<CoEJob>> queued;
    int refused = 0;
  };
  Side sides[2];
  // Both threads hold at their halfway record until the stop is asked: on a
  // loaded machine they could otherwise finish before this thread runs again.
  std::atomic<int> halfway{0};
  std::atomic<bool> stopped{false};
  auto worker = [&](Side& side, uint16_t slave) {
    for (int i = 0; i < kPerThread; ++i) {
      const bool upload = i % 2 != 0;
      auto job = std::make_unique<CoEJob>(slave, upload ? ECAT_COE_SDO_UPLOAD : ECAT_COE_SDO_DOWNLOAD, 0x2004, 0,
                                          std::vector<uint8_t>(100, static_cast<uint8_t>(i)), upload ? 100 : 0);
      if (EcatMasterAddCoEObject(master_, &job->r) != 7) {
        ++side.refused;
        continue;
      }
      if (i == kPerThread / 2) {
        ++halfway;
        EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
      }
      // Some are awaited at once; the rest stay in flight for the stop.
      if (i % 3 != 0) {
        EXPECT_TRUE(job->wait());
      }
      side.queued.push_back(std::move(job));
    }
  };
  std::thread a(worker, std::ref(sides[0]), coe_wire::kSlaveA);
  std::thread b(worker, std::ref(sides[1]), coe_wire::kSlaveB);
  // The threads are joined on every path: a failed wait must not end the program.
  EXPECT_TRUE(wait_until([&] { return halfway.load() == 2; }));
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  stopped = true;
  a.join();
  b.join();
  EXPECT_GT(sides[0].refused + sides[1].refused, 0) << "the stop came in the middle";
  // Every queued record was confirmed; marked unseen again, none is
  // confirmed a second time.
  for (Side& side : sides)
    for (auto& job : side.queued) {
      EXPECT_TRUE(job->wait(std::chrono::seconds(5)));
      job->r.status = 0;
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (Side& side : sides)
    for (auto& job : side.queued) {
      EXPECT_EQ(job->r.status, 0) << "confirmed once";
      EXPECT_NE(EcatSyncWaitEvent(job->event, 1'000'000), ECAT_S_OK) << "no second event";
    }
}

}  // namespace coe_threads_itest
}  // namespace
}  // namespace ravn::test
