// The master's configuration lists: slaves and their lookup by station
// address, init commands, cyclic frames and users.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "master_record_support.h"

namespace {
namespace master_record_config_test {

using ravn::test::make_user;
using ravn::test::has_line;
using ravn::test::make_master;
using ravn::test::make_slave;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

// Fills a master's lists of slaves, init commands, frames and users, and checks what each add call
// accepts, in which order entries stay and what the delete calls leave behind. An add call answers
// 1 when the master takes the entry and 0 when it refuses it. A refused entry stays with the
// caller, which is why the tests destroy refused slaves and commands themselves. Slaves also carry
// sort keys, by which a station address is found whatever the order of addition.
TEST(MasterRecordSlaves, EveryOrderOfAdditionFindsEverySlave) {
  // The array must start ascending: std::next_permutation stops after the last ordering, so a
  // different start would skip some of the six.
  std::array<uint16_t, 3> order = {1001, 1002, 1003};
  do {
    MasterPtr master = make_master();
    std::vector<tagEcatSlave*> added;
    for (uint16_t address : order) {
      added.push_back(make_slave(address));
      ASSERT_EQ(EcatMasterAddSlave(master.get(), added.back()), 1);
    }
    const std::string case_name = std::to_string(order[0]) + "," + std::to_string(order[1]) + "," +
                                  std::to_string(order[2]);
    for (size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(master->slaves[i], added[i]) << case_name << ": the list keeps ENI order";
      EXPECT_EQ(added[i]->configuredIndex, i);
      EXPECT_EQ(added[i]->lock, master->locks[ECAT_SLAVES_LOCK]);
      // The key pairs of ranks 0..2 hold the addresses ascending.
      EXPECT_EQ(master->slaves[i]->sortKey, 1001 + i) << case_name;
    }
    for (tagEcatSlave* slave : added) {
      tagEcatSlave* found = nullptr;
      EXPECT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), slave->stationAddress, &found), ECAT_S_OK) << case_name;
      EXPECT_EQ(found, slave) << case_name;
    }
    // 1004 lies above and 1000 below the configured addresses, so the search has to miss cleanly
    // at both ends.
    tagEcatSlave* found = nullptr;
    EXPECT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), 1004, &found), ECAT_E_INVALID_SLAVE_INDEX);
    EXPECT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), 1000, &found), ECAT_E_INVALID_SLAVE_INDEX);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(MasterRecordSlaves, LookupWithoutSlavesAndRefusedSlaves) {
  MasterPtr master = make_master();
  tagEcatSlave* found = nullptr;
  EXPECT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), 1, &found), ECAT_E_INVALID_SLAVE_INDEX);
  // A null result pointer is reported as such even though the list is empty, so it does not come
  // back as a plain miss.
  EXPECT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), 1, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterAddSlave(master.get(), nullptr), 0);
  // Station address 0 is not accepted, and the refused slave has to be freed here.
  tagEcatSlave* no_address = make_slave(0);
  EXPECT_EQ(EcatMasterAddSlave(master.get(), no_address), 0);
  EcatSlaveDestroy(no_address);
  EXPECT_EQ(master->slaveCount, 0);
}

TEST(MasterRecordSlaves, TheSlaveAfterThe4096thIsRefused) {
  MasterPtr master = make_master();
  // Addresses run down from 4096 to 1, so each new slave sorts before those already present, and
  // the slave at address 1 ends up at the last list index.
  for (uint32_t i = 0; i < ECAT_MASTER_MAX_SLAVES; ++i)
    ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(static_cast<uint16_t>(ECAT_MASTER_MAX_SLAVES - i))), 1);
  // 5000 is not in use yet, which leaves the full list as the reason for the refusal.
  tagEcatSlave* extra = make_slave(5000);
  EXPECT_EQ(EcatMasterAddSlave(master.get(), extra), 0);
  EcatSlaveDestroy(extra);
  EXPECT_EQ(master->slaveCount, ECAT_MASTER_MAX_SLAVES);
  EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR, "Configuration has more than 4096 slaves."));
  tagEcatSlave* found = nullptr;
  ASSERT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), 1, &found), ECAT_S_OK);
  EXPECT_EQ(found, master->slaves[ECAT_MASTER_MAX_SLAVES - 1]);
}

// Builds an init command with a physical address and a data length but no data bytes.
// ECAT_INITCMD_COMMENT is set together with the comment, so a null comment leaves both the pointer
// and the flag untouched.
tagEcatCommand* make_init(uint8_t cmd, uint16_t adp, uint16_t ado, uint32_t length, uint32_t presence,
                          const char* comment) {
  tagEcatCommand* command = EcatCommandCreate();
  command->kind = ECAT_COMMAND_KIND_INIT;
  command->u.init.cmd = cmd;
  command->u.init.address.phys.adp = adp;
  command->u.init.address.phys.ado = ado;
  command->u.init.data.length = length;
  command->u.init.presence = presence;
  if (comment != nullptr) {
    command->u.init.comment = strdup(comment);
    command->u.init.presence |= ECAT_INITCMD_COMMENT;
  }
  return command;
}

