// A wire slower than the master's cycle for a while: the master counts the
// answers it lost, and once the wire is fast again it runs on in OP with
// every slave reported as the bus shows it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "master_record_support.h"
#include "ravn/master/slave.h"
#include "ravnsim/r5/r5.h"
#include "sim/worker_on_wire.h"

namespace ravn::test {
namespace {
namespace slow_wire_stest {

using namespace std::chrono_literals;

// Forwards each frame to the segment after holding the core's thread for
// the set time: a wire that carries one frame per `delay`.
class SlowLink final : public ravnsim::r5::link {
 public:
  explicit SlowLink(ravnsim::r5::link& wire) : wire_(wire) {}
  void send(const uint8_t* frame, size_t length, uint64_t time_ns) override {
    const int64_t us = delayUs_.load();
    if (us != 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    wire_.send(frame, length, time_ns);
  }
  void set_delay(std::chrono::microseconds delay) { delayUs_ = delay.count(); }

 private:
  ravnsim::r5::link& wire_;
  std::atomic<int64_t> delayUs_{0};
};

class SlowWire : public WorkerOnWire {
 protected:
  void SetUp() override {
    WorkerOnWire::SetUp();
    if (HasFatalFailure()) return;
    slow_ = std::make_unique<SlowLink>(*link_);
    r5_->set_link(slow_.get());
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master_->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    std::atomic_ref<uint16_t>(master_->error.severityMask).store(0xFFFF);
    std::atomic_ref<uint16_t>(master_->error.locationMask).store(0xFFFF);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : trace_lines(master_)) std::printf("%s\n", line.c_str());
    if (r5_) r5_->set_link(link_.get());
    WorkerOnWire::TearDown();
  }

  // The master's book, the API's answers and the segment agree on OP.
  bool reported_and_in_op() {
    if (!all_in_op()) return false;
    for (uint16_t s = 0; s < master_->slaveCount; ++s) {
      uint8_t state = 0;
      if (EcatMasterGetSlaveState(master_, s, &state) != ECAT_S_OK || (state & 0x0F) != ECAT_STATE_OP) return false;
    }
    return true;
  }

  std::unique_ptr<SlowLink> slow_;
};

TEST_F(SlowWire, CyclesWithoutAnswersAreCountedAndTheMasterRunsOnOnceTheWireIsFast) {
  start_and_request_op();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return reported_and_in_op(); }, 60s)) << "OP before the wire slows down";
  const uint32_t receiveErrors = counter(1);
  const uint32_t cyclesBefore = cycles_;

  // Three cycles' time a frame, for 2,000 of the test's cycles.
  slow_->set_delay(3 * kApplicationCyclePause);
  while (cycles_ - cyclesBefore < 2000) std::this_thread::sleep_for(10ms);
  slow_->set_delay(0us);

  EXPECT_GT(counter(1), receiveErrors) << "the answers the slow wire lost are counted";
  EXPECT_TRUE(wait_until([&] { return reported_and_in_op(); }, 60s))
      << "the master runs on in OP and reports every slave as the bus shows it";
}

}  // namespace slow_wire_stest
}  // namespace
}  // namespace ravn::test
