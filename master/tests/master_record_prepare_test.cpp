// Preparing a loaded configuration: process-image layout, the mailbox-state
// command, frame sizes, the rescan period and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/params.h"

namespace {
namespace master_record_prepare_test {

using ravn::test::make_user;
using ravn::test::add_frame;
using ravn::test::Cyclic;
using ravn::test::has_line;
using ravn::test::make_master;
using ravn::test::make_slave;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

// Prepares hand-built masters with EcatMasterPostInitSteps and checks the fields it fills in or
// refuses to fill. Each test starts from the fresh master and private parameter copy that SetUp
// makes, adds frames, slaves or users, and then makes the one preparing call. A prepared master
// refuses a second preparation, so tests with several cases call SetUp again between them. That
// replaces the master and destroys the previous one with whatever was added to it, so pointers
// into the old master must not be used afterwards.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    master = make_master();
    ASSERT_TRUE(master);
    // A copy, so that a test can change the layout name without touching the parameters the
    // library shares.
    params = *EcatGetINIParams();
    master->params = &params;
  }
  // strncpy fills the rest of the field with zeros, so a shorter name leaves nothing of a longer
  // one behind. The last byte is not written and keeps what SetUp copied.
  void layout(const char* name) { std::strncpy(params.master_pi_layout, name, sizeof(params.master_pi_layout) - 1); }
  // Input and output offsets of every cyclic command, frame by frame.
  std::vector<std::pair<uint32_t, uint32_t>> offsets() const {
    // The order is that in which frames and commands were added, so the result can be compared
    // directly with a list built while adding them.
    std::vector<std::pair<uint32_t, uint32_t>> all;
    for (uint16_t f = 0; f < master->frameCount; ++f)
      for (uint16_t i = 0; i < master->frames[f]->container->count; ++i) {
        const tagEcatCyclicCommandPart& c = master->frames[f]->container->commands[i]->u.cyclic;
        all.emplace_back(c.inputOffset, c.outputOffset);
      }
    return all;
  }

  MasterPtr master;
  tagEcatIniParams params{};
};

TEST_F(Prepare, LayoutShiftsOffsetsByTenWhenAsked) {
  using Offsets = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Row {
    const char* layout;
    // The outer list holds frames, the inner one the commands of a frame. Overlap counts only
    // within an inner list.
    std::vector<std::vector<Cyclic>> frames;
    bool shifted;
  };
  // In the first auto row the command at 16 with length 4 fills bytes 16 to 19, so the next may
  // start at 20, while a start at 19 overlaps. The second frame starts at input 16 again and still
  // passes, because frames are not compared with each other. An unknown name leaves the offsets
  // alone, as compact does.
  const Row rows[] = {
      {"compact", {{{0x1000, 4, 16, 16}, {0x2000, 2, 20, 20}}}, false},
      {"complete", {{{0x1000, 4, 0, 0}, {0x2000, 2, 4, 2}}, {{0x3000, 1, 0, 0}}}, true},
      {"unknown", {{{0x1000, 4, 16, 16}}}, false},
      // auto: no overlap inside a frame and both smallest offsets above 15
      {"auto", {{{0x1000, 4, 16, 16}, {0x2000, 2, 20, 20}}, {{0x3000, 8, 16, 30}}}, true},
      {"auto", {{{0x1000, 4, 16, 16}, {0x2000, 2, 19, 20}}}, false},  // input overlaps
      {"auto", {{{0x1000, 4, 16, 16}, {0x2000, 2, 20, 19}}}, false},  // output overlaps
      {"auto", {{{0x1000, 4, 15, 16}}}, false},                        // input offset 15
      {"auto", {{{0x1000, 4, 16, 15}}}, false},                        // output offset 15
      {"auto", {{{0x1000, 4, 16, 16}}}, true},                         // both at 16
  };
  for (const Row& row : rows) {
    SetUp();
    layout(row.layout);
    Offsets before;
    for (const auto& frame : row.frames) {
      // Built by hand because add_frame takes an initializer list and the rows hold vectors.
      tagEcatFrame* f = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
      for (const Cyclic& c : frame) {
        EcatCommandContainerAddCmd(f->container, ravn::test::make_cyclic(c));
        before.emplace_back(c.inputOffset, c.outputOffset);
      }
      ASSERT_EQ(EcatMasterAddFrame(master.get(), f), 1);
    }
    ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK) << row.layout;
    // Both offsets of a command move together: 16/16 becomes 26/26 in a shifted row and stays
    // 16/16 otherwise.
    Offsets expected = before;
    if (row.shifted)
      for (auto& [in, out] : expected) in += 10, out += 10;
    EXPECT_EQ(offsets(), expected) << row.layout << " " << before.front().first << "/" << before.front().second;
  }
}

