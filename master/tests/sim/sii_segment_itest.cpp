// The SII categories of the main road's simulated slaves, read as a master
// that knows only the EEPROM reads them: through the master's EEPROM access,
// and through tshark's decoding of the same reads on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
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
namespace sii_segment_itest {

using ravnsim::segment::sii_contents;
using ravnsim::segment::sii_decode;

// Reads simulated EEPROMs through the master and checks the bytes in two ways. The first test
// fetches header and categories of four slaves in separate calls, joins them into one image per
// slave and decodes it. The second reads one slave in a single call while the segment captures the
// traffic, rebuilds the same bytes from tshark's rows and requires both copies to be equal. Both
// run on a fresh Road and take the expected names and sizes from its bus description.
constexpr uint16_t kHeaderBytes = 128;  // words 0-0x3F
constexpr uint16_t kCategoryBytes = 512;

// A function that returns a value cannot use ASSERT, so a failed load is recorded here and an
// empty bus returned.
ravnsim::slaves::bus_description main_road() {
  std::string error;
  auto bus = ravnsim::slaves::load_json_file(std::string(RAVN_FIXTURES_DIR) + "/slaves/main_road.json", &error);
  EXPECT_TRUE(bus) << error;
  return bus ? *bus : ravnsim::slaves::bus_description{};
}

// Member order matters: the segment is made from bus, the driver answers from the segment and the
// master connects to the driver. params and clock are declared before m and scoped, which use
// them, and so outlive them.
struct Road {
  Road() { m.get()->params = params.get(); }

  ravnsim::slaves::bus_description bus = main_road();
  std::unique_ptr<ravnsim::segment::segment> segment = ravnsim::segment::segment::create(bus);
  TempDir dir;
  std::unique_ptr<tagEcatIniParams> params = default_params();
  FakeDriver driver{FakeDriver::Mode::Thread, segment_responder(*segment), std::chrono::microseconds(50)};
  Connected m{driver};
  osal::ManualClock clock;
  osal::ScopedClock scoped{clock};
};

TEST(SiiOnSegment, EveryMainRoadSlaveNamesItselfAndItsProcessData) {
  Road r;
  ASSERT_NE(r.segment, nullptr);
  const uint16_t n = static_cast<uint16_t>(r.bus.slaves.size());
  ASSERT_EQ(n, 4);
  std::vector<uint8_t> headers(size_t{n} * kHeaderBytes);
  // No position list is given, so the results are taken in bus order, slave s at s * kHeaderBytes.
  ASSERT_EQ(EcatSegmentScannerSSGetSIIContentEnumByPosAddr(r.m.get(), n, nullptr, headers.data(), nullptr), ECAT_S_OK);
  std::vector<uint8_t> categories(size_t{n} * kCategoryBytes);
  // Starts at byte 128, where the header read ended, so the two parts join without a gap.
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(r.m.get(), n, nullptr, kHeaderBytes, 1, kCategoryBytes,
                                                categories.data(), nullptr),
            ECAT_S_OK);
  for (uint16_t s = 0; s < n; ++s) {
    const ravnsim::slaves::slave& d = r.bus.slaves[s];
    SCOPED_TRACE(d.name);
    // The decoder needs one continuous image of 128 + 512 = 640 bytes. For slave 2 that is header
    // bytes 256 to 383 followed by category bytes 1024 to 1535.
    std::vector<uint8_t> image(headers.begin() + s * kHeaderBytes, headers.begin() + (s + 1) * kHeaderBytes);
    image.insert(image.end(), categories.begin() + s * kCategoryBytes, categories.begin() + (s + 1) * kCategoryBytes);
    EXPECT_EQ(read_le16(&image[0x1C * 2]), d.mailbox.protocols);
    sii_contents c;
    std::string error;
    ASSERT_TRUE(sii_decode(image, &c, &error)) << error;
    EXPECT_EQ(c.text(c.info.name), d.name);
    EXPECT_EQ(c.pdo_bits(2), d.outputs.present ? d.outputs.bit_size : 0);
    EXPECT_EQ(c.pdo_bits(3), d.inputs.present ? d.inputs.bit_size : 0);
    // What a reader of this test's log sees of each slave.
    std::printf("slave %u: %s\n", s, c.summary().c_str());
  }
}

