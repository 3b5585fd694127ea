// Slave memory, the SII EEPROM and the segment scanner through the real send
// path against a simulated line of five slaves (the fake driver with the
// segment behind it), the segment's capture judged by tshark.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/scanner.h"
#include "ravnsim/segment/segment.h"
#include "ravnsim/segment/sii.h"
#include "tests/scanner_support.h"
#include "tests/sim/segment_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"

namespace ravn::test {
namespace {
namespace scanner_segment_itest {

// Each test builds a fresh Line, so no slave, clock or capture state passes from one test to the
// next. The calls go into the master, out through the fake driver's responder into the simulated
// segment, and back as answers. Results are then judged from outside the master too: by what the
// driver recorded as sent, and by the segment's own registers and EEPROM images. The slaves'
// alias, product code, revision and serial number each contain the slave's position, so data
// credited to the wrong slave shows up as a mismatch.
constexpr size_t kSlaves = 5;

std::unique_ptr<ravnsim::segment::segment> five_slaves() {
  std::string json = R"({"slaves":[)";
  for (size_t i = 0; i < kSlaves; ++i) {
    if (i != 0) json += ",";
    // JSON has no hexadecimal numbers, so the values go in as decimal text: slave 3 gets alias
    // 259, which is 0x103, and serial number 7003.
    json += R"({"name":"s)" + std::to_string(i) + R"(","alias":)" + std::to_string(0x100 + i) +
            R"(,"vendor_id":)" + std::to_string(0x2A) + R"(,"product_code":)" + std::to_string(0x1000 + i) +
            R"(,"revision_no":)" + std::to_string(0x20000 + i) + R"(,"serial_no":)" + std::to_string(7000 + i) +
            R"(,"esc":{"type":17,"ram_kib":4}})";
  }
  json += "]}";
  std::string error;
  const auto bus = ravnsim::slaves::parse_json(json, &error);
  EXPECT_TRUE(bus) << error;
  auto segment = ravnsim::segment::segment::create(*bus, &error);
  EXPECT_TRUE(segment) << error;
  return segment;
}

// The top byte is widened before its shift because a uint8_t promotes to signed int, where a byte
// of 0x80 or more shifted by 24 would reach the sign bit. Bytes 03 00 02 00 give 0x20003.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The member order matters. The responder in the driver keeps a reference to the segment and the
// master holds a raw pointer to params, so both are declared earlier and destroyed later than
// their users. The capture name likewise needs dir first.
struct Line {
  Line() {
    m.get()->params = params.get();
    EXPECT_TRUE(segment->start_capture(capture));
  }
  ~Line() { segment->stop_capture(); }

  TempDir dir;
  std::string capture = dir.file("scanner.pcap");
  std::unique_ptr<ravnsim::segment::segment> segment = five_slaves();
  std::unique_ptr<tagEcatIniParams> params = default_params();
  FakeDriver driver{FakeDriver::Mode::Thread, segment_responder(*segment), std::chrono::microseconds(50)};
  Connected m{driver};
  osal::ManualClock clock;
  osal::ScopedClock scoped{clock};

  // A running total since the driver was made; tests take the difference around a call.
  size_t frames() { return driver.sent().size(); }
};

TEST(ScannerSegment, CountsFiveSlavesAndResetsThePortsBeforeEveryCount) {
  Line l;
  for (int i = 0; i < 2; ++i) {
    // The redundant count starts at 9 so that a scan which leaves it unwritten fails the check for
    // 0.
    uint16_t total = 0, main = 0, redundant = 9;
    ASSERT_EQ(EcatSSScanSlaveCount(l.m.get(), &total, &main, &redundant), ECAT_S_OK);
    EXPECT_EQ(total, kSlaves);
    EXPECT_EQ(main, kSlaves);
    EXPECT_EQ(redundant, 0);
  }
  std::vector<uint8_t> commands;
  for (const Datagram& d : sent_datagrams(l.driver)) commands.push_back(d.cmd);
  // The list covers everything sent since the Line was built: two port writes, then the counting
  // read, once per scan. An extra datagram from any other source would break the match.
  const std::vector<uint8_t> expected = {ECAT_CMD_BWR, ECAT_CMD_BWR, ECAT_CMD_BRD,
                                         ECAT_CMD_BWR, ECAT_CMD_BWR, ECAT_CMD_BRD};
  EXPECT_EQ(commands, expected);
  // Read from the segment's memory, not from the frames, which shows that the broadcast took
  // effect in each slave.
  for (size_t s = 0; s < kSlaves; ++s) EXPECT_EQ(l.segment->read(s, 0x0101, 1)[0], 0x55);

  const size_t before = l.frames();
  ASSERT_EQ(EcatSSResetPortsToAuto(l.m.get()), ECAT_S_OK);
  EXPECT_EQ(l.frames() - before, 2u);
}

TEST(ScannerSegment, IdentityAndAliasOfAllSlavesInTheFramesOfOne) {
  Line l;
  uint8_t one[16];
  size_t before = l.frames();
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), 1, nullptr, 16, 1, 16, one, nullptr), ECAT_S_OK);
  const size_t framesOfOne = l.frames() - before;

