// The FoE and VoE servers a slave description gets: reads in packets of the
// read mailbox, writes acknowledged packet by packet and stored only when
// whole, the refusals, BUSY and ERR faults, FoE alone in BOOT, and VoE
// telegrams recorded and echoed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_builder.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace foe_voe_server_test {

constexpr uint16_t kStation = 0x1001;
constexpr uint16_t kOut = 0x1000, kIn = 0x1200, kBootOut = 0x1400, kBootIn = 0x1800;
constexpr uint16_t kOutSize = 128, kInSize = 128, kBootSize = 512;

enum : uint8_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERR = 5, BUSY = 6 };

struct bench {
  std::unique_ptr<segment> seg;
  std::unique_ptr<driver> d;
  uint16_t out_at = kOut, out_size = kOutSize, in_at = kIn, in_size = kInSize;
  uint8_t counter = 0;

  // The standard areas' lengths as the slave's description gives them (at
  // most 512 each).
  explicit bench(uint16_t out = kOutSize, uint16_t in = kInSize) : out_size(out), in_size(in) {
    std::string error;
    const auto bus = parse_json(R"({"slaves":[{"name":"foe","mailbox":{"out_start":"0x1000","out_size":)" +
                                    std::to_string(out) + R"(,
        "in_start":"0x1200","in_size":)" + std::to_string(in) + R"(,"boot_out_start":"0x1400","boot_out_size":512,
        "boot_in_start":"0x1800","boot_in_size":512,"protocols":["CoE","FoE","VoE"]},
        "foe":{"size_limit":1000,"files":[{"name":"a.bin","size":232,"seed":3},
          {"name":"secret","hex":"0102","password":"0x1234"},
          {"name":"fixed","hex":"05","read_only":true},
          {"name":"fw.efw","size":0,"bootstrap_only":true}]},
        "voe":{"echo":true}}]})",
                                &error);
    EXPECT_TRUE(bus) << error;
    seg = segment::create(*bus, &error);
    EXPECT_TRUE(seg) << error;
    d = std::make_unique<driver>(driver{*seg});
    d->one(phys(APWR, 0, reg::STATION_ADDRESS, le16(kStation)));
  }

  void enter(uint8_t state) {
    if (state == AL_BOOT) {
      out_at = kBootOut, in_at = kBootIn, out_size = in_size = kBootSize;
    }
    d->one(phys(FPWR, kStation, reg::SM0, sm_record(out_at, out_size, 0x26)));
    d->one(phys(FPWR, kStation, reg::SM0 + 8, sm_record(in_at, in_size, 0x22)));
    d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(state)));
    EXPECT_TRUE(d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), state, 3));
  }

  void write(uint8_t type, const std::vector<uint8_t> &body) {
    counter = static_cast<uint8_t>(counter % 7 + 1);
    const uint16_t n = static_cast<uint16_t>(body.size());
    std::vector<uint8_t> area = {uint8_t(n), uint8_t(n >> 8), 0, 0, 0, uint8_t(type | counter << 4)};
    area.insert(area.end(), body.begin(), body.end());
    area.resize(out_size, 0);
    EXPECT_EQ(d->one(phys(FPWR, kStation, out_at, area)).wkc, 1);
    d->one(phys_read(FPRD, kStation, reg::AL_STATUS, 2));  // the slave's turn takes it
  }
  void foe(uint8_t opcode, uint32_t value, const std::vector<uint8_t> &rest = {}) {
    std::vector<uint8_t> body = {opcode, 0};
    const auto v = le32(value);
    body.insert(body.end(), v.begin(), v.end());
    body.insert(body.end(), rest.begin(), rest.end());
    write(mailbox::TYPE_FOE, body);
  }
  void foe(uint8_t opcode, uint32_t value, const std::string &name) {
    foe(opcode, value, std::vector<uint8_t>(name.begin(), name.end()));
  }
  // The next message behind SM1 (header and data), empty when none.
  std::vector<uint8_t> read() {
    const datagram a = d->one(phys_read(FPRD, kStation, in_at, in_size));
    if (a.wkc != 1) return {};
    const size_t n = mailbox::HEADER + (a.data[0] | a.data[1] << 8);
    return {a.data.begin(), a.data.begin() + std::min(n, a.data.size())};
  }
  // The next FoE answer: opcode, the u32, and what follows.
  struct answer {
    uint8_t opcode = 0;
    uint32_t value = 0;
    std::vector<uint8_t> rest;
  };
  answer foe_answer() {
    const std::vector<uint8_t> m = read();
    answer a;
    if (m.size() < 12 || mailbox::type_of(m) != mailbox::TYPE_FOE) {
      ADD_FAILURE() << "no FoE answer";
      return a;
    }
    a.opcode = m[6];
    a.value = m[8] | m[9] << 8 | m[10] << 16 | static_cast<uint32_t>(m[11]) << 24;
    a.rest.assign(m.begin() + 12, m.end());
    return a;
  }
};

