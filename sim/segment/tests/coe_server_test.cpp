// The CoE SDO server of a simulated slave, driven by frames written from
// ETG.1000.6: expedited, normal and segmented transfers both ways, complete
// access, every abort it gives, emergencies, the faults tests inject, the
// dictionary a description gives, and the keys that describe it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coe_bench.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/object_dictionary.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace coe_server_test {

// These tests write CoE requests into the mailbox of one simulated slave and compare its answers
// byte by byte. A bench turns a dictionary and extra keys into a JSON description, builds a
// segment from it and exchanges telegrams with the slave. Answers come without the six byte
// mailbox header: the CoE header is at bytes 0 and 1, the command at 2, the index at 3, the
// subindex at 5, and the data, size or abort code from 6. Values persist within a bench and
// segments depend on the initiate before them, so the order of exchanges matters.
constexpr uint16_t kStation = 0x1001;
// Must stay equal to the out_start that described() writes as text, because the bench addresses
// its frames by this constant.
constexpr uint16_t kOut = 0x1000;

// A dictionary of the kinds the server must handle (fixture-like).
const char *kDictionary = R"("od": [
  {"index": "0x2000", "subindex": 0, "hex": "11", "type": "USINT", "name": "u8"},
  {"index": "0x2001", "subindex": 0, "hex": "3412", "type": "UINT", "min_hex": "1000", "max_hex": "0020"},
  {"index": "0x2002", "subindex": 0, "hex": "78563412", "type": "UDINT"},
  {"index": "0x2003", "subindex": 0, "hex": "0102030405060708", "type": "ULINT"},
  {"index": "0x2004", "subindex": 0, "hex": "%STRING%", "type": "VISIBLE_STRING"},
  {"index": "0x2005", "subindex": 0, "hex": "%OCTETS%", "type": "OCTET_STRING"},
  {"index": "0x2006", "subindex": 0, "hex": "aa", "type": "USINT", "access": "ro"},
  {"index": "0x2007", "subindex": 0, "hex": "bb", "type": "USINT", "access": "wo"},
  {"index": "0x2008", "subindex": 0, "hex": "cc", "type": "USINT", "access": 55},
  {"index": "0x2010", "subindex": 0, "hex": "04", "type": "USINT", "access": "ro", "object_name": "rec",
   "object_code": 9},
  {"index": "0x2010", "subindex": 1, "hex": "01", "type": "BOOL", "bits": 1},
  {"index": "0x2010", "subindex": 2, "hex": "00", "type": "BOOL", "bits": 1},
  {"index": "0x2010", "subindex": 3, "hex": "3412", "type": "UINT"},
  {"index": "0x2010", "subindex": 4, "hex": "56", "type": "USINT"}])";