  std::vector<uint8_t> identity(kSlaves * 16);
  before = l.frames();
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), kSlaves, nullptr, 16, 1, 16, identity.data(), nullptr),
            ECAT_S_OK);
  // The slaves' datagrams have to share frames: the number of frames depends on the steps of an
  // EEPROM read, not on how many slaves are read. The cost for one slave is measured above, so no
  // fixed number is assumed here.
  EXPECT_EQ(l.frames() - before, framesOfOne);
  for (size_t s = 0; s < kSlaves; ++s) {
    // Results lie one after another, 16 bytes per slave, so slave 3 starts at byte 48 and holds
    // 0x2A, 0x1003, 0x20003 and 7003.
    const uint8_t* id = &identity[s * 16];
    EXPECT_EQ(le32(id), 0x2Au);
    EXPECT_EQ(le32(id + 4), 0x1000u + s);
    EXPECT_EQ(le32(id + 8), 0x20000u + s);
    EXPECT_EQ(le32(id + 12), 7000u + s);
  }

  // Spells out the positions that the null pointer stood for in the identity read. The offset
  // counts bytes, so 8 is word 4, the alias.
  const uint16_t positions[] = {0, 1, 2, 3, 4};
  std::vector<uint8_t> aliases(kSlaves * 2);
  std::vector<uint32_t> results(kSlaves, 0);
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), kSlaves, positions, 8, 1, 2, aliases.data(),
                                                results.data()),
            ECAT_S_OK);
  for (size_t s = 0; s < kSlaves; ++s) {
    EXPECT_EQ(read_le16(&aliases[s * 2]), 0x100 + s);
    EXPECT_EQ(results[s], ECAT_S_OK);
  }
}

TEST(ScannerSegment, WriteReadsBackAndTheChecksumIsRight) {
  Line l;
  const uint16_t positions[] = {3};
  // The EEPROM is organised in 16-bit words, so three bytes from 0x20 end in the middle of the
  // word at 0x22. Its other byte, 0x23, has to survive the write and is noted here first.
  const uint8_t before23 = l.segment->eeprom(3)[0x23];
  const uint8_t data[] = {0xC1, 0xC2, 0xC3};
  ASSERT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(l.m.get(), 1, positions, 0x20, 3, data, nullptr), ECAT_S_OK);
  uint8_t back[4] = {};
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), 1, positions, 0x20, 0, 4, back, nullptr), ECAT_S_OK);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(back[3], before23);
  EXPECT_EQ(l.segment->eeprom(3)[0x23], before23);

  // Word 4 (the alias) changed: the checksum no longer holds until updated.
  const uint16_t alias[] = {0x7777};
  ASSERT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(l.m.get(), 1, positions, 8, 2, reinterpret_cast<const uint8_t*>(alias),
                                               nullptr),
            ECAT_S_OK);
  EXPECT_FALSE(ravnsim::segment::sii_checksum_ok(l.segment->eeprom(3)));
  ASSERT_EQ(EcatUpdateEEPROMChecksum(l.m.get(), 1, positions, nullptr), ECAT_S_OK);
  const std::vector<uint8_t> image = l.segment->eeprom(3);
  // The checksum covers bytes 0 to 13 and is stored in byte 14. The alias in bytes 8 and 9
  // therefore affects it, while the earlier write at 0x20 does not.
  EXPECT_EQ(ravnsim::segment::sii_crc8(image.data(), 14), image[14]);
  EXPECT_EQ(image[15], 0);
}

TEST(ScannerSegment, HeldAndBusySlavesAndTheEepromGivenBack) {
  Line l;
  for (size_t s = 0; s < kSlaves; ++s) l.segment->set_eeprom_offered(s, true);
  l.segment->set_eeprom_held(1, true);
  // Taken after the hold is set, so the comparison below shows that the denied read left the
  // slave's EEPROM configuration register as it was.
  const std::vector<uint8_t> held = l.segment->read(1, 0x0500, 2);
  const uint16_t one[] = {1};
  uint8_t buffer[kSlaves * 4] = {};
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), 1, one, 0, 0, 4, buffer, nullptr), ECAT_E_EEPROM_DENIED);
  EXPECT_EQ(l.segment->read(1, 0x0500, 2), held);

  l.segment->set_eeprom_held(1, false);
  // Ten polls more than the configured retries, so slave 2 is still busy when the master gives up
  // on it.
  l.segment->set_eeprom_busy_polls(2, l.params->ss_eeprom_read_retries + 10);
  uint32_t results[kSlaves] = {};
  // One slave's failure does not fail the whole call: it returns ECAT_S_OK and the error appears
  // only in results[2].
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), kSlaves, nullptr, 0, 0, 4, buffer, results), ECAT_S_OK);
  for (size_t s = 0; s < kSlaves; ++s) {
    EXPECT_EQ(results[s], s == 2 ? ECAT_E_EEPROM_READ : ECAT_S_OK) << s;
    // Includes slave 2: the EEPROM must be handed back after a failed read as well.
    EXPECT_EQ(l.segment->read(s, 0x0500, 1)[0] & 1, 1) << "slave " << s << " has its EEPROM back";
  }
}

