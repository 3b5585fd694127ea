// A slave that falls out of OP (its process-data watchdog) is taken back to
// OP also when frames of the master's own recovery are lost around its fall:
// the master of the coupler fixture, and of the fixture with distributed
// clocks and a branch, runs in OP on the wire (its own worker, the test's
// cycles), a link in front of the segment loses the frames a case
// picks, and the slave's watchdog runs out. Each case then requires, within a
// generous bound, every slave in OP on the wire, in the API's answers and in
// the master's state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/slave.h"
#include "ravnsim/r5/r5.h"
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
  explicit RecoveryFaults(std::string eni = kCouplerEni) : WorkerOnWire(std::move(eni)) {}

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
TEST_F(RecoveryFaults, ALineUnansweredForAWhileIsNotTakenThroughInit) {
  start_and_request_op();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return all_back_in_op(); }, 60s)) << "OP before the fault: " << states();
  std::vector<size_t> before;
  for (size_t s = 0; s < master_->slaveCount; ++s) before.push_back(segment_->al_history(s).size());

  auto counts = std::make_shared<unsigned>(0);
  faults_->set_rule([counts](const std::vector<Datagram>& frame) {
    return any(frame, counts_slaves) && ++*counts <= 16;
  });
  ASSERT_TRUE(wait_until([&] { return faults_->lost() >= 16; }, 60s)) << "lost " << faults_->lost();
  bool offline = false;
  for (const std::string& line : trace_lines(master_))
    offline = offline || line.find("Unable to scan slaves count") != std::string::npos;
  EXPECT_TRUE(offline) << states();
  EXPECT_TRUE(wait_until([&] { return all_back_in_op(); }, 60s)) << states();
  faults_->set_rule(nullptr);
  for (size_t s = 0; s < master_->slaveCount; ++s) {
    const auto history = segment_->al_history(s);
    for (size_t i = before[s]; i < history.size(); ++i)
      EXPECT_NE(history[i].to & 0x0F, ECAT_STATE_INIT) << "slave " << s << " taken towards INIT: " << states();
  }
}

const auto kCaseName = [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Faults, RecoveryFaults, testing::ValuesIn(kCases), kCaseName);
INSTANTIATE_TEST_SUITE_P(Faults, RecoveryFaultsDc, testing::ValuesIn(kCases), kCaseName);

}  // namespace recovery_faults_stest
}  // namespace
}  // namespace ravn::test
