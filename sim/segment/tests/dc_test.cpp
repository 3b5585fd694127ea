// Distributed clocks of single slaves: the local clock on the segment's
// timeline, receive-time latches from the frame's walk, system time, offset,
// delay and the compare that feeds the time control loop.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace dc_test {

constexpr uint64_t kStart64 = 0x0000123400000000ull, kStart32 = 0xFFFFF000ull;

// A line: a 64-bit DC slave, a 32-bit one, one without DC; cables 10 ns,
// forwarding 300 ns, no processing delay.
std::unique_ptr<segment> line(int32_t drift_ppb = 0) {
  bus_description bus;
  bus.slaves.resize(3);
  bus.slaves[0].controller.dc_width = 64;
  bus.slaves[0].dc.start_ns = kStart64;
  bus.slaves[0].dc.drift_ppb = drift_ppb;
  bus.slaves[1].controller.dc_width = 32;
  bus.slaves[1].dc.start_ns = kStart32;
  std::string error;
  auto seg = segment::create(bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

uint64_t le_at(const std::vector<uint8_t> &d, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t{d.at(at + i)} << (8 * i);
  return v;
}
uint64_t u64(const std::vector<uint8_t> &d, size_t at = 0) { return le_at(d, at, 8); }
uint32_t u32(const std::vector<uint8_t> &d, size_t at = 0) { return static_cast<uint32_t>(le_at(d, at, 4)); }
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Sends one frame leaving the master at t.
std::vector<datagram> at(segment &seg, uint64_t t, const std::vector<datagram> &dgs) {
  const auto frame = build(dgs);
  const auto a = seg.process(frame.data(), frame.size(), t);
  EXPECT_TRUE(a);
  return a ? *parse(a->frame) : std::vector<datagram>{};
}

// The frame passes slave 0's processing unit 10 ns after it leaves, slave 1's at 320.
constexpr uint64_t kAt0 = 10, kAt1 = 320;

TEST(Dc, SystemTimeIsReadAsWideAsTheClock) {
  auto seg = line();
  const uint64_t t = 5000000;
  const auto r = at(*seg, t, {phys_read(APRD, 0, reg::DC_SYSTEM_TIME, 8),
                              phys_read(APRD, uint16_t(-1), reg::DC_SYSTEM_TIME, 8),
                              phys_read(APRD, uint16_t(-2), reg::DC_SYSTEM_TIME, 8)});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(u64(r[0].data), kStart64 + t + kAt0);
  EXPECT_EQ(u64(r[1].data), uint64_t{static_cast<uint32_t>(kStart32 + t + kAt1)}) << "32 bits, wrapped";
  EXPECT_EQ(u64(r[2].data), 0u) << "no DC block";
  // Every register address answers, the DC block or not.
  for (const datagram &d : r) EXPECT_EQ(d.wkc, 1);
  EXPECT_EQ(seg->read(0, reg::FEATURES, 1)[0] & 0x0C, 0x0C);
  EXPECT_EQ(seg->read(1, reg::FEATURES, 1)[0] & 0x0C, 0x04);
  EXPECT_EQ(seg->read(2, reg::FEATURES, 1)[0] & 0x0C, 0x00);
}

TEST(Dc, TheClockFollowsTheSegmentsTimelineWithItsDrift) {
  struct row {
    int32_t drift_ppb;
    int64_t extra_per_ms;
  };
  // 12.5 ppm: 12.500125 ns gained by the first read, 25.000125 by the second.
  for (const row r : {row{0, 0}, row{40000, 40}, row{-50000, -50}, row{12500, 13}}) {
    SCOPED_TRACE(r.drift_ppb);
    auto seg = line(r.drift_ppb);
    const uint64_t a = u64(at(*seg, 1000000, {phys_read(APRD, 0, reg::DC_SYSTEM_TIME, 8)})[0].data);
    const uint64_t b = u64(at(*seg, 2000000, {phys_read(APRD, 0, reg::DC_SYSTEM_TIME, 8)})[0].data);
    EXPECT_EQ(static_cast<int64_t>(b - a), 1000000 + r.extra_per_ms);
  }
}

TEST(Dc, AWriteTo0x0900LatchesWhereTheFramePassedEachPort) {
  auto seg = line();
  const uint64_t t = 7000000;
  const auto r = at(*seg, t, {phys(BWR, 0, reg::DC_RECEIVE_TIME, le32(0xDEADBEEF))});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].wkc, 3);
  // Into slave 0 at 10, slave 1 at 320, slave 2 at 630; slave 2 turns the
  // frame round in one forwarding (940), slave 1's port 1 sees it then,
  // slave 0's port 1 at 1250.
  const auto times0 = seg->read(0, reg::DC_RECEIVE_TIME, 16);
  EXPECT_EQ(u32(times0, 0), static_cast<uint32_t>(kStart64 + t + 10));
  EXPECT_EQ(u32(times0, 4), static_cast<uint32_t>(kStart64 + t + 1250));
  EXPECT_EQ(u32(times0, 8), 0u);
  const auto times1 = seg->read(1, reg::DC_RECEIVE_TIME, 8);
  EXPECT_EQ(u32(times1, 0), static_cast<uint32_t>(kStart32 + t + 320));
  EXPECT_EQ(u32(times1, 4), static_cast<uint32_t>(kStart32 + t + 940));
  EXPECT_EQ(u64(seg->read(0, reg::DC_PROCESSING_TIME, 8)), kStart64 + t + 10);
  EXPECT_EQ(u64(seg->read(1, reg::DC_PROCESSING_TIME, 8)), uint64_t{static_cast<uint32_t>(kStart32 + t + 320)});
  // The oracle agrees with the walk.
  const auto truth = seg->dc_oracle(0);
  EXPECT_EQ(truth[1].delay_ns, 310);
  EXPECT_FALSE(truth[2].present);
}

