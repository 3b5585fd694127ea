// The master reaches OP by itself on the wire: the coupler fixture's master
// bound to "ravn0" with the simulated core and the segment's slaves in INIT;
// the worker scans, identifies and validates them, the state machine takes
// them through the ENI's init commands while the test thread runs the cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/worker_on_wire.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace worker_segment_stest {

TEST_F(WorkerOnWire, RequestingOpTakesTheLineToOpByItself) {
  for (size_t s = 0; s < segment_->slave_count(); ++s) ASSERT_EQ(segment_->al_state(s), ECAT_STATE_INIT);
  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op(); }))
      << "master state " << int(master_->masterState) << ", active " << master_->activeSlaveCount;
  EXPECT_EQ(master_->activeSlaveCount, segment_->slave_count());
  EXPECT_EQ(master_->validConfiguration, 1);

  expect_steady_cycles(200);
  EXPECT_TRUE(all_in_op());
  stop_cycles();
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);

  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // The scan comes first: the count, the INIT reset (INIT with acknowledge,
  // then INIT), the DL status, the identity through the EEPROM interface, AL
  // status and station address, then AUTO_CLOSE for the slaves whose links
  // came up. Register values are decoded per datagram; a frame's datagrams
  // are lined up with them only when every datagram carries one.
  const auto rows = tshark_fields(capture, {"ecat.cmd", "ecat.ado", "ecat.reg.alctrl", "ecat.reg.dlcrtl2"});
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    if (row.size() < 4) continue;
    const auto cmds = split(row[0], ';');
    const auto ados = split(row[1], ';');
    const auto alControl = split(row[2], ';');
    const auto loops = split(row[3], ';');
    for (size_t i = 0; i < cmds.size() && i < ados.size(); ++i) {
      std::string value;
      if (!row[2].empty() && alControl.size() == cmds.size()) value = "=" + alControl[i];
      if (!row[3].empty() && loops.size() == cmds.size()) value = "=" + loops[i];
      seen.push_back(cmds[i] + "@" + ados[i] + value);
    }
  }
  const std::vector<std::string> order = {"0x07@0x0000",        "0x08@0x0120=0x0011", "0x08@0x0120=0x0001",
                                          "0x01@0x0110",        "0x02@0x0502",        "0x01@0x0130",
                                          "0x01@0x0010",        "0x02@0x0101=0x55"};
  size_t at = 0;
  for (const std::string& s : seen)
    if (at < order.size() && s == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << "the scan's datagrams in order; missing from " << order[std::min(at, order.size() - 1)];
}

}  // namespace worker_segment_stest
}  // namespace
}  // namespace ravn::test
