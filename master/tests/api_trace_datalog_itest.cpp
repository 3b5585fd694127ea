// Data logging stopped while frames are being copied: once the stop (or the
// master's free) has answered, no copy runs into the caller's buffer, which
// the test frees at once (ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api_support.h"
#include "ravn/master/send_scheduler.h"

namespace ravn::test {
namespace {
namespace api_trace_datalog_itest {

constexpr uint32_t kSlot = 1528;

TEST_F(ApiMasterTest, StoppingWhileFramesAreCopied) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> copied{0};
  std::thread frames([&] {
    uint8_t frame[1514] = {};
    while (!stop.load()) {
      if (EcatSendSchedulerDataLogging(&m_->sendScheduler, frame, sizeof frame, 0, 1) == ECAT_S_OK)
        copied.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto buffer = std::make_unique<uint8_t[]>(3 * kSlot);
    ASSERT_EQ(EcatStartDataLogging(h_, buffer.get(), 3 * kSlot, 0), ECAT_S_OK);
    const uint64_t before = copied.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (copied.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(EcatStopDataLogging(h_), ECAT_S_OK);
    buffer.reset();
  }
  stop.store(true);
  frames.join();
  EXPECT_GT(copied.load(), 0u);
}

}  // namespace api_trace_datalog_itest
}  // namespace
}  // namespace ravn::test
