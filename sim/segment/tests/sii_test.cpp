// The SII EEPROM: checksum, the image built from a description, and the
// interface at 0x0500-0x050F with its busy time, ownership and errors.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"
#include "ravnsim/segment/sii.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {

TEST(Sii, ChecksumIsCrc8OverTheConfigurationArea) {
  const uint8_t zeros[14] = {};
  EXPECT_EQ(sii_crc8(zeros, sizeof zeros), 0x30);
  EXPECT_EQ(sii_crc8(reinterpret_cast<const uint8_t *>("abc"), 3), 0x74);
}

TEST(Sii, ImageFromTheDescription) {
  ravnsim::slaves::slave s;
  s.alias = 0x0707;
  s.vendor_id = 0x0A5A;
  s.product_code = 0x01020304;
  s.revision_no = 0x00110000;
  s.serial_no = 99;
  s.mailbox = {0x1000, 128, 0x1080, 64, 0x1800, 244, 0x1C00, 244, 0x0C};
  const auto image = sii_image(s);
  EXPECT_TRUE(sii_checksum_ok(image));
  EXPECT_EQ(image[15], 0);  // the checksum is the low byte of word 7
  const std::pair<uint16_t, uint16_t> words[] = {
      {sii::ALIAS, 0x0707},      {sii::VENDOR_ID, 0x0A5A},       {sii::VENDOR_ID + 1, 0},
      {sii::PRODUCT_CODE, 0x0304}, {sii::PRODUCT_CODE + 1, 0x0102}, {sii::REVISION + 1, 0x0011},
      {sii::SERIAL, 99},         {0x14, 0x1800}, {0x15, 244}, {0x16, 0x1C00}, {0x17, 244},
      {0x18, 0x1000}, {0x19, 128}, {0x1A, 0x1080}, {0x1B, 64}, {sii::MAILBOX_PROTOCOLS, 0x0C},
      {sii::SIZE, 15}, {sii::VERSION, 1}, {sii::CATEGORIES, 0xFFFF}};
  for (const auto &[word, value] : words) EXPECT_EQ(sii_word(image, word), value) << word;
  EXPECT_EQ(sii_word(image, 5000), 0xFFFF);
  s.eeprom = {1, 2, 3};
  EXPECT_EQ(sii_image(s), s.eeprom);  // eeprom_hex wins
}

std::unique_ptr<segment> make(const char *json) {
  std::string error;
  const auto bus = ravnsim::slaves::parse_json(json, &error);
  EXPECT_TRUE(bus) << error;
  auto seg = segment::create(*bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

struct sii_bench {
  std::unique_ptr<segment> seg = make(R"({"slaves":[
      {"vendor_id":"0x11223344","product_code":"0x55667788","alias":"0x0102"},
      {"vendor_id":2,"esc":{"sii_read_bytes":8}}]})");
  driver d{*seg};

  uint16_t command(uint16_t position, uint16_t cmd, uint32_t word, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> body = le16(cmd);
    const auto w = le32(word);
    body.insert(body.end(), w.begin(), w.end());
    body.insert(body.end(), data.begin(), data.end());
    d.one(phys(APWR, uint16_t(-position), reg::SII_CONTROL, body));
    return status(position);
  }
  uint16_t status(uint16_t position) {
    return d.one(phys_read(APRD, uint16_t(-position), reg::SII_CONTROL, 2)).u16();
  }
  std::vector<uint8_t> data(uint16_t position, size_t n) {
    return d.one(phys_read(APRD, uint16_t(-position), reg::SII_DATA, n)).data;
  }
};

