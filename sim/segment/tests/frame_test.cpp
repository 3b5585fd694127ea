// The frame engine: every command's addressing and working counter, the
// answer's form, and frames that must not be applied.
#include <gtest/gtest.h>

#include <random>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {
namespace frame_test {

// Three plain slaves; the second has an alias and a small RAM.
std::unique_ptr<segment> three() {
  std::string error;
  const auto bus = ravnsim::slaves::parse_json(R"({"slaves":[
      {"name":"a","esc":{"type":17,"ram_kib":4}},
      {"name":"b","alias":"0x0707","esc":{"type":34,"ram_kib":1}},
      {"name":"c","esc":{"type":51,"ram_kib":4,"dc":"64"}}]})", &error);
  EXPECT_TRUE(bus) << error;
  auto seg = segment::create(*bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

void set_stations(driver &d) {
  for (uint16_t i = 0; i < 3; ++i)
    ASSERT_EQ(d.one(phys(APWR, uint16_t(-i), reg::STATION_ADDRESS, le16(0x100 + i))).wkc, 1);
}

TEST(Frame, CommandsCountAsTheStandardSays) {
  auto seg = three();
  driver d{*seg};
  set_stations(d);
  struct row {
    const char *what;
    datagram dg;
    uint16_t wkc;
    std::vector<uint8_t> data;  // expected answer data (empty: not checked)
  };
  const row rows[] = {
      {"BRD ORs every slave's type", phys_read(BRD, 0, reg::TYPE, 1), 3, {0x11 | 0x22 | 0x33}},
      {"APRD addresses position 1", phys_read(APRD, 0xFFFF, reg::TYPE, 1), 1, {0x22}},
      {"APRD past the line", phys_read(APRD, 0xFFFC, reg::TYPE, 1), 0, {0}},
      {"FPRD by station address", phys_read(FPRD, 0x102, reg::TYPE, 1), 1, {0x33}},
      {"FPRD of an absent address", phys_read(FPRD, 0x999, reg::TYPE, 1), 0, {0}},
      {"FPRD by alias, not enabled", phys_read(FPRD, 0x0707, reg::TYPE, 1), 0, {0}},
      {"APWR", phys(APWR, 0, 0x1000, {1, 2}), 1, {1, 2}},
      {"FPWR", phys(FPWR, 0x101, 0x1000, {3, 4}), 1, {}},
      {"APRW reads the old value and writes", phys(APRW, 0, 0x1000, {9, 9}), 3, {1, 2}},
      {"FPRW", phys(FPRW, 0x100, 0x1000, {7, 7}), 3, {9, 9}},
      {"BWR", phys(BWR, 0, 0x1002, {0x5A}), 3, {}},
      {"BRW", phys(BRW, 0, 0x1002, {0x81}), 9, {0x5A | 0x81}},
      {"ARMW: position 1 reads, the others write", phys(ARMW, 0xFFFF, 0x1000, {0xEE, 0xEE}), 3, {3, 4}},
      // Each slave writes the data as it arrives: the first one's OR reaches the others.
      {"FRMW", phys(FRMW, 0x102, 0x1002, {0}), 3, {0x5A | 0x81}},
      {"a register without DC answers and counts", phys_read(FPRD, 0x101, reg::DC_BASE + 0x10, 8), 1,
       std::vector<uint8_t>(8, 0)},
      {"RAM beyond its size does not count", phys_read(FPRD, 0x101, 0x1400, 2), 0, {}},
      {"NOP passes", phys(NOP, 0, 0, {1}), 0, {1}},
      {"unknown command passes", phys(15, 0, 0, {1}), 0, {1}},
      {"LRD without FMMUs", logical(LRD, 0x10000, {0xAB}), 0, {0xAB}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const datagram a = d.one(r.dg);
    EXPECT_EQ(a.wkc, r.wkc);
    if (!r.data.empty()) {
      EXPECT_EQ(a.data, r.data);
    }
  }
  // ARMW: slave 0 wrote the incoming bytes, slave 2 the ones slave 1 read.
  EXPECT_EQ(seg->read(0, 0x1000, 2), (std::vector<uint8_t>{0xEE, 0xEE}));
  EXPECT_EQ(seg->read(1, 0x1000, 2), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(seg->read(2, 0x1000, 2), (std::vector<uint8_t>{3, 4}));
  // FRMW: the others wrote 0, the addressed one kept its byte.
  EXPECT_EQ(seg->read(0, 0x1002, 1)[0], 0);
  EXPECT_EQ(seg->read(2, 0x1002, 1)[0], 0x5A | 0x81);
}

TEST(Frame, AutoIncrementAndBroadcastCountTheAddressUp) {
  auto seg = three();
  driver d{*seg};
  const auto a = d.run({phys_read(BRD, 0, reg::TYPE, 1), phys_read(APRD, 0xFFFE, reg::TYPE, 1),
                        phys_read(FPRD, 0x1234, reg::TYPE, 1)});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].adp(), 3);
  EXPECT_EQ(a[1].adp(), 1);       // -2 + 3
  EXPECT_EQ(a[1].data[0], 0x33);
  EXPECT_EQ(a[2].adp(), 0x1234);  // configured addresses stay
}

TEST(Frame, AliasAddressesOnlyWhenEnabled) {
  auto seg = three();
  driver d{*seg};
  EXPECT_EQ(d.one(phys_read(APRD, 0xFFFF, reg::STATION_ALIAS, 2)).u16(), 0x0707);
  // The alias is read-only from the master's side.
  EXPECT_EQ(d.one(phys(APWR, 0xFFFF, reg::STATION_ALIAS, le16(1))).wkc, 1);
  EXPECT_EQ(seg->read16(1, reg::STATION_ALIAS), 0x0707);
  EXPECT_EQ(d.one(phys_read(FPRD, 0x0707, reg::TYPE, 1)).wkc, 0);
  d.one(phys(APWR, 0xFFFF, reg::DL_CONTROL + 3, {0x01}));
  const datagram a = d.one(phys_read(FPRD, 0x0707, reg::TYPE, 1));
  EXPECT_EQ(a.wkc, 1);
  EXPECT_EQ(a.data[0], 0x22);
}

TEST(Frame, RegistersKeepTheirWriteMasks) {
  auto seg = three();
  driver d{*seg};
  // Information, DL status and AL status are read-only; the write still counts.
  EXPECT_EQ(d.one(phys(BWR, 0, reg::TYPE, {0xFF, 0xFF})).wkc, 3);
  EXPECT_EQ(d.one(phys_read(APRD, 0, reg::TYPE, 1)).data[0], 0x11);
  d.one(phys(BWR, 0, reg::AL_STATUS, le16(0x0008)));
  EXPECT_EQ(seg->read16(0, reg::AL_STATUS), 0x0001);
  // Only the existing FMMUs take writes.
  d.one(phys(BWR, 0, reg::FMMU0 + 16 * 3, std::vector<uint8_t>(16, 0x11)));
  EXPECT_EQ(seg->read(0, reg::FMMU0 + 16 * 3, 1)[0], 0x11);     // 8 FMMUs by default
  d.one(phys(BWR, 0, reg::FMMU0 + 16 * 8, std::vector<uint8_t>(16, 0x11)));
  EXPECT_EQ(seg->read(0, reg::FMMU0 + 16 * 8, 1)[0], 0);
  // The DC block takes writes only where DC exists.
  d.one(phys(BWR, 0, reg::DC_OFFSET, le32(0xDEADBEEF)));
  EXPECT_EQ(seg->read32(0, reg::DC_OFFSET), 0u);
  EXPECT_EQ(seg->read32(2, reg::DC_OFFSET), 0xDEADBEEFu);
  EXPECT_EQ(seg->read16(2, reg::FEATURES) & 0x000C, 0x000C);
}

TEST(Frame, ErrorCountersClearOnWrite) {
  auto seg = three();
  driver d{*seg};
  seg->set_error_counter(1, 0x0301, 5);
  seg->set_error_counter(1, 0x030C, 6);
  seg->set_error_counter(1, 0x0311, 7);
  datagram a = d.one(phys_read(APRD, 0xFFFF, reg::ERROR_COUNTERS, 20));
  EXPECT_EQ(a.data[1], 5);
  EXPECT_EQ(a.data[12], 6);
  EXPECT_EQ(a.data[17], 7);
  d.one(phys(APWR, 0xFFFF, 0x0300, {0}));
  a = d.one(phys_read(APRD, 0xFFFF, reg::ERROR_COUNTERS, 20));
  EXPECT_EQ(a.data[1], 0);
  EXPECT_EQ(a.data[12], 6);  // a counter of its own
  EXPECT_EQ(a.data[17], 7);
  d.one(phys(APWR, 0xFFFF, reg::ERROR_COUNTERS, std::vector<uint8_t>(20, 0)));
  EXPECT_EQ(d.one(phys_read(APRD, 0xFFFF, reg::ERROR_COUNTERS, 20)).data, std::vector<uint8_t>(20, 0));
}

TEST(Frame, AnswerIsMarkedPaddedAndTimed) {
  auto seg = three();
  const auto frame = build({phys_read(BRD, 0, reg::TYPE, 1)});
  ASSERT_LT(frame.size(), 60u);
  const auto a = seg->process(frame.data(), frame.size(), 5000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->frame.size(), 60u);
  EXPECT_EQ(a->frame[6], kMasterMac[0] | 0x02);
  EXPECT_TRUE(std::equal(frame.begin() + 7, frame.begin() + 12, a->frame.begin() + 7));
  // Wire time of a 60-byte frame (72 bytes with preamble and FCS) plus each
  // cable there and back, and one forwarding per move between open ports:
  // port 0 to 1 and back in the first two slaves, port 0 to 0 in the last.
  const uint64_t expected = 5000 + 72 * 80 + 3 * 2 * 10 + 5 * 300;
  EXPECT_EQ(a->time_ns, expected);
  const auto delays = seg->delays();
  ASSERT_EQ(delays.size(), 3u);
  EXPECT_EQ(delays[2].from_master_ns, 10 + 300 + 10 + 300 + 10u);
}

TEST(Frame, IrqCarriesTheMaskedEventRequests) {
  auto seg = three();
  driver d{*seg};
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).irq, 0);
  d.one(phys(APWR, 0, reg::ECAT_EVENT_MASK, le16(0x0008)));  // AL status event
  d.one(phys(APWR, 0, reg::AL_CONTROL, le16(0x0003)));       // refused: the status changes
  EXPECT_EQ(d.one(phys_read(APRD, 0xFFFF, reg::TYPE, 1)).irq, 0x0008);
  d.one(phys_read(APRD, 0, reg::AL_STATUS, 2));              // reading clears it
  EXPECT_EQ(d.one(phys_read(APRD, 0xFFFF, reg::TYPE, 1)).irq, 0);
}

