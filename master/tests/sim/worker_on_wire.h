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
