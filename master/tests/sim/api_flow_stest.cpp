// A master taken through its whole life by the card API alone, against the
// simulated core running in this process in front of the coupler fixture's
// segment: to OP on its own process-data thread, the lifecycle's refusals on
// the way, and nothing of it left behind once freed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/api.h"
#include "ravn/master/error.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/task_count.h"
#include "support/temp_dir.h"
#include "api_on_segment.h"
#include "wire_master.h"

namespace ravn::test {
namespace {
namespace api_flow_stest {

using namespace std::chrono_literals;

const std::string& kEni = kCouplerEni;
constexpr uint8_t kOp = 8;
constexpr EcatResult kAlreadyConnected = 0x8009;
constexpr EcatResult kAlreadyStarted = 0x802F;

using ApiFlow = ApiOnSegment;

// The steps build on each other, so those the later ones need use ASSERT and end the test on
// failure, while the refusals use EXPECT and let it go on.
TEST_F(ApiFlow, ToOpAndBackThroughTheCardApiOnly) {
  ASSERT_FALSE(HasFatalFailure());
  // Taken before the master exists, so a thread it leaves running shows up as a higher count at
  // the end.
  const size_t before = task_count();
  // The call takes uint16_t text while a u"" literal is char16_t, an element of the same width,
  // hence the cast.
  const auto* ravn0 = reinterpret_cast<const uint16_t*>(u"ravn0");

  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  // The listing asks the driver slot of no master: the R5 driver lists no
  // adapters there.
  uint16_t** names = nullptr;
  // Starts at a value the check below rejects, so the 0 has to be written by the call itself.
  uint16_t count = 7;
  EXPECT_EQ(EcatGetAdapterList(nullptr, &names, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(EcatConnectMaster(hMaster_, 0, ravn0, nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatConnectMaster(hMaster_, 0, ravn0, nullptr, nullptr), kAlreadyConnected);
  ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, kEni.c_str()), ECAT_S_OK);
  // Neither 0 nor 1, so an answer that was never stored cannot pass for one.
  uint8_t started = 9;
  ASSERT_EQ(EcatIsMasterStarted(hMaster_, &started), ECAT_S_OK);
  EXPECT_EQ(started, 0u) << "connected, never started";

  // A cycle time other than 0 gives the master its own process-data thread, which is why the
  // update by hand further down answers busy.
  ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), ECAT_S_OK);
  EXPECT_EQ(EcatStartCyclicOperation(hMaster_, 1000, 10000, 0), kAlreadyStarted);
  // Refused with the same code as the second start. The connection has to survive this, because
  // the way to OP below still runs over it.
  EXPECT_EQ(EcatDisconnectMaster(hMaster_), kAlreadyStarted);
  EXPECT_EQ(EcatUpdateProcessImage(hMaster_), ECAT_E_BUSY) << "the master runs its own process-data thread";
  ASSERT_EQ(EcatIsMasterStarted(hMaster_, &started), ECAT_S_OK);
  EXPECT_EQ(started, 1u);

  // The request only sets the target: it is read back at once, while the state actually reached is
  // waited for separately, with a limit of 30 s.
  ASSERT_EQ(EcatRequestMasterState(hMaster_, kOp), ECAT_S_OK);
  uint8_t requested = 0;
  ASSERT_EQ(EcatGetMasterReqState(hMaster_, &requested), ECAT_S_OK);
  EXPECT_EQ(requested, kOp);
  EXPECT_TRUE(reaches(hMaster_, kOp, 30s)) << "OP on the master's own thread";
  tagEcatStatistics statistics{};
  EXPECT_EQ(EcatResetStatistics(hMaster_), ECAT_S_OK);
  EXPECT_EQ(EcatGetStatistics(hMaster_, &statistics), ECAT_S_OK);

  // Has to come before the disconnect, which was refused above while the master was running.
  EXPECT_EQ(EcatStopCyclicOperation(hMaster_), ECAT_S_OK);
  ASSERT_EQ(EcatIsMasterStarted(hMaster_, &started), ECAT_S_OK);
  EXPECT_EQ(started, 0u);
  EXPECT_EQ(EcatDisconnectMaster(hMaster_), ECAT_S_OK);
  // Keeps the handle's value for the calls below, since the fixture's member is cleared once the
  // master is gone.
  void* freed = hMaster_;
  EXPECT_EQ(EcatFreeMaster(freed), ECAT_S_OK);
  hMaster_ = nullptr;
  EXPECT_TRUE(settles_at(before)) << task_count() << " threads, " << before << " before the master";

  // The freed handle is unknown to every call.
  uint8_t state = 0;
  uint32_t length = 16;
  char text[16];
  // The lambdas capture by reference and run only in the loop below. Their other arguments stay
  // usable, such as a length of 16 for the 16-byte text, so the stale handle is what gets refused.
  // The last entry is a second free.
  const std::vector<std::function<EcatResult()>> calls = {
      [&] { return EcatGetMasterState(freed, &state); },
      [&] { return EcatGetMasterReqState(freed, &state); },
      [&] { return EcatGetStatistics(freed, &statistics); },
      [&] { return EcatResetStatistics(freed); },
      [&] { return EcatRequestMasterState(freed, kOp); },
      [&] { return EcatUpdateProcessImage(freed); },
      [&] { return EcatUpdateProcessImageInputs(freed); },
      [&] { return EcatUpdateProcessImageOutputs(freed); },
      [&] { return EcatConnectMaster(freed, 0, ravn0, nullptr, nullptr); },
      [&] { return EcatLoadConfigFromFileA(freed, kEni.c_str()); },
      [&] { return EcatStartCyclicOperation(freed, 1000, 10000, 0); },
      [&] { return EcatStopCyclicOperation(freed); },
      [&] { return EcatDisconnectMaster(freed); },
      [&] { return EcatIsMasterStarted(freed, &started); },
      [&] { return EcatMasterGetCRC(freed, text, &length); },
      [&] { return EcatMasterAbout(freed, text, &length); },
      [&] { return EcatFreeMaster(freed); },
  };
  // The index counts from 0 in list order, so "call 8" is the connect and "call 16" the repeated
  // free.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), ECAT_E_INVALIDARG) << "call " << i;
}

}  // namespace api_flow_stest
}  // namespace
}  // namespace ravn::test