// ---- frames that must not be applied ----------------------------------------------

TEST(Frame, MalformedFramesAreNeitherAppliedNorAnswered) {
  auto seg = three();
  const auto good = build({phys(BWR, 0, 0x1000, {0x42, 0x42})});
  struct row {
    const char *what;
    std::vector<uint8_t> frame;
  };
  std::vector<row> rows;
  rows.push_back({"empty", {}});
  rows.push_back({"Ethernet header only", std::vector<uint8_t>(good.begin(), good.begin() + 14)});
  for (size_t cut : {size_t{15}, size_t{20}, size_t{27}, good.size() - 1})
    rows.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + cut)});
  auto other_type = good;
  other_type[13] = 0x00;
  rows.push_back({"IPv4 EtherType", other_type});
  auto header_type = good;
  header_type[15] = 0x20;
  rows.push_back({"EtherCAT header type 2", header_type});
  auto long_len = good;
  long_len[16 + 6] = 0xFF;
  long_len[16 + 7] = 0x07;
  rows.push_back({"datagram length past the end", long_len});
  auto more = good;
  more[16 + 7] |= 0x80;
  rows.push_back({"more-follows without a datagram", more});
  auto huge = build({phys(BWR, 0, 0x1000, std::vector<uint8_t>(1490, 0x42))});
  rows.push_back({"longer than 1514 bytes", huge});
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(seg->process(r.frame.data(), r.frame.size(), 1000));
  }
  EXPECT_EQ(seg->read(1, 0x1000, 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(seg->read(0, reg::ERROR_COUNTERS, 1)[0], rows.size());
  EXPECT_EQ(seg->read(1, reg::ERROR_COUNTERS, 1)[0], 0);
  EXPECT_EQ(seg->counts().invalid, rows.size());
  EXPECT_TRUE(seg->process(good.data(), good.size(), 2000));
  EXPECT_EQ(seg->read(1, 0x1000, 2), (std::vector<uint8_t>{0x42, 0x42}));
}

TEST(Frame, RandomBytesNeverCrashOrOverrun) {
  auto seg = three();
  std::mt19937 rng(1234);
  uint64_t t = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> f(rng() % 1600);
    for (auto &b : f) b = static_cast<uint8_t>(rng());
    if (f.size() >= 16 && i % 2) {  // mostly EtherCAT, so datagrams are walked
      f[12] = 0x88;
      f[13] = 0xA4;
      f[15] = static_cast<uint8_t>((f[15] & 0x0F) | 0x10);
    }
    const auto a = seg->process(f.data(), f.size(), t += 1000);
    if (a) {
      EXPECT_GE(a->frame.size(), 60u);
      EXPECT_LE(a->frame.size(), 1514u);
    }
  }
  // Datagrams of every command at the top of the address space.
  for (uint8_t c = 0; c < 16; ++c) {
    const auto f = build({phys(c, 0, 0xFFFF, std::vector<uint8_t>(1000, 0xA5)),
                          logical(c, 0xFFFFFFFF, std::vector<uint8_t>(400, 0x5A))});
    seg->process(f.data(), f.size(), t += 1000);
  }
  EXPECT_EQ(seg->counts().received, 3016u);
}

}  // namespace frame_test
}  // namespace
