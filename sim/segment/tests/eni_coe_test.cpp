// The CoE objects a segment made from an ENI gives its slaves: identity,
// the PDO mappings and their entries, the PDO assignment of SM2 and SM3, and
// the objects the CoE init commands write; served as ETG.1000.6 has it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "coe_bench.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace eni_coe_test {

const std::string kFixtures = RAVN_FIXTURES_DIR;

// A failed load is only recorded as a non-fatal failure and a null pointer comes back, so a caller
// that can be handed a bad file has to check before it dereferences.
std::unique_ptr<segment> from(const std::string &path) {
  std::string error;
  auto seg = segment::from_eni(path, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

// The CoE client of the slave at position, with the ENI's mailbox and station address.
coe_bench eni_bench(const std::string &path, size_t position) {
  // The ENI is read twice: here for the station address and mailbox layout the client needs, then
  // again in from() for the segment the client talks to. The file must therefore exist until this
  // function returns.
  const auto bus = from_eni(path);
  EXPECT_TRUE(bus);
  const slave &s = bus->slaves.at(position);
  return coe_bench(from(path), position, s.fixed_addr, s.mailbox);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// coe_dc.xml with more CoE init commands on its CoE slave.
std::string eni_with_init_commands(const std::string &commands) {
  std::string text = read_file(kFixtures + "/eni/coe_dc.xml");
  // The match is exact, indentation and line break included, so reformatting the fixture breaks
  // the search. insert() then throws on npos, which ends the test instead of letting it run on an
  // unmodified ENI.
  const std::string anchor = "          </InitCmds>\n        </CoE>";
  const size_t at = text.find(anchor);
  EXPECT_NE(at, std::string::npos);
  text.insert(at, commands);
  // The process id keeps test programs running side by side apart. Within one process the path is
  // the same on each call, so a caller loads and removes its file before asking for the next one.
  const std::string path = testing::TempDir() + "/eni_coe_test_" + std::to_string(::getpid()) + ".xml";
  std::ofstream(path) << text;
  return path;
}

// The data is hex text in memory order and goes in unchecked, which lets a test write malformed
// bytes as well. A disabled command differs only in its Disabled element.
std::string coe_download(uint16_t index, uint8_t sub, const std::string &data, bool disabled = false) {
  char head[160];
  std::snprintf(head, sizeof head,
                "<InitCmd><Transition>PS</Transition><Ccs>1</Ccs><Index>#x%04x</Index><SubIndex>%u</SubIndex>",
                index, sub);
  // The inner parentheses make a std::string first; head and a literal are both plain character
  // pointers and could not be added.
  return head + ("<Data>" + data + "</Data>") + (disabled ? "<Disabled>1</Disabled>" : "") + "</InitCmd>\n";
}

using bytes = std::vector<uint8_t>;

// Entries are read straight from the segment's dictionary with coe_value, so no mailbox traffic or
// state change is involved.
TEST(EniCoE, SlavesGetTheObjectsTheEniDescribes) {
  struct Row {
    const char *eni;
    size_t slave;
    uint16_t index;
    uint8_t sub;
    std::optional<bytes> value;  // unset: no such entry
  };
  // Values stand low byte first. For 0x1600:1 the bytes 01 01 00 70 are 0x70000101: object 0x7000,
  // subindex 1, 1 bit. Entry 2 is a gap of 7 bits and entry 3 has 16 bits, so the PDO fills 1 + 7
  // + 16 = 24 bits, the 3 bytes to_safeop() configures.
  const Row rows[] = {
      // Identity from Info.
      {"coe_dc.xml", 1, 0x1018, 1, bytes{0x5a, 0x0a, 0, 0}},
      {"coe_dc.xml", 1, 0x1018, 2, bytes{0xe1, 0xc0, 0, 0}},
      {"coe_dc.xml", 1, 0x1018, 3, bytes{0, 0, 1, 0}},
      {"mailbox_sizes.xml", 1, 0x1018, 2, bytes{0xe2, 0xc0, 0, 0}},
      {"mailbox_sizes.xml", 2, 0x1018, 2, bytes{0xe3, 0xc0, 0, 0}},
      // Mappings: the count, then index << 16 | subindex << 8 | bit length, gaps included.
      {"coe_dc.xml", 1, 0x1600, 0, bytes{3}},
      {"coe_dc.xml", 1, 0x1600, 1, bytes{0x01, 0x01, 0x00, 0x70}},
      {"coe_dc.xml", 1, 0x1600, 2, bytes{0x07, 0, 0, 0}},
      {"coe_dc.xml", 1, 0x1600, 3, bytes{0x10, 0x02, 0x00, 0x70}},
      {"coe_dc.xml", 1, 0x1a00, 0, bytes{3}},
      {"coe_dc.xml", 1, 0x1a00, 1, bytes{0x01, 0x01, 0x00, 0x60}},
      {"coe_dc.xml", 1, 0x1a00, 3, bytes{0x10, 0x02, 0x00, 0x60}},
      // The mapped entries, zero, with their object's count; no object for a gap.
      {"coe_dc.xml", 1, 0x7000, 0, bytes{2}},
      {"coe_dc.xml", 1, 0x7000, 1, bytes{0}},
      {"coe_dc.xml", 1, 0x7000, 2, bytes{0, 0}},
      {"coe_dc.xml", 1, 0x6000, 1, bytes{0}},
      {"coe_dc.xml", 1, 0x6000, 2, bytes{0, 0}},
      {"coe_dc.xml", 1, 0x0000, 0, std::nullopt},
      // Assignment from Sm2 / Sm3.
      {"coe_dc.xml", 1, 0x1c12, 0, bytes{1}},
      {"coe_dc.xml", 1, 0x1c12, 1, bytes{0x00, 0x16}},
      {"coe_dc.xml", 1, 0x1c13, 0, bytes{1}},
      {"coe_dc.xml", 1, 0x1c13, 1, bytes{0x00, 0x1a}},
      // No process data, no PDO objects; no mailbox, no dictionary.
      {"mailbox_sizes.xml", 1, 0x1c12, 0, std::nullopt},
      {"mailbox_sizes.xml", 2, 0x1c13, 0, std::nullopt},
      {"coe_dc.xml", 0, 0x1018, 1, std::nullopt},
  };
  // Each ENI is loaded once, at its first row, and shared by the later ones. That is sound because
  // the rows only read.
  std::map<std::string, std::unique_ptr<segment>> segments;
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.eni) + " slave " + std::to_string(row.slave) + " " + std::to_string(row.index) +
                 ":" + std::to_string(row.sub));
    auto &seg = segments[row.eni];
    if (!seg) seg = from(kFixtures + "/eni/" + row.eni);
    ASSERT_TRUE(seg);
    // Both sides are optionals, so an unset value matches only a missing entry, not one that
    // exists with zero content.
    EXPECT_EQ(seg->coe_value(row.slave, row.index, row.sub), row.value);
  }
}

