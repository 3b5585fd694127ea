// The mailbox-state command of a loaded configuration: coe_dc.xml names its
// MailboxStates area, and the master keeps the cyclic command that reads it
// (the LRD at 0x09000000, one byte) with one use of its own; a configuration
// without the area keeps none.
#include <gtest/gtest.h>

#include <string>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/topology.h"
#include "support/connected_master.h"
#include "topology/topology_internal.h"

namespace {
namespace topology_eni_itest {

std::string fixture(const char* name) { return std::string(RAVN_FIXTURES_DIR) + "/eni/" + name; }

class MailboxStatesOfAnEni : public ravn::test::ConnectedLibraryMaster {
 protected:
  // How many cyclic commands of the configuration are `command`.
  int listed(const tagEcatCommand* command) {
    int n = 0;
    for (uint16_t f = 0; f < master->frameCount; ++f)
      for (uint16_t c = 0; c < master->frames[f]->container->count; ++c)
        n += master->frames[f]->container->commands[c] == command ? 1 : 0;
    return n;
  }
};

TEST_F(MailboxStatesOfAnEni, TheLoadedCommandIsHeldAndReleasedWithTheConfiguration) {
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("coe_dc.xml").c_str()), ECAT_S_OK);
  auto* command = reinterpret_cast<tagEcatCommand*>(master->hotConnectCommand);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->kind, ECAT_COMMAND_KIND_CYCLIC);
  EXPECT_EQ(command->u.cyclic.cmd, ECAT_CMD_LRD);
  EXPECT_EQ(command->u.cyclic.address.logical, 0x09000000u);
  EXPECT_EQ(command->u.cyclic.dataLength, 1u);
  EXPECT_EQ(listed(command), 1);
  EXPECT_EQ(command->refCount, 2u) << "the frame's use and the master's";

  EXPECT_EQ(ravn::hot_connect::mailbox_states_skip(master), 0);
  EcatHotConnectSetMailboxStatesSkip(master, 1);
  EXPECT_EQ(ravn::hot_connect::mailbox_states_skip(master), 1);
  EcatHotConnectSetMailboxStatesSkip(master, 0);
  EXPECT_EQ(ravn::hot_connect::mailbox_states_skip(master), 0);

  // Loading a configuration without the area releases the old command with
  // the old configuration and keeps none.
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("coupler_dio.xml").c_str()), ECAT_S_OK);
  EXPECT_EQ(master->hotConnectCommand, nullptr);
}

}  // namespace topology_eni_itest
}  // namespace