TEST(Sii, ReadsFourOrEightBytes) {
  sii_bench b;
  EXPECT_EQ(b.command(0, reg::SII_CMD_READ, sii::VENDOR_ID) & 0xFF00, 0);
  EXPECT_EQ(b.data(0, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(b.data(0, 8)[4], 0);  // 4 bytes only: the rest stays
  EXPECT_EQ(b.status(1) & reg::SII_READ_8, reg::SII_READ_8);
  b.command(1, reg::SII_CMD_READ, sii::ALIAS);
  const auto image = b.seg->eeprom(1);
  EXPECT_EQ(b.data(1, 8), std::vector<uint8_t>(image.begin() + 8, image.begin() + 16));  // words 4-7
  b.command(1, reg::SII_CMD_READ, sii::VENDOR_ID);
  EXPECT_EQ(b.data(1, 8), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Sii, BusyHoldsForTheConfiguredPolls) {
  sii_bench b;
  b.seg->set_eeprom_busy_polls(0, 3);
  std::vector<uint8_t> cmd = le16(reg::SII_CMD_READ);
  for (uint8_t x : le32(sii::VENDOR_ID)) cmd.push_back(x);
  b.d.one(phys(APWR, 0, reg::SII_CONTROL, cmd));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(b.status(0) & (reg::SII_BUSY | reg::SII_CMD_MASK), reg::SII_BUSY | reg::SII_CMD_READ) << i;
  // A command while busy is not taken.
  EXPECT_EQ(b.status(0) & (reg::SII_BUSY | reg::SII_CMD_MASK), 0);
  EXPECT_EQ(b.data(0, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

TEST(Sii, WritesNeedTheEnableBit) {
  sii_bench b;
  EXPECT_EQ(b.command(0, reg::SII_CMD_WRITE, 0x30, {0xCD, 0xAB}) & reg::SII_WRITE_ENABLE_ERROR,
            reg::SII_WRITE_ENABLE_ERROR);
  EXPECT_EQ(b.seg->eeprom(0)[0x60], 0);
  const uint16_t st = b.command(0, reg::SII_CMD_WRITE | reg::SII_WRITE_ENABLE, 0x30, {0xCD, 0xAB});
  EXPECT_EQ(st & (reg::SII_WRITE_ENABLE_ERROR | reg::SII_WRITE_ENABLE | reg::SII_BUSY), 0);
  EXPECT_EQ(b.seg->eeprom(0)[0x60], 0xCD);
  b.command(0, reg::SII_CMD_READ, 0x30);
  EXPECT_EQ(b.data(0, 2), (std::vector<uint8_t>{0xCD, 0xAB}));
}

TEST(Sii, ReloadTakesTheConfigurationAreaAgain) {
  sii_bench b;
  EXPECT_EQ(b.seg->read16(0, reg::STATION_ALIAS), 0x0102);
  EXPECT_TRUE(b.seg->read16(0, reg::DL_STATUS) & reg::DL_PDI_OPERATIONAL);
  // A new alias with a stale checksum: the reload fails as an ESC's does.
  b.command(0, reg::SII_CMD_WRITE | reg::SII_WRITE_ENABLE, sii::ALIAS, {0x09, 0x00});
  uint16_t st = b.command(0, reg::SII_CMD_RELOAD, 0);
  EXPECT_EQ(st & (reg::SII_CHECKSUM_ERROR | reg::SII_DEVICE_INFO_ERROR),
            reg::SII_CHECKSUM_ERROR | reg::SII_DEVICE_INFO_ERROR);
  EXPECT_FALSE(b.seg->read16(0, reg::DL_STATUS) & reg::DL_PDI_OPERATIONAL);
  // The master's checksum update: words 0-6, then word 7.
  std::vector<uint8_t> area;
  for (uint32_t w = 0; w < 7; w += 2) {
    b.command(0, reg::SII_CMD_READ, w);
    const auto four = b.data(0, 4);
    area.insert(area.end(), four.begin(), four.end());
  }
  area.resize(14);
  b.command(0, reg::SII_CMD_WRITE | reg::SII_WRITE_ENABLE, sii::CHECKSUM, {sii_crc8(area.data(), 14), 0});
  st = b.command(0, reg::SII_CMD_RELOAD, 0);
  EXPECT_EQ(st & (reg::SII_CHECKSUM_ERROR | reg::SII_DEVICE_INFO_ERROR), 0);
  EXPECT_EQ(b.seg->read16(0, reg::STATION_ALIAS), 0x0009);
  EXPECT_TRUE(b.seg->read16(0, reg::DL_STATUS) & reg::DL_PDI_OPERATIONAL);
}

TEST(Sii, BadChecksumAtPowerUp) {
  auto seg = make(R"({"slaves":[{"eeprom_hex":"0000000000000000000000000000000000000000"}]})");
  EXPECT_EQ(seg->read16(0, reg::SII_CONTROL) & 0x1800, 0x1800);
  EXPECT_FALSE(seg->read16(0, reg::DL_STATUS) & reg::DL_PDI_OPERATIONAL);
}

TEST(Sii, ApplicationOwnershipAndInjectedErrors) {
  sii_bench b;
  b.seg->set_eeprom_offered(0, true);
  b.seg->set_eeprom_held(0, true);
  const auto regs = b.d.one(phys_read(APRD, 0, reg::SII_CONFIG, 2)).data;
  EXPECT_EQ(regs, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(b.command(0, reg::SII_CMD_READ, sii::VENDOR_ID) & reg::SII_CMD_MASK, 0);
  EXPECT_EQ(b.data(0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));  // not taken
  b.seg->set_eeprom_held(0, false);
  EXPECT_EQ(b.command(0, reg::SII_CMD_READ, sii::VENDOR_ID) & reg::SII_CMD_MASK, 0);
  EXPECT_EQ(b.data(0, 4)[0], 0x44);

  b.seg->inject_eeprom_errors(0, reg::SII_ACK_ERROR | reg::SII_DEVICE_INFO_ERROR);
  uint16_t st = b.command(0, reg::SII_CMD_READ, sii::PRODUCT_CODE);
  EXPECT_EQ(st & 0x3000, 0x3000);
  EXPECT_EQ(b.data(0, 1)[0], 0x44);  // no data came
  b.seg->inject_eeprom_errors(0, 0);
  st = b.command(0, reg::SII_CMD_READ, sii::PRODUCT_CODE);
  EXPECT_EQ(st & 0x3000, 0);
  EXPECT_EQ(b.data(0, 1)[0], 0x88);
  // An unknown command is not acknowledged.
  EXPECT_EQ(b.command(0, 0x0300, 0) & reg::SII_ACK_ERROR, reg::SII_ACK_ERROR);
}

}  // namespace
