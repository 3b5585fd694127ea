// The mailbox transport on the wire: telegrams cut into datagrams as the
// areas ask, counters, the status bit and the poll time, a lost read and its
// repeat handshake, a reply delivered twice, the offline master and the stop.
// Judged by the segment's capture, the probe's records and tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/mailbox_on_wire.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {

using namespace mbx_wire;
using namespace std::chrono_literals;

// Each answered datagram of `cmd` at station:ado with working counter 1.
std::vector<Datagram> answered(const std::vector<Exchange>& xs, uint8_t cmd, uint16_t station, uint16_t ado) {
  std::vector<Datagram> out;
  for (const Exchange& x : xs)
    if (x.back)
      for (const Datagram& d : *x.back)
        if (is(d, cmd, station, ado) && d.wkc == 1) out.push_back(d);
  return out;
}

// The datagrams of the first frame that writes slave A's or B's area.
std::vector<Datagram> first_write_frame(const std::vector<Exchange>& xs, uint16_t station, size_t from = 0) {
  for (const Exchange& x : xs) {
    if (x.position < from) continue;
    std::vector<Datagram> writes;
    for (const Datagram& d : x.sent)
      if (d.cmd == kFpwr && d.adp() == station && d.ado() >= kSendStart && d.ado() < kRecvB) writes.push_back(d);
    if (!writes.empty()) return writes;
  }
  return {};
}

std::vector<std::pair<uint16_t, size_t>> places(const std::vector<Datagram>& ds) {
  std::vector<std::pair<uint16_t, size_t>> out;
  for (const Datagram& d : ds) out.emplace_back(d.ado(), d.data.size());
  return out;
}

TEST_F(MailboxOnWire, SlaveATelegramsGoAsTheTelegramAndTheAreasLastByteWithCountersOneToSevenAndOne) {
  const std::vector<uint8_t> first = sdo_download(10, 0x41);  // 20 bytes
  ASSERT_TRUE(round_trip(a_, first));
  // The own telegram once its write came back, then the echo: CoE gets the
  // telegram from its header and the area length.
  std::this_thread::sleep_for(100ms);
  std::vector<MailboxProbe::ParseCall> parses = a_->parses();
  ASSERT_EQ(parses.size(), 2u);
  for (const auto& [p, direction] : {std::pair{parses[0], 2}, std::pair{parses[1], 1}}) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(p.rawDirection, direction);
    EXPECT_EQ(p.length, kAreaA);
    EXPECT_EQ(p.data.size(), kAreaA);
    EXPECT_EQ(head(p.data, 26), telegram(first, 1));
  }
  const size_t afterFirst = exchanges().size();
  ASSERT_TRUE(round_trip(a_, sdo_download(100)));  // 110 bytes
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(round_trip(a_, sdo_upload(i)));

  const std::vector<Exchange> xs = exchanges();
  // 20 bytes: the telegram and the area's last byte, in one frame.
  EXPECT_EQ(places(first_write_frame(xs, kStationA)),
            (std::vector<std::pair<uint16_t, size_t>>{{kSendStart, 26}, {kSendStart + kAreaA - 1, 1}}));
  // 110 bytes end within the last 13: the whole area, no last byte.
  EXPECT_EQ(places(first_write_frame(xs, kStationA, afterFirst)),
            (std::vector<std::pair<uint16_t, size_t>>{{kSendStart, kAreaA}}));
  // Echoes are read as the whole SM1 area.
  for (const Exchange& x : xs) {
    for (const Datagram& d : x.sent) {
      if (within(d, kFprd, kStationA, kRecvA, kAreaA)) {
        EXPECT_TRUE(d.ado() == kRecvA && d.data.size() == kAreaA);
      }
    }
  }

  std::vector<uint8_t> written, read;
  for (const Datagram& d : answered(xs, kFpwr, kStationA, kSendStart)) written.push_back(counter_of(d));
  for (const Datagram& d : answered(xs, kFprd, kStationA, kRecvA)) read.push_back(counter_of(d));
  const std::vector<uint8_t> counters = {1, 2, 3, 4, 5, 6, 7, 1};
  EXPECT_EQ(written, counters);
  EXPECT_EQ(read, counters) << "the slave's own counters";
  EXPECT_EQ(a_->parses().size(), 16u);

  // tshark decodes the answered mailbox datagrams as CoE with the same counters.
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  EXPECT_EQ(tshark_unhealthy(capture()), "");
  std::vector<int> dissected;
  for (const Dissected& d : dissect_answers(capture())) {
    if (d.wkc != 1 || !d.mailbox || d.adp != kStationA) continue;
    EXPECT_EQ(d.type, ravnsim::segment::mailbox::TYPE_COE);
    dissected.push_back(d.counter);
  }
  std::vector<int> expected;
  for (uint8_t c : counters) expected.insert(expected.end(), {c, c});  // the write, then its echo
  EXPECT_EQ(dissected, expected);
}

}  // namespace
}  // namespace ravn::test
