// Slaves built from an ENI answer the explicit identification the file asks
// for: the "Identification" value in the AL status code on request, the
// "Alias" at EEPROM word 4.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"
#include "ravnsim/segment/sii.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {
namespace eni_identification_test {

const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/identification.xml";

std::unique_ptr<segment> from_fixture() {
  std::string error;
  auto seg = segment::from_eni(kEni, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

TEST(EniIdentification, ValueAppearsInTheAlStatusCodeOnRequest) {
  auto seg = from_fixture();
  ASSERT_TRUE(seg);
  ASSERT_EQ(seg->slave_count(), 4u);
  driver d{*seg};
  // Position 1 carries Identification Value 5 at 0x0134; the others none.
  const struct {
    uint16_t position;
    uint16_t code;
  } cases[] = {{0, 0}, {1, 5}, {2, 0}, {3, 0}};
  for (const auto &c : cases) {
    const uint16_t adp = uint16_t(-c.position);
    EXPECT_EQ(d.one(phys(APWR, adp, reg::AL_CONTROL, le16(0x0021))).wkc, 1) << c.position;
    EXPECT_TRUE(d.until16(phys_read(APRD, adp, reg::AL_STATUS, 2), 0x0021)) << c.position;
    const auto six = d.one(phys_read(APRD, adp, reg::AL_STATUS, 6)).data;
    EXPECT_EQ(six, (std::vector<uint8_t>{0x21, 0, 0, 0, uint8_t(c.code), uint8_t(c.code >> 8)})) << c.position;
  }
}

TEST(EniIdentification, AliasIsReadAtEepromWord4) {
  auto seg = from_fixture();
  ASSERT_TRUE(seg);
  driver d{*seg};
  // Position 2 carries Alias 7; the others 0.
  const struct {
    uint16_t position;
    uint16_t alias;
  } cases[] = {{0, 0}, {1, 0}, {2, 7}, {3, 0}};
  for (const auto &c : cases) {
    const uint16_t adp = uint16_t(-c.position);
    // The read command of word 4, as a master writes it in one datagram.
    d.one(phys(APWR, adp, reg::SII_CONTROL, {0x00, 0x01, 0x04, 0x00, 0x00, 0x00}));
    std::vector<uint8_t> eight;
    for (int i = 0; i < 100; ++i) {
      eight = d.one(phys_read(APRD, adp, reg::SII_CONTROL, 8)).data;
      if ((eight.at(1) & 0xA1) == 0) break;  // idle: busy, error and read bits clear
    }
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight[1] & 0xA1, 0) << c.position;
    EXPECT_EQ(std::vector<uint8_t>(eight.begin() + 2, eight.end()),
              (std::vector<uint8_t>{0x04, 0, 0, 0, uint8_t(c.alias), uint8_t(c.alias >> 8)}))
        << c.position;
    EXPECT_EQ(sii_word(seg->eeprom(c.position), sii::ALIAS), c.alias) << c.position;
  }
}

}  // namespace eni_identification_test
}  // namespace