// The code of a mailbox error reply, 0 when the message is none.
uint16_t error_code(const std::vector<uint8_t> &m) {
  return m.size() >= 10 && mailbox::type_of(m) == mailbox::TYPE_ERROR ? static_cast<uint16_t>(m[8] | m[9] << 8) : 0;
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

TEST(FoEServer, ReadsInPacketsOfTheReadMailboxEndingWithAnEmptyOne) {
  bench b;
  b.enter(AL_PREOP);
  const std::vector<uint8_t> file = foe_seeded_content(232, 3);  // two full packets of 116
  b.foe(RRQ, 0, "a.bin");
  std::vector<uint8_t> got;
  for (uint32_t n = 1; n <= 3; ++n) {
    const auto a = b.foe_answer();
    ASSERT_EQ(a.opcode, DATA);
    ASSERT_EQ(a.value, n);
    EXPECT_EQ(a.rest.size(), n < 3 ? 116u : 0u);
    got.insert(got.end(), a.rest.begin(), a.rest.end());
    b.foe(ACK, n);
  }
  EXPECT_EQ(got, file);
  EXPECT_TRUE(b.read().empty());  // the last ACK ends it without an answer
  // An ACK of another packet than the one sent is an error.
  b.foe(RRQ, 0, "a.bin");
  EXPECT_EQ(b.foe_answer().value, 1u);
  b.foe(ACK, 2);
  const auto e = b.foe_answer();
  EXPECT_EQ(e.opcode, ERR);
  EXPECT_EQ(e.value, 0x8005u);
  const auto seen = b.seg->foe_packets(0);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].opcode, RRQ);
  EXPECT_EQ(seen[0].length, 5u);
  EXPECT_EQ(seen[3].opcode, ACK);
  EXPECT_EQ(seen[3].value, 3u);
}

// The read area alone sizes a read's DATA, larger or smaller than the write
// area; a write's DATA end at a packet shorter than the write area's.
TEST(FoEServer, ReadPacketsFollowTheReadAreaAndWritePacketsTheWriteArea) {
  struct Row {
    uint16_t out, in;
    std::vector<size_t> sizes;  // of the read's DATA, in order
  };
  const Row rows[] = {
      {128, 512, {500, 500, 200}},
      {512, 128, {116, 116, 116, 116, 116, 116, 116, 116, 116, 116, 40}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.out) + "/" + std::to_string(row.in));
    bench b(row.out, row.in);
    b.enter(AL_PREOP);
    const auto file = bytes(1200, 4);
    ASSERT_TRUE(b.seg->set_foe_file(0, "r.bin", file));
    b.foe(RRQ, 0, "r.bin");
    std::vector<uint8_t> got;
    for (uint32_t n = 1; n <= row.sizes.size(); ++n) {
      const auto a = b.foe_answer();
      ASSERT_EQ(a.opcode, DATA);
      ASSERT_EQ(a.value, n);
      EXPECT_EQ(a.rest.size(), row.sizes[n - 1]);
      got.insert(got.end(), a.rest.begin(), a.rest.end());
      b.foe(ACK, n);
    }
    EXPECT_EQ(got, file);
    EXPECT_TRUE(b.read().empty()) << "the last ACK ends the read";

    // A write: a packet of the read area's size less the headers is full
    // only when the write area is that large.
    const size_t full = row.out - 12u, other = row.in - 12u;
    b.foe(WRQ, 0, "w.bin");
    EXPECT_EQ(b.foe_answer().value, 0u);
    b.foe(DATA, 1, bytes(std::min(full, other), 5));
    EXPECT_EQ(b.foe_answer().value, 1u);
    EXPECT_EQ(b.seg->foe_file(0, "w.bin").has_value(), other < full) << "stored at the short packet";
  }
}

