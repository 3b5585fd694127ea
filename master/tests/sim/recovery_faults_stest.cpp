// A slave that falls out of OP (its process-data watchdog) is taken back to
// OP also when frames of the master's own recovery are lost around its fall:
// the master of the coupler fixture, and of the fixture with distributed
// clocks and a branch, runs in OP on the wire (its own worker, the test's
// cycles), a link in front of the segment loses the frames a case
// picks, and the slave's watchdog runs out. Each case then requires, within a
// generous bound, every slave in OP on the wire, in the API's answers and in
// the master's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dc/dc_internal.h"
#include "master_record_support.h"
#include "ravn/master/dc.h"
#include "ravn/master/slave.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/registers.h"
#include "sim/worker_on_wire.h"
#include "support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace recovery_faults_stest {

using namespace std::chrono_literals;

constexpr size_t kSlave = 3;  // "Term 4 (IO16)": its outputs are watched
constexpr uint16_t kSlaveAddress = 1004;
constexpr uint16_t kWatchdogCode = 0x001B;

bool any(const std::vector<Datagram>& frame, const std::function<bool(const Datagram&)>& match) {
  for (const Datagram& d : frame)
    if (match(d)) return true;
  return false;
}

// The scan's count of the slaves: a broadcast read of one byte at 0.
bool counts_slaves(const Datagram& d) { return d.cmd == ECAT_CMD_BRD && d.ado() == 0x0000 && d.data.size() == 1; }
// The auto-recovery pass's AL status read of one slave, and its acknowledge.
bool reads_state(const Datagram& d) { return d.cmd == ECAT_CMD_APRD && d.ado() == 0x0130 && d.data.size() == 1; }
bool acknowledges(const Datagram& d) { return d.cmd == ECAT_CMD_APWR && d.ado() == 0x0120 && d.data.size() == 1; }
// The identification's EEPROM access.
bool reads_eeprom(const Datagram& d) { return d.ado() >= 0x0500 && d.ado() <= 0x0508; }
// The slave's SAFEOP to OP request, and the AL status read with which its
// transition then waits for OP (alone in its frame).
bool requests_op(const Datagram& d) {
  return d.cmd == ECAT_CMD_FPWR && d.adp() == kSlaveAddress && d.ado() == 0x0120 && !d.data.empty() &&
         d.data[0] == ECAT_STATE_OP;
}
bool awaits_state(const std::vector<Datagram>& frame, uint16_t position) {
  return frame.size() == 1 && frame[0].cmd == ECAT_CMD_APRD && frame[0].ado() == 0x0130 &&
         frame[0].adp() == static_cast<uint16_t>(0u - position) && frame[0].data.size() == 2;
}

// Hands each frame to the segment unless the rule loses it; the rule may
// also act on the segment before the frame reaches it.
class FaultLink final : public ravnsim::r5::link {
 public:
  using Rule = std::function<bool(const std::vector<Datagram>&)>;
  explicit FaultLink(ravnsim::r5::link& wire) : wire_(wire) {}
  void send(const uint8_t* frame, size_t length, uint64_t time_ns) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rule_ && rule_(parse_datagrams(std::vector<uint8_t>(frame, frame + length)))) {
        ++lost_;
        return;
      }
    }
    wire_.send(frame, length, time_ns);
  }
  void set_rule(Rule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rule_ = std::move(rule);
  }
  unsigned lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }

 private:
  ravnsim::r5::link& wire_;
  std::mutex mutex_;
  Rule rule_;
  unsigned lost_ = 0;
};

// What a case did, counted under the link's lock.
struct Seen {
  unsigned counts = 0;  // count frames seen since the case began
  unsigned acknowledges = 0;
  unsigned stateReads = 0;
  unsigned eeprom = 0;
  bool opRequested = false;
  bool expired = false;
  uint16_t position = 0;  // the slave's auto-increment position on the line
};

