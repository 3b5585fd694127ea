// The send path against the simulated segment (three slaves) behind the fake
// driver, answering on the driver's own thread; data-log slots judged by
// tshark.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ravnsim/segment/segment.h"
#include "tests/sim/segment_support.h"
#include "tests/send_path_support.h"
#include "tests/support/datalog_pcap.h"
#include "tests/support/ecat_wire.h"
#include "tests/support/tshark.h"

namespace ravn::test {
namespace {
namespace send_path_segment_itest {

// Runs acyclic commands from EcatMasterSendFrame out through the fake driver into the simulated
// segment and back, then checks the working counters and data left in the commands. Each test
// builds its own bench, so a register written in one test is not there in the next. The members
// depend on each other in declaration order: the responder is made from the segment and the master
// connects to the driver. Reordering them would use a member before it is built, and destruction
// runs the other way round, master first.
struct SegmentBench {
  std::unique_ptr<ravnsim::segment::segment> segment = three_slaves();
  FakeDriver driver{FakeDriver::Mode::Thread, segment_responder(*segment), std::chrono::microseconds(100)};
  Connected m{driver};
};

TEST(SendPathSegment, BroadcastReadCountsThreeSlaves) {
  SegmentBench b;
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0x0000, 2);
  tagEcatCommand* list[] = {brd.get()};
  uint16_t wkc = 0;
  EXPECT_EQ(EcatMasterSendFrame(b.m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  // Each slave that serves a broadcast read adds one to the working counter, so three slaves give
  // 3.
  EXPECT_EQ(wkc, 3);
}

TEST(SendPathSegment, TwoHundredReadsGoAsAChain) {
  SegmentBench b;
  std::vector<CommandPtr> owned = status_reads(200, 3);
  std::vector<tagEcatCommand*> list = raw(owned);
  ASSERT_EQ(EcatMasterSendFrame(b.m.get(), list.data(), 200, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  // Even without data, 200 datagrams need 200 * 12 = 2400 bytes for headers and working counters.
  // An Ethernet frame carries 1500, so one frame cannot hold them.
  EXPECT_GT(b.driver.sent().size(), 1u);
  for (const CommandPtr& c : owned) EXPECT_EQ(c->u.init.receivedWkc, 1);
}

TEST(SendPathSegment, StationAddressWrittenThenReadBack) {
  SegmentBench b;
  // Low byte first: 0x34, 0x12 is station address 0x1234, which the FPRD below uses to find the
  // slave.
  const uint8_t station[2] = {0x34, 0x12};
  // Each slave adds one to a position address and the one that receives 0 answers, so -1 (0xFFFF)
  // reaches the second slave.
  CommandPtr apwr = acyclic(ECAT_CMD_APWR, static_cast<uint16_t>(-1), 0x0010, 2, station);
  tagEcatCommand* write[] = {apwr.get()};
  uint16_t wkc = 0;
  ASSERT_EQ(EcatMasterSendFrame(b.m.get(), write, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 1);
  CommandPtr fprd = acyclic(ECAT_CMD_FPRD, 0x1234, 0x0010, 2);
  tagEcatCommand* read[] = {fprd.get()};
  ASSERT_EQ(EcatMasterSendFrame(b.m.get(), read, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 1);
  EXPECT_EQ(fprd->u.init.data.data[0], 0x34);
  EXPECT_EQ(fprd->u.init.data.data[1], 0x12);
}

TEST(SendPathSegment, DataLogSlotsDecodeInTshark) {
  RAVN_REQUIRE_TSHARK();
  SegmentBench b;
  std::vector<uint8_t> buffer(64 * ECAT_DATALOG_SLOT_SIZE);
  ASSERT_EQ(EcatMasterStartDatalogging(b.m.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), 1),
            ECAT_S_OK);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0x0130, 2);
  CommandPtr aprd = acyclic(ECAT_CMD_APRD, static_cast<uint16_t>(-2), 0x0000, 8);
  tagEcatCommand* list[] = {brd.get(), aprd.get()};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(EcatMasterSendFrame(b.m.get(), list, 2, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  // Answers come on the driver's thread, so it is drained before logging stops, and the buffer is
  // read only after both.
  b.driver.drain();
  ASSERT_EQ(EcatMasterStopDatalogging(b.m.get()), ECAT_S_OK);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ravn_datalog_" + std::to_string(getpid()) + ".pcap");
  std::string error;
  // Four sends must leave eight records, two for each send.
  ASSERT_EQ(datalog_to_pcap(buffer.data(), buffer.size(), path, &error), 8) << error;
  const auto rows = tshark_fields(path, {"ecat.cmd"});
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_EQ(tshark_unhealthy(path), "");
  std::filesystem::remove(path);
}

}  // namespace send_path_segment_itest
}  // namespace
}  // namespace ravn::test
