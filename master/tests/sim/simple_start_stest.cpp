// The simple start on the coupler fixture's segment with the times given:
// the master is left requesting INIT, goes to OP when asked, and the simple
// stop leaves nothing of it behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ravn/master/api.h"
#include "ravn/master/simple_start.h"
#include "support/task_count.h"
#include "api_on_segment.h"

namespace ravn::test {
namespace {
namespace simple_start_stest {

using namespace std::chrono_literals;

using SimpleStartRun = ApiOnSegment;

TEST_F(SimpleStartRun, TimesGivenToOpAndStopped) {
  ASSERT_FALSE(HasFatalFailure());
  const size_t before = task_count();
  // coupler_dio.xml has no InitialMasterState: a scan would refuse it, so
  // the start succeeding shows the file was not scanned.
  tagEcatSimpleStart start{};
  start.adapterName = "ravn0";
  start.eniPath = kCouplerEni.c_str();
  start.cycleTimeUs = 1000;
  start.mailboxCycleTimeUs = 2000;
  start.autoRecoveryTimeout = 100;
  ASSERT_EQ(EcatSimpleStart(&start), ECAT_S_OK);
  hMaster_ = start.hMaster;  // freed by the fixture should a check below fail
  ASSERT_NE(start.hMaster, nullptr);
  EXPECT_EQ(start.hServer, nullptr) << "no port, no server";

  uint8_t value = 0;
  ASSERT_EQ(EcatGetMasterReqState(start.hMaster, &value), ECAT_S_OK);
  EXPECT_EQ(value, 1u) << "INIT requested";
  ASSERT_EQ(EcatIsMasterStarted(start.hMaster, &value), ECAT_S_OK);
  EXPECT_EQ(value, 1u);
  uint16_t mode = 0, severities = 0, locations = 0;
  ASSERT_EQ(EcatGetTraceMode(start.hMaster, &mode), ECAT_S_OK);
  ASSERT_EQ(EcatGetTraceCategories(start.hMaster, &severities, &locations), ECAT_S_OK);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(severities, 7u);
  EXPECT_EQ(locations, 0x60u);

  ASSERT_EQ(EcatRequestMasterState(start.hMaster, 8), ECAT_S_OK);
  EXPECT_TRUE(reaches(start.hMaster, 8, 30s)) << "OP on request";

  void* const freed = start.hMaster;
  EXPECT_EQ(EcatSimpleStop(&start), ECAT_S_OK);
  hMaster_ = start.hMaster;
  EXPECT_EQ(start.hMaster, nullptr);
  EXPECT_EQ(start.hServer, nullptr);
  EXPECT_EQ(EcatGetMasterState(freed, &value), ECAT_E_INVALIDARG) << "no master left";
  EXPECT_TRUE(settles_at(before)) << task_count() << " threads, " << before << " before the start";
  EXPECT_EQ(EcatSimpleStop(&start), ECAT_S_OK) << "a second stop finds the record cleared";
}

}  // namespace simple_start_stest
}  // namespace
}  // namespace ravn::test