TEST(FoEServer, RefusalsAnswerErrWithCodeAndText) {
  struct row {
    uint8_t opcode;
    const char *name;
    uint32_t password;
    uint32_t code;
  };
  const row rows[] = {
      {RRQ, "nothing.bin", 0, 0x8001},  {RRQ, "secret", 0x1111, 0x8002}, {RRQ, "fw.efw", 0, 0x8008},
      {WRQ, "fw.efw", 0, 0x8008},       {WRQ, "fixed", 0, 0x8002},
  };
  bench b;
  b.enter(AL_PREOP);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    b.foe(r.opcode, r.password, r.name);
    const auto a = b.foe_answer();
    EXPECT_EQ(a.opcode, ERR);
    EXPECT_EQ(a.value, r.code);
    EXPECT_FALSE(a.rest.empty());
  }
  // The right password opens it; names are exact bytes.
  b.foe(RRQ, 0x1234, "secret");
  const auto a = b.foe_answer();
  EXPECT_EQ(a.opcode, DATA);
  EXPECT_EQ(a.rest, (std::vector<uint8_t>{1, 2}));
  b.foe(RRQ, 0, "A.bin");
  EXPECT_EQ(b.foe_answer().value, 0x8001u);
}

TEST(FoEServer, AWriteIsStoredOnlyWhenItsShortLastPacketArrives) {
  bench b;
  b.enter(AL_PREOP);
  const auto first = bytes(116, 1), last = bytes(40, 2);
  b.foe(WRQ, 0, "new.bin");
  EXPECT_EQ(b.foe_answer().opcode, ACK);
  b.foe(DATA, 1, first);
  EXPECT_EQ(b.foe_answer().value, 1u);
  EXPECT_FALSE(b.seg->foe_file(0, "new.bin"));
  b.foe(DATA, 2, last);
  const auto a = b.foe_answer();
  EXPECT_EQ(a.opcode, ACK);
  EXPECT_EQ(a.value, 2u);
  std::vector<uint8_t> whole = first;
  whole.insert(whole.end(), last.begin(), last.end());
  EXPECT_EQ(b.seg->foe_file(0, "new.bin"), whole);

  // Broken writes leave the old content: a packet out of order, a new
  // request in the middle, a file beyond the size limit.
  b.foe(WRQ, 0, "new.bin");
  b.foe_answer();
  b.foe(DATA, 2, first);
  EXPECT_EQ(b.foe_answer().value, 0x8005u);
  b.foe(WRQ, 0, "new.bin");
  b.foe_answer();
  b.foe(DATA, 1, first);
  b.foe_answer();
  b.foe(WRQ, 0, "other.bin");
  EXPECT_EQ(b.foe_answer().value, 0u);
  b.foe(WRQ, 0, "new.bin");
  b.foe_answer();
  for (uint32_t n = 1; n <= 9; ++n) {
    b.foe(DATA, n, first);
    const auto r = b.foe_answer();
    if (n < 9) EXPECT_EQ(r.opcode, ACK);
    else EXPECT_EQ(r.value, 0x8003u);  // 9 x 116 > 1000
  }
  EXPECT_EQ(b.seg->foe_file(0, "new.bin"), whole);
}

TEST(FoEServer, BusyAnswersAreRepeatedThenTheTransferGoesOn) {
  bench b;
  b.enter(AL_PREOP);
  // Write: DATA 1 answered BUSY twice and taken the third time.
  b.seg->foe_busy(0, 2);
  b.foe(WRQ, 0, "w.bin");
  b.foe_answer();
  for (uint16_t done = 1; done <= 2; ++done) {
    b.foe(DATA, 1, bytes(116, 5));
    const auto a = b.foe_answer();
    EXPECT_EQ(a.opcode, BUSY);
    EXPECT_EQ(a.value, done | 2u << 16);
  }
  b.foe(DATA, 1, bytes(116, 5));
  EXPECT_EQ(b.foe_answer().opcode, ACK);
  b.foe(DATA, 2, std::vector<uint8_t>{});
  EXPECT_EQ(b.foe_answer().value, 2u);
  EXPECT_EQ(b.seg->foe_file(0, "w.bin"), bytes(116, 5));
  EXPECT_EQ(b.seg->foe_repeat_counts(0).data, 2u);

  // Read: the ACK of DATA 1 answered BUSY, then the same ACK brings DATA 2.
  b.foe(RRQ, 0, "a.bin");
  EXPECT_EQ(b.foe_answer().value, 1u);
  b.seg->foe_busy(0, 1);
  b.foe(ACK, 1);
  EXPECT_EQ(b.foe_answer().opcode, BUSY);
  b.foe(ACK, 1);
  const auto a = b.foe_answer();
  EXPECT_EQ(a.opcode, DATA);
  EXPECT_EQ(a.value, 2u);
  EXPECT_EQ(b.seg->foe_repeat_counts(0).acks, 1u);
}