struct Case {
  const char* name;
  bool dropAtOnce;  // the watchdog runs out as the case begins
  // Called for each frame with what was seen before it; true loses it. It
  // may let the watchdog run out itself (`expire`).
  std::function<bool(const std::vector<Datagram>&, Seen&, const std::function<void()>& expire)> rule;
  unsigned minimumLost;  // frames the case must have lost, so it ran
  unsigned falls = 1;    // watchdog falls of the slave the case must show
};

// Failure lines name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    // Two scans without a count, the first as the slave falls.
    {"CountLostAsTheSlaveFalls", false,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>& expire) {
       if (!any(f, counts_slaves)) return false;
       if (seen.counts++ == 0) expire();
       return seen.counts <= 8;
     },
     8},
    // One scan without a count; the slave falls as the next one counts, so
    // the identification the lost count starts finds it falling.
    {"CountLostBeforeTheSlaveFalls", false,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>& expire) {
       if (!any(f, counts_slaves)) return false;
       if (++seen.counts == 5) expire();
       return seen.counts <= 4;
     },
     4},
    // The count lost once the recovery acknowledged the fall.
    {"CountLostAfterTheAcknowledge", true,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>&) {
       if (any(f, acknowledges)) ++seen.acknowledges;
       if (!any(f, counts_slaves) || seen.acknowledges == 0) return false;
       return ++seen.counts <= 8;
     },
     8},
    // Long enough for the master to take the line as gone.
    {"CountLostUntilTheLineIsOffline", true,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>&) {
       return any(f, counts_slaves) && ++seen.counts <= 16;
     },
     16},
    // One scan without a count, then the identification it starts loses its
    // EEPROM access.
    {"IdentificationCutShort", true,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>&) {
       if (any(f, counts_slaves)) return ++seen.counts <= 4;
       return seen.counts >= 4 && any(f, reads_eeprom) && ++seen.eeprom <= 1;
     },
     5},
    {"AcknowledgeLost", true,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>&) {
       return any(f, acknowledges) && ++seen.acknowledges <= 1;
     },
     1},
    {"StateReadsLost", true,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>&) {
       return any(f, reads_state) && ++seen.stateReads <= 2;
     },
     2},
    // Back in OP, the slave falls again while its transition waits to see
    // OP in its AL status: the transition ends with the slave in SAFEOP and
    // its error, which the recovery then acknowledges.
    {"FallWhileItsTransitionAwaitsOp", true,
     [](const std::vector<Datagram>& f, Seen& seen, const std::function<void()>& expire) {
       if (any(f, requests_op)) seen.opRequested = true;
       if (seen.opRequested && !seen.expired && awaits_state(f, seen.position)) {
         seen.expired = true;
         expire();
       }
       return false;
     },
     0, 2},
};

class RecoveryFaults : public WorkerOnWire, public testing::WithParamInterface<Case> {
 public:
  explicit RecoveryFaults(std::string eni = kCouplerEni, std::string slaves = {})
      : WorkerOnWire(std::move(eni), std::move(slaves)) {}

 protected:
  void SetUp() override {
    WorkerOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(master_->slaves[kSlave]->stationAddress, kSlaveAddress);
    faults_ = std::make_unique<FaultLink>(*link_);
    r5_->set_link(faults_.get());
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master_->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    std::atomic_ref<uint16_t>(master_->error.severityMask).store(0xFFFF);
    std::atomic_ref<uint16_t>(master_->error.locationMask).store(0xFFFF);
  }
  void TearDown() override {
    if (faults_) faults_->set_rule(nullptr);
    stop_cycles();
    if (r5_) r5_->set_link(link_.get());
    WorkerOnWire::TearDown();
  }

