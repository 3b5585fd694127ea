// The datagram view, the one-line frame dump, the cyclic-frame test and the
// 32-to-64-bit tick extender.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_test.h"

namespace {
namespace drv_frame_test {

using Fake = ravn::test::FakeNetDriver;

TEST(CyclicFrame, FirstDatagramIndexOneToSixtyFour) {
  struct Row {
    size_t length;
    uint8_t index;
    uint32_t cyclic;
  };
  const Row rows[] = {{60, 0, 0}, {60, 1, 1}, {60, 64, 1}, {60, 65, 0}, {18, 1, 1}, {17, 1, 0}};
  for (const Row& r : rows) {
    std::vector<uint8_t> f(60, 0);
    f[17] = r.index;
    EXPECT_EQ(ecat_osal_is_ecat_pdo_frame(f.data(), static_cast<uint32_t>(r.length)), r.cyclic)
        << r.length << " bytes, index " << int{r.index};
  }
  EXPECT_EQ(ecat_osal_is_ecat_pdo_frame(nullptr, 60), 0u);
}

TEST(Datagram, Accessors) {
  std::vector<uint8_t> f = Fake::frame(0x81, {1, 2, 3});
  const uint8_t* d = f.data() + 16;
  EXPECT_EQ(ecat_frame_capacity(d), 15u);
  EXPECT_EQ(ecat_frame_data(d), d + 10);
  EXPECT_EQ(ecat_frame_workcnt(d), d + 13);
  EXPECT_EQ(ecat_frame_next(d), nullptr);
  d = f.data() + 16;
  f[16 + 7] |= 0x80;  // another datagram follows
  EXPECT_EQ(ecat_frame_next(d), d + 15);
}

TEST(FrameDump, OneLinePerFrame) {
  char out[256];
  const std::vector<uint8_t> brd = Fake::frame(0x81);
  EXPECT_EQ(ecat_frame_format(out, sizeof(out), brd.data(), static_cast<int32_t>(brd.size())), 35);
  EXPECT_STREQ(out, "N1@60|CIPOWL-D:7,81,0,130,3,2-0800;");

  // Ten data bytes show the first four; no data shows no dash.
  const std::vector<uint8_t> ten = Fake::frame(2, {0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 1, 2, 3, 4}, 60, 4, 1);
  ecat_frame_format(out, sizeof(out), ten.data(), 60);
  EXPECT_STREQ(out, "N1@60|CIPOWL-D:4,2,0,130,1,A-0A0B0C0D;");
  const std::vector<uint8_t> none = Fake::frame(2, {}, 60, 1, 0);
  ecat_frame_format(out, sizeof(out), none.data(), 60);
  EXPECT_STREQ(out, "N1@60|CIPOWL-D:1,2,0,130,0,0;");

  // Below 64 bytes of room: empty.
  out[0] = 'x';
  EXPECT_EQ(ecat_frame_format(out, 63, brd.data(), 60), 0);
  EXPECT_STREQ(out, "");
}

TEST(FrameDump, TwoDatagramsAndRoomRunningOut) {
  // Two chained datagrams.
  std::vector<uint8_t> f = Fake::frame(1, {0x11});
  f[16 + 7] |= 0x80;
  std::vector<uint8_t> second = Fake::frame(2, {0x22, 0x33}, 0, 8, 5);
  f.resize(16 + 13);
  f.insert(f.end(), second.begin() + 16, second.begin() + 16 + 14);
  f.resize(64, 0);
  char out[256];
  ecat_frame_format(out, sizeof(out), f.data(), 64);
  EXPECT_STREQ(out, "N2@64|CIPOWL-D:7,1,0,130,3,1-11;8,2,0,130,5,2-2233;");
  // With 80 bytes of room only the first datagram fits the 64-character rule.
  ecat_frame_format(out, 80, f.data(), 64);
  EXPECT_STREQ(out, "N2@64|CIPOWL-D:7,1,0,130,3,1-11;");
}

TEST(FrameDump, DatagramsOutsideTheFrameAreNotRead) {
  // A length word that claims more data than the frame holds, and a
  // "follows" bit at the end of the frame: nothing past the frame is read.
  std::vector<uint8_t> f = Fake::frame(3, {1, 2});
  f[16 + 6] = 0xFF;
  f[16 + 7] = 0x07;
  char out[256];
  ecat_frame_format(out, sizeof(out), f.data(), 60);
  EXPECT_STREQ(out, "N0@60|CIPOWL-D:");
  std::vector<uint8_t> chained = Fake::frame(3, {1, 2}, 30);
  chained[16 + 7] |= 0x80;
  ecat_frame_format(out, sizeof(out), chained.data(), 30);
  EXPECT_STREQ(out, "N1@30|CIPOWL-D:7,3,0,130,3,2-0102;");
  ecat_frame_format(out, sizeof(out), f.data(), 10);
  EXPECT_STREQ(out, "N0@10|CIPOWL-D:");
}

TEST(TickExtender, MonotonicAcrossTheWrap) {
  EcatTickConvert c{};
  ecat_tick_convert_32to64_init(&c, 5);
  EXPECT_EQ(ecat_tick_convert_32to64_get(&c, 0x10), (5ull << 32) | 0x10);
  // Read at least twice per half period, the value never goes back.
  uint64_t previous = 0;
  for (uint64_t t = 0; t < (3ull << 32); t += 0x3FFFFFFF) {
    const uint64_t v = ecat_tick_convert_32to64_get(&c, static_cast<uint32_t>(t));
    EXPECT_GE(v, previous) << std::hex << t;
    EXPECT_EQ(v, (5ull << 32) + t) << std::hex << t;
    previous = v;
  }
}

// Readers race: one that read the counter just before it wrapped may extend
// its value after another saw the wrap, and one that read it just before the
// top bit rose after another saw that. Each stays in its own period.
TEST(TickExtender, AValueReadBeforeAWrapAnotherSawStaysInItsPeriod) {
  EcatTickConvert c{};
  ecat_tick_convert_32to64_init(&c, 5);
  const struct {
    uint32_t ticks;
    uint64_t want;
  } readings[] = {
      {0x7FFFFFF0u, (5ull << 32) | 0x7FFFFFF0u}, {0x80000010u, (5ull << 32) | 0x80000010u},
      {0x7FFFFFF8u, (5ull << 32) | 0x7FFFFFF8u},  // read before the top bit rose
      {0xFFFFFFF0u, (5ull << 32) | 0xFFFFFFF0u}, {0x00000010u, (6ull << 32) | 0x10u},
      {0xFFFFFFF8u, (5ull << 32) | 0xFFFFFFF8u},  // read before the wrap
      {0x00000020u, (6ull << 32) | 0x20u},        {0x70000000u, (6ull << 32) | 0x70000000u},
  };
  for (const auto& r : readings)
    EXPECT_EQ(ecat_tick_convert_32to64_get(&c, r.ticks), r.want) << std::hex << r.ticks;
}

// Threads read one counter that runs through a wrap and extend what they
// read: every value is the counter's true 64-bit value.
TEST(TickExtender, ThreadsReadingAroundTheWrapGetTheTrueValue) {
  EcatTickConvert c{};
  ecat_tick_convert_32to64_init(&c, 7);
  const uint64_t start = (7ull << 32) | 0xFFF00000u;
  std::atomic<uint64_t> counter{start};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int n = 0; n < 200000; ++n) {
        const uint64_t now = counter.fetch_add(97, std::memory_order_relaxed);
        if (ecat_tick_convert_32to64_get(&c, static_cast<uint32_t>(now)) != now) wrong.fetch_add(1);
      }
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(counter.load(), (8ull << 32) | 0x01000000u) << "the run passed the wrap";
}

}  // namespace drv_frame_test
}  // namespace