TEST(Dc, OffsetAndDelayAreStoredTheClocksRegistersAreNot) {
  auto seg = line();
  const uint64_t t = 9000000;
  const auto w = at(*seg, t, {phys(APWR, 0, reg::DC_OFFSET, le64(0x1000000000ull)),
                              phys(APWR, uint16_t(-1), reg::DC_OFFSET, le64(0x1000)),
                              phys(APWR, 0, reg::DC_DELAY, le32(1234)),
                              phys(APWR, 0, reg::DC_DIFFERENCE, le32(0x55)),
                              phys(APWR, 0, reg::DC_PROCESSING_TIME, le64(0x55)),
                              phys(APWR, 0, reg::DC_SYNC0_CYCLE, le32(1000000)),
                              phys(APWR, 0, reg::DC_START_TIME, le64(0x0102030405060708ull))});
  for (const datagram &d : w) EXPECT_EQ(d.wkc, 1);
  const auto r = at(*seg, t + 1000, {phys_read(APRD, 0, reg::DC_SYSTEM_TIME, 8),
                                     phys_read(APRD, uint16_t(-1), reg::DC_SYSTEM_TIME, 8),
                                     phys_read(APRD, uint16_t(-1), reg::DC_OFFSET, 8)});
  EXPECT_EQ(u64(r[0].data), kStart64 + t + 1000 + kAt0 + 0x1000000000ull);
  EXPECT_EQ(u64(r[1].data), uint64_t{static_cast<uint32_t>(kStart32 + t + 1000 + kAt1 + 0x1000)});
  EXPECT_EQ(u64(r[2].data), 0x1000u) << "a 32-bit offset";
  EXPECT_EQ(seg->read32(0, reg::DC_DELAY), 1234u);
  EXPECT_EQ(seg->read32(0, reg::DC_DIFFERENCE), 0u);
  EXPECT_EQ(seg->read32(0, reg::DC_SYNC0_CYCLE), 1000000u);
  EXPECT_EQ(u64(seg->read(0, reg::DC_START_TIME, 8)), 0x0102030405060708ull);
  EXPECT_EQ(seg->read16(0, reg::DC_SPEED_START), 0x1000) << "power-up default";
}

TEST(Dc, ACompareShowsTheDifferenceWithItsSign) {
  struct row {
    int64_t written_minus_own;  // what the master writes against the slave's system time
    uint32_t delay;
    uint32_t shown;
  };
  const row rows[] = {
      {500, 0, 0x80000000u | 500},  // the local copy is behind: bit 31
      {-500, 0, 500},
      {-100, 100, 0},
      {0, 7, 0x80000000u | 7},
      {-(int64_t{1} << 40), 0, 0x7FFFFFFF},  // the magnitude saturates
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.written_minus_own);
    auto seg = line();
    const uint64_t t = 3000000;
    at(*seg, t, {phys(APWR, 0, reg::DC_DELAY, le32(r.delay))});
    const uint64_t own = kStart64 + t + 1000 + kAt0;
    at(*seg, t + 1000, {phys(APWR, 0, reg::DC_SYSTEM_TIME, le64(own + r.written_minus_own))});
    EXPECT_EQ(seg->read32(0, reg::DC_DIFFERENCE), r.shown);
  }
  // A 32-bit slave compares 32 bits, across the wrap.
  auto seg = line();
  const uint64_t own = kStart32 + 5000 + kAt1;
  at(*seg, 5000, {phys(BWR, 0, reg::DC_SYSTEM_TIME, le32(static_cast<uint32_t>(own + 4096)))});
  EXPECT_EQ(seg->read32(1, reg::DC_DIFFERENCE), 0x80000000u | 4096);
}

TEST(Dc, RepeatedComparesPullTheClockIn) {
  // A reference (drift 0) and a slave 30 ppm fast, 2 us ahead: the loop
  // learns the rate and closes the gap, and 0x092C shrinks.
  bus_description bus;
  bus.slaves.resize(2);
  for (auto &s : bus.slaves) s.controller.dc_width = 64;
  bus.slaves[0].dc.start_ns = 1000000;
  bus.slaves[1].dc.start_ns = 1000000 + 2000;
  bus.slaves[1].dc.drift_ppb = 30000;
  auto seg = segment::create(bus);
  ASSERT_TRUE(seg);
  at(*seg, 100000, {phys(APWR, uint16_t(-1), reg::DC_DELAY, le32(310))});
  std::vector<uint32_t> shown;
  for (int i = 0; i < 2000; ++i) {
    at(*seg, 200000 + uint64_t(i) * 250000, {phys_read(ARMW, 0, reg::DC_SYSTEM_TIME, 8)});
    shown.push_back(seg->read32(1, reg::DC_DIFFERENCE) & 0x7FFFFFFF);
  }
  EXPECT_GT(shown[1], 1000u);
  EXPECT_LT(shown[100], shown[1]);
  EXPECT_LE(shown.back(), 2u);
  const auto truth = seg->dc_oracle(0);
  EXPECT_LE(std::abs(truth[1].offset_ns), 2);
  EXPECT_NEAR(truth[1].rate, 1.0, 1e-7);
}

TEST(Dc, PowerUpRestartsTheClock) {
  auto seg = line(0);
  at(*seg, 1000000, {phys(APWR, 0, reg::DC_OFFSET, le64(999))});
  seg->power(0, false);
  seg->advance(4000000);
  seg->power(0, true);
  const auto r = at(*seg, 5000000, {phys_read(APRD, 0, reg::DC_SYSTEM_TIME, 8)});
  EXPECT_EQ(u64(r[0].data), kStart64 + 1000000 + kAt0);
}

}  // namespace dc_test
}  // namespace
