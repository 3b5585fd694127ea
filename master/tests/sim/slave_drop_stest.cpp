// A slave that falls out of OP by itself while the master stays in OP: the
// coupler fixture's master runs in OP on the wire (its own worker, the test's
// cycles) and the EL2004's process-data watchdog is made to expire. The slave
// drops to SAFEOP with the error indication and code 0x001B; its sync
// managers keep working, so the process data's working counter stays right
// and only the cyclic AL-status read shows it. The master must count it once,
// report it, acknowledge the error and take the slave back to OP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/slave.h"
#include "sim/worker_on_wire.h"
#include "support/events.h"

namespace ravn::test {
namespace {
namespace slave_drop_stest {

constexpr size_t kEl2004 = 1;
constexpr uint16_t kEl2004Address = 1002;
constexpr uint16_t kWatchdogCode = 0x001B;
constexpr uint32_t kCommandFailed = 0x100B0001;
constexpr uint32_t kCommandGood = 0x400B0001;
constexpr uint32_t kAlErrorRise = 0x10070005;
constexpr uint32_t kAlErrorFall = 0x40070005;
constexpr uint32_t kWrongState = 0x2;  // the slave's diagnostic flag

class SlaveDrop : public WorkerOnWire {
 protected:
  void SetUp() override {
    WorkerOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(master_->slaves[kEl2004]->stationAddress, kEl2004Address);
    constexpr uint32_t kAnyClass = 0x0FFFFFFF;
    // Answers that come late under load raise the failed-answer pair once
    // a cycle: room for many.
    answers_ = std::make_unique<EventRecorder>(
        hMaster_, 1 << 16, std::vector<EventRecorder::Filter>{{kCommandFailed | ECAT_EVENT_CLASS_MASK, kAnyClass}});
    ASSERT_EQ(answers_->result(), ECAT_S_OK);
    events_ = std::make_unique<EventRecorder>(
        hMaster_, 256, std::vector<EventRecorder::Filter>{{kAlErrorRise | ECAT_EVENT_CLASS_MASK, kAnyClass}});
    ASSERT_EQ(events_->result(), ECAT_S_OK);
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master_->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    std::atomic_ref<uint16_t>(master_->error.severityMask).store(0xFFFF);
    std::atomic_ref<uint16_t>(master_->error.locationMask).store(0xFFFF);
  }
  void TearDown() override {
    stop_cycles();
    events_.reset();
    answers_.reset();
    WorkerOnWire::TearDown();
  }

  std::vector<tagEcatMasterEvent> raised(uint32_t code, size_t from) const {
    const EventRecorder& recorder = (code & 0x0FFFFFFF) == (kCommandFailed & 0x0FFFFFFF) ? *answers_ : *events_;
    const std::vector<tagEcatMasterEvent> all = recorder.events();
    std::vector<tagEcatMasterEvent> out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].code == code) out.push_back(all[i]);
    return out;
  }
  std::string events_since(size_t from) const { return describe_events(events_->events(), from); }
  bool has_line(const std::string& text) {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits (generously) for 300 cycles in which nothing was counted and no
  // slave fell; each new drop-out seen meanwhile starts the wait again.
  void expect_eventually_quiet() {
    for (int round = 0; round < 20; ++round) {
      const uint32_t before[] = {counter(2), counter(3)};
      const size_t falls = raised(kAlErrorRise, 0).size();
      const uint32_t start = cycles_;
      while (cycles_ - start < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (counter(2) == before[0] && counter(3) == before[1] && raised(kAlErrorRise, 0).size() == falls && all_in_op())
        return;
      ASSERT_TRUE(wait_until([&] { return all_in_op(); })) << events_since(0);
    }
    ADD_FAILURE() << "counted on without a new drop-out: " << events_since(0);
  }
  std::string all_lines() {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    std::string text;
    for (const std::string& line : lines_) text += "\n" + line;
    return text;
  }
  uint8_t stored_state() { return std::atomic_ref<uint8_t>(master_->slaves[kEl2004]->alState).load() & 0x0F; }

  std::unique_ptr<EventRecorder> answers_;
  std::unique_ptr<EventRecorder> events_;
  std::vector<std::string> lines_;
};

TEST_F(SlaveDrop, AWatchdogDropOutIsCountedOnceReportedAndTakenBackToOp) {
  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op(); }));
  expect_steady_cycles(50);
  // Start the slave's diagnostic flags afresh.
  uint32_t flags = 0;
  const uint16_t number = kEl2004;
  ASSERT_EQ(EcatMasterGetSlaveDiagnosticStates(master_, nullptr, 1, &number, &flags, nullptr), ECAT_S_OK);

