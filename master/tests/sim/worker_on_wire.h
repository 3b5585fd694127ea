// The wire fixture's master (the coupler fixture unless told otherwise) run
// as an application runs it: started with cycle time 0, its worker on its
// own thread, and the cycles driven every millisecond from a thread of the
// test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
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
        const bool late = EcatMasterUpdate(master_) == 5u;
        {
          std::lock_guard<std::mutex> lock(tallyLock_);
          tally_.late += late ? 1 : 0;
          tally_.sent = counter(0);
          tally_.received = counter(1);
        }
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

  // Over the next `cycles` cycles the working-counter and parse errors stay
  // where they are, every cyclic command's working counter is right, and the
  // send and receive errors are counted exactly when cycles answered 5: each
  // such cycle had an answer back late or a frame the starved core had no
  // room for, and without such a cycle neither counts (a worker frame late
  // beside them counts too; on this wire it is never late alone, as the
  // cyclic frames follow it through the same core).
  void expect_steady_cycles(uint32_t cycles) {
    const uint32_t before[] = {counter(2), counter(3)};
    const Tally first = tally();
    const uint32_t start = cycles_;
    while (cycles_ - start < cycles) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Tally last = tally();
    EXPECT_EQ(counter(2), before[0]) << "working counters";
    EXPECT_EQ(counter(3), before[1]) << "parse errors";
    const uint32_t late = last.late - first.late;
    const uint32_t sent = last.sent - first.sent;
    const uint32_t received = last.received - first.received;
    EXPECT_GE(sent + received, late) << "every cycle that answered 5 is counted";
    if (late == 0) {
      EXPECT_EQ(sent + received, 0u) << "a clean wire counts no error";
    }
    for (uint16_t f = 0; f < master_->frameCount; ++f)
      for (uint16_t c = 0; c < master_->frames[f]->container->count; ++c)
        EXPECT_EQ(std::atomic_ref<uint16_t>(master_->frames[f]->container->commands[c]->wkcErrorCount).load(), 0u)
            << f << "/" << c;  // the receive thread writes it
  }

  // Cycles that answered 5 and the send- and receive-error counters, taken
  // together after a cycle.
  struct Tally {
    uint32_t late = 0;
    uint32_t sent = 0;
    uint32_t received = 0;
  };
  Tally tally() {
    std::lock_guard<std::mutex> lock(tallyLock_);
    return tally_;
  }

  std::thread cycler_;
  std::mutex tallyLock_;
  Tally tally_;
  std::atomic<bool> stopCycles_{false};
  std::atomic<uint32_t> cycles_{0};
};

}  // namespace ravn::test