TEST_F(Prepare, TheMailboxStateCommandIsFoundOrReported) {
  struct Row {
    uint32_t start;
    uint32_t bits;
    Cyclic command;
    bool found;
  };
  // The bit count is rounded up to whole bytes before it is compared with the command's length: 12
  // and 16 bits both need 2 bytes, 17 bits need 3 and no longer match the length of 2.
  const Row rows[] = {
      {0x9000000, 12, {0x9000000, 2, 40, 40}, true},
      {0x9000000, 16, {0x9000000, 2, 40, 40}, true},
      {0x9000000, 17, {0x9000000, 2, 40, 40}, false},  // length differs
      {0x9000000, 12, {0x9000001, 2, 40, 40}, false},  // address differs
  };
  for (const Row& row : rows) {
    SetUp();
    layout("compact");
    ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(1001, master.get())), 1);
    // The wanted command is second in the frame, so a search that looked only at the first one
    // would miss it.
    ASSERT_NE(add_frame(master.get(), {{0x1000, 4, 0, 0}, row.command}), nullptr);
    master->paramFlags = ECAT_MASTER_PARAM_NAME | ECAT_MASTER_PARAM_MBXSTATES_START | ECAT_MASTER_PARAM_MBXSTATES_COUNT;
    master->mbxStatesStartAddr = row.start;
    master->mbxStatesBitCount = row.bits;
    ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
    EXPECT_EQ((master->paramFlags & ECAT_MASTER_PARAM_MBXSTATES_FOUND) != 0, row.found) << row.bits;
    const bool reported = has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_WARNING,
                                   "Cyclic command for update mailbox events by PI not fount.");
    // has_line compares the text with the end of a stored line character by character, so the
    // wording here must stay equal to the master's message.
    EXPECT_EQ(reported, !row.found) << row.bits;
    if (row.found) {
      // The compact layout adds nothing to the offsets, so the command's own 40 is expected.
      EXPECT_EQ(master->mbxStatesImageOffset, 40u);
    }
    // The table is made in the rows without a match too; only the two parameters decide whether it
    // exists.
    ASSERT_NE(master->mbxStatesBitToSlave, nullptr);
    EXPECT_EQ(master->mbxStatesBitToSlave[0], 0xFFFF);  // no slave has a status bit
  }
  // Without both parameters nothing is looked for.
  SetUp();
  ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(1001, master.get())), 1);
  // The start address is flagged but the bit count is not, so the table must stay unallocated.
  master->paramFlags = ECAT_MASTER_PARAM_NAME | ECAT_MASTER_PARAM_MBXSTATES_START;
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->mbxStatesBitToSlave, nullptr);
  // The only line is the distributed clocks' note that no slave uses them.
  const std::vector<std::string> lines = trace_lines(master.get());
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(has_line(lines, ECAT_TRACE_SEVERITY_TRACE, "DC post init. No DC slaves found. DC is disabled"));
}

// Zero selects the upper limit, other values are clamped to 60 and 1514, and the datagram data is
// always 28 bytes less than the settled size, such as 1000 - 28 = 972.
TEST_F(Prepare, FrameSizesSettleBetween60And1514) {
  const struct {
    uint16_t given, size, data;
  } rows[] = {{0, 1514, 1486},   {40, 60, 32},      {60, 60, 32},     {61, 61, 33},
              {1000, 1000, 972}, {1514, 1514, 1486}, {1515, 1514, 1486}, {2000, 1514, 1486}};
  for (const auto& row : rows) {
    SetUp();
    master->maxFrameSize = row.given;
    ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
    EXPECT_EQ(master->maxFrameSize, row.size) << row.given;
    EXPECT_EQ(master->maxDatagramData, row.data) << row.given;
    // The scheduler must get the settled size, not the given one: for 2000 both hold 1514.
    EXPECT_EQ(master->sendScheduler.maxFrameSize, row.size) << row.given;
  }
}