  const uint32_t wkcBefore = counter(2);
  const uint32_t parseBefore = counter(3);
  const size_t from = events_->events().size();
  const size_t fromAnswers = answers_->events().size();
  segment_->expire_watchdog(kEl2004);

  // Seen by the cycle: the AL-status read's answer fails once.
  ASSERT_TRUE(wait_until([&] { return !raised(kCommandFailed, fromAnswers).empty(); })) << events_since(from);
  // Seen by the auto-recovery pass: the error with its code, in the events
  // and the error store.
  ASSERT_TRUE(wait_until([&] { return !raised(kAlErrorRise, from).empty(); })) << events_since(from);
  const tagEcatMasterEvent rise = raised(kAlErrorRise, from).front();
  EXPECT_EQ(rise.param1, kEl2004Address);
  // The code is read in a second exchange; one that fails (a loaded
  // machine) leaves it 0, the status stays.
  EXPECT_EQ(rise.param2 >> 16, 0x14u);
  const uint16_t code = static_cast<uint16_t>(rise.param2);
  EXPECT_TRUE(code == kWatchdogCode || code == 0) << code;
  char line[96];
  std::snprintf(line, sizeof line, "Slave 1002(fix. address.) AL status 0x14, AL status code 0x%04X.", code);
  EXPECT_TRUE(has_line(line)) << all_lines();

  // Taken back: acknowledged by the pass, then OP through the state machine.
  ASSERT_TRUE(wait_until([&] { return all_in_op() && stored_state() == ECAT_STATE_OP; }))
      << "slave " << int(segment_->al_state(kEl2004)) << " stored " << int(stored_state()) << " " << events_since(from);
  const std::vector<ravnsim::segment::al_event> history = segment_->al_history(kEl2004);
  EXPECT_TRUE(wait_until([&] {
    return !raised(kAlErrorFall, from).empty() && !raised(kCommandGood, fromAnswers).empty();
  })) << events_since(from);
  bool dropped = false;
  for (const auto& e : history) dropped = dropped || (e.code == kWatchdogCode);
  EXPECT_TRUE(dropped);
  // Its diagnostic flags kept the wrong state it was seen in.
  ASSERT_EQ(EcatMasterGetSlaveDiagnosticStates(master_, nullptr, 1, &number, &flags, nullptr), ECAT_S_OK);
  EXPECT_NE(flags & kWrongState, 0u) << flags;

  // One occurrence, one count. The machine may be loaded: a cycle gap of
  // 100 ms makes the slaves' own watchdogs expire too, and such a drop-out is
  // counted and taken back the same way. So every count must belong to an
  // occurrence the master reported (a failed answer's event, an AL error),
  // and none may come per cycle: over 300 further cycles nothing grows
  // unless a new drop-out was reported.
  expect_eventually_quiet();
  const size_t failed = raised(kCommandFailed, fromAnswers).size();
  const size_t errors = raised(kAlErrorRise, from).size();
  EXPECT_GE(counter(2) - wkcBefore, 1u);
  EXPECT_LE(counter(2) - wkcBefore, failed) << events_since(from);
  // Per drop-out: the two state changes the worker records (down and up)
  // and at most one failed check of the state the slave was taken to.
  EXPECT_LE(counter(3) - parseBefore, 3 * errors) << events_since(from) << all_lines();
}

}  // namespace slave_drop_stest
}  // namespace
}  // namespace ravn::test