// Gives the same bytes as pattern(), but as hex text for the description. Each byte is 7 above the
// last and wraps at 256, so hex(2, 0x41) is "4148". The step makes a shifted or lost piece of a
// long value show up in a comparison.
std::string hex(size_t n, uint8_t first) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>(first + i * 7);
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// Changes the first occurrence only, and returns the text unchanged when the placeholder is
// absent, so dictionaries without one pass through as they are.
std::string replace(std::string s, const std::string &what, const std::string &with) {
  if (const size_t at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// One slave of the given mailbox size with the dictionary rows and extra keys.
std::unique_ptr<segment> described(uint16_t size, const std::string &od, const std::string &extra) {
  std::string error;
  // The two mailboxes lie back to back: with a size of 128 the in mailbox starts at 4096 + 128 =
  // 4224. An empty od leaves the key out altogether, which is not the same as an empty list. The
  // extra text is pasted in behind it and has to bring its own leading comma.
  const std::string text = R"({"slaves":[{"name":"coe","mailbox":{"out_start":"0x1000","out_size":)" +
                           std::to_string(size) + R"(,"in_start":)" + std::to_string(kOut + size) +
                           R"(,"in_size":)" + std::to_string(size) + R"(,"protocols":["CoE"]})" +
                           (od.empty() ? "" : ", " + replace(replace(od, "%STRING%", hex(100, 0x41)), "%OCTETS%",
                                                             hex(3000, 3))) +
                           extra + "}]}";
  const auto bus = parse_json(text, &error);
  EXPECT_TRUE(bus) << error;
  auto seg = bus ? segment::create(*bus, &error) : nullptr;
  EXPECT_TRUE(seg) << error;
  return seg;
}

// The mailbox_config repeats the layout that described() puts in the description. Both are derived
// from kOut and mailbox_size, so change them together or the frames miss the sync managers.
struct bench : coe_bench {
  explicit bench(uint16_t mailbox_size = 128, const std::string &od = kDictionary, const std::string &extra = "")
      : coe_bench(described(mailbox_size, od, extra), 0, kStation,
                  mailbox_config{kOut, mailbox_size, static_cast<uint16_t>(kOut + mailbox_size), mailbox_size}) {}
};

TEST(CoEServer, ExpeditedDownloadsAndUploads) {
  bench b;
  struct Row {
    uint16_t index;
    std::vector<uint8_t> data;
    uint8_t command;
  };
  // An expedited command carries the number of unused bytes in bits 2 and 3: 0x23 | (4 - n) << 2.
  // One byte gives 0x2F, two 0x2B, three 0x27 and four 0x23. The value for 0x2001 is 0x1500,
  // inside its limits of 0x0010 and 0x2000.
  const Row rows[] = {{0x2000, {0x5A}, 0x2F},
                      {0x2001, {0x00, 0x15}, 0x2B},
                      {0x2004, {'a', 'b', 'c'}, 0x27},
                      {0x2002, {1, 2, 3, 4}, 0x23}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.index);
    std::vector<uint8_t> word = row.data;
    word.resize(4, 0);
    // The value goes out little endian, padded with zeros to four bytes. The cast on the top byte
    // keeps a shift by 24 from reaching the sign bit of an int.
    const auto r = b.exchange(sdo(row.command, row.index, 0, word[0] | word[1] << 8 | word[2] << 16 | uint32_t(word[3]) << 24));
    EXPECT_EQ(r, download_answer(row.index, 0));
    EXPECT_EQ(b.value(row.index, 0), row.data);
    const auto up = b.exchange(sdo(0x40, row.index, 0));
    ASSERT_EQ(up.size(), 10u);
    EXPECT_EQ(up[1], 0x30);
    // The upload answer counts unused bytes the same way, so three bytes come back as 0x47. For
    // 0x2004 this also shows that a shorter string replaces the 100 bytes whole, with no old tail
    // left behind.
    EXPECT_EQ(up[2], 0x43 | (4 - row.data.size()) << 2);
    EXPECT_EQ(std::vector<uint8_t>(up.begin() + 6, up.begin() + 6 + row.data.size()), row.data);
  }
}

TEST(CoEServer, NormalAndSegmentedTransfersInA128ByteMailbox) {
  bench b;
  // 100 bytes in one normal initiate, read back as 0x41 with 100 bytes.
  const auto text = pattern(100, 0x30);
  // A normal initiate has 16 bytes of overhead: six of mailbox header, two of CoE header and eight
  // of SDO header with the size. That leaves 112 of the 128, so 100 bytes need no segment.
  EXPECT_EQ(b.exchange(sdo(0x21, 0x2004, 0, 100, text)), download_answer(0x2004, 0));
  EXPECT_EQ(b.value(0x2004, 0), text);
  auto up = b.exchange(sdo(0x40, 0x2004, 0));
  ASSERT_EQ(up.size(), 110u);
  EXPECT_EQ(up[2], 0x41);
  EXPECT_EQ(code_of(up), 100u);
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 10, up.end()), text);

  // 3000 bytes: an initiate of 112, segments of 119 toggling from 0.
  const auto big = pattern(3000, 9);
  EXPECT_EQ(b.exchange(sdo(0x21, 0x2005, 0, 3000, {big.begin(), big.begin() + 112})), download_answer(0x2005, 0));
  size_t at = 112;
  uint8_t toggle = 0;
  while (at < big.size()) {
    // A segment has no index and no size, only a command byte, so its overhead is 9 bytes and 119
    // fit. The 2888 bytes left after the initiate make 24 full segments and a last one of 32.
    const size_t n = std::min<size_t>(119, big.size() - at);
    const bool last = at + n == big.size();
    // Bit 4 is the toggle and bit 0 marks the last segment. Bits 1 to 3 would count unused bytes
    // in a segment of less than seven; they stay 0 because the shortest one here has 32.
    const auto r = b.exchange(seg_request(static_cast<uint8_t>(toggle << 4 | (last ? 1 : 0)),
                                          {big.begin() + at, big.begin() + at + n}));
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[2], 0x20 | toggle << 4);
    at += n;
    toggle ^= 1;
  }
  EXPECT_EQ(b.value(0x2005, 0), big) << "stored when the last byte came";

  // Upload: 0x41 with SM1 - 16 bytes, then segments of SM1 - 9.
  up = b.exchange(sdo(0x40, 0x2005, 0));
  ASSERT_EQ(up.size(), 122u);
  EXPECT_EQ(up[2], 0x41);
  EXPECT_EQ(code_of(up), 3000u);
  std::vector<uint8_t> got(up.begin() + 10, up.end());
  // The toggle starts from 0 again with each transfer, whatever the last one ended on.
  toggle = 0;
  for (;;) {
    const auto s = b.exchange(seg_request(static_cast<uint8_t>(0x60 | toggle << 4)));
    ASSERT_GE(s.size(), 10u);
    EXPECT_EQ(s[2] & 0x10, toggle << 4);
    // Segment data is padded to at least seven bytes, and only then are bits 1 to 3 set. A count
    // of 5 would mean 7 - 5 = 2 real bytes; with 0, everything after the three header bytes is
    // data.
    const size_t unused = (s[2] >> 1) & 7;
    const size_t n = unused != 0 ? 7 - unused : s.size() - 3;
    got.insert(got.end(), s.begin() + 3, s.begin() + 3 + n);
    toggle ^= 1;
    if (s[2] & 1) break;
  }
  EXPECT_EQ(got, big);
}