  // The segment, the API and the master's state agree on OP, without error.
  bool all_back_in_op() {
    if (!all_in_op()) return false;
    for (uint16_t s = 0; s < master_->slaveCount; ++s) {
      uint8_t state = 0;
      if (EcatMasterGetSlaveState(master_, s, &state) != ECAT_S_OK || state != ECAT_STATE_OP) return false;
      if ((al_status(s) & 0x1F) != ECAT_STATE_OP) return false;
    }
    return true;
  }
  std::string states() {
    std::string text = "master " + std::to_string(std::atomic_ref<uint8_t>(master_->masterState).load());
    for (uint16_t s = 0; s < master_->slaveCount; ++s) {
      uint8_t state = 0;
      EcatMasterGetSlaveState(master_, s, &state);
      text += "; slave " + std::to_string(s) + ": wire 0x" + hex(al_status(s)) + ", API 0x" +
              hex(state) + ", book 0x" + hex(std::atomic_ref<uint8_t>(master_->slaves[s]->alState).load());
    }
    for (const std::string& line : trace_lines(master_)) text += "\n" + line;
    return text;
  }
  static std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
  }
  unsigned watchdog_falls() {
    unsigned falls = 0;
    for (const auto& e : segment_->al_history(kSlave)) falls += e.code == kWatchdogCode ? 1 : 0;
    return falls;
  }
  uint8_t al_status(size_t slave) { return segment_->read(slave, 0x0130, 1, ravnsim::segment::side::application)[0]; }

  void take_back(const Case& c);
  // Loses the scan's counts (with `everyFrame` every frame) until the
  // master takes the line as gone; `during` acts on the segment as each lost
  // count passes (its number).
  void stall_the_line(const std::function<void(unsigned)>& during = nullptr, bool everyFrame = false);
  std::vector<size_t> history_sizes() {
    std::vector<size_t> sizes;
    for (size_t s = 0; s < master_->slaveCount; ++s) sizes.push_back(segment_->al_history(s).size());
    return sizes;
  }
  void expect_no_init_since(const std::vector<size_t>& before) {
    for (size_t s = 0; s < master_->slaveCount; ++s) {
      const auto history = segment_->al_history(s);
      for (size_t i = before[s]; i < history.size(); ++i)
        EXPECT_NE(history[i].to & 0x0F, ECAT_STATE_INIT) << "slave " << s << " taken towards INIT: " << states();
    }
  }

  std::unique_ptr<FaultLink> faults_;
};

// The line with distributed clocks and a branch, where the slave's
// transitions to SAFEOP and OP also wait for the clocks.
class RecoveryFaultsDc : public RecoveryFaults {
 public:
  RecoveryFaultsDc() : RecoveryFaults(std::string(RAVN_FIXTURES_DIR) + "/eni/dc_branch.xml") {}
};

void RecoveryFaults::take_back(const Case& c) {
  start_and_request_op();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return all_back_in_op(); }, 60s)) << "OP before the fault: " << states();

  auto seen = std::make_shared<Seen>();
  seen->position = std::atomic_ref<uint16_t>(master_->slaves[kSlave]->activePosition).load();
  ravnsim::segment::segment* segment = segment_.get();
  const std::function<void()> expire = [segment] { segment->expire_watchdog(kSlave); };
  faults_->set_rule([seen, rule = c.rule, expire](const std::vector<Datagram>& frame) {
    return rule(frame, *seen, expire);
  });
  if (c.dropAtOnce) segment_->expire_watchdog(kSlave);

  EXPECT_TRUE(wait_until([&] { return watchdog_falls() >= c.falls; }, 60s))
      << "the slave fell " << watchdog_falls() << " times: " << states();
  EXPECT_TRUE(wait_until([&] { return faults_->lost() >= c.minimumLost; }, 60s))
      << "lost " << faults_->lost() << " of " << c.minimumLost;
  EXPECT_TRUE(wait_until([&] { return all_back_in_op(); }, 60s)) << states();
  faults_->set_rule(nullptr);
}

TEST_P(RecoveryFaults, TheSlaveIsTakenBackToOp) { take_back(GetParam()); }
TEST_P(RecoveryFaultsDc, TheSlaveIsTakenBackToOp) { take_back(GetParam()); }