// The words tshark saw arrive in answers to the EEPROM status polls, by
// word address.
std::map<uint32_t, uint16_t> words_on_the_wire(const std::string& capture) {
  std::map<uint32_t, uint16_t> words;
  const auto rows = tshark_fields(capture, {"ecat.cmd", "ecat.ado", "ecat.cnt", "ecat.reg.ctrlstat", "ecat.reg.addrl",
                                            "ecat.reg.data0", "ecat.reg.data1", "ecat.reg.data2", "ecat.reg.data3"});
  for (const auto& row : rows) {
    // Keeps position-addressed reads (0x01) of the EEPROM status register 0x0502. A working
    // counter of 1 picks the copy a slave has answered; on its way out the same datagram still has
    // 0. Rows without an address field cannot be placed.
    if (row.size() != 9 || row[0] != "0x01" || row[1] != "0x0502" || row[2] != "1" || row[4].empty()) continue;
    const unsigned long status = std::stoul(row[3], nullptr, 16);
    if (status & 0x8000) continue;  // busy: no data yet
    const auto word = static_cast<uint32_t>(std::stoul(row[4], nullptr, 16));
    // One answer holds up to four words in a row: address 0x40 fills words 0x40 to 0x43. Empty
    // fields are skipped, and a repeated answer just writes its words again.
    for (uint32_t i = 0; i < 4; ++i)
      if (!row[5 + i].empty()) words[word + i] = static_cast<uint16_t>(std::stoul(row[5 + i], nullptr, 16));
  }
  return words;
}

TEST(SiiOnSegment, TsharkSeesTheCategoriesInTheReads) {
  RAVN_REQUIRE_TSHARK();
  Road r;
  ASSERT_NE(r.segment, nullptr);
  const std::string capture = r.dir.file("sii.pcap");
  // The capture must run before the first read and be closed before tshark opens the file.
  ASSERT_TRUE(r.segment->start_capture(capture));
  // The fourth slave, compared below with r.bus.slaves[3].
  const uint16_t position[] = {3};
  std::vector<uint8_t> read(kHeaderBytes + kCategoryBytes);
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(r.m.get(), 1, position, 0, 1, static_cast<uint16_t>(read.size()),
                                                read.data(), nullptr),
            ECAT_S_OK);
  r.segment->stop_capture();
  EXPECT_EQ(tshark_unhealthy(capture), "");
  const std::map<uint32_t, uint16_t> words = words_on_the_wire(capture);
  std::vector<uint8_t> image(read.size(), 0xFF);
  // The 640 bytes are 320 words, and each must have been seen, so none of the 0xFF filling is left
  // when the images are compared.
  for (uint32_t w = 0; w < read.size() / 2; ++w) {
    const auto at = words.find(w);
    ASSERT_NE(at, words.end()) << "word " << w << " not seen";
    // Words go back low byte first, as in the EEPROM: 0x1234 becomes 0x34, 0x12.
    image[2 * w] = static_cast<uint8_t>(at->second);
    image[2 * w + 1] = static_cast<uint8_t>(at->second >> 8);
  }
  EXPECT_EQ(image, read);
  sii_contents c;
  std::string error;
  ASSERT_TRUE(sii_decode(image, &c, &error)) << error;
  const ravnsim::slaves::slave& d = r.bus.slaves[3];
  EXPECT_EQ(c.text(c.info.name), d.name);
  EXPECT_EQ(c.pdo_bits(2), d.outputs.bit_size);
  EXPECT_EQ(c.pdo_bits(3), d.inputs.bit_size);
}

}  // namespace sii_segment_itest
}  // namespace
}  // namespace ravn::test
