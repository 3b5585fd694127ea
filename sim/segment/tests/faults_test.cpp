// Fault injection and the capture: lost frames, working counters, cut
// answers, cables and power, and the pcap records of both directions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "frame_builder.h"
#include "ravnsim/segment/pcap.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {
namespace faults_test {

// Builds n slaves from default descriptions. A failure is recorded here and the caller gets a null
// pointer.
std::unique_ptr<segment> line(size_t n) {
  ravnsim::slaves::bus_description bus;
  bus.slaves.resize(n);
  std::string error;
  auto seg = segment::create(bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

TEST(Faults, LostFrames) {
  auto seg = line(2);
  driver d{*seg};
  // Each slave a broadcast read reaches adds one to the working counter, so in these tests the
  // counter tells how many slaves are on the line.
  const datagram brd = phys_read(BRD, 0, reg::TYPE, 1);
  seg->lose_next_frames(2);
  EXPECT_TRUE(d.run({brd}).empty());
  EXPECT_TRUE(d.run({brd}).empty());
  EXPECT_EQ(d.one(brd).wkc, 2);
  seg->lose_every_nth_frame(3);
  std::vector<bool> answered;
  for (int i = 0; i < 6; ++i) answered.push_back(!d.run({brd}).empty());
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false}));
  seg->lose_every_nth_frame(0);
  EXPECT_FALSE(d.run({brd}).empty());
  const frame_counts c = seg->counts();
  // 2 + 1 + 6 + 1 frames were sent. Lost ones count as received too: 2 by the first fault and 2 of
  // the six, which leaves 6 answered.
  EXPECT_EQ(c.received, 10u);
  EXPECT_EQ(c.lost, 4u);
  EXPECT_EQ(c.answered, 6u);
}

TEST(Faults, WorkingCounterOfAChosenDatagram) {
  auto seg = line(3);
  driver d{*seg};
  const std::vector<datagram> frame = {phys_read(BRD, 0, reg::TYPE, 1), phys_read(BRD, 0, reg::TYPE, 1)};
  // Datagrams are numbered from 0 within the frame. This call replaces the counter, while
  // offset_next_wkc adds to the true one, 3 - 1 = 2.
  seg->set_next_wkc(1, 7);
  auto a = d.run(frame);
  EXPECT_EQ(a[0].wkc, 3);
  EXPECT_EQ(a[1].wkc, 7);
  seg->offset_next_wkc(0, -1);
  a = d.run(frame);
  EXPECT_EQ(a[0].wkc, 2);
  EXPECT_EQ(a[1].wkc, 3);
  a = d.run(frame);  // only the next frame
  EXPECT_EQ(a[0].wkc, 3);
}

TEST(Faults, CutAnswer) {
  auto seg = line(1);
  // Reading 40 bytes makes the frame longer than the cut. It goes through process directly, since
  // the raw length of the answer is what counts here.
  const auto f = build({phys_read(BRD, 0, reg::TYPE, 40)});
  seg->cut_next_answer(20);
  auto a = seg->process(f.data(), f.size(), 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->frame.size(), 20u);
  a = seg->process(f.data(), f.size(), 2);
  EXPECT_EQ(a->frame.size(), f.size());
}

TEST(Faults, ForcedOpenPortWithoutLinkLosesTheFrame) {
  auto seg = line(2);
  driver d{*seg};
  d.one(phys(APWR, 0xFFFF, reg::DL_LOOP, {0x08}));  // port 1 of the last slave: open
  EXPECT_TRUE(d.run({phys_read(BRD, 0, reg::TYPE, 1)}).empty());
  EXPECT_EQ(seg->counts().lost, 1u);
  // Written through the segment, because no datagram comes back while the port is forced open.
  seg->write(1, reg::DL_LOOP, {0x00});
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 2);
}

