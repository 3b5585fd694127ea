// Masters made through the library: the creator's masters start as fresh
// records, take their layout from the INI and are torn down with the library.
#include <gtest/gtest.h>

#include <cstring>

#include "support/library.h"
#include "master_record_support.h"

namespace {
namespace master_record_library_test {

using ravn::test::add_frame;
using ravn::test::LibraryTest;
using ravn::test::make_slave;

using MasterRecordLibrary = LibraryTest;

TEST_F(MasterRecordLibrary, CreatedMastersAreFreshAndUseTheIniLayout) {
  init("[QELMaster]\nmaster.pi.layout=complete\n[Line2]\n");
  tagEcatMaster* record = nullptr;
  void* handle = create("QELMaster", &record);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->configName, "QELMaster");
  EXPECT_EQ(record->etherType, 0x88A4);
  EXPECT_EQ(record->masterState, ECAT_STATE_INIT);
  EXPECT_EQ(record->paramFlags & ECAT_MASTER_PARAM_CONFIGURED, 0u);
  EXPECT_EQ(record->locks[ECAT_MASTER_LOCK]->ignore, 1u);
  EXPECT_EQ(record->allocatedByCreate, 1);
  ASSERT_NE(record->params, nullptr);
  EXPECT_STREQ(record->params->master_pi_layout, "complete");

  // A configuration left in the master is freed with the library.
  ASSERT_EQ(EcatMasterAddSlave(record, make_slave(1001, record)), 1);
  tagEcatFrame* frame = add_frame(record, {{0x1000, 2, 0, 0}});
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(EcatMasterPostInitSteps(record), ECAT_S_OK);
  EXPECT_EQ(frame->container->commands[0]->u.cyclic.inputOffset, 10u);

  tagEcatMaster* other = nullptr;
  ASSERT_NE(create("Line2", &other), nullptr);
  EXPECT_STREQ(other->configName, "Line2");
  EXPECT_NE(other->locks[ECAT_SLAVES_LOCK], record->locks[ECAT_SLAVES_LOCK]);
}

}  // namespace master_record_library_test
}  // namespace