TEST_F(Prepare, RescanPeriodAndResetRequest) {
  // The test rests on a new master having period 0, since only a zero period is replaced by 1.
  ASSERT_EQ(master->rescanPeriodMs, 0u);
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->rescanPeriodMs, 1u);
  EXPECT_EQ(master->initResetRequest, 1);

  SetUp();
  master->rescanPeriodMs = 250;
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->rescanPeriodMs, 250u);
}

TEST_F(Prepare, PerCycleFrameHasRoomForEveryCyclicCommand) {
  ASSERT_NE(add_frame(master.get(), {{0x1000, 4, 0, 0}, {0x2000, 2, 4, 4}}), nullptr);
  ASSERT_NE(add_frame(master.get(), {{0x3000, 1, 6, 6}}), nullptr);
  for (uint16_t address : {5, 6}) ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(address, master.get())), 1);
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  ASSERT_NE(master->cycleFrame, nullptr);
  // Two commands in the first frame and one in the second make 3. The room is counted over all
  // frames, not per frame.
  EXPECT_EQ(master->cycleFrame->container->capacity, 3);
  EXPECT_EQ(master->cycleFrame->container->kind, 0);
  EXPECT_EQ(master->cycleFrame->error, &master->error);
  EXPECT_EQ(master->sendScheduler.maxCommandsPerFrame, 3);
  ASSERT_NE(master->activeSlaves, nullptr);
  // With two slaves added, entries 0 and 1 exist, and both start out empty.
  EXPECT_EQ(master->activeSlaves[0], nullptr);
  EXPECT_EQ(master->activeSlaves[1], nullptr);
  ASSERT_NE(master->activeSlaveIndexes, nullptr);
}

TEST_F(Prepare, GatewaysAreConfiguredWhenASlaveCarriesOne) {
  tagEcatSlave* plain = make_slave(1, master.get());
  tagEcatSlave* gateway = make_slave(2, master.get());
  gateway->driverName = strdup("gw");
  gateway->driverConfigurationFile = strdup("gw.cfg");
  ASSERT_EQ(EcatMasterAddSlave(master.get(), plain), 1);
  // Set beforehand so that the zero expected below proves that preparation clears it.
  master->gatewaysInitialised = 1;
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->gatewaysConfigured, 0);
  EXPECT_EQ(master->gatewaysInitialised, 0);

  // The gateway slave was not added to the first master, so it survives that master's destruction
  // here.
  SetUp();
  // It was created for the master just destroyed, so both pointers must be moved to the new one
  // before it is added.
  gateway->master = master.get();
  gateway->error = &master->error;
  ASSERT_EQ(EcatMasterAddSlave(master.get(), gateway), 1);
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->gatewaysConfigured, 1);
}

TEST_F(Prepare, SecondPreparationAndMissingUserAreRefused) {
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  tagEcatFrame* first = master->cycleFrame;
  EXPECT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_E_FAIL);
  // The refused call must neither replace nor free the frame of the first preparation.
  EXPECT_EQ(master->cycleFrame, first);

  SetUp();
  ASSERT_EQ(EcatMasterAddUser(master.get(), make_user()), 1);
  ASSERT_EQ(EcatMasterAddUser(master.get(), make_user()), 1);
  // Once its entry is cleared the list no longer reaches this user, so the test keeps the pointer
  // and destroys the user itself.
  tagEcatUser* second = master->users[1];
  master->users[1] = nullptr;  // a list the loader left with a hole
  // A non-zero start value shows that the state is cleared even when the preparation is refused.
  master->diagnosticState = 0x55;
  EXPECT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_E_XML_INVALID);
  EXPECT_EQ(master->diagnosticState, 0u);
  EXPECT_EQ(master->cycleFrame, nullptr);
  EcatUserDestroy(second);
  EXPECT_EQ(EcatMasterPostInitSteps(nullptr), ECAT_E_INVALIDPOINTER);
}

}  // namespace master_record_prepare_test
}  // namespace
