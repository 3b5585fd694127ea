// The master reaches OP by itself on the wire: the coupler fixture's master
// bound to "ravn0" with the simulated core and the segment's slaves in INIT;
// the worker scans, identifies and validates them, the state machine takes
// them through the ENI's init commands while the test thread runs the cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/frame.h"
#include "ravn/master/worker.h"
#include "sim/worker_on_wire.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {

TEST_F(WorkerOnWire, RequestingOpTakesTheLineToOpByItself) {
  for (size_t s = 0; s < segment_->slave_count(); ++s) ASSERT_EQ(segment_->al_state(s), ECAT_STATE_INIT);
  ASSERT_NO_FATAL_FAILURE(start_and_request_op());
  ASSERT_TRUE(wait_for_op()) << "master state " << int(master_->masterState) << ", active " << master_->activeSlaveCount;
  EXPECT_EQ(master_->activeSlaveCount, segment_->slave_count());
  EXPECT_EQ(master_->validConfiguration, 1);

  const uint32_t before[] = {counter(0), counter(1), counter(2), counter(3)};
  const uint32_t start = cycles_;
  while (cycles_ - start < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint32_t level = 0; level < 4; ++level) EXPECT_EQ(counter(level), before[level]) << level;
  for (uint16_t f = 0; f < master_->frameCount; ++f)
    for (uint16_t c = 0; c < master_->frames[f]->container->count; ++c)
      EXPECT_EQ(std::atomic_ref<uint16_t>(master_->frames[f]->container->commands[c]->wkcErrorCount).load(), 0u)
          << f << "/" << c;  // the receive thread writes it
  EXPECT_TRUE(all_in_op());
  stopCycles_ = true;
  cycler_.join();
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);

  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // The scan comes first: the count, the DL status, the identity through the
  // EEPROM interface, AL status and station address.
  const auto rows = tshark_fields(capture, {"ecat.cmd", "ecat.ado"});
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    const auto cmds = split(row[0], ';');
    const auto ados = split(row[1], ';');
    for (size_t i = 0; i < cmds.size() && i < ados.size(); ++i) seen.push_back(cmds[i] + "@" + ados[i]);
  }
  const std::vector<std::string> order = {"0x07@0x0000", "0x01@0x0110", "0x02@0x0502", "0x01@0x0130",
                                          "0x01@0x0010"};
  size_t at = 0;
  for (const std::string& s : seen)
    if (at < order.size() && s == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << "the scan's datagrams in order";
}

}  // namespace
}  // namespace ravn::test
