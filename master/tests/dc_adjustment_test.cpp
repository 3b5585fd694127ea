// The master's timer adjustment is one resource of the card: the first
// master in slave mode takes it at start, a second one is refused, and the
// stop gives it back.
#include <gtest/gtest.h>

#include "dc/dc_internal.h"
#include "dc_support.h"
#include "support/library.h"

namespace {
namespace dc_adjustment_test {

using namespace ravn::test;

constexpr char kIni[] =
    "[QELMaster]\nDefaultFolder=/tmp/ravn-dc-adjustment\n"
    "[Line2]\nMasterLibraryName=libline2.so\n";

class DcAdjustment : public ravn::test::LibraryTest {
 protected:
  void SetUp() override {
    init(kIni);
    ASSERT_NE(create("QELMaster", &first_), nullptr);
    ASSERT_NE(create("Line2", &second_), nullptr);
    for (tagEcatMaster* m : {first_, second_}) {
      m->params = &params_;
      m->error.traceMode = ECAT_TRACE_MODE_ENABLED;  // every line stored
      m->error.severityMask = 0xFFFF;
      m->error.locationMask = 0xFFFF;
      dc_slave(m, 1001, true);
      frame_of(m, {dc_command(ECAT_CMD_ARMW)});
      ASSERT_EQ(EcatDCSyncHookPostInit(m->dc), ECAT_S_OK);
      ASSERT_EQ(m->dc->mode, DC_MODE_SLAVE);
    }
  }
  void TearDown() override {
    first_->params = second_->params = nullptr;
    LibraryTest::TearDown();
  }
  tagEcatIniParams params_{};
  tagEcatMaster* first_ = nullptr;
  tagEcatMaster* second_ = nullptr;
};

TEST_F(DcAdjustment, OneMasterAtATimeHoldsTheTimerAdjustment) {
  ASSERT_EQ(EcatDCSyncHookMasterStart(first_->dc), ECAT_S_OK);
  EXPECT_EQ(first_->dc->timerAdjustmentHeld, 1);
  EXPECT_NE(EcatDCSyncHookMasterStart(second_->dc), ECAT_S_OK);
  EXPECT_EQ(second_->dc->timerAdjustmentHeld, 0);
  EXPECT_TRUE(has_line(trace_lines(second_), ECAT_TRACE_SEVERITY_ERROR, "DC: can't capture timer adjustment resource"));
  // A master that skips the synchronisation does not ask for it.
  params_.SkipMasterSynchronization = 1;
  EXPECT_EQ(EcatDCSyncHookMasterStart(second_->dc), ECAT_S_OK);
  EXPECT_EQ(second_->dc->timerAdjustmentHeld, 0);
  params_.SkipMasterSynchronization = 0;
  // The first one's stop gives it back.
  ASSERT_EQ(EcatDCSyncHookMasterStop(first_->dc), ECAT_S_OK);
  EXPECT_EQ(EcatDCSyncHookMasterStart(second_->dc), ECAT_S_OK);
  EXPECT_EQ(second_->dc->timerAdjustmentHeld, 1);
  EXPECT_EQ(EcatDCSyncHookMasterStop(second_->dc), ECAT_S_OK);
}

}  // namespace dc_adjustment_test
}  // namespace
