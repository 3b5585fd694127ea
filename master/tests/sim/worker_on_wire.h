// The wire fixture's master (the coupler fixture unless told otherwise) run
// as an application runs it: started with cycle time 0, its worker on its
// own thread, and the cycles driven every millisecond from a thread of the
// test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/frame.h"
#include "ravn/master/worker.h"
#include "sim/coupler_on_wire.h"

namespace ravn::test {

class WorkerOnWire : public CouplerOnWire {
 public:
  using CouplerOnWire::CouplerOnWire;

 protected:
  void TearDown() override {
    stop_cycles();
    CouplerOnWire::TearDown();
  }

  // The application's cycles, one per millisecond (longer under ThreadSanitizer),
  // on a thread of the test.
  void run_cycles() {
    cycler_ = std::thread([this] {
      while (!stopCycles_) {
        EcatMasterUpdate(master_);
        ++cycles_;
        std::this_thread::sleep_for(kApplicationCyclePause);
      }
    });
  }
  void stop_cycles() {
    stopCycles_ = true;
    if (cycler_.joinable()) cycler_.join();
  }

  bool all_in_op() {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != ECAT_STATE_OP) return false;
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != ECAT_STATE_OP) return false;
    return true;
  }

  // Polls every 50 ms, at most `bound`: a generous limit, never a measure.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += std::chrono::milliseconds(50)) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // Starts the master with the worker at 100 ms and the test's cycles, and
  // requests OP.
  void start_and_request_op() {
    ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
    ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
    run_cycles();
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  }

  // Over the next `cycles` cycles the error store's counters of send errors,
  // working counters and parse errors stay where they are and every cyclic
  // command's working counter is right. Receive errors are left out: a
  // loaded machine delivers some answers after their cycle, and those count.
  void expect_steady_cycles(uint32_t cycles) {
    const uint32_t before[] = {counter(0), counter(1), counter(2), counter(3)};
    const uint32_t start = cycles_;
    while (cycles_ - start < cycles) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (uint32_t level : {0u, 2u, 3u}) EXPECT_EQ(counter(level), before[level]) << level;
    for (uint16_t f = 0; f < master_->frameCount; ++f)
      for (uint16_t c = 0; c < master_->frames[f]->container->count; ++c)
        EXPECT_EQ(std::atomic_ref<uint16_t>(master_->frames[f]->container->commands[c]->wkcErrorCount).load(), 0u)
            << f << "/" << c;  // the receive thread writes it
  }

  std::thread cycler_;
  std::atomic<bool> stopCycles_{false};
  std::atomic<uint32_t> cycles_{0};
};

}  // namespace ravn::test
