// Mailbox init commands on the wire: the coe_dc fixture's CoE slave gets its
// PS commands from the master's own state machine on the way to OP; a
// command the slave refuses, or one whose reply never comes in time, blocks
// the transition and is named by the failed-init-command query.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/coe.h"
#include "ravn/master/mailbox_init.h"
#include "sim/mailbox_init_on_wire.h"
#include "support/events.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace mailbox_init_segment_stest {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

TEST_F(InitCmdsOnWire, PSDownloadsTheObjectBeforeSafeop) {
  start_to(ECAT_STATE_PREOP);
  ASSERT_TRUE(wait_until([&] { return master_in(ECAT_STATE_PREOP); }));
  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  // The transition waits for the init object: the slave is never seen in
  // SAFEOP before the segment holds the value.
  bool orderKept = true;
  ASSERT_TRUE(wait_until([&] {
    if (segment_->al_state(coeSlave_) >= ECAT_STATE_SAFEOP &&
        segment_->coe_value(coeSlave_, 0x1C12, 1).value_or(std::vector<uint8_t>{}) != bytes({0x00, 0x16}))
      orderKept = false;
    return master_in(ECAT_STATE_OP);
  }));
  EXPECT_TRUE(orderKept);
  EXPECT_EQ(segment_->coe_value(coeSlave_, 0x1C12, 0).value_or(std::vector<uint8_t>{}), bytes({0x01}));
  EXPECT_EQ(segment_->coe_value(coeSlave_, 0x1C12, 1).value_or(std::vector<uint8_t>{}), bytes({0x00, 0x16}));

  int completeDownloads = 0, disabled = 0;
  for (const auto& s : segment_->coe_services(coeSlave_)) {
    if (s.index == 0x1C12 && s.command == 0x33) ++completeDownloads;
    if (s.index == 0x1C13) ++disabled;
  }
  EXPECT_EQ(completeDownloads, 1) << "one complete-access expedited download";
  EXPECT_EQ(disabled, 0) << "the disabled command never runs";
  EXPECT_EQ(first_failure()[0], 0) << "nothing failed";

  RAVN_REQUIRE_TSHARK();
  segment_->stop_capture();
  // Every CoE request the master wrote (FPWR); the datagram passes the
  // capture on its way out and back: one exchange.
  const std::string rows = run_tshark("-r " + shell_quote(dir_.file("segment.pcap")) + " -Y " +
                                      shell_quote("ecat.cmd == 5 && ecat_mailbox.coe.sdoidx") +
                                      " -T fields -E separator=\\; -e ecat_mailbox.coe.sdoidx -e "
                                      "ecat_mailbox.coe.sdoccsid -e ecat_mailbox.coe.sdoccsid.complete");
  size_t complete = 0;
  for (const std::string& row : split(rows, '\n')) {
    if (row.empty()) continue;
    EXPECT_EQ(row.find("0x1c13"), std::string::npos) << "the disabled command: " << row;
    if (row.find("0x1c12;0x33;") == 0) {
      ++complete;
      EXPECT_TRUE(row.ends_with(";1") || row.ends_with(";True")) << row;
    }
  }
  EXPECT_TRUE(complete == 1 || complete == 2) << rows;
}

class RefusedInitCmd : public InitCmdsOnWire {
 public:
  RefusedInitCmd() { load_refused_copy(); }
};