TEST(Faults, AutoCloseKeepsAPortClosedUntilRewritten) {
  auto seg = line(3);
  driver d{*seg};
  // The register has two bits per port, and 0x55 sets 01, auto close, in all four.
  d.one(phys(BWR, 0, reg::DL_LOOP, {0x55}));
  seg->pull_cable(0);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 1);
  seg->replug_cable(0);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 1);  // still closed
  // The link is up again although the loop stays closed, so the two status bits have to be read
  // separately.
  EXPECT_TRUE(seg->read16(0, reg::DL_STATUS) & reg::dl_link(1));
  // This write still reaches slave 0 alone, hence a counter of 1. It opens the port for the frame
  // after it.
  EXPECT_EQ(d.one(phys(BWR, 0, reg::DL_LOOP, {0x55})).wkc, 1);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 3);
  // Slave 1 lost its port-0 link meanwhile; its counter counted, and the
  // frame that came in again reopened that port.
  EXPECT_EQ(seg->read(1, reg::LOST_LINK, 1)[0], 1);
  EXPECT_FALSE(seg->read16(1, reg::DL_STATUS) & reg::dl_loop_closed(0));
  // With the default setting (auto) a replug opens at once.
  d.one(phys(BWR, 0, reg::DL_LOOP, {0x00}));
  seg->pull_cable(1);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 2);
  seg->replug_cable(1);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 3);
}

TEST(Faults, PowerCycleRestartsTheSlave) {
  auto seg = line(3);
  driver d{*seg};
  d.one(phys(APWR, 0xFFFF, reg::STATION_ADDRESS, le16(0x2222)));
  // Positions count down from 0: 0xFFFF is slave 1 and 0xFFFE is slave 2.
  d.one(phys(APWR, 0xFFFE, reg::STATION_ADDRESS, le16(0x3333)));
  seg->power(1, false);
  EXPECT_FALSE(seg->powered(1));
  // Slave 2 still has power but lies behind the dark slave, so only slave 0 is counted.
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 1);
  EXPECT_EQ(seg->read16(1, reg::STATION_ADDRESS), 0);  // nothing answers
  seg->power(1, true);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 3);
  EXPECT_EQ(seg->read16(1, reg::STATION_ADDRESS), 0);
  // Slave 2 was cut off but never lost power, so its address survives. The zero of slave 1
  // therefore comes from its restart.
  EXPECT_EQ(seg->read16(2, reg::STATION_ADDRESS), 0x3333);
  EXPECT_EQ(seg->al_history(1).back().to, ravnsim::slaves::AL_INIT);
  // No first slave: nothing answers at all.
  seg->power(0, false);
  EXPECT_TRUE(d.run({phys_read(BRD, 0, reg::TYPE, 1)}).empty());
}

TEST(Faults, CaptureRecordsBothDirections) {
  auto seg = line(1);
  // The process id keeps test runs in parallel from writing the same file.
  const std::string path = ::testing::TempDir() + "/faults_capture_" + std::to_string(getpid()) + ".pcap";
  std::string error;
  ASSERT_TRUE(seg->start_capture(path, &error)) << error;
  const auto f = build({phys_read(BRD, 0, reg::TYPE, 1)});
  const auto a = seg->process(f.data(), f.size(), 3000000123ull);
  ASSERT_TRUE(a);
  seg->stop_capture();
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  // Little-endian. The top byte is widened to unsigned before the shift, as a byte like 0xA1 would
  // not fit a signed int after it.
  auto u32 = [&](size_t at) {
    return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24);
  };
  // A pcap file has a 24-byte header and 16 bytes before each packet. The request comes first,
  // then the answer.
  ASSERT_EQ(file.size(), 24 + 16 + f.size() + 16 + a->frame.size());
  // This magic number marks nanosecond timestamps. Version 2.4 follows, and link type 1 at offset
  // 20 is Ethernet.
  EXPECT_EQ(u32(0), 0xA1B23C4Du);
  EXPECT_EQ(file[4] | file[5] << 8, 2);
  EXPECT_EQ(file[6] | file[7] << 8, 4);
  EXPECT_EQ(u32(20), 1u);
  // The time given to process, 3000000123 ns, splits into 3 s and 123 ns.
  EXPECT_EQ(u32(24), 3u);
  EXPECT_EQ(u32(28), 123u);
  EXPECT_EQ(u32(32), f.size());
  const size_t second = 24 + 16 + f.size();
  // The answer's record carries its own time. The seconds are widened to 64 bits first, as 3 *
  // 1000000000 is already close to the 32-bit limit.
  EXPECT_EQ(uint64_t{u32(second)} * 1000000000 + u32(second + 4), a->time_ns);
  EXPECT_EQ(u32(second + 8), a->frame.size());
  EXPECT_TRUE(std::equal(a->frame.begin(), a->frame.end(), file.begin() + second + 16));
  std::remove(path.c_str());
  pcap_writer w;
  EXPECT_FALSE(w.open("/nonexistent/dir/x.pcap", &error));
  EXPECT_NE(error.find("/nonexistent/dir/x.pcap"), std::string::npos);
}

}  // namespace faults_test
}  // namespace