TEST(EniCoE, ObjectsTheInitCommandsWriteAreWritableVariables) {
  const std::string path = eni_with_init_commands(coe_download(0x8000, 1, "11223344") +
                                                  coe_download(0x8001, 0, "aabbcc") +
                                                  coe_download(0x8002, 0, "01", true) +
                                                  coe_download(0x7000, 2, "3412"));
  // The bench has loaded everything by the time it is constructed, so the temporary file can go
  // right after.
  coe_bench b = eni_bench(path, 1);
  std::remove(path.c_str());
  // The command's data sets only the size of the variable: "11223344" gives four bytes, still zero
  // until a client downloads to them.
  EXPECT_EQ(b.value(0x8000, 1), bytes(4, 0));
  EXPECT_EQ(b.value(0x8001, 0), bytes(3, 0));
  EXPECT_FALSE(b.seg->coe_value(1, 0x8002, 0)) << "a disabled command writes nothing";
  EXPECT_EQ(b.value(0x7000, 2), bytes(2, 0)) << "the mapped entry stays as the PDO gives it";

  // The command byte tells how many of the four data bytes count: 0x23 all four, 0x27 three, 0x2B
  // two. The number travels low byte first, so 0x44332211 is stored as 11 22 33 44.
  EXPECT_EQ(b.exchange(sdo(0x23, 0x8000, 1, 0x44332211)), download_answer(0x8000, 1));
  EXPECT_EQ(b.value(0x8000, 1), (bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(b.exchange(sdo(0x27, 0x8001, 0, 0x00ccbbaa)), download_answer(0x8001, 0));
  EXPECT_EQ(b.value(0x8001, 0), (bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(code_of(b.exchange(sdo(0x2B, 0x8000, 1, 0x1234))), 0x06070013u) << "shorter than the command's data";
}

TEST(EniCoE, InitCommandDataThatIsNotHexIsRefusedNamingTheSlave) {
  // One string has an odd number of digits, the other an even number with characters that are not
  // hex.
  for (const char *data : {"123", "12zz"}) {
    SCOPED_TRACE(data);
    const std::string path = eni_with_init_commands(coe_download(0x8000, 1, data));
    std::string error;
    EXPECT_FALSE(segment::from_eni(path, &error));
    std::remove(path.c_str());
    EXPECT_EQ(error, "slave 1: CoE InitCmd Data is not hexadecimal bytes");
  }
}

// The ENI's PS init commands for SM2, SM3 and their FMMUs, then SAFEOP.
void to_safeop(coe_bench &b) {
  namespace reg = ravnsim::segment::reg;
  // Sync manager records are 8 bytes apart, so +16 is SM2 and +24 is SM3; FMMU records are 16
  // apart. Outputs take logical bytes 0x01000000 to 0x01000002 and inputs the three after them,
  // without overlap.
  b.d->one(phys(FPWR, b.station, reg::SM0 + 16, sm_record(0x1100, 3, 0x64)));
  b.d->one(phys(FPWR, b.station, reg::SM0 + 24, sm_record(0x1180, 3, 0x20)));
  b.d->one(phys(FPWR, b.station, reg::FMMU0, fmmu_record(0x01000000, 3, 0, 7, 0x1100, 0, 2)));
  b.d->one(phys(FPWR, b.station, reg::FMMU0 + 16, fmmu_record(0x01000003, 3, 0, 7, 0x1180, 0, 1)));
  b.to_state(AL_SAFEOP);
}

TEST(EniCoE, TheServerAnswersThePdoAssignmentAndKeepsItToPreop) {
  coe_bench b = eni_bench(kFixtures + "/eni/coe_dc.xml", 1);
  // The list as the ENI gives it, entry by entry and whole.
  auto up = b.exchange(sdo(0x40, 0x1c12, 0));
  // An answer is two bytes of CoE header, the command, the index low byte first, the subindex,
  // then data from byte 6. 0x4F marks one valid data byte, 0x4B two and 0x43 four.
  EXPECT_EQ(up, (bytes{0x00, 0x30, 0x4F, 0x12, 0x1c, 0, 1, 0, 0, 0}));
  up = b.exchange(sdo(0x40, 0x1c12, 1));
  EXPECT_EQ(up, (bytes{0x00, 0x30, 0x4B, 0x12, 0x1c, 1, 0x00, 0x16, 0, 0}));
  up = b.exchange(sdo(0x50, 0x1c12, 0));
  // Complete access returns the whole list at once, with the count widened to 16 bits: 01 00, then
  // 0x1600 as 00 16.
  EXPECT_EQ(up, (bytes{0x00, 0x30, 0x43, 0x12, 0x1c, 0, 0x01, 0x00, 0x00, 0x16})) << "as the ENI's init command writes it";
  up = b.exchange(sdo(0x50, 0x1c13, 0));
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 6, up.end()), (bytes{0x01, 0x00, 0x00, 0x1a}));

  struct Row {
    const char *what;
    std::vector<uint8_t> request;
    uint32_t abort;  // 0: answered 0x60
  };
  // The rows run in order against one slave, so accepted writes persist. The assignment rows write
  // back the values already there, which keeps the later checks on 0x1c12 valid.
  const Row preop[] = {
      {"the ENI's complete-access init command", sdo(0x33, 0x1c12, 0, 0x16000001), 0},
      {"an assignment entry", sdo(0x2B, 0x1c12, 1, 0x1600), 0},
      {"an RxPDO entry", sdo(0x2B, 0x7000, 2, 0x1234), 0},
      {"a TxPDO entry", sdo(0x2B, 0x6000, 2, 0x1234), 0x06010002},
      {"a fixed mapping", sdo(0x23, 0x1a00, 1, 0x60000110), 0x06010002},
      {"three bytes into a UINT", sdo(0x27, 0x7000, 2, 0x123456), 0x06070012},
  };
  for (const Row &row : preop) {
    SCOPED_TRACE(row.what);
    const auto r = b.exchange(row.request);
    // Bytes 3 and 4 of the request hold the index and byte 5 the subindex: 0x12 and 0x1c give
    // 0x1c12.
    if (row.abort == 0) EXPECT_EQ(r, download_answer(row.request[4] << 8 | row.request[3], row.request[5]));
    else EXPECT_EQ(code_of(r), row.abort);
  }
  // 0x1234 from the accepted row is still there, so the refused three-byte download changed
  // nothing.
  EXPECT_EQ(b.value(0x7000, 2), (bytes{0x34, 0x12}));

  to_safeop(b);
  // The last request would write the list it already has and is refused too: the state decides,
  // not the value.
  for (const auto &request : {sdo(0x2B, 0x1c12, 1, 0x1601), sdo(0x2F, 0x1c12, 0, 0), sdo(0x33, 0x1c12, 0, 0x16000001)}) {
    const auto r = b.exchange(request);
    ASSERT_TRUE(is_abort(r));
    EXPECT_EQ(code_of(r), 0x08000022u) << "not writable outside PREOP";
    EXPECT_EQ(r[5], request[5]);
  }
  EXPECT_EQ(b.value(0x1c12, 1), (bytes{0x00, 0x16}));
  EXPECT_EQ(b.value(0x1c12, 0), bytes{1});
  up = b.exchange(sdo(0x40, 0x1c12, 1));
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 6, up.begin() + 8), (bytes{0x00, 0x16})) << "read in SAFEOP";
}

TEST(EniCoE, ASlaveWithoutProcessDataServesItsIdentityOnly) {
  coe_bench b = eni_bench(kFixtures + "/eni/mailbox_sizes.xml", 2);
  auto up = b.exchange(sdo(0x40, 0x1018, 2));
  EXPECT_EQ(up, (bytes{0x00, 0x30, 0x43, 0x18, 0x10, 2, 0xe3, 0xc0, 0, 0}));
  up = b.exchange(sdo(0x40, 0x1c12, 0));
  // The abort code says the object does not exist, as opposed to an assignment that exists with a
  // count of zero.
  EXPECT_EQ(code_of(up), 0x06020000u);
}

}  // namespace eni_coe_test
}  // namespace
