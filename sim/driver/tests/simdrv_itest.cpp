// The simdrv tool: boards it creates as the library sees them, descriptions it refuses,
// and an interrupt line raised from its own process.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/sim_dir.h"

#ifndef RAVN_SIMDRV
#error "RAVN_SIMDRV names the simdrv program"
#endif

namespace {
namespace simdrv_itest {

using Simdrv = SimDirTest;

// Runs the simdrv program as a separate process and looks at its effects through the library and
// at its exit status. The tests rely on the tool's three results: 0 for done, 1 for a request that
// could not be carried out and 2 for a command line it does not accept. Its error texts are
// discarded.
int simdrv(const std::string &args) {
  // system returns a wait status from which the exit code has to be extracted; -1 stands for a run
  // that did not end normally.
  const int status = std::system((std::string("'") + RAVN_SIMDRV + "' " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Simdrv, CreatedBoardsAsTheLibrarySeesThem) {
  ASSERT_EQ(simdrv("create " + dir_ + " --driver-version 2.3.4" +
                   " --board name=CARD-A,serial=RV1,alias=5,fw=1.7.2,fpga=0x00020003,channels=1" +
                   " --board serial=RV2,ready=0,node=ravnbus7"),
            0);
  DRIVER_INFO driver{};
  ASSERT_EQ(getDriverInfo(&driver), 0);
  EXPECT_STREQ(driver.driver_version, "2.3.4");
  // A board with ready=0 still counts here and can be opened by position; only its information is
  // refused.
  EXPECT_EQ(driver.board_count, 2u);
  BOARD_INFO info{};
  ASSERT_EQ(getBoardInfoByIndex(0, &info), 0);
  EXPECT_STREQ(info.name, "CARD-A");
  EXPECT_STREQ(info.serial, "RV1");
  EXPECT_EQ(info.alias, 5);
  EXPECT_STREQ(info.version, "1.7.2");
  EXPECT_EQ(info.fpga_version, 0x00020003u);
  EXPECT_EQ(info.channel_count, 1);
  EXPECT_EQ(getBoardInfoByIndex(1, &info), 32771);  // not marked ready
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID1", &node), 0);
  EXPECT_STREQ(node.path, "/dev/ravnbus7");
  // The number comes from the node name, not from position 1.
  EXPECT_EQ(node.board_no, 7);
}

TEST_F(Simdrv, BadDescriptionsAreRefusedAndCreateNothing) {
  // In turn: alias above 15, ready above 1, not a number, no equals sign, an unknown key, and a
  // value wider than 32 bits.
  for (const char *board : {"alias=16", "ready=2", "channels=x", "serial", "colour=red",
                            "fpga=0x1FFFFFFFF"}) {
    EXPECT_EQ(simdrv("create " + dir_ + " --board " + board), 2) << board;
    // Without a driver file it is clear that the descriptions are checked before anything is laid
    // out.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/driver")) << board;
  }
  EXPECT_EQ(simdrv("create"), 2);
  EXPECT_EQ(simdrv("make " + dir_), 2);
  // The command itself is well formed, so the folder that cannot be made gives 1 instead of 2.
  EXPECT_EQ(simdrv("create " + dir_ + "/missing/dir --board serial=A"), 1);
}

TEST_F(Simdrv, RaiseFromItsOwnProcessEndsAWait) {
  ASSERT_EQ(simdrv("create " + dir_ + " --board serial=A --board serial=B"), 0);
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID1", &node), 0);
  EXPECT_NE(waitInterrupt(&node, 5, 1), 0);  // counts from here
  ASSERT_EQ(simdrv("raise " + dir_ + " 1 5"), 0);
  EXPECT_EQ(waitInterrupt(&node, 5, 10000), 0);
  EXPECT_NE(waitInterrupt(&node, 5, 1), 0);
  EXPECT_EQ(simdrv("raise " + dir_ + " 1 8"), 1);  // no such line
  EXPECT_EQ(simdrv("raise " + dir_ + " 2 0"), 1);  // no such board
  EXPECT_EQ(simdrv("raise " + dir_ + " 1"), 2);
}

}  // namespace simdrv_itest
}  // namespace
