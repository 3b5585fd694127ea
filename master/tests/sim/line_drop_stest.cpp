// A line of 100 slaves on the wire, the master running its own cycles at
// short cycle times (default priorities): it reaches OP, and slaves that
// fall out of OP by themselves (their process-data watchdog) are seen,
// counted as working-counter errors, reported and taken back to OP. Only end
// states are judged, with bounds of seconds: a loaded machine may lose frames
// and let more slaves fall, which must be counted and taken back the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/api.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "support/temp_dir.h"
#include "sim/coupler_on_wire.h"
#include "sim/line_eni.h"
#include "support/events.h"

namespace ravn::test {
namespace {
namespace line_drop_stest {

constexpr size_t kSlaves = 100;
constexpr uint32_t kAlErrorRise = 0x10070005;
constexpr uint32_t kLeftOp = 0x40070001;
constexpr uint32_t kWkcLevel = 2;
constexpr auto kBound = std::chrono::seconds(60);

// The generated ENI, written once for the process.
const std::string& line_file() {
  static const TempDir dir;
  static const std::string path = [] {
    dir.write("line100.xml", line_eni(kSlaves));
    return dir.file("line100.xml");
  }();
  return path;
}

class LineOnWire : public CouplerOnWire, public testing::WithParamInterface<uint32_t> {
 public:
  LineOnWire() : CouplerOnWire(line_file()) {}

 protected:
  void SetUp() override {
    CouplerOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(segment_->slave_count(), kSlaves);
    // A capture of every frame of 100 slaves only slows the stand-in.
    segment_->stop_capture();
    constexpr uint32_t kAnyClass = 0x0FFFFFFF;
    events_ = std::make_unique<EventRecorder>(
        hMaster_, 1 << 14,
        std::vector<EventRecorder::Filter>{{kAlErrorRise | ECAT_EVENT_CLASS_MASK, kAnyClass},
                                           {kLeftOp | ECAT_EVENT_CLASS_MASK, kAnyClass}});
    ASSERT_EQ(events_->result(), ECAT_S_OK);
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master_->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    std::atomic_ref<uint16_t>(master_->error.severityMask).store(0xFFFF);
    std::atomic_ref<uint16_t>(master_->error.locationMask).store(0xFFFF);
  }
  void TearDown() override {
    if (master_ != nullptr) EcatMasterStop(master_);
    events_.reset();
    CouplerOnWire::TearDown();
  }

  void start_and_request_op() {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Unoptimised, the in-process line of 100 answers a frame in about
    // 0.6 ms (a wire takes 0.1 ms): with its receive thread the master
    // queues a frame every cycle, and cycles shorter than that bury the
    // stand-in. At 100 us the cycle thread takes the answers itself and
    // waits for them.
    if (GetParam() >= 200 && GetParam() < 2000) GTEST_SKIP() << "the stand-in is slower than a wire in this build";
#endif
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
    ASSERT_EQ(EcatMasterStart(master_, GetParam(), 10000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  }

  // Polls every 50 ms, at most `bound`: a generous limit, never a measure.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds bound = kBound) {
    for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += std::chrono::milliseconds(50)) {
      if (done()) return true;
      for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  uint8_t master_state() { return std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F; }
  uint8_t reported_state(size_t slave) {
    uint8_t state = 0;
    if (EcatGetSlaveState(hMaster_, static_cast<uint16_t>(slave), &state) != ECAT_S_OK) return 0;
    return state & 0x0F;
  }
  // The segment's slaves and the master's book agree: everything in OP.
  bool all_in_op() {
    if (master_state() != ECAT_STATE_OP) return false;
    for (size_t s = 0; s < kSlaves; ++s)
      if (segment_->al_state(s) != ECAT_STATE_OP || reported_state(s) != ECAT_STATE_OP) return false;
    return true;
  }
  // What disagrees: the first few slaves outside OP in full, then the count.
  std::string states() {
    std::string text = "master " + std::to_string(master_state()) + "; outside OP:";
    size_t outside = 0;
    for (size_t s = 0; s < kSlaves; ++s) {
      uint8_t state = 0;
      const EcatResult r = EcatGetSlaveState(hMaster_, static_cast<uint16_t>(s), &state);
      if (segment_->al_state(s) == ECAT_STATE_OP && r == ECAT_S_OK && (state & 0x0F) == ECAT_STATE_OP) continue;
      if (++outside <= 5)
        text += " " + std::to_string(s) + " (segment " + std::to_string(segment_->al_state(s)) + ", master " +
                std::to_string(state) + " answer " + std::to_string(r) + " book " +
                std::to_string(std::atomic_ref<uint8_t>(master_->slaves[s]->alState).load()) + " lost " +
                std::to_string(std::atomic_ref<uint16_t>(master_->slaves[s]->lostCount).load()) + ")";
    }
    return text + " (" + std::to_string(outside) + " in all); " + describe_events(events_->events(), 0) + trace();
  }
  std::string trace() {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    std::string text;
    for (const std::string& line : lines_) text += "\n" + line;
    return text;
  }
  std::vector<std::string> lines_;
  std::set<uint32_t> raised_for(uint32_t code, size_t from) {
    std::set<uint32_t> out;
    const std::vector<tagEcatMasterEvent> all = events_->events();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].code == code) out.insert(all[i].param1);
    return out;
  }

  std::unique_ptr<EventRecorder> events_;
};

TEST_P(LineOnWire, AHundredSlavesReachOp) {
  start_and_request_op();
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_TRUE(wait_until([&] { return all_in_op(); })) << states();
  EXPECT_EQ(master_->slaveCount, kSlaves);
}

TEST_P(LineOnWire, SlavesDroppingOutOfOpAreCountedReportedAndTakenBack) {
  start_and_request_op();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op(); })) << states();
  const uint32_t wkcBefore = counter(kWkcLevel);
  const size_t from = events_->events().size();
  const std::vector<size_t> dropped = {1, 50, 99};
  for (size_t s : dropped) segment_->expire_watchdog(s);

  // Seen and counted: the AL-status answers with the error indication are
  // working-counter errors, and each slave's fall is reported with its address.
  EXPECT_TRUE(wait_until([&] { return counter(kWkcLevel) > wkcBefore; })) << states();
  EXPECT_TRUE(wait_until([&] {
    const std::set<uint32_t> fell = raised_for(kAlErrorRise, from);
    for (size_t s : dropped)
      if (fell.count(1001 + s) == 0) return false;
    return true;
  })) << states();
  // Taken back: every slave in OP again, on the wire and in the master's book.
  EXPECT_TRUE(wait_until([&] { return all_in_op(); })) << states();
  for (size_t s : dropped) {
    bool fell = false;
    for (const auto& e : segment_->al_history(s)) fell = fell || e.code == 0x001B;
    EXPECT_TRUE(fell) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Cycles, LineOnWire, testing::Values(500u, 100u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "Us" + std::to_string(info.param);
                         });

}  // namespace line_drop_stest
}  // namespace
}  // namespace ravn::test
