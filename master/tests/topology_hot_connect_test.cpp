// Hot-connect groups: building them from explicit groups or the HotPlug and
// Segment attributes, the generated alias commands, the mailbox-state
// command, and the identification run's pick order and candidate stepping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/params.h"
#include "ravn/master/topology.h"
#include "tests/identify_support.h"
#include "topology/topology_internal.h"

namespace {
namespace topology_hot_connect_test {

using ravn::test::Detected;
using ravn::test::has_line;
using ravn::test::IdentifyBus;
using ravn::test::make_master;
using ravn::test::trace_lines;

constexpr uint32_t kVendor = 2;
constexpr uint32_t kProduct = 11;

// Braced initialisers fill this in declaration order, so {1, 0, 1} is the first slave of segment 1
// with HotPlug set.
struct Attr {
  uint16_t segment, subIndex, hotPlug;
};

// The presence bit is set even when hotPlug is 0, because an attribute given as 0 and an absent
// one have different outcomes: the NoHotPlugSegment case returns 0, a slave never passed through
// here gives ECAT_S_NO_MORE_ITEMS.
void set_attributes(tagEcatSlave* s, const Attr& a) {
  s->segment = a.segment;
  s->segmentSubIndex = a.subIndex;
  s->hotPlug = a.hotPlug;
  s->presence |= ECAT_SLAVE_HAS_HOTPLUG;
}

// Member count of the group each configured slave heads (0: none).
std::vector<uint16_t> heads(tagEcatMaster* master) {
  std::vector<uint16_t> out;
  // Slaves that head nothing are asked too, and the expected lists rely on the getter answering 0
  // for them.
  for (uint16_t k = 0; k < master->slaveCount; ++k)
    out.push_back(EcatSlaveHotConnectGroupGetMembersCnt(master->slaves[k]->hotConnectGroup));
  return out;
}

// The expected heads list has one entry per configured slave, also for refused configurations,
// where all entries are 0. In {0, 0, 2, 0} the third slave heads a group of two; the fourth is its
// member and heads nothing itself.
struct SegmentCase {
  const char* name;
  std::vector<Attr> slaves;
  EcatResult result;
  const char* message;  // the error line with the slave's name, or NULL
  std::vector<uint16_t> heads;
};

class Segments : public ::testing::TestWithParam<SegmentCase> {};

// Configures one slave per Attr in order, runs the initialisation once and checks its result, the
// traced error and the groups left on the slaves.
TEST_P(Segments, ValidatedAndBuilt) {
  const SegmentCase& c = GetParam();
  auto master = make_master();
  IdentifyBus bus(master.get());
  for (const Attr& a : c.slaves) set_attributes(bus.configure(kVendor, kProduct), a);
  EXPECT_EQ(EcatHotConnectInitialize(master.get()), c.result);
  if (c.message != nullptr) {
    EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR, c.message)) << c.message;
  }
  // Checked after a refusal as well: in HotPlugDiffersInASegment the fault shows only at the third
  // slave, yet the second, which opened the segment, must not be left heading a group.
  EXPECT_EQ(heads(master.get()), c.heads);
  // Members head first, in configured order.
  for (uint16_t k = 0; k < master->slaveCount; ++k) {
    const tagEcatHotConnectGroup* g = master->slaves[k]->hotConnectGroup;
    // The head is members[0], so member i has to be the slave i places after it. For Valid the
    // head at k = 2 gives slaves 2 and 3. Slaves without a group skip the loop.
    for (uint16_t i = 0; g != nullptr && i < g->memberCount; ++i) EXPECT_EQ(g->members[i], master->slaves[k + i]);
  }
}