// The scan's counts unanswered until the master takes the line as gone,
// while the slaves run on in OP with their addresses: once the line answers
// again they are still the slaves the master configured, and none is taken
// through INIT (which would close their mailboxes and end their transfers).
void RecoveryFaults::stall_the_line(const std::function<void(unsigned)>& during, bool everyFrame) {
  auto counts = std::make_shared<std::atomic<unsigned>>(0);
  faults_->set_rule([counts, during, everyFrame](const std::vector<Datagram>& frame) {
    if (*counts >= 16) return false;
    if (!any(frame, counts_slaves)) return everyFrame;
    const unsigned count = ++*counts;
    if (during) during(count);
    return true;
  });
  ASSERT_TRUE(wait_until([&] { return *counts >= 16; }, 60s)) << "lost " << *counts << " counts";
  bool offline = false;
  for (const std::string& line : trace_lines(master_))
    offline = offline || line.find("Unable to scan slaves count") != std::string::npos;
  EXPECT_TRUE(offline) << states();
}

TEST_F(RecoveryFaults, ALineUnansweredForAWhileIsNotTakenThroughInit) {
  start_and_request_op();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return all_back_in_op(); }, 60s)) << "OP before the fault: " << states();
  const std::vector<size_t> before = history_sizes();

  stall_the_line();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return all_back_in_op(); }, 60s)) << states();
  faults_->set_rule(nullptr);
  expect_no_init_since(before);
}

// The DC branch fixture with its slaves' own clocks (drift, start values,
// one 32 bits wide), the junction as reference clock.
class RecoveryFaultsDcClocks : public RecoveryFaults {
 public:
  RecoveryFaultsDcClocks()
      : RecoveryFaults(std::string(RAVN_FIXTURES_DIR) + "/eni/dc_branch.xml",
                       std::string(RAVN_FIXTURES_DIR) + "/slaves/dc_branch.json") {}

 protected:
  static constexpr size_t kReference = 0;
  static constexpr uint32_t kBoundNs = 1000;

  // The master's DC unit in sync with every DC entry set, and the slaves'
  // clocks together: each one's 0x092C and its distance from the reference.
  bool clocks_in_sync() {
    uint8_t synced = 0;
    uint32_t status = 0;
    if (EcatDCSyncGetSyncState(master_->dc, &synced) != ECAT_S_OK || synced == 0) return false;
    if (EcatDCGetDCStatus(master_->dc, &status) != ECAT_S_OK || (status & ECAT_DC_STATUS_SYNC_LOST) != 0)
      return false;
    for (uint16_t s = 0; s < master_->slaveCount; ++s) {
      uint8_t configured = 0;
      if (EcatDCSyncIsDcConfigured(master_->dc, master_->slaves[s], &configured) == ECAT_S_OK && configured == 0)
        return false;
    }
    const auto truth = segment_->dc_oracle(kReference);
    for (size_t i = 0; i < truth.size(); ++i) {
      if (!truth[i].present || std::abs(truth[i].offset_ns) > kBoundNs) return false;
      if (i != kReference && (segment_->read32(i, ravnsim::segment::reg::DC_DIFFERENCE) & 0x7FFFFFFFu) > kBoundNs)
        return false;
    }
    return true;
  }
  // Each slave's system-time offset (0x0920) as the master last set it.
  std::vector<std::vector<uint8_t>> offsets() {
    std::vector<std::vector<uint8_t>> all;
    for (size_t i = 0; i < segment_->slave_count(); ++i)
      all.push_back(segment_->read(i, ravnsim::segment::reg::DC_OFFSET, 8));
    return all;
  }
  std::string clock_text() {
    uint8_t synced = 0;
    uint32_t status = 0;
    EcatDCSyncGetSyncState(master_->dc, &synced);
    EcatDCGetDCStatus(master_->dc, &status);
    std::string text = "synchronised " + std::to_string(synced) + ", status " + std::to_string(status) + ";";
    const auto truth = segment_->dc_oracle(kReference);
    for (size_t i = 0; i < truth.size(); ++i)
      text += " [" + std::to_string(i) + ": offset " + std::to_string(truth[i].offset_ns) + " 0x092C " +
              std::to_string(segment_->read32(i, ravnsim::segment::reg::DC_DIFFERENCE)) + "]";
    return text + "\n" + states();
  }
  // OP everywhere with the clocks in sync, before a case's fault.
  void start_in_sync() {
    start_and_request_op();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_until([&] { return all_back_in_op() && clocks_in_sync(); }, 60s))
        << "OP before the fault: " << clock_text();
  }
};

