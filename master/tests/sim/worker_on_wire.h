// The master's own worker on the wire: the ENI's master with the segment's
// slaves in INIT, the application's cycles run by a thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/coupler_on_wire.h"

namespace ravn::test {

class WorkerOnWire : public CouplerOnWire {
 public:
  using CouplerOnWire::CouplerOnWire;

 protected:
  void TearDown() override {
    stopCycles_ = true;
    if (cycler_.joinable()) cycler_.join();
    CouplerOnWire::TearDown();
  }

  // The application's cycles, one per millisecond, on a thread of the test.
  void run_cycles() {
    cycler_ = std::thread([this] {
      while (!stopCycles_) {
        EcatMasterUpdate(master_);
        ++cycles_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // The master started as the application starts it (cycle time 0, the
  // worker's auto-recovery at 100 ms), its cycles running, OP requested.
  void start_and_request_op() {
    ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
    ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
    run_cycles();
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  }

  // Whether the master and every segment slave reach OP within 30 s.
  bool wait_for_op() {
    bool op = false;
    for (int i = 0; i < 600 && !op; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      op = all_in_op();
    }
    return op;
  }

  bool all_in_op() {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != ECAT_STATE_OP) return false;
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != ECAT_STATE_OP) return false;
    return true;
  }

  std::thread cycler_;
  std::atomic<bool> stopCycles_{false};
  std::atomic<uint32_t> cycles_{0};
};

}  // namespace ravn::test