TEST(CoEServer, ALargeMailboxCarriesMostOfALongValueInTheInitiate) {
  bench b(3000);
  const auto big = pattern(3000, 1);
  // The initiate holds 3000 - 16 = 2984 bytes, which leaves 16 for a single segment. That one is
  // first and last at once, so its command is 0x01 with toggle 0.
  EXPECT_EQ(b.exchange(sdo(0x21, 0x2005, 0, 3000, {big.begin(), big.begin() + 2984})), download_answer(0x2005, 0));
  const auto r = b.exchange(seg_request(0x01, {big.begin() + 2984, big.end()}));
  EXPECT_EQ(r.size(), 10u);
  EXPECT_EQ(b.value(0x2005, 0), big);
  const auto up = b.exchange(sdo(0x40, 0x2005, 0));
  ASSERT_EQ(up.size(), 10u + 2984u);
  const auto s = b.exchange(seg_request(0x60));
  ASSERT_EQ(s.size(), 3u + 16u);
  EXPECT_EQ(s[2], 0x01) << "16 bytes, last";
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 3, s.end()), std::vector<uint8_t>(big.end() - 16, big.end()));
}

TEST(CoEServer, CompleteAccessPacksEntriesBitByBitAndLongerOnesOnAByte) {
  bench b;
  // From subindex 1: BOOL 1, BOOL 0 in bits 0-1, UINT at byte 1, USINT at byte 3.
  auto up = b.exchange(sdo(0x50, 0x2010, 1));
  ASSERT_EQ(up.size(), 10u);
  EXPECT_EQ(up[2], 0x43);
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 6, up.end()), (std::vector<uint8_t>{0x01, 0x34, 0x12, 0x56}));
  // From subindex 0: the count as 16 bits first.
  up = b.exchange(sdo(0x50, 0x2010, 0));
  ASSERT_EQ(up.size(), 16u);
  EXPECT_EQ(up[2], 0x41);
  EXPECT_EQ(code_of(up), 6u);
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 10, up.end()), (std::vector<uint8_t>{4, 0, 0x01, 0x34, 0x12, 0x56}));
  // A download from subindex 1 changes every entry and nothing else.
  EXPECT_EQ(b.exchange(sdo(0x33, 0x2010, 1, 0x99BBAA02)), download_answer(0x2010, 1));
  EXPECT_EQ(b.value(0x2010, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(b.value(0x2010, 2), std::vector<uint8_t>{1});
  EXPECT_EQ(b.value(0x2010, 3), (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(b.value(0x2010, 4), std::vector<uint8_t>{0x99});
  EXPECT_EQ(b.value(0x2010, 0), std::vector<uint8_t>{4});
  EXPECT_EQ(b.value(0x2000, 0), std::vector<uint8_t>{0x11});
  // From subindex 0 with the count in front.
  EXPECT_EQ(b.exchange(sdo(0x31, 0x2010, 0, 6, {4, 0, 0x03, 0x01, 0x02, 0x03})), download_answer(0x2010, 0));
  EXPECT_EQ(b.value(0x2010, 2), std::vector<uint8_t>{1});
  EXPECT_EQ(b.value(0x2010, 3), (std::vector<uint8_t>{0x01, 0x02}));
}

TEST(CoEServer, EveryAbortNamesTheTransfersObject) {
  struct Row {
    const char *name;
    std::vector<uint8_t> request;
    uint16_t index;
    uint8_t sub;
    uint32_t code;
  };
  // The limits of 0x2001 are little endian in the dictionary, so 0x2001 is one above the maximum
  // of 0x2000 and 0x0001 is below the minimum of 0x0010. Access 55 is 0x37: the three read bits
  // are set, but bit 3, writing in PREOP, is not.
  const Row rows[] = {
      {"no object", sdo(0x40, 0x3000, 0), 0x3000, 0, 0x06020000},
      {"no subindex", sdo(0x40, 0x2010, 9), 0x2010, 9, 0x06090011},
      {"read of write-only", sdo(0x40, 0x2007, 0), 0x2007, 0, 0x06010001},
      {"write of read-only", sdo(0x2F, 0x2006, 0, 1), 0x2006, 0, 0x06010002},
      {"too long", sdo(0x21, 0x2001, 0, 5, {1, 2, 3, 4, 5}), 0x2001, 0, 0x06070012},
      {"too short", sdo(0x2F, 0x2002, 0, 1), 0x2002, 0, 0x06070013},
      {"above the maximum", sdo(0x2B, 0x2001, 0, 0x2001), 0x2001, 0, 0x06090031},
      {"below the minimum", sdo(0x2B, 0x2001, 0, 0x0001), 0x2001, 0, 0x06090032},
      {"write not allowed in PREOP", sdo(0x2F, 0x2008, 0, 1), 0x2008, 0, 0x08000022},
      {"unknown specifier", sdo(0xE0, 0x2000, 0), 0x2000, 0, 0x05040001},
      {"complete access above subindex 1", sdo(0x50, 0x2010, 2), 0x2010, 2, 0x06010000},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new bench for each row keeps a value or transfer left by one request from changing the
    // answer to the next.
    bench b;
    const auto r = b.exchange(row.request);
    ASSERT_TRUE(is_abort(r));
    EXPECT_EQ(r[3] | r[4] << 8, row.index);
    EXPECT_EQ(r[5], row.sub);
    EXPECT_EQ(code_of(r), row.code);
  }
  // A toggle not alternated.
  bench b;
  // Announces 200 bytes and brings 112, so the server now waits for a segment with toggle 0. The
  // 0x10 that follows has the right length of 88 but toggle 1, which leaves the toggle as the only
  // cause of the abort.
  b.exchange(sdo(0x21, 0x2005, 0, 200, std::vector<uint8_t>(112, 1)));
  auto r = b.exchange(seg_request(0x10, std::vector<uint8_t>(88, 2)));
  ASSERT_TRUE(is_abort(r));
  EXPECT_EQ(code_of(r), 0x05030000u);
  // Complete access switched off.
  bench off(128, kDictionary, R"(, "coe": {"complete_access": false})");
  r = off.exchange(sdo(0x50, 0x2010, 1));
  ASSERT_TRUE(is_abort(r));
  EXPECT_EQ(code_of(r), 0x06010000u);
}

TEST(CoEServer, InjectedAbortsAndWrongToggles) {
  bench b;
  b.seg->abort_coe(0, 0x2000, 0, 0x12345678);
  auto r = b.exchange(sdo(0x40, 0x2000, 0));
  ASSERT_TRUE(is_abort(r));
  EXPECT_EQ(code_of(r), 0x12345678u);
  // A code of 0 takes the injected abort away, and the same upload works again.
  b.seg->abort_coe(0, 0x2000, 0, 0);
  EXPECT_FALSE(is_abort(b.exchange(sdo(0x40, 0x2000, 0))));

  // An upload aborted at its fourth segment.
  b.seg->abort_coe_after_segments(0, 3);
  b.exchange(sdo(0x40, 0x2005, 0));
  // Toggles 0, 1, 0 pass, and the fourth request rightly has 1, so its abort is the injected one
  // and not a toggle error. The upload is far from done by then: 112 + 3 * 119 = 469 of 3000
  // bytes.
  for (uint8_t i = 0; i < 3; ++i) EXPECT_FALSE(is_abort(b.exchange(seg_request(uint8_t(0x60 | (i & 1) << 4)))));
  r = b.exchange(seg_request(0x70));
  ASSERT_TRUE(is_abort(r));
  // A segment request names no object, so the server has to remember the index from the initiate
  // to put it in the abort.
  EXPECT_EQ(r[3] | r[4] << 8, 0x2005);
  EXPECT_EQ(code_of(r), 0x08000000u);

  // The next segment answer carries the wrong toggle.
  b.seg->wrong_coe_toggle_next(0);
  b.exchange(sdo(0x40, 0x2005, 0));
  r = b.exchange(seg_request(0x60));
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(r[2] & 0x10, 0x10);
}

TEST(CoEServer, EmergenciesAndTheServicesSeen) {
  bench b;
  ASSERT_TRUE(b.seg->push_emergency(0, 0x8110, 0x11, {1, 2, 3, 4, 5}));
  // Read without a request, since the slave sends an emergency by itself. The header 00 10 is
  // service 1; then come the error code 0x8110 in little endian, the error register and five bytes
  // of data.
  const auto e = b.read_reply();
  EXPECT_EQ(e, (std::vector<uint8_t>{0x00, 0x10, 0x10, 0x81, 0x11, 1, 2, 3, 4, 5}));
  b.exchange(sdo(0x40, 0x2000, 0));
  const auto seen = b.seg->coe_services(0);
  // Only the SDO request is listed; the emergency sent before it does not count as a service seen.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, 2);
  EXPECT_EQ(seen[0].command, 0x40);
  EXPECT_EQ(seen[0].index, 0x2000);
  EXPECT_TRUE(b.seg->set_coe_value(0, 0x2000, 0, {0x77}));
  EXPECT_EQ(b.value(0x2000, 0), std::vector<uint8_t>{0x77});
  EXPECT_FALSE(b.seg->set_coe_value(0, 0x4000, 0, {0x77}));
}

TEST(CoEServer, ASlaveWithoutRowsGetsTheIdentityObjects) {
  bench b(128, "", R"(, "vendor_id": 2, "product_code": 7, "revision_no": 3, "serial_no": 9)");
  auto up = b.exchange(sdo(0x40, 0x1018, 1));
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 6, up.end()), (std::vector<uint8_t>{2, 0, 0, 0}));
  up = b.exchange(sdo(0x40, 0x1018, 4));
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 6, up.end()), (std::vector<uint8_t>{9, 0, 0, 0}));
  up = b.exchange(sdo(0x40, 0x1008, 0));
  // The device name is the slave's name from the description, so the command is 0x43 with one
  // unused byte.
  EXPECT_EQ(up[2], 0x47) << "\"coe\", three bytes";
  EXPECT_FALSE(is_abort(b.exchange(sdo(0x40, 0x1000, 0))));
}

