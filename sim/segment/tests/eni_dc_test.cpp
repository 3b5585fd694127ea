// Slaves built from an ENI have the clocks the file configures: a slave with
// a DC element a 64-bit clock without drift and with a start time of its own,
// so a master synchronising them reads times that move and differ; the
// others no clock at all.
#include <gtest/gtest.h>

#include <set>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {
namespace eni_dc_test {

const std::string kFixtures = std::string(RAVN_FIXTURES_DIR) + "/eni/";

uint64_t u64(const std::vector<uint8_t> &d) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < d.size(); ++i) v |= uint64_t{d[i]} << (8 * i);
  return v;
}

// The system time of every slave, read by one frame leaving the master at t.
std::vector<uint64_t> system_times(segment &seg, uint64_t t) {
  std::vector<datagram> reads;
  for (size_t i = 0; i < seg.slave_count(); ++i)
    reads.push_back(phys_read(APRD, uint16_t(-static_cast<int>(i)), reg::DC_SYSTEM_TIME, 8));
  const auto frame = build(reads);
  const auto a = seg.process(frame.data(), frame.size(), t);
  EXPECT_TRUE(a);
  std::vector<uint64_t> out;
  if (!a) return out;
  const auto answered = parse(a->frame);
  EXPECT_TRUE(answered);
  if (answered)
    for (const datagram &d : *answered) out.push_back(u64(d.data));
  return out;
}

TEST(EniDc, ASlaveWithADcElementGetsA64BitClockOfItsOwnWithoutDrift) {
  const struct {
    const char *eni;
    std::vector<bool> dc;  // per position
  } cases[] = {
      {"dc_branch.xml", {true, true, true, true, true}},
      {"coe_dc.xml", {false, true}},
      {"coupler_dio.xml", {false, false, false, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.eni);
    std::string error;
    auto seg = segment::from_eni(kFixtures + c.eni, &error);
    ASSERT_TRUE(seg) << error;
    ASSERT_EQ(seg->slave_count(), c.dc.size());
    constexpr uint64_t t0 = 2'000'000, t1 = 3'000'000;  // one millisecond apart
    const auto first = system_times(*seg, t0), second = system_times(*seg, t1);
    ASSERT_EQ(first.size(), c.dc.size());
    ASSERT_EQ(second.size(), c.dc.size());
    std::set<uint64_t> starts, low_words;
    size_t clocks = 0;
    for (size_t i = 0; i < c.dc.size(); ++i) {
      SCOPED_TRACE(i);
      // 64-bit DC in the features register (bit 2 DC, bit 3 64 bits), or neither.
      EXPECT_EQ(seg->read(i, reg::FEATURES, 1)[0] & 0x0C, c.dc[i] ? 0x0C : 0x00);
      if (!c.dc[i]) {
        EXPECT_EQ(first[i], 0u);
        continue;
      }
      ++clocks;
      EXPECT_NE(first[i], 0u);
      // No drift: the clock moves exactly as the segment's timeline.
      EXPECT_EQ(second[i] - first[i], t1 - t0);
      starts.insert(first[i] - t0);
      low_words.insert(static_cast<uint32_t>(first[i]));
    }
    EXPECT_EQ(starts.size(), clocks) << "every clock starts elsewhere";
    EXPECT_EQ(low_words.size(), clocks) << "also in the 32 bits a receive-time latch holds";
    const auto truth = seg->dc_oracle(c.dc[0] ? 0 : 1);
    for (size_t i = 0; i < c.dc.size(); ++i) {
      EXPECT_EQ(truth[i].present, c.dc[i]) << i;
      if (truth[i].present) {
        EXPECT_EQ(truth[i].rate, 1.0) << i;
      }
    }
  }
}

// The ENI's slaves need no SYNC0 to enter SAFEOP: the refusal of an I/O
// slave without sync managers names its outputs, never the DC sync (0x0030).
TEST(EniDc, AnEniDcSlaveIsNotRefusedSafeopForWantOfSync0) {
  std::string error;
  auto seg = segment::from_eni(kFixtures + "dc_branch.xml", &error);
  ASSERT_TRUE(seg) << error;
  driver d{*seg};
  const uint16_t adp = uint16_t(-1);
  EXPECT_EQ(d.one(phys(APWR, adp, reg::AL_CONTROL, le16(2))).wkc, 1);
  ASSERT_TRUE(d.until16(phys_read(APRD, adp, reg::AL_STATUS, 2), 2));
  EXPECT_EQ(d.one(phys(APWR, adp, reg::AL_CONTROL, le16(4))).wkc, 1);
  ASSERT_TRUE(d.until16(phys_read(APRD, adp, reg::AL_STATUS, 2), 0x12));  // PREOP with the error flag
  EXPECT_EQ(seg->read16(1, reg::AL_STATUS_CODE), reg::AL_CODE_INVALID_OUTPUTS);
}

}  // namespace eni_dc_test
}  // namespace