// Slaves are named from 'Slave 1001' on, so each message pins the slave that breaks the rule. In
// SubIndexGap the second slave has sub-index 2 where 1 is due. SegmentGap jumps from 0 to 2, and
// FirstSegmentTwo starts at 2, while FirstSegmentOne shows that starting at 1 is accepted. Only
// segments with HotPlug 1 become groups: Valid has two slaves in segment 0 and still gets just the
// one group. The names become test names, so they must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Segments,
    ::testing::Values(
        SegmentCase{"Valid", {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 1, 1}}, 0, nullptr, {0, 0, 2, 0}},
        SegmentCase{"SubIndexGap",
                    {{0, 0, 0}, {0, 2, 0}},
                    0x802B,
                    "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave 'Slave 1002'",
                    {0, 0}},
        SegmentCase{"SubIndexRepeated",
                    {{0, 0, 0}, {0, 0, 0}},
                    0x802B,
                    "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave 'Slave 1002'",
                    {0, 0}},
        SegmentCase{"SegmentGap",
                    {{0, 0, 0}, {2, 0, 1}},
                    0x802B,
                    "Invalid configuration. Wrong 'Segment' value is used for the slave 'Slave 1002'",
                    {0, 0}},
        SegmentCase{"FirstSegmentTwo",
                    {{2, 0, 0}},
                    0x802B,
                    "Invalid configuration. Wrong 'Segment' value is used for the slave 'Slave 1001'",
                    {0}},
        SegmentCase{"HotPlugDiffersInASegment",
                    {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}},
                    0x802B,
                    "Invalid configuration. Wrong 'HotPlug' value is used for the slave 'Slave 1003'",
                    {0, 0, 0}},
        // Segment 0 has no slave: skipped, the build goes on.
        SegmentCase{"FirstSegmentOne", {{1, 0, 1}, {1, 1, 1}, {2, 0, 1}}, 0, nullptr, {2, 0, 1}},
        SegmentCase{"NoHotPlugSegment", {{0, 0, 0}, {1, 0, 0}}, 0, nullptr, {0, 0}},
        SegmentCase{"NoSlaves", {}, ECAT_S_NO_MORE_ITEMS, nullptr, {}}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

// The slave skips set_attributes, so its HotPlug presence bit is not set by the test and there is
// neither an explicit group nor an attribute to build from.
TEST(Segments, NoHotPlugAttributeAnywhereIsNothingToDo) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  bus.configure(kVendor, kProduct);
  EXPECT_EQ(EcatHotConnectInitialize(master.get()), ECAT_S_NO_MORE_ITEMS);
}

// The test sets only the head and the member count; the initialisation fills in the members from
// the slaves that follow. TwoGroups {2, 0, 1, 3, 0, 0} covers slaves 0-1, 2 and 3-5. In {0, 3, 0,
// 1} the group of slave 1 reaches to slave 3, which heads its own. In {0, 2, 0, 3, 0} the group of
// slave 3 would need slaves 3 to 5, but the last is 4.
TEST(ExplicitGroups, MembersFollowTheHeadAndOverlapsAreRefused) {
  struct Row {
    const char* name;
    std::vector<uint16_t> groups;  // member count of the group each slave heads, 0 none
    EcatResult result;
    const char* head;  // named in the error
  };
  for (const Row& r : {Row{"TwoGroups", {2, 0, 1, 3, 0, 0}, 0, ""},
                       Row{"SecondMemberHeadsAGroup", {0, 3, 0, 1}, 0x802B, "Slave 1002"},
                       Row{"PastTheLastSlave", {0, 2, 0, 3, 0}, 0x802B, "Slave 1004"}}) {
    SCOPED_TRACE(r.name);
    auto master = make_master();
    IdentifyBus bus(master.get());
    for (uint16_t n : r.groups) {
      tagEcatSlave* s = bus.configure(kVendor, kProduct);
      // Repeating {0, 0, 0} would be refused as a repeated sub-index if the attributes were read,
      // so the accepted row proves that they are not.
      set_attributes(s, {0, 0, 0});  // the explicit groups win over the attributes
      if (n == 0) continue;
      s->hotConnectGroup = EcatSlaveHotConnectGroupCreate();
      ASSERT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(s->hotConnectGroup, n), ECAT_S_OK);
    }
    EXPECT_EQ(EcatHotConnectInitialize(master.get()), r.result);
    if (r.result == ECAT_S_OK) {
      // Slave 3 heads three members, so the last one, members[2], is slave 5.
      EXPECT_EQ(master->slaves[3]->hotConnectGroup->members[2], master->slaves[5]);
      EXPECT_TRUE(ravn::hot_connect::is_group_member(master.get(), 5));
      EXPECT_TRUE(ravn::hot_connect::is_group_member(master.get(), 1));
      // Slave 2 heads a group of one: a head counts as a member of its own group.
      EXPECT_TRUE(ravn::hot_connect::is_group_member(master.get(), 2));
      continue;
    }
    // The error names the head of the group that does not fit, not the slave it collides with:
    // 'Slave 1002' for the overlap at slave 3.
    EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR,
                         "Invalid configuration. HotConnect group contains invalid number of slaves starting with "
                         "slave '" + std::string(r.head) + "'"));
  }
}