// The DC slaves kept their addresses and OP through the stall, and their
// clocks ran on: none is taken through INIT, and the master's clocks are in
// sync with them again without their clocks being set.
TEST_F(RecoveryFaultsDcClocks, ALineUnansweredForAWhileIsNotTakenThroughInit) {
  start_in_sync();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<size_t> before = history_sizes();
  const auto offsetsBefore = offsets();

  stall_the_line();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return all_back_in_op() && clocks_in_sync(); }, 60s)) << clock_text();
  faults_->set_rule(nullptr);
  expect_no_init_since(before);
  EXPECT_EQ(offsets(), offsetsBefore) << "no clock set again";
}

// Nothing answered for a while, the process data neither: the slaves fall
// to SAFEOP with their watchdogs, keeping addresses and clocks. They are
// taken back to OP from there, not through INIT, and their clocks are in
// sync again.
TEST_F(RecoveryFaultsDcClocks, ALineSilentForAWhileIsTakenBackToOpWithoutInit) {
  start_in_sync();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<size_t> before = history_sizes();
  const auto offsetsBefore = offsets();

  stall_the_line(nullptr, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return watchdog_falls() >= 1; }, 60s)) << "the watched slave did not fall";
  EXPECT_TRUE(wait_until([&] { return all_back_in_op() && clocks_in_sync(); }, 60s)) << clock_text();
  faults_->set_rule(nullptr);
  expect_no_init_since(before);
  EXPECT_EQ(offsets(), offsetsBefore) << "no clock set again";
}

// A DC slave powered off and on during the stall comes back in INIT with its
// address and clock reset: it is taken through INIT, its clock set again,
// and every slave is in OP and in sync again.
TEST_F(RecoveryFaultsDcClocks, ASlavePowerCycledWhileTheLineIsUnansweredIsSynchronisedAgain) {
  constexpr size_t kCycled = 4;  // "Term 5 (IO16 DC)", the end of the line
  start_in_sync();
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = segment_->al_history(kCycled).size();

  ravnsim::segment::segment* segment = segment_.get();
  stall_the_line([segment](unsigned count) {
    if (count == 2) segment->power(kCycled, false);
    if (count == 10) segment->power(kCycled, true);
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(segment_->powered(kCycled));
  EXPECT_TRUE(wait_until([&] { return all_back_in_op() && clocks_in_sync(); }, 60s)) << clock_text();
  faults_->set_rule(nullptr);
  bool configured = false;
  const auto history = segment_->al_history(kCycled);
  for (size_t i = before; i < history.size(); ++i)
    configured = configured || (history[i].from == ECAT_STATE_INIT && history[i].to == ECAT_STATE_PREOP &&
                                history[i].code == 0);
  EXPECT_TRUE(configured) << "taken from INIT again: " << clock_text();
  EXPECT_EQ(segment_->read(kCycled, ravnsim::segment::reg::DC_ACTIVATION, 1)[0] & 0x03, 0x03);
}

const auto kCaseName = [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Faults, RecoveryFaults, testing::ValuesIn(kCases), kCaseName);
INSTANTIATE_TEST_SUITE_P(Faults, RecoveryFaultsDc, testing::ValuesIn(kCases), kCaseName);

}  // namespace recovery_faults_stest
}  // namespace
}  // namespace ravn::test
