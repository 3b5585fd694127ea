// The master gives up a slave that lost power and takes it back: the coupler
// fixture's master runs in OP on the wire (its own worker, the test's
// cycles), the segment's last slave is powered off and, once the master has
// missed it for more than 12 scans, powered on again; it comes back in INIT
// with station address 0.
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
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "sim/worker_on_wire.h"
#include "support/events.h"

namespace ravn::test {
namespace {
namespace worker_recovery_stest {

constexpr size_t kLast = 3;  // "Term 4 (IO16)"
constexpr uint16_t kLastAddress = 1004;
constexpr uint16_t kRegStationAddress = 0x0010;

// What the scan keeps about a slave.
struct Scanned {
  uint16_t lostCount;
  uint16_t activePosition;
};

class WorkerRecovery : public WorkerOnWire {
 protected:
  void SetUp() override {
    WorkerOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(master_->slaveCount, 4u);
    ASSERT_EQ(master_->slaves[kLast]->stationAddress, kLastAddress);
    // The cycles raise two events each: only the ones looked at are kept.
    constexpr uint32_t kAnyClass = 0x0FFFFFFF;
    events_ = std::make_unique<EventRecorder>(
        hMaster_, 256,
        std::vector<EventRecorder::Filter>{{ECAT_EVENT_COUNT_A_CHANGED, kAnyClass},
                                           {ECAT_EVENT_BUS_STATUS_ERROR | ECAT_EVENT_CLASS_MASK, kAnyClass},
                                           {ECAT_EVENT_SLAVE_STATE_CHANGED, kAnyClass}});
    ASSERT_EQ(events_->result(), ECAT_S_OK);
    // The master's own lines are stored; the commands' lines about wrong
    // working counters while the slave is gone are only counted.
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&master_->error, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    std::atomic_ref<uint16_t>(master_->error.severityMask).store(0xFFFF);
    std::atomic_ref<uint16_t>(master_->error.locationMask).store(ECAT_TRACE_LOCATION_MASTER);
  }
  void TearDown() override {
    stop_cycles();
    events_.reset();
    WorkerOnWire::TearDown();
  }

  // The scan writes these under ECAT_MASTER_LOCK_EX.
  Scanned last_slave() {
    EcatEnterCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
    const tagEcatSlave* s = master_->slaves[kLast];
    const Scanned seen{s->lostCount, s->activePosition};
    EcatLeaveCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
    return seen;
  }
  // Diagnostic flag 0x1 and status flag 0x100. While the slave is gone the
  // scan and the diagnostic pass alone write them, under
  // ECAT_MASTER_LOCK_EX and ECAT_DIAGNOSTICS (taken in that order); later
  // the state machine writes the status word too, without either.
  bool reported_offline() {
    EcatEnterCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
    EcatEnterCriticalSection(master_->locks[ECAT_DIAGNOSTICS]);
    const tagEcatSlave* s = master_->slaves[kLast];
    const bool offline = (s->diagnosticFlags & ECAT_DIAG_SLAVE_OFFLINE) != 0 &&
                         (s->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT) != 0;
    EcatLeaveCriticalSection(master_->locks[ECAT_DIAGNOSTICS]);
    EcatLeaveCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
    return offline;
  }
  uint32_t bus_status() { return std::atomic_ref<uint32_t>(master_->busStatus).load(); }
  uint8_t valid_configuration() { return std::atomic_ref<uint8_t>(master_->validConfiguration).load(); }

  // Events `code` raised since the event numbered `from`.
  std::vector<tagEcatMasterEvent> raised(uint32_t code, size_t from) const {
    const std::vector<tagEcatMasterEvent> all = events_->events();
    std::vector<tagEcatMasterEvent> out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].code == code) out.push_back(all[i]);
    return out;
  }
  template <class Match>
  bool raised(uint32_t code, size_t from, Match match) const {
    for (const tagEcatMasterEvent& e : raised(code, from))
      if (match(e)) return true;
    return false;
  }
  bool went_to_init(size_t from) const {
    return raised(ECAT_EVENT_SLAVE_STATE_CHANGED, from,
                  [](const tagEcatMasterEvent& e) { return e.param1 == kLastAddress && e.param3 == ECAT_STATE_INIT; });
  }
  std::string events_since(size_t from) const { return describe_events(events_->events(), from); }