TEST_F(RefusedInitCmd, TheAbortBlocksTheTransitionAndIsNamed) {
  EventRecorder events(hMaster_, 64, {{ECAT_EVENT_MAILBOX_INIT_CMD, 0xFFFFFFFFu}});
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_to(ECAT_STATE_OP);
  ASSERT_TRUE(wait_until([&] { return first_failure()[0] != 0; }));
  ASSERT_TRUE(events.wait_for(ECAT_EVENT_MAILBOX_INIT_CMD, std::chrono::seconds(20)));
  const tagEcatMasterEvent e = events.events().front();
  EXPECT_EQ((std::vector<uint32_t>{e.param1, e.param2, e.param3}),
            (std::vector<uint32_t>{kCoEStation, 1u << 16 | 0, 5}));
  EXPECT_EQ(first_failure(), (std::vector<uint16_t>{2, 0, 5, ECAT_TRANSITION_PS}));
  uint16_t v[4] = {};
  EXPECT_EQ(EcatMasterGetFailedSlaveInitCmd(master_, coeSlave_, 0, v), ECAT_S_OK);
  EXPECT_EQ(EcatMasterGetFailedSlaveInitCmd(master_, coeSlave_, 1, v), ECAT_S_OK);
  EXPECT_EQ(v[0], 0) << "no further failure";
  bool aborted = false;
  for (const auto& s : segment_->coe_services(coeSlave_)) aborted = aborted || s.index == 0x2FFF;
  EXPECT_TRUE(aborted);

  // Blocked (or running the next try): no application object is taken.
  ASSERT_TRUE(wait_until([&] { return EcatMailboxGetState(mailbox()) == ECAT_MAILBOX_STATE_BLOCKED; }));
  uint32_t length = 1;
  uint8_t data[1] = {1};
  tagEcatCoEObject job{};
  job.slave = coeSlave_;
  job.kind = ECAT_COE_SDO_DOWNLOAD;
  job.index = 0x1C13;
  job.length = &length;
  job.data = data;
  job.timeoutMs = 1000;
  EXPECT_EQ(EcatMasterAddCoEObject(master_, &job), ECAT_E_INVALID_SLAVE_STATE);
  EXPECT_FALSE(master_in(ECAT_STATE_OP));
}

class SkippedAbort : public InitCmdsOnWire {
 public:
  SkippedAbort() {
    load_refused_copy();
    skip_aborts();
  }
};

TEST_F(SkippedAbort, TheAbortIsRecordedAndTheSlaveGoesOn) {
  start_to(ECAT_STATE_OP);
  ASSERT_TRUE(wait_until([&] { return master_in(ECAT_STATE_OP); }));
  EXPECT_EQ(first_failure(), (std::vector<uint16_t>{2, 0, 1, ECAT_TRANSITION_PS}));
}

TEST_F(InitCmdsOnWire, AnInitObjectWithoutReplyBlocksTheTransition) {
  start_to(ECAT_STATE_PREOP);
  ASSERT_TRUE(wait_until([&] { return master_in(ECAT_STATE_PREOP); }));
  segment_->hold_mailbox_replies(coeSlave_, true);
  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  ASSERT_TRUE(wait_until([&] { return first_failure()[0] != 0; }));
  EXPECT_EQ(first_failure(), (std::vector<uint16_t>{2, 0, 5, ECAT_TRANSITION_PS}));
  EXPECT_NE(segment_->al_state(coeSlave_), ECAT_STATE_OP);
  segment_->hold_mailbox_replies(coeSlave_, false);
}

// The demo's bus, its slaves from their own description: the master's state
// machine writes the CoE slave's PDO assignment on the way to OP.
class MainRoadCoEOnWire : public CouplerOnWire {
 public:
  MainRoadCoEOnWire()
      : CouplerOnWire(std::string(RAVN_FIXTURES_DIR) + "/eni/main_road_coe.xml",
                      std::string(RAVN_FIXTURES_DIR) + "/slaves/main_road_coe.json") {}
};

TEST_F(MainRoadCoEOnWire, ReachesOpWithThePdoAssignmentWritten) {
  constexpr size_t kCoE = 4;
  ASSERT_EQ(segment_->slave_count(), 5u);
  ASSERT_EQ(EcatMasterStart(master_, 1000, 2000, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  const auto all_in_op = [&] {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != ECAT_STATE_OP) return false;
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != ECAT_STATE_OP) return false;
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_in_op() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_in_op());
  EXPECT_EQ(segment_->coe_value(kCoE, 0x1C12, 1).value_or(std::vector<uint8_t>{}), bytes({0x00, 0x16}));
  EXPECT_EQ(segment_->coe_value(kCoE, 0x1C13, 1).value_or(std::vector<uint8_t>{}), bytes({0x00, 0x1A}));
  int completeDownloads = 0;
  for (const auto& s : segment_->coe_services(kCoE))
    if ((s.index == 0x1C12 || s.index == 0x1C13) && s.command == 0x33) ++completeDownloads;
  EXPECT_EQ(completeDownloads, 2);
}

}  // namespace mailbox_init_segment_stest
}  // namespace
}  // namespace ravn::test