TEST(MasterRecordInitCommands, OnlyTheClearDcBroadcastIsRefused) {
  constexpr uint32_t kAll = ECAT_INITCMD_CMD | ECAT_INITCMD_ADP | ECAT_INITCMD_ADO | ECAT_INITCMD_DATALENGTH;
  struct Row {
    uint8_t cmd;
    uint16_t adp;
    uint16_t ado;
    uint32_t length;
    uint32_t presence;
    const char* comment;
    uint8_t kept;
    const char* line;
  };
  // The first three rows are refused: a BWR to adp 0, ado 0x0910 with 32 bytes, where either the
  // DATALENGTH or the DATA bit may vouch for the length. Each later row changes one condition and
  // is kept: 8 bytes, adp 1, ado 0x0920, APWR, or a missing ADO bit. The last one shows that a
  // field counts only when its presence bit is set.
  const Row rows[] = {
      {ECAT_CMD_BWR, 0, 0x0910, 32, kAll, "clear dc", 0, "Clear DC command was rejected(clear dc)."},
      {ECAT_CMD_BWR, 0, 0x0910, 32, kAll, nullptr, 0, "Clear DC command was rejected(No comment)."},
      {ECAT_CMD_BWR, 0, 0x0910, 32,
       ECAT_INITCMD_CMD | ECAT_INITCMD_ADP | ECAT_INITCMD_ADO | ECAT_INITCMD_DATA, nullptr, 0,
       "Clear DC command was rejected(No comment)."},
      {ECAT_CMD_BWR, 0, 0x0910, 8, kAll, "system time", 1, nullptr},
      {ECAT_CMD_BWR, 1, 0x0910, 32, kAll, nullptr, 1, nullptr},
      {ECAT_CMD_BWR, 0, 0x0920, 32, kAll, nullptr, 1, nullptr},
      {ECAT_CMD_APWR, 0, 0x0910, 32, kAll, nullptr, 1, nullptr},
      {ECAT_CMD_BWR, 0, 0x0910, 32, kAll & ~ECAT_INITCMD_ADO, nullptr, 1, nullptr},
  };
  for (const Row& row : rows) {
    MasterPtr master = make_master();
    tagEcatCommand* command = make_init(row.cmd, row.adp, row.ado, row.length, row.presence, row.comment);
    const uint8_t kept = EcatMasterAddCmd(master.get(), command);
    EXPECT_EQ(kept, row.kept) << row.length << " bytes to " << row.ado;
    if (kept == 0) {
      // The master did not take the command, so the test still owns it.
      EcatCommandDestroy(command);
      EXPECT_EQ(master->error.hitCounters[3], 1u);  // counted as a parse error
      EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_WARNING, row.line)) << row.line;
    } else {
      EXPECT_EQ(master->initCommandCount, 1u);
      EXPECT_EQ(master->initCommands[0], command);
    }
  }
  MasterPtr master = make_master();
  EXPECT_EQ(EcatMasterAddCmd(master.get(), nullptr), 0);
}

TEST(MasterRecordLists, FramesAndUsersKeepTheirOrderAndAreFreedByDel) {
  MasterPtr master = make_master();
  tagEcatFrame* first = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  tagEcatFrame* second = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  ASSERT_EQ(EcatMasterAddFrame(master.get(), first), 1);
  ASSERT_EQ(EcatMasterAddFrame(master.get(), second), 1);
  EXPECT_EQ(EcatMasterAddFrame(master.get(), nullptr), 0);
  ASSERT_EQ(master->frameCount, 2);
  EXPECT_EQ(master->frames[0], first);
  EXPECT_EQ(master->frames[1], second);
  // Deleting frees the frames and resets the array pointer as well as the count, so first and
  // second must not be used afterwards.
  EcatMasterDelFrames(master.get());
  EXPECT_EQ(master->frameCount, 0);
  EXPECT_EQ(master->frames, nullptr);

  ASSERT_EQ(EcatMasterAddUser(master.get(), make_user()), 1);
  EXPECT_EQ(EcatMasterAddUser(master.get(), nullptr), 0);
  EXPECT_EQ(master->userCount, 1);
  EcatMasterDelUsers(master.get());
  EXPECT_EQ(master->userCount, 0);

  ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(3)), 1);
  EcatMasterDelSlaves(master.get());
  EXPECT_EQ(master->slaveCount, 0);
  // The address 3 was valid a moment ago; after the deletion the lookup must miss and not reach
  // the freed slave.
  tagEcatSlave* found = nullptr;
  EXPECT_EQ(EcatMasterGetSlaveByFixAddr(master.get(), 3, &found), ECAT_E_INVALID_SLAVE_INDEX);
}

}  // namespace master_record_config_test
}  // namespace