  // The master's lines since the last call, kept.
  const std::vector<std::string>& lines() {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    return lines_;
  }
  std::string all_lines() {
    std::string text;
    for (const std::string& line : lines()) text += "\n" + line;
    return text;
  }
  bool has(const std::string& text) {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<EventRecorder> events_;
  std::vector<std::string> lines_;
};

TEST_F(WorkerRecovery, TheLastSlavePoweredOffIsGivenUpAndTakenBackToOp) {
  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op() && bus_status() == 0; }))
      << "bus status " << bus_status();
  ASSERT_EQ(valid_configuration(), 1);

  // Off: offline, the count, the bus status, the configuration not valid.
  lines();
  lines_.clear();
  const size_t off = events_->events().size();
  segment_->power(kLast, false);
  EXPECT_TRUE(wait_until([&] {
    return raised(ECAT_EVENT_COUNT_A_CHANGED, off, [](const tagEcatMasterEvent& e) {
      return e.param1 == 4 && e.param2 == 3;
    });
  })) << events_since(off);
  EXPECT_TRUE(wait_until([&] {
    return raised(ECAT_EVENT_BUS_STATUS_ERROR, off,
                  [](const tagEcatMasterEvent& e) { return (e.param1 & ECAT_BUS_OFFLINE) != 0; });
  })) << events_since(off);
  EXPECT_TRUE(wait_until([&] { return reported_offline(); }));
  EXPECT_EQ(valid_configuration(), 0);
  EXPECT_TRUE(wait_until([&] { return has("Slave 1004(fix. address.) offline."); }));
  EXPECT_EQ(last_slave().activePosition, 0xFFFF);

  // Set to INIT once the lost count passed 3, and not before: each pass sets
  // it first and counts after.
  bool early = false;
  EXPECT_TRUE(wait_until([&] {
    const bool init = went_to_init(off);  // seen before the count is read
    const uint16_t lost = last_slave().lostCount;
    early = early || (init && lost <= 4);
    return init;
  })) << events_since(off);
  EXPECT_FALSE(early) << "set to INIT before its lost count passed 3";

  // More than 12 scans without it.
  ASSERT_TRUE(wait_until([&] { return last_slave().lostCount > 12; })) << last_slave().lostCount;
  EXPECT_EQ(valid_configuration(), 0);
  EXPECT_NE(bus_status() & ECAT_BUS_OFFLINE, 0u);

  // On again: in INIT with station address 0. The scan, which alone can
  // make the slave active, waits for the lock meanwhile.
  const size_t on = events_->events().size();
  lines();
  lines_.clear();
  EcatEnterCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
  segment_->power(kLast, true);
  const uint8_t stateAtPowerOn = segment_->al_state(kLast);
  const uint16_t addressAtPowerOn = segment_->read16(kLast, kRegStationAddress);
  EcatLeaveCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
  EXPECT_EQ(stateAtPowerOn, ECAT_STATE_INIT);
  EXPECT_EQ(addressAtPowerOn, 0);

  // Identified again, sent towards INIT with the lost count it had, then
  // taken to OP by the state machine.
  EXPECT_TRUE(wait_until([&] { return last_slave().activePosition == kLast; }));
  const std::string cross = "slave(1004@P3) active lost count: ";
  const uint8_t next = EcatMasterGetNextTransitionState(ECAT_STATE_INIT, ECAT_STATE_INIT) & 0x0F;
  const std::string towards = ", state Cross from to (1 -> " + std::to_string(next) + ").";
  ASSERT_TRUE(wait_until([&] { return has(cross); }));
  // The first such line is its return (a later one would be a lost line).
  for (const std::string& line : lines()) {
    const size_t at = line.find(cross);
    if (at == std::string::npos) continue;
    EXPECT_EQ(line.rfind("1/", 0), 0u) << line;  // a trace line of the master
    const size_t end = line.find(',', at);
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_GT(std::stoul(line.substr(at + cross.size(), end - at - cross.size())), 12u) << line;
    EXPECT_EQ(line.substr(end), towards) << line;
    break;
  }
  EXPECT_TRUE(wait_until([&] {
    return raised(ECAT_EVENT_COUNT_A_CHANGED, on, [](const tagEcatMasterEvent& e) {
      return e.param1 == 3 && e.param2 == 4;
    });
  })) << events_since(on);
  ASSERT_TRUE(wait_until([&] { return all_in_op() && bus_status() == 0; }))
      << "bus status " << bus_status() << ", " << events_since(on) << all_lines();
  EXPECT_EQ(valid_configuration(), 1);
  EXPECT_EQ(std::atomic_ref<uint32_t>(master_->activeSlaveCount).load(), 4u);
  EXPECT_EQ(segment_->read16(kLast, kRegStationAddress), kLastAddress);
  EXPECT_EQ(last_slave().lostCount, 0);
  EXPECT_TRUE(wait_until([&] {
    return raised(ECAT_EVENT_BUS_STATUS_OK, on, [](const tagEcatMasterEvent& e) { return e.param1 == 0; });
  })) << events_since(on);
  const std::vector<tagEcatMasterEvent> ok = raised(ECAT_EVENT_BUS_STATUS_OK, on);
  ASSERT_FALSE(ok.empty());
  EXPECT_NE(ok.back().param2, 0u) << "the word it leaves";

  // The working counters are right again.
  expect_steady_cycles(200);
  EXPECT_TRUE(all_in_op());
}

}  // namespace worker_recovery_stest
}  // namespace
}  // namespace ravn::test
