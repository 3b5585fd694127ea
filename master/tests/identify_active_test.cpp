// Validation of the detected bus against the configured slaves by vendor and
// product, and the ordered active list; no network is needed for these.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identify/identify_internal.h"
#include "master/master_parts.h"
#include "ravn/master/topology.h"
#include "tests/identify_support.h"

namespace {
namespace identify_active_test {

using ravn::test::Detected;
using ravn::test::IdentifyBus;
using ravn::test::make_master;

// Configured and detected slaves share this vendor, so the product or the station address decides
// each match here. It shows up as V:2 in the expected trace line.
constexpr uint32_t kVendor = 2;

// One bus layout for the walk. With result 1, count is the number of slaves matched; with result 0
// the cases expect a count of 0 even where some slaves did match.
struct WalkCase {
  const char* name;
  std::vector<uint32_t> configured;  // products; 0 heads a hot-connect group of two
  std::vector<uint32_t> detected;    // products
  EcatResult result;
  uint16_t count;
  // One entry per detected position: the index of the configured slave found there, or -1.
  std::vector<int> matches;
};

class ValidateWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ValidateWalk, MatchesConfiguredToDetected) {
  const WalkCase& c = GetParam();
  auto master = make_master();
  IdentifyBus bus(master.get());
  for (uint32_t product : c.configured) {
    tagEcatSlave* s = bus.configure(kVendor, product);
    if (product == 0) {
      // The member count of 2 includes the head itself. In GroupHeadSkipsItsMembers the configured
      // products 11, 0, 99, 12 meet a bus of 11, 12: indexes 1 and 2 are passed over and index 3
      // matches position 1, giving {0, 3}.
      s->hotConnectGroup = EcatSlaveHotConnectGroupCreate();
      ASSERT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(s->hotConnectGroup, 2), ECAT_S_OK);
    }
  }
  std::vector<Detected> detected;
  for (uint32_t product : c.detected) detected.push_back({kVendor, product});
  bus.detect(detected);
  // Seeded with a value no case expects, so a count of 0 proves that the call writes it on failure
  // too.
  uint16_t count = 0xEEEE;
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master.get(), &count), c.result);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(bus.matches(), c.matches);
  // The link must hold in both directions: the detected entry names the slave, and that slave
  // carries the position.
  for (size_t p = 0; p < c.matches.size(); ++p)
    if (c.matches[p] >= 0) {
      EXPECT_EQ(master->slaves[c.matches[p]]->activePosition, p);
    }
}

// A configured slave that does not fit leaves its position to the next one. MissingInTheMiddle: 12
// fails at position 1 and 13 fits there, so the matches are {0, 2}. Swapped: 11 fails at position
// 0, 12 takes it, and no configured slave is left for position 1. Extra slaves at the end, as in
// MoreOnTheBus, still give result 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateWalk,
    ::testing::Values(WalkCase{"InOrder", {11, 12, 13}, {11, 12, 13}, 1, 3, {0, 1, 2}},
                      WalkCase{"MoreOnTheBus", {11}, {11, 12}, 1, 1, {0, -1}},
                      WalkCase{"MissingInTheMiddle", {11, 12, 13}, {11, 13}, 0, 0, {0, 2}},
                      WalkCase{"BusRunsOut", {11, 12}, {11}, 0, 0, {0}},
                      WalkCase{"Swapped", {11, 12}, {12, 11}, 0, 0, {1, -1}},
                      WalkCase{"GroupHeadSkipsItsMembers", {11, 0, 99, 12}, {11, 12}, 1, 2, {0, 3}},
                      WalkCase{"NothingDetected", {11}, {}, 0, 0, {}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(Validate, RevisionIsNotComparedAndAWrongProductIsReported) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  // Revision 5 is configured and 9 is detected below, yet position 0 has to match.
  bus.configure(kVendor, 11)->identity[2] = 5;
  bus.configure(kVendor, 12);
  bus.detect({{kVendor, 11, ECAT_STATE_INIT, 0, 9}, {kVendor, 77}});
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master.get(), &count), 0);
  EXPECT_EQ(bus.matches(), (std::vector<int>{0, -1}));
  // The second detected slave names no revision, so R:1 is the default of Detected. The revision
  // is printed although it plays no part in the comparison.
  EXPECT_TRUE(ravn::test::has_line(ravn::test::trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR,
                                   "Wrong slave at position #1. Expected (V:2; P:12; R:0). Received (V:2; P:77; R:1)."));
}

