// The set-up the mailbox protocols' wire fixtures share: every message
// traced, the line's size checked, the master's threads started (cycle 1 ms,
// mailbox cycle 2 ms) and a state asked for; the waits the tests judge by.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "ravn/master/worker.h"
#include "sim/coupler_on_wire.h"
#include "tests/master_record_support.h"
#include "tests/support/poll_until.h"

namespace ravn::test {

class ProtocolOnWire : public CouplerOnWire {
 public:
  using CouplerOnWire::CouplerOnWire;

 protected:
  // After CouplerOnWire::SetUp; the caller waits for its own sign of arrival.
  void start_traced(uint8_t state) {
    master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
    master_->error.severityMask = 0xFFFF;
    master_->error.locationMask = 0xFFFF;
    ASSERT_EQ(master_->slaveCount, segment_->slave_count());
    ASSERT_EQ(EcatMasterStart(master_, 1000, 2000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, state), ECAT_S_OK);
  }

  // The master and every slave of the segment in this state.
  bool line_in(uint8_t state) {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != state) return false;
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != state) return false;
    return true;
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return poll_until(done, bound, std::chrono::milliseconds(10));
  }

  bool traced(const std::string& text) {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Every trace line so far: the trace store hands each line out once.
  std::vector<std::string>& lines() {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    return lines_;
  }

  // What a wait that ran out saw: the master's state, each slave's state on
  // the segment and the last trace lines.
  std::string where() {
    std::string text = "master state " + std::to_string(std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) +
                       ", the segment's slaves:";
    for (size_t s = 0; s < segment_->slave_count(); ++s) text += " " + std::to_string(segment_->al_state(s));
    const std::vector<std::string>& all = lines();
    for (size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i) text += "\n" + all[i];
    return text;
  }

  std::vector<std::string> lines_;
};

}  // namespace ravn::test
