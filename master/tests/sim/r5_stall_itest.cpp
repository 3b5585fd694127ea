// A master on the coupler's segment whose simulated frame core stalls
// during the start-up, longer than the driver's silence limit, and then runs
// again: the silence ends and the master still comes up to OP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_on_segment.h"
#include "ravn/master/master.h"

namespace ravn::test {
namespace {
namespace r5_stall_itest {

using namespace std::chrono_literals;

constexpr uint8_t kOp = 8;

class CoreStall : public ApiOnSegment {
 protected:
  tagEcatR5Context* context() {
    tagEcatMaster* m = nullptr;
    EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, hMaster_, &m), ECAT_S_OK);
    return m != nullptr && m->driver != nullptr ? r5_context(m->driver) : nullptr;
  }
};

TEST_F(CoreStall, AMasterReachesOpThroughAStallOfTheFrameCoreDuringItsStartUp) {
  const auto* ravn0 = reinterpret_cast<const uint16_t*>(u"ravn0");
  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatConnectMaster(hMaster_, 0, ravn0, nullptr, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, eni_.c_str()), ECAT_S_OK);
  ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), ECAT_S_OK);
  tagEcatR5Context* c = context();
  ASSERT_NE(c, nullptr);
  auto silences = [&] { return std::atomic_ref<uint32_t>(c->counters.core_silent).load(); };
  auto silent = [&] { return std::atomic_ref<uint8_t>(c->watch.silent).load() != kEcatR5Answering; };
  ASSERT_EQ(EcatRequestMasterState(hMaster_, kOp), ECAT_S_OK);

  // The core stalls while the master starts the slaves up, at least 0.9 s
  // and until the driver found it silent.
  r5_->stop();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return silences() != 0; }, 30s));
  while (std::chrono::steady_clock::now() - stalled < 900ms) std::this_thread::sleep_for(10ms);
  r5_->start();

  EXPECT_TRUE(reaches(hMaster_, kOp, 60s));
  EXPECT_TRUE(eventually([&] { return !silent(); }, 30s));
  EXPECT_GE(silences(), 1u);
}

}  // namespace r5_stall_itest
}  // namespace
}  // namespace ravn::test
