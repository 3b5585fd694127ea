// framegrab's pieces without a server: arguments, the file name, the adapter
// name from the card, and the record follower that keeps the file whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framegrab.h"
#include "pcap_follow.h"

namespace {
namespace framegrab_test {

using bytes = std::vector<uint8_t>;

TEST(FramegrabArguments, NumbersTakeTheirBaseFromTheirPrefix) {
  const struct {
    const char *text;
    uint32_t value;
  } rows[] = {{"5000", 5000},       {"0x1000", 0x1000}, {"0X20", 32}, {"010", 8},
              {"2097152", 2097152}, {"0", 0},           {"abc", 0}};
  for (const auto &row : rows)
    EXPECT_EQ(framegrab::parse_number(row.text), row.value) << row.text;
}

TEST(FramegrabAdapterName, OnlyLettersDigitsDotDashAndUnderscoreSurvive) {
  const struct {
    std::vector<uint16_t> name;  // without the terminator
    const char *narrow;
  } rows[] = {
      {{'n', 'e', 't', '0'}, "net0"},
      {{'r', 'a', 'v', 'n', '.', '1', '-', 'a', '_', 'B'}, "ravn.1-a_B"},
      {{'.', '.', '/', 'e', 't', 'c'}, ".._etc"},
      {{'a', ' ', 'b', '\t', '\n'}, "a_b__"},
      {{0x0141, 'x', 0x0130}, "_x_"},  // the low bytes would read 'A' and '0'
      {{0x00E9, '\\', ':'}, "___"},
      {{}, ""},
  };
  for (const auto &row : rows) {
    std::vector<uint16_t> z = row.name;
    z.push_back(0);
    EXPECT_EQ(framegrab::narrow_adapter_name(z.data()), row.narrow);
  }
  EXPECT_EQ(framegrab::narrow_adapter_name(nullptr), "");
}

TEST(FramegrabFileName, TheLocalStartTimeInTheZoneOfTheEnvironment) {
  const struct {
    const char *tz;
    std::time_t when;
    const char *name;
  } rows[] = {
      {"UTC0", 1735787045, "net0_record_20250102030405.pcap"},
      {"CET-1", 1735783445, "net0_record_20250102030405.pcap"},
      {"UTC0", 0, "net0_record_19700101000000.pcap"},
  };
  for (const auto &row : rows) {
    setenv("TZ", row.tz, 1);
    tzset();
    EXPECT_EQ(framegrab::capture_file_name("net0", row.when), row.name) << row.tz;
  }
  EXPECT_EQ(framegrab::capture_file_name("", 1735787045), "_record_20250102030405.pcap");
}

// ---- the record follower ----

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bytes file_header(uint32_t magic) {
  bytes b;
  put32(b, magic);
  b.insert(b.end(), {2, 0, 4, 0});
  put32(b, 0);
  put32(b, 0);
  put32(b, 0x40000);
  put32(b, 1);
  return b;
}

bytes record(uint32_t sec, uint32_t sub, uint32_t included, uint32_t original, uint8_t fill = 0x5A) {
  bytes b;
  put32(b, sec);
  put32(b, sub);
  put32(b, included);
  put32(b, original);
  b.insert(b.end(), std::min<uint32_t>(included, 300000), fill);
  return b;
}

bytes join(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

bytes fixture() {
  std::ifstream f(std::string(FIXTURES_DIR) + "/pcap/ecat_frames.pcap", std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// Fed in pieces of every size from 1 byte to several records, the fixture
// reaches the file unchanged; between reads only a torn record is held back.
TEST(FramegrabFollower, AStreamInAnyPiecesReachesTheFileWhole) {
  const bytes stream = fixture();
  ASSERT_EQ(stream.size(), 46104u);
  for (size_t piece : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(144), size_t(1000), size_t(16384)}) {
    framegrab::pcap_follower follow;
    bytes file;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      ASSERT_TRUE(follow.take(stream.data() + at, n, file)) << piece;
      const size_t taken = at + n;
      EXPECT_EQ(file.size() + follow.pending(), taken);
      EXPECT_TRUE(taken < 24 ? file.empty() : (file.size() - 24) % 144 == 0);
    }
    EXPECT_EQ(file, stream) << piece;
    EXPECT_EQ(follow.pending(), 0u);
  }
}

TEST(FramegrabFollower, RecordsThatCannotContinueTheFileAreRefused) {
  const uint32_t ns = framegrab::kPcapMagicNanos, us = framegrab::kPcapMagicMicros;
  const struct {
    const char *why;
    uint32_t magic;
    bytes next;  // after one record at 5 s + 500 sub-second units
    bool ok;
  } rows[] = {
      {"same time", ns, record(5, 500, 60, 60), true},
      {"later", us, record(6, 0, 60, 60), true},
      {"empty frame", ns, record(5, 500, 0, 0), true},
      {"largest frame", ns, record(7, 0, 262144, 262144), true},
      {"last nanosecond", ns, record(5, 999999999, 60, 60), true},
      {"last microsecond", us, record(5, 999999, 60, 60), true},
      {"cut frame", ns, record(6, 0, 60, 61), false},
      {"above the snapshot length", ns, record(6, 0, 262145, 262145), false},
      {"a second of nanoseconds", ns, record(6, 1000000000, 60, 60), false},
      {"a second of microseconds", us, record(6, 1000000, 60, 60), false},
      {"earlier second", ns, record(4, 900, 60, 60), false},
      {"earlier in the second", ns, record(5, 499, 60, 60), false},
  };
  for (const auto &row : rows) {
    framegrab::pcap_follower follow;
    bytes file;
    const bytes first = join({file_header(row.magic), record(5, 500, 60, 60)});
    ASSERT_TRUE(follow.take(first.data(), first.size(), file)) << row.why;
    // Only its header decides: the frame bytes may still be on their way.
    EXPECT_EQ(follow.take(row.next.data(), 16, file), row.ok) << row.why;
    // A frame of 0 bytes is whole with its header.
    EXPECT_EQ(file, row.ok && row.next.size() == 16 ? join({first, row.next}) : first) << row.why;
  }
  // A stream that is no pcap at all, or big-endian, is refused at its header.
  for (uint32_t magic : {0u, 0x4D3CB2A1u, 0xD4C3B2A1u}) {
    framegrab::pcap_follower follow;
    bytes file;
    const bytes h = file_header(magic);
    EXPECT_FALSE(follow.take(h.data(), h.size(), file)) << magic;
    EXPECT_TRUE(file.empty());
  }
}

// A lost read: the record begun is dropped, and the next bytes must start a
// record; a restarted capture's header is skipped and its times start at 0.
TEST(FramegrabFollower, CutBackAndRestartKeepOneValidFile) {
  const uint32_t ns = framegrab::kPcapMagicNanos;
  const bytes a = record(3, 10, 60, 60, 1), b = record(3, 20, 60, 60, 2), c = record(4, 0, 60, 60, 3);
  framegrab::pcap_follower follow;
  bytes file;
  const bytes start = join({file_header(ns), a, b});
  ASSERT_TRUE(follow.take(start.data(), start.size() - 30, file));  // b torn
  EXPECT_EQ(file, join({file_header(ns), a}));
  follow.cut_back();
  EXPECT_EQ(follow.pending(), 0u);
  // Where the card's stream went on mid-record, the frame bytes are no header.
  EXPECT_FALSE(follow.take(b.data() + 20, 16, file));
  follow.restart();
  const bytes again = join({file_header(ns), record(0, 0, 60, 60, 4), c});
  ASSERT_TRUE(follow.take(again.data(), again.size(), file));
  EXPECT_EQ(file, join({file_header(ns), a, record(0, 0, 60, 60, 4), c}));

  // After a restart, a stream with the other time unit cannot continue it.
  follow.restart();
  const bytes other = file_header(framegrab::kPcapMagicMicros);
  EXPECT_FALSE(follow.take(other.data(), other.size(), file));

  // A cut between records changes nothing; the stream goes on.
  framegrab::pcap_follower whole;
  bytes out;
  const bytes two = join({file_header(ns), a});
  ASSERT_TRUE(whole.take(two.data(), two.size(), out));
  whole.cut_back();
  ASSERT_TRUE(whole.take(b.data(), b.size(), out));
  EXPECT_EQ(out, join({file_header(ns), a, b}));
}

}  // namespace framegrab_test
}  // namespace