TEST(CoEServer, BadDescriptionKeysAreRefusedNamingSlaveAndKey) {
  struct Row {
    const char *row;
    const char *key;
  };
  // Each row is acceptable but for one key, so the message must name that key. The slave is named
  // by position and by name.
  const Row rows[] = {
      {R"({"index": 1, "subindex": 0, "hex": "00", "type": "WORD"})", "type"},
      {R"({"index": 1, "subindex": 0, "hex": "00", "access": "rx"})", "access"},
      {R"({"index": 1, "subindex": 0, "hex": "00", "bits": "many"})", "bits"},
      {R"({"index": 1, "subindex": 0, "hex": "00", "min_hex": "0g"})", "min_hex"},
      {R"({"index": 1, "subindex": 0, "hex": "00", "object_code": 3})", "object_code"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.key);
    std::string error;
    const auto bus = parse_json(std::string(R"({"slaves":[{"name":"S","od":[)") + row.row + "]}]}", &error);
    EXPECT_FALSE(bus);
    EXPECT_NE(error.find("slave 0 (S)"), std::string::npos) << error;
    EXPECT_NE(error.find(row.key), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(parse_json(R"({"slaves":[{"name":"S","coe":{"sdo_info":1}}]})", &error));
  EXPECT_NE(error.find("coe.sdo_info"), std::string::npos) << error;
}

// ---- SDO information -------------------------------------------------------------------

const char *kInfoDictionary = R"("od": [
  {"index": "0x1000", "subindex": 0, "hex": "00000000", "type": "UDINT", "access": "ro", "name": "Device type",
   "object_name": "Device type"},
  {"index": "0x2001", "subindex": 0, "hex": "3412", "type": "UINT", "min_hex": "1000", "max_hex": "0020",
   "unit": 5, "name": "UINT16 value", "object_name": "UINT16 value", "access": "0x007F"},
  {"index": "0x2002", "subindex": 0, "hex": "78", "type": "USINT", "default_hex": "07", "name": "Byte",
   "object_name": "Byte", "access": "0x013F"},
  {"index": "0x2010", "subindex": 0, "hex": "02", "type": "USINT", "access": "ro", "name": "SubIndex 000",
   "object_name": "Record", "object_code": 9},
  {"index": "0x2010", "subindex": 1, "hex": "01", "type": "BOOL", "bits": 1, "name": "Flag", "access": "0x00BF"},
  {"index": "0x2010", "subindex": 2, "hex": "3412", "type": "UINT", "name": "Word", "access": "0x023F"}])";