TEST(ScannerSegment, DLStatusAndInformation) {
  Line l;
  const uint16_t positions[] = {0, 0xFFFF, 2};
  // Filled with a pattern so that the 0 expected for the skipped position must have been written
  // by the call.
  uint16_t status[3] = {0xEEEE, 0xEEEE, 0xEEEE};
  const size_t before = sent_datagrams(l.driver).size();
  ASSERT_EQ(EcatSSGetDLStatus(l.m.get(), 3, positions, status, nullptr), ECAT_S_OK);
  // Position 0xFFFF is passed over without a datagram, so three entries cost two. Datagrams are
  // counted here because several can share a frame.
  EXPECT_EQ(sent_datagrams(l.driver).size() - before, 2u);
  EXPECT_EQ(status[0], l.segment->read16(0, 0x0110));
  EXPECT_EQ(status[1], 0);
  EXPECT_EQ(status[2], l.segment->read16(2, 0x0110));

  const uint16_t nobody[] = {0x4321};
  tagEcatESCInfo info;
  // Nobody answers at this address, and the call must still clear the whole structure along with
  // returning the error. The 0xEE fill makes any byte left untouched visible to memcmp.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(EcatSSGetDLInfoByFixAddress(l.m.get(), 1, nobody, &info), ECAT_E_INVALID_WKC);
  const tagEcatESCInfo zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof zero), 0);

  tagEcatESCInfo all[kSlaves] = {};
  ASSERT_EQ(EcatSSGetDLInfo(l.m.get(), kSlaves, nullptr, all, nullptr), ECAT_S_OK);
  for (const tagEcatESCInfo& i : all) {
    // These are the values five_slaves() gives in each slave's esc entry.
    EXPECT_EQ(i.type, 17);
    EXPECT_EQ(i.ramSizeKiB, 4);
  }
  std::vector<uint8_t> sii(kSlaves * 128);
  ASSERT_EQ(EcatSegmentScannerSSGetSIIContentEnumByPosAddr(l.m.get(), kSlaves, nullptr, sii.data(), nullptr),
            ECAT_S_OK);
  for (size_t s = 0; s < kSlaves; ++s) {
    const std::vector<uint8_t> image = l.segment->eeprom(s);
    EXPECT_EQ(std::vector<uint8_t>(sii.begin() + s * 128, sii.begin() + (s + 1) * 128),
              std::vector<uint8_t>(image.begin(), image.begin() + 128));
  }
}

TEST(ScannerSegment, TsharkDecodesTheRun) {
  RAVN_REQUIRE_TSHARK();
  Line l;
  ASSERT_EQ(EcatSSScanSlaveCount(l.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  uint8_t identity[kSlaves * 16];
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(l.m.get(), kSlaves, nullptr, 16, 1, 16, identity, nullptr),
            ECAT_S_OK);
  // The capture has to be finished before tshark reads it; the destructor's second stop comes too
  // late for that.
  l.segment->stop_capture();
  EXPECT_EQ(tshark_unhealthy(l.capture), "");
  // One row per frame; a field of several datagrams joins their values.
  const auto rows =
      tshark_fields(l.capture, {"ecat.cmd", "ecat.ado", "ecat.cnt", "ecat.reg.ctrlstat", "ecat.reg.dlcrtl2"});
  ASSERT_FALSE(rows.empty());
  std::set<std::string> seen;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const auto cmds = split(row[0], ';');
    const auto ados = split(row[1], ';');
    const auto cnts = split(row[2], ';');
    // Index i picks the same datagram out of all three lists, and the shortest list bounds the
    // loop.
    for (size_t i = 0; i < cmds.size() && i < ados.size() && i < cnts.size(); ++i) {
      // A working counter of 5 can only be in a frame that all five slaves have processed.
      if (cmds[i] == "0x07" && ados[i] == "0x0000" && cnts[i] == "5") seen.insert("BRD count");
      if (cmds[i] == "0x08" && ados[i] == "0x0101" && row[4] == "0x55") seen.insert("BWR loop");
      if (cmds[i] == "0x01" && ados[i] == "0x0500") seen.insert("APRD config");
      if (cmds[i] == "0x02" && ados[i] == "0x0500") seen.insert("APWR config");
      // The control field is searched as the whole joined text, so it counts for the frame and not
      // for datagram i alone.
      if (cmds[i] == "0x02" && ados[i] == "0x0502" && row[3].find("0x0100") != std::string::npos)
        seen.insert("read command");
      if (cmds[i] == "0x01" && ados[i] == "0x0502") seen.insert("status poll");
    }
  }
  // Only these six labels can be inserted and repeats collapse, so equality means that each step
  // was seen at least once, in whatever order.
  EXPECT_EQ(seen, (std::set<std::string>{"BRD count", "BWR loop", "APRD config", "APWR config", "read command",
                                         "status poll"}));
}

}  // namespace scanner_segment_itest
}  // namespace
}  // namespace ravn::test