// Copies the buffer into a vector so that length and content are compared together; a buffer of
// length 0 gives an empty vector.
std::vector<uint8_t> bytes(const tagEcatCommandBuffer& b) { return {b.data, b.data + b.length}; }

// Three slaves separate the conditions: the first has HotPlug 0, the second has HotPlug 1 and an
// alias, the third has HotPlug 1 but no alias. Only the second gets commands, a write that
// requests the EEPROM word and a read that checks the answer.
TEST(GeneratedCommands, AHotPlugHeadWithAnAliasIsCheckedThroughTheEeprom) {
  auto master = make_master();
  tagEcatIniParams params{};
  // Three different values, so that a mix-up of write retries, read retries and timeout would show
  // in the checks below.
  params.ss_eeprom_write_retries = 7;
  params.ss_eeprom_read_retries = 9;
  params.ss_eeprom_validate_timeout = 40;
  master->params = &params;
  IdentifyBus bus(master.get());
  set_attributes(bus.configure(kVendor, kProduct), {0, 0, 0});
  tagEcatSlave* head = bus.configure(kVendor, kProduct);
  set_attributes(head, {1, 0, 1});
  head->alias = 0x1234;
  set_attributes(bus.configure(kVendor, kProduct), {2, 0, 1});  // no alias: no commands
  ASSERT_EQ(EcatHotConnectInitialize(master.get()), ECAT_S_OK);
  // The group without commands still has a container, with a count of 0 rather than a null
  // pointer.
  EXPECT_EQ(master->slaves[2]->hotConnectGroup->identifyCommands->count, 0);
  const tagEcatCommandContainer* list = head->hotConnectGroup->identifyCommands;
  ASSERT_EQ(list->count, 2);
  const tagEcatInitCommandPart& request = list->commands[0]->u.init;
  EXPECT_EQ(list->commands[0]->kind, ECAT_COMMAND_KIND_INIT);
  EXPECT_EQ(request.cmd, ECAT_CMD_APWR);
  EXPECT_EQ(request.address.phys.ado, 0x0502);
  // Little-endian fields: the control word 0x0100, which requests a read, then the 32-bit EEPROM
  // word address 4, where the alias is stored.
  EXPECT_EQ(bytes(request.data), (std::vector<uint8_t>{0x00, 0x01, 0x04, 0x00, 0x00, 0x00}));
  EXPECT_EQ(request.cnt, 1);
  EXPECT_EQ(request.retries, 7);
  const tagEcatInitCommandPart& check = list->commands[1]->u.init;
  EXPECT_EQ(check.cmd, ECAT_CMD_APRD);
  EXPECT_EQ(check.address.phys.ado, 0x0502);
  // Eight bytes from the same register cover the control word (2), the address (4) and the first
  // data word (2).
  EXPECT_EQ(check.data.length, 8u);
  // The address 4 must come back unchanged, followed by the alias 0x1234 with its low byte first.
  EXPECT_EQ(bytes(check.validateData), (std::vector<uint8_t>{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x34, 0x12}));
  // The first byte is ignored and in the second only the bits of 0xA1 are compared, which must
  // read 0. The address and alias bytes are compared in full.
  EXPECT_EQ(bytes(check.validateMask), (std::vector<uint8_t>{0x00, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(check.validateTimeoutMs, 40u);
  EXPECT_EQ(check.retries, 9);
  EXPECT_EQ(check.cnt, 1);
  EXPECT_EQ(std::vector<uint8_t>(head->hotConnectGroup->aliasValidateData, head->hotConnectGroup->aliasValidateData + 8),
            bytes(check.validateData));
  // params is a local declared after master and so is gone before it; the pointer is cleared so
  // that the master's teardown cannot reach it.
  master->params = nullptr;
}

TEST(MailboxStatesCommand, FoundByAddressAndLengthHeldAndReleased) {
  auto master = make_master();
  // Neither command here may be picked: the first has the right address but two bytes, the second
  // one byte at another address. In the next frame commands[1] is the first full match, and
  // commands[2], with the same address and length, shows that the first one wins.
  ravn::test::add_frame(master.get(), {{0x09000000, 2, 0, 0}, {0x08000000, 1, 0, 0}});
  ravn::test::add_frame(master.get(), {{0x07000000, 1, 0, 0}, {0x09000000, 1, 0, 0}, {0x09000000, 1, 4, 0}});
  tagEcatCommand* expected = master->frames[1]->container->commands[1];

  // Without both ENI values: none.
  EXPECT_EQ(EcatHotConnectInitialize(master.get()), ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(master->hotConnectCommand, nullptr);

  master->mbxStatesStartAddr = 0x09000000;
  // Five bits round up to one byte, which is why the two-byte command at the same address does not
  // match.
  master->mbxStatesBitCount = 5;
  master->paramFlags |= ECAT_MASTER_PARAM_MBXSTATES_START | ECAT_MASTER_PARAM_MBXSTATES_COUNT;
  // Taken as a baseline so that the checks count only the use the master adds or drops.
  const uint32_t uses = expected->refCount;
  // The result still reports that there are no groups to build; the command is looked up and held
  // all the same.
  EXPECT_EQ(EcatHotConnectInitialize(master.get()), ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(master->hotConnectCommand, expected);
  EXPECT_EQ(expected->refCount, uses + 1);
  // A second post-init holds it once.
  EXPECT_EQ(EcatHotConnectInitialize(master.get()), ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(expected->refCount, uses + 1);

  EXPECT_EQ(ravn::hot_connect::mailbox_states_skip(master.get()), 0);
  EcatHotConnectSetMailboxStatesSkip(master.get(), 1);
  EXPECT_EQ(ravn::hot_connect::mailbox_states_skip(master.get()), 1);
  EcatHotConnectSetMailboxStatesSkip(master.get(), 0);
  EXPECT_EQ(ravn::hot_connect::mailbox_states_skip(master.get()), 0);

  ravn::hot_connect::release_command(master.get());
  EXPECT_EQ(master->hotConnectCommand, nullptr);
  // The release gives back only the master's use, so the command stays alive in its frame's
  // container.
  EXPECT_EQ(expected->refCount, uses);
}

// A configured group of `members` slaves of kProduct headed by the next
// configured slave; with commands it is identified where the detected
// station address equals its head's (the head is past INIT there).
tagEcatSlave* add_group(IdentifyBus& bus, uint16_t members, bool commands, std::vector<uint32_t> products = {}) {
  tagEcatSlave* head = nullptr;
  for (uint16_t i = 0; i < members; ++i) {
    // Members past the end of products fall back to kProduct, so an empty list gives a uniform
    // group.
    tagEcatSlave* s = bus.configure(kVendor, i < products.size() ? products[i] : kProduct);
    if (i == 0) head = s;
  }
  // members must be at least 1, otherwise head is still null here.
  head->hotConnectGroup = EcatSlaveHotConnectGroupCreate();
  EcatSlaveHotConnectGroupSetMembersCnt(head->hotConnectGroup, members);
  // A blank command is enough, as the bus decides by station address whether it passes; a null one
  // would be refused.
  if (commands) EcatSlaveHotConnectGroupAddIdentifyCmd(head->hotConnectGroup, EcatCommandCreate());
  return head;
}

// Both groups fit at position 0, so the placed one shows which was picked first. In each round it
// is the group configured second: B with 5 slaves, then A with 3.
TEST(IdentificationRun, PickOrderDependsOnTheOrderGroupsAreMet) {
  for (bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "A (commands, 3) then B (5)" : "B (5) then A (commands, 3)");
    auto master = make_master();
    IdentifyBus bus(master.get());
    tagEcatSlave* a = nullptr;
    tagEcatSlave* b = nullptr;
    if (aFirst) {
      a = add_group(bus, 3, true);
      b = add_group(bus, 5, false);
    } else {
      b = add_group(bus, 5, false);
      a = add_group(bus, 3, true);
    }
    std::vector<Detected> detected(5, Detected{kVendor, kProduct, ECAT_STATE_OP, 0});
    // Lets A's commands pass at position 0, so A does not lose the first round because of failing
    // commands.
    detected[0].station = a->stationAddress;
    bus.detect(detected);
    uint16_t placed = 0;
    EXPECT_EQ(EcatHotConnectRunIdentification(master.get(), &placed), 1);
    // The group picked first takes the positions; the other finds none left.
    if (aFirst) {
      // placed counts slaves, not groups. B's five use up the bus; in the other round A's three
      // leave two, too few for B.
      EXPECT_EQ(placed, 5);
      EXPECT_EQ(b->activePosition, 0);
      EXPECT_EQ(a->activePosition, ECAT_SLAVE_ABSENT_POSITION);
    } else {
      EXPECT_EQ(placed, 3);
      EXPECT_EQ(a->activePosition, 0);
      EXPECT_EQ(b->activePosition, ECAT_SLAVE_ABSENT_POSITION);
    }
  }
}

struct StepCase {
  const char* name;
  std::vector<uint32_t> members;   // products, head first
  bool commands;
  std::vector<uint32_t> detected;  // products
  int passesAt;                    // position whose station is the head's (commands pass there), -1 none
  int placedAt;                    // -1: not placed
};

class CandidateStepping : public ::testing::TestWithParam<StepCase> {};

TEST_P(CandidateStepping, PlacesTheGroup) {
  const StepCase& c = GetParam();
  auto master = make_master();
  IdentifyBus bus(master.get());
  tagEcatSlave* head = add_group(bus, static_cast<uint16_t>(c.members.size()), c.commands, c.members);
  std::vector<Detected> detected;
  for (uint32_t product : c.detected) detected.push_back({kVendor, product, ECAT_STATE_OP, 0});
  if (c.passesAt >= 0) detected[c.passesAt].station = head->stationAddress;
  bus.detect(detected);
  uint16_t placed = 0;
  // The run returns 1 whether or not a group was placed, so the outcome has to be read from placed
  // and the head's position.
  EXPECT_EQ(EcatHotConnectRunIdentification(master.get(), &placed), 1);
  if (c.placedAt < 0) {
    EXPECT_EQ(placed, 0);
    EXPECT_EQ(head->activePosition, ECAT_SLAVE_ABSENT_POSITION);
    // Stops here because a placedAt of -1 would index before the start of expected below.
    return;
  }
  EXPECT_EQ(placed, c.members.size());
  // One entry per detected position, holding the configured index matched there or -1. The group
  // is the only one configured, so its indexes start at 0: FullMatchWithoutCommands expects {-1,
  // 0, 1}.
  std::vector<int> expected(c.detected.size(), -1);
  for (size_t i = 0; i < c.members.size(); ++i) expected[c.placedAt + i] = static_cast<int>(i);
  EXPECT_EQ(bus.matches(), expected);
}

constexpr uint32_t P = kProduct;
constexpr uint32_t Q = 12;

// PartialMatchThenFullMatch traced: at 0 one member matches, so the next candidate is 0 + 1 + 1 =
// 2; nothing matches there, so 3 follows, where P, Q fits. Failed commands after a full match move
// on by a single position: FailedCommandsTryTheNextPosition matches at 0, fails there and is
// placed at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateStepping,
    ::testing::Values(
        StepCase{"FullMatchWithoutCommands", {P, Q}, false, {Q, P, Q}, -1, 1},
        // k = 2 leading matches at 0: the next candidate is 3, past the last one.
        StepCase{"PartialMatchSkipsPastIt", {P, P, Q}, false, {P, P, P, Q}, -1, -1},
        StepCase{"PartialMatchThenFullMatch", {P, Q}, false, {P, P, Q, P, Q}, -1, 3},
        StepCase{"FailedCommandsTryTheNextPosition", {P, P}, true, {P, P, P}, 1, 1},
        StepCase{"CommandsPassNowhere", {P}, true, {P, P}, -1, -1},
        StepCase{"BusTooShort", {P, P, P}, false, {P, P}, -1, -1}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(IdentificationRun, AHeadAlreadyActiveIsOnlyMarkedAndNoSlavesMeansNonePlaced) {
  auto master = make_master();
  // A nonzero start value shows that the run resets the counter even when there are no slaves.
  uint16_t placed = 9;
  EXPECT_EQ(EcatHotConnectRunIdentification(master.get(), &placed), 1);
  EXPECT_EQ(placed, 0);
  IdentifyBus bus(master.get());
  tagEcatSlave* head = add_group(bus, 2, false);
  bus.detect({{kVendor, kProduct}, {kVendor, kProduct}});
  // Set by hand before the run, so the head looks already active. The run then marks the group as
  // placed but counts no slave and matches no position, although both detected slaves would fit.
  head->activePosition = 0;
  EXPECT_EQ(EcatHotConnectRunIdentification(master.get(), &placed), 1);
  EXPECT_EQ(placed, 0);
  EXPECT_EQ(head->hotConnectGroup->placed, 1);
  EXPECT_EQ(bus.matches(), (std::vector<int>{-1, -1}));
}

TEST(Groups, MemberCountResizesAndDestroyClearsTheHead) {
  tagEcatHotConnectGroup* group = EcatSlaveHotConnectGroupCreate();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(group, 3), ECAT_S_OK);
  EXPECT_EQ(EcatSlaveHotConnectGroupGetMembersCnt(group), 3);
  // Slots added by a resize start as null until the members are filled in.
  EXPECT_EQ(group->members[2], nullptr);
  EXPECT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(group, 3), ECAT_S_OK);
  EXPECT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(nullptr, 3), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveHotConnectGroupAddIdentifyCmd(group, nullptr), ECAT_E_INVALIDPOINTER);
  auto master = make_master();
  IdentifyBus bus(master.get());
  tagEcatSlave* head = bus.configure(kVendor, kProduct);
  head->hotConnectGroup = group;
  // No initialisation runs here, so both links are made by hand: the slave to its group, and
  // members[0] back to the slave whose pointer has to be cleared.
  group->members[0] = head;
  EcatSlaveHotConnectGroupDestroy(group);
  // The slave outlives the group, so it must not keep a pointer to the freed memory.
  EXPECT_EQ(head->hotConnectGroup, nullptr);
  EcatSlaveHotConnectGroupDestroy(nullptr);
}

}  // namespace topology_hot_connect_test
}  // namespace