TEST(Validate, MatchedSlavesTakeTheirStateWhenTheBusIsIncomplete) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  tagEcatSlave* a = bus.configure(kVendor, 11);
  tagEcatSlave* b = bus.configure(kVendor, 12);
  // This third slave is missing from the bus and forces the result 0; the two matched before it
  // must be updated all the same.
  bus.configure(kVendor, 13);
  a->errorClearRequest = 1;
  b->errorClearRequest = 1;
  a->statusWord = ECAT_SLAVE_STATUS_NOT_PRESENT;
  a->diagnosticFlags = ECAT_SLAVE_DIAG_ABSENT;
  // 0x12 is PREOP (2) with the error bit 0x10 set, and 0x04 is SAFEOP without an error, so the two
  // slaves show both outcomes for the pending clear request.
  bus.detect({{kVendor, 11, 0x12}, {kVendor, 12, 0x04}});
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master.get(), &count), 0);
  EXPECT_EQ(a->alState & ECAT_SLAVE_AL_STATE_MASK, ECAT_STATE_PREOP);
  EXPECT_EQ(a->errorIndication, 1);
  EXPECT_EQ(a->errorClearRequest, 1);  // the error stands: its clear request stays
  EXPECT_EQ(b->alState & ECAT_SLAVE_AL_STATE_MASK, ECAT_STATE_SAFEOP);
  EXPECT_EQ(b->errorIndication, 0);
  EXPECT_EQ(b->errorClearRequest, 0);
  EXPECT_EQ(a->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT, 0);
  EXPECT_EQ(a->diagnosticFlags & ECAT_SLAVE_DIAG_ABSENT, 0u);
}

TEST(Validate, ASlavePastInitIsKnownByItsStationAddress) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  bus.configure(kVendor, 11)->alias = 5;
  bus.configure(kVendor, 11)->alias = 7;
  // Builds a sequence for each alias. The check that follows makes sure there is one that could
  // have been sent, or the test would prove nothing.
  ASSERT_EQ(EcatExplicitInitialize(master.get()), ECAT_S_OK);
  ASSERT_NE(master->slaves[0]->explicitId, nullptr);
  // No driver: a sequence sent on the wire would fail, so a match proves none was.
  bus.detect({{kVendor, 11, ECAT_STATE_OP, 1001}, {kVendor, 11, ECAT_STATE_PREOP, 1002}});
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master.get(), &count), 1);
  EXPECT_EQ(count, 2);
  // Addresses exchanged: the slave with 1001 does not fit position 0, the slave with 1002 takes
  // it, and position 1 stays without a partner.
  bus.detect({{kVendor, 11, ECAT_STATE_OP, 1002}, {kVendor, 11, ECAT_STATE_PREOP, 1001}});
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master.get(), &count), 0);
  EXPECT_EQ(bus.matches(), (std::vector<int>{1, -1}));
}