TEST(FoEServer, AnErrorSetForAPacketEndsTheTransferOnce) {
  bench b;
  b.enter(AL_PREOP);
  b.seg->foe_error_at(0, 2, 0x8004, "stop here");
  b.foe(RRQ, 0, "a.bin");
  b.foe_answer();
  b.foe(ACK, 1);
  const auto a = b.foe_answer();
  EXPECT_EQ(a.opcode, ERR);
  EXPECT_EQ(a.value, 0x8004u);
  EXPECT_EQ(std::string(a.rest.begin(), a.rest.end()), "stop here");
  b.foe(RRQ, 0, "a.bin");
  b.foe_answer();
  b.foe(ACK, 1);
  EXPECT_EQ(b.foe_answer().opcode, DATA);
}

TEST(FoEServer, InBootOnlyFoEIsServedThroughTheBootstrapAreas) {
  bench b;
  b.enter(AL_BOOT);
  b.write(mailbox::TYPE_COE, {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(error_code(b.read()), mailbox::ERR_UNSUPPORTED_PROTOCOL);
  b.write(mailbox::TYPE_VOE, {2, 0, 0, 0, 1, 0});
  EXPECT_EQ(error_code(b.read()), mailbox::ERR_UNSUPPORTED_PROTOCOL);
  const auto firmware = bytes(600, 9);  // 500 + 100 in the 512-byte area
  b.foe(WRQ, 0, "fw.efw");
  EXPECT_EQ(b.foe_answer().opcode, ACK);
  b.foe(DATA, 1, std::vector<uint8_t>(firmware.begin(), firmware.begin() + 500));
  EXPECT_EQ(b.foe_answer().value, 1u);
  b.foe(DATA, 2, std::vector<uint8_t>(firmware.begin() + 500, firmware.end()));
  EXPECT_EQ(b.foe_answer().value, 2u);
  EXPECT_EQ(b.seg->foe_file(0, "fw.efw"), firmware);
  b.foe(RRQ, 0, "fw.efw");
  EXPECT_EQ(b.foe_answer().rest.size(), 500u);
}

TEST(FoEServer, ShortTelegramsAreRefused) {
  bench b;
  b.enter(AL_PREOP);
  b.write(mailbox::TYPE_FOE, {RRQ, 0, 0, 0});
  EXPECT_EQ(error_code(b.read()), mailbox::ERR_SIZE_TOO_SHORT);
  b.foe(RRQ, 0, std::string());
  EXPECT_EQ(b.foe_answer().value, 0x8004u);
}

TEST(VoEServer, RecordsEchoesAndRefusesShortData) {
  bench b;
  b.enter(AL_PREOP);
  const std::vector<uint8_t> telegram = {2, 0, 0, 0, 1, 0, 0xDE, 0xAD, 0xBE, 0xEF};
  b.write(mailbox::TYPE_VOE, telegram);
  const auto echo = b.read();
  ASSERT_EQ(echo.size(), 16u);
  EXPECT_EQ(mailbox::type_of(echo), mailbox::TYPE_VOE);
  EXPECT_EQ(std::vector<uint8_t>(echo.begin() + 6, echo.end()), telegram);
  const auto seen = b.seg->voe_telegrams(0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].vendor_id, 2u);
  EXPECT_EQ(seen[0].vendor_type, 1u);
  EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));

  b.write(mailbox::TYPE_VOE, {2, 0, 0, 0, 1});
  EXPECT_EQ(error_code(b.read()), mailbox::ERR_SIZE_TOO_SHORT);
  b.seg->set_voe_echo(0, false);
  b.write(mailbox::TYPE_VOE, {2, 0, 0, 0, 1, 0});
  EXPECT_TRUE(b.read().empty());
  EXPECT_EQ(b.seg->voe_telegrams(0).size(), 2u);

  // Unsolicited telegrams of any length from the header on.
  EXPECT_TRUE(b.seg->push_voe(0, 7, 3, {}));
  const auto pushed = b.read();
  EXPECT_EQ(pushed.size(), 12u);
  EXPECT_EQ(pushed[6], 7);
  EXPECT_EQ(pushed[10], 3);
}

}  // namespace foe_voe_server_test
}  // namespace