std::vector<uint8_t> info_request(uint8_t opcode, std::vector<uint8_t> data) {
  // The header 0x8000 is service 8, SDO information. After the opcode come a reserved byte and the
  // 16 bit number of fragments left, 0 for a request that fits one telegram.
  std::vector<uint8_t> v = {0x00, 0x80, opcode, 0, 0, 0};
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

std::vector<uint8_t> words(const std::vector<uint16_t> &ws) {
  std::vector<uint8_t> v;
  for (uint16_t w : ws) {
    v.push_back(uint8_t(w));
    v.push_back(uint8_t(w >> 8));
  }
  return v;
}

// The service data of an answer in as many telegrams as it takes; every
// fragment but the last has bit 7 set, fragments left count down to 0.
std::vector<uint8_t> collect(bench &b, const std::vector<uint8_t> &request, uint8_t opcode, size_t *fragments) {
  std::vector<uint8_t> stream;
  auto t = b.exchange(request);
  *fragments = 0;
  for (;;) {
    EXPECT_GE(t.size(), 6u);
    // EXPECT_GE does not stop the function, so this return keeps the header reads below inside the
    // telegram. It also ends the loop when an expected fragment did not come.
    if (t.size() < 6) return stream;
    EXPECT_EQ(t[1], 0x80);
    EXPECT_EQ(t[2] & 0x7F, opcode);
    ++*fragments;
    stream.insert(stream.end(), t.begin() + 6, t.end());
    const uint16_t left = uint16_t(t[4] | t[5] << 8);
    if ((t[2] & 0x80) == 0) {
      EXPECT_EQ(left, 0);
      return stream;
    }
    EXPECT_GT(left, 0);
    // Later fragments arrive without a further request, so they are read and not exchanged.
    t = b.read_reply();
    if (!t.empty()) { EXPECT_EQ(uint16_t(t[4] | t[5] << 8), left - 1); }
  }
}

TEST(CoEServer, SdoInformationObjectLists) {
  bench b(128, kInfoDictionary);
  struct Row {
    uint16_t type;
    std::vector<uint16_t> answer;
  };
  // Type 0 asks for the lengths of the five lists, the others for a list itself. Bits 6 to 9 of
  // the access word put an object in lists 2 to 5: 0x007F has bit 6, 0x00BF bit 7, 0x013F bit 8
  // and 0x023F bit 9. One entry is enough, so 0x2010 is in list 3 by subindex 1 and in list 5 by
  // subindex 2.
  const Row rows[] = {
      // The sync manager objects come from the slave's two mailbox sync managers.
      {0, {0, 7, 1, 1, 1, 1}},
      {1, {1, 0x1000, 0x1C00, 0x1C10, 0x1C11, 0x2001, 0x2002, 0x2010}},
      {2, {2, 0x2001}},
      {3, {3, 0x2010}},
      {4, {4, 0x2002}},
      {5, {5, 0x2010}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.type);
    size_t fragments = 0;
    EXPECT_EQ(collect(b, info_request(1, words({row.type})), 2, &fragments), words(row.answer));
    EXPECT_EQ(fragments, 1u);
  }
  b.seg->sdo_info_fragment(0, 3);
  size_t fragments = 0;
  EXPECT_EQ(collect(b, info_request(1, words({1})), 2, &fragments),
            words({1, 0x1000, 0x1C00, 0x1C10, 0x1C11, 0x2001, 0x2002, 0x2010}));
  // Five fragments of 3 bytes and one of 1, with the fragments left counting from 5 down to 0.
  EXPECT_EQ(fragments, 6u) << "16 bytes in fragments of 3";
}

TEST(CoEServer, SdoInformationDescriptions) {
  bench b(128, kInfoDictionary);
  size_t fragments = 0;
  const auto text = [](const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &c) {
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  // The index and data type are followed by the highest subindex, the object code and the name
  // without a terminator. The record has data type 0.
  EXPECT_EQ(collect(b, info_request(3, words({0x2001})), 4, &fragments),
            cat(cat(words({0x2001, 6}), {0, 7}), text("UINT16 value")));
  EXPECT_EQ(collect(b, info_request(3, words({0x2010})), 4, &fragments),
            cat(cat(words({0x2010, 0}), {2, 9}), text("Record")));
  struct Row {
    uint16_t index;
    uint8_t sub, asked;
    std::vector<uint8_t> answer;
  };
  // The request asks by bit for unit (3), default (4), minimum (5) and maximum (6), and the answer
  // sets only the bits of what it has. For 0x2001 that turns 0x78 into 0x68, as it has no default.
  // The values follow in bit order before the name: unit 5 in 32 bits, then 0x0010 and 0x2000.
  const Row rows[] = {
      {0x2001, 0, 0x78,
       cat(cat(cat(words({0x2001}), {0, 0x68}), words({6, 16, 0x7F, 5, 0, 0x10, 0x2000})), text("UINT16 value"))},
      {0x2001, 0, 0x20, cat(cat(cat(words({0x2001}), {0, 0x20}), words({6, 16, 0x7F, 0x10})), text("UINT16 value"))},
      {0x2002, 0, 0x78, cat(cat(cat(words({0x2002}), {0, 0x10}), words({5, 8, 0x13F})), cat({7}, text("Byte")))},
      {0x2010, 1, 0x78, cat(cat(words({0x2010}), {1, 0x00}), cat(words({1, 1, 0xBF}), text("Flag")))},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.index);
    EXPECT_EQ(collect(b, info_request(5, cat(words({row.index}), {row.sub, row.asked})), 6, &fragments), row.answer);
  }
}

TEST(CoEServer, SdoInformationErrors) {
  bench b(128, kInfoDictionary);
  // The object exists in the dictionary, so the last row's code comes from this fault alone.
  b.seg->sdo_info_error(0, 0x2002, 0x08000000);
  struct Row {
    std::vector<uint8_t> request;
    uint32_t code;
  };
  const Row rows[] = {
      {info_request(3, words({0x2FFF})), 0x06020000},
      {info_request(5, {0xFF, 0x2F, 0, 0}), 0x06020000},
      {info_request(5, {0x10, 0x20, 7, 0}), 0x06090011},
      {info_request(9, {}), 0x05040001},
      {info_request(3, words({0x2002})), 0x08000000},
  };
  for (const Row &row : rows) {
    const auto t = b.exchange(row.request);
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t[2], 7);
    EXPECT_EQ(code_of(t), row.code);
  }
}

TEST(CoEServer, WithoutSdoInformationTheServiceIsNotSupported) {
  bench b(128, kInfoDictionary, R"(, "coe": {"sdo_info": false})");
  b.counter = 1;
  // The mailbox header by hand: a length of 8 for six bytes of information header and one word,
  // then address and channel at 0, then the type with counter 2 in the upper four bits.
  std::vector<uint8_t> area = {8, 0, 0, 0, 0, uint8_t(mailbox::TYPE_COE | 2 << 4)};
  const auto request = info_request(1, words({1}));
  area.insert(area.end(), request.begin(), request.end());
  // Filled up to the full mailbox, because the sync manager hands it over only when its last byte
  // is written.
  area.resize(128, 0);
  EXPECT_EQ(b.d->one(phys(FPWR, kStation, kOut, area)).wkc, 1);
  const datagram a = b.d->one(phys_read(FPRD, kStation, kOut + 128, 128));
  ASSERT_EQ(a.wkc, 1);
  EXPECT_EQ(a.data[5] & 0x0F, 0) << "a mailbox error reply";
  EXPECT_EQ(a.data[8] | a.data[9] << 8, mailbox::ERR_SERVICE_NOT_SUPPORTED);
}

}  // namespace coe_server_test
}  // namespace