TEST(SetActiveIndexPos, AutoIncrementInitCommandsFollowThePosition) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  tagEcatSlave* s = bus.configure(kVendor, 11);
  tagEcatCommand* aprd = EcatCommandCreate();
  tagEcatCommand* fprd = EcatCommandCreate();
  for (tagEcatCommand* c : {aprd, fprd}) {
    c->kind = ECAT_COMMAND_KIND_INIT;
    // Starting values that differ from the results expected below, so a field left alone can be
    // told from one that was reset.
    c->u.init.address.phys.adp = 0x1234;
    c->u.init.receivedWkc = 3;
    c->headerCached = 1;
    ASSERT_EQ(EcatCommandContainerAddCmd(s->initCommands, c), 1);
  }
  aprd->u.init.cmd = ECAT_CMD_APRD;
  fprd->u.init.cmd = ECAT_CMD_FPRD;
  EXPECT_EQ(EcatSlaveSetActiveIndexPos(s, 3), ECAT_S_OK);
  EXPECT_EQ(s->activePosition, 3);
  // Auto-increment addresses count down from zero in 16 bits: position 3 gives 0 - 3 = 0xFFFD. The
  // cached header and the old working counter belong to the former address and have to go with it.
  EXPECT_EQ(aprd->u.init.address.phys.adp, 0xFFFD);
  EXPECT_EQ(aprd->u.init.receivedWkc, 0);
  EXPECT_EQ(aprd->headerCached, 0);
  // FPRD addresses a slave by its station address, which does not depend on the position.
  EXPECT_EQ(fprd->u.init.address.phys.adp, 0x1234);
  EXPECT_EQ(EcatSlaveSetActiveIndexPos(s, ECAT_SLAVE_ABSENT_POSITION), ECAT_S_OK);
  EXPECT_EQ(aprd->u.init.address.phys.adp, 0xFFFD);  // an absent slave keeps its last address
  EXPECT_EQ(EcatSlaveSetActiveIndexPos(nullptr, 1), ECAT_E_INVALIDARG);
}

TEST(StoreActiveSlaves, SortedByActivePositionAndEmptiedByAClearFlag) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  for (uint32_t product : {11u, 12u, 13u, 14u}) bus.configure(kVendor, product);
  // Positions by configured index. Sorted, they give slaves 2, 3, 0; slave 1 is absent and is left
  // out, so the count is 3.
  const uint16_t positions[] = {2, ECAT_SLAVE_ABSENT_POSITION, 0, 1};
  for (uint16_t i = 0; i < 4; ++i) master->slaves[i]->activePosition = positions[i];
  ASSERT_EQ(EcatMasterStoreActiveSlaves(master.get(), 1), ECAT_S_OK);
  ASSERT_EQ(master->activeSlaveCount, 3u);
  EXPECT_EQ(master->activeSlaves[0], master->slaves[2]);
  EXPECT_EQ(master->activeSlaves[1], master->slaves[3]);
  EXPECT_EQ(master->activeSlaves[2], master->slaves[0]);
  // The index list runs parallel to the pointers and holds configured indexes, not bus positions.
  EXPECT_EQ(master->activeSlaveIndexes[0], 2);
  EXPECT_EQ(master->activeSlaveIndexes[2], 0);
  // No active slave reports its mailbox through a status bit.
  EXPECT_TRUE(ravn::identify::mailbox_states_skipped(master.get(), 1));
  ASSERT_EQ(EcatMasterStoreActiveSlaves(master.get(), 0), ECAT_S_OK);
  EXPECT_EQ(master->activeSlaveCount, 0u);
  EXPECT_TRUE(ravn::identify::mailbox_states_skipped(master.get(), 0));
}

TEST(StoreActiveSlaves, NoSlavesConfigured) {
  // No IdentifyBus here, so the test itself allocates no active list; storing an empty one must
  // still succeed.
  auto master = make_master();
  EXPECT_EQ(EcatMasterStoreActiveSlaves(master.get(), 1), ECAT_S_OK);
  EXPECT_EQ(master->activeSlaveCount, 0u);
  EXPECT_TRUE(ravn::identify::mailbox_states_skipped(master.get(), 1));
  EXPECT_EQ(EcatMasterStoreActiveSlaves(nullptr, 1), ECAT_E_INVALIDPOINTER);
}

}  // namespace identify_active_test
}  // namespace
