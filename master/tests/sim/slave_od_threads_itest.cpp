// A thread waits inside the master's complete-access preparation for an
// object description the segment holds back; the master stops under it.
// The forced time-out pass confirms the request, the call returns 0x8018
// and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ravn/master/slave_od.h"
#include "sim/coe_on_wire.h"

namespace ravn::test {
namespace {
namespace slave_od_threads_itest {

TEST_F(CoEOnWire, AStopEndsACallWaitingForADescription) {
  tagEcatSlaveOD* od = nullptr;
  ASSERT_EQ(EcatMasterSlaveODCreate(master_, coe_wire::kSlaveA, 1, &od), ECAT_S_OK);
  // The list first, so that the call waits for the object's description.
  tagEcatSlaveODListRequest list{};
  list.od = od;
  list.event = EcatSyncCreateEvent();
  ASSERT_EQ(EcatMasterSlaveODGetIndexes(master_, coe_wire::kSlaveA, &list), 7);
  ASSERT_EQ(EcatSyncWaitEvent(list.event, 30'000'000'000ull), ECAT_S_OK);
  EcatSyncDestroyEvent(list.event);
  ASSERT_EQ(EcatResult{list.result}, ECAT_S_OK);

  auto asked = [&] {
    size_t n = 0;
    for (const auto& s : segment_->coe_services(coe_wire::kSlaveA)) n += s.service == 8 && s.command == 3 ? 1 : 0;
    return n;
  };
  segment_->hold_mailbox_replies(coe_wire::kSlaveA, true);
  std::atomic<EcatResult> result{7};
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    uint8_t entries = 0;
    result = EcatMasterSlaveODPrepareObjectForCA(master_, od, 0x2010, &entries);
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return asked() == 1; }));
  EXPECT_FALSE(returned.load()) << "waiting for the held answer";
  ASSERT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  caller.join();
  // Whichever comes first ends the call with an error: the stop's forced pass
  // confirming the object (time-out), or the call seeing the stop between two
  // slices of its wait and taking the object back.
  const EcatResult r = result.load();
  EXPECT_TRUE(r == ECAT_E_TIMEOUT || r == ECAT_E_TRANSITION_FORBIDDEN) << std::hex << r;
  segment_->hold_mailbox_replies(coe_wire::kSlaveA, false);
  EXPECT_EQ(EcatMasterSlaveODDestroy(master_, od), ECAT_S_OK);
}

}  // namespace slave_od_threads_itest
}  // namespace
}  // namespace ravn::test
