// The SII EEPROM: checksum, the image built from a description, and the
// interface at 0x0500-0x050F with its busy time, ownership and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"
#include "ravnsim/segment/sii.h"

using namespace segtest;
using namespace ravnsim::segment;

namespace {
namespace sii_test {

// Checks how a slave description becomes an EEPROM image, and how a master reaches that image
// through the SII registers of a simulated segment. The first tests call the image and decoding
// functions directly: a description goes in, and words, bytes or decoded contents are compared.
// The later ones build a segment from JSON, usually through sii_bench, which sends commands as
// datagrams and reads status and data back. Order matters there: a command has to finish before
// its data is read, reading the status uses up busy polls, and the data registers keep their old
// bytes when a command brings none.
TEST(Sii, ChecksumIsCrc8OverTheConfigurationArea) {
  const uint8_t zeros[14] = {};
  // A plain CRC started at zero stays zero over zero bytes, so this value catches a lost seed.
  // Fourteen bytes are words 0 to 6, the part that the checksum in word 7 covers.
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
  // The first four numbers land at words 0x18-0x1B and the next four at 0x14-0x17, so the image
  // holds the two mailbox pairs in the opposite order to the description.
  s.mailbox = {0x1000, 128, 0x1080, 64, 0x1800, 244, 0x1C00, 244, 0x0C};
  const auto image = sii_image(s);
  EXPECT_TRUE(sii_checksum_ok(image));
  EXPECT_EQ(image[15], 0);  // the checksum is the low byte of word 7
  // A 32-bit value takes two words, low word first: product code 0x01020304 gives 0x0304 and then
  // 0x0102.
  const std::pair<uint16_t, uint16_t> words[] = {
      {sii::ALIAS, 0x0707},      {sii::VENDOR_ID, 0x0A5A},       {sii::VENDOR_ID + 1, 0},
      {sii::PRODUCT_CODE, 0x0304}, {sii::PRODUCT_CODE + 1, 0x0102}, {sii::REVISION + 1, 0x0011},
      {sii::SERIAL, 99},         {0x14, 0x1800}, {0x15, 244}, {0x16, 0x1C00}, {0x17, 244},
      {0x18, 0x1000}, {0x19, 128}, {0x1A, 0x1080}, {0x1B, 64}, {sii::MAILBOX_PROTOCOLS, 0x0C},
      {sii::SIZE, 15}, {sii::VERSION, 1}, {sii::CATEGORIES, sii::CAT_STRINGS}};
  for (const auto &[word, value] : words) EXPECT_EQ(sii_word(image, word), value) << word;
  // Word 5000 would start at byte 10000, past the end of the image, where a read gives 0xFFFF.
  EXPECT_EQ(sii_word(image, 5000), 0xFFFF);
  // eeprom_hex wins where it reaches; a whole image replaces all.
  s.eeprom = {1, 2, 3};
  // Bytes 0-2 come from the overlay and the rest must equal the earlier image. That includes byte
  // 14, so the checksum stays the one computed from the description and is not worked out again
  // for the overlaid bytes.
  const auto laid = sii_image(s);
  ASSERT_EQ(laid.size(), image.size());
  EXPECT_EQ(std::vector<uint8_t>(laid.begin(), laid.begin() + 3), s.eeprom);
  EXPECT_TRUE(std::equal(laid.begin() + 3, laid.end(), image.begin() + 3));
  s.eeprom.assign(4096, 0x5A);
  EXPECT_EQ(sii_image(s), s.eeprom);
}

// The category area of a small slave, byte for byte as ETG.1000.6 lays it out.
TEST(Sii, CategoriesOfASlaveWithFourOutputBits) {
  ravnsim::slaves::slave s;
  s.name = "T";
  s.outputs = {0, 4, true};
  // With inputs absent, the expected bytes have no TxPDO category, SM3 is all zeros and the FMMU
  // list names outputs alone.
  s.inputs = {0, 0, false};
  // A category opens with its type and its length in 16-bit words, low byte first. The strings
  // take 1 count byte plus 2 + 8 + 8 + 7 for the texts with their length bytes, 26 in all, hence
  // 13 words. The single FMMU byte needs a zero after it to fill its word.
  const std::vector<uint8_t> expected = {
      // strings: 4 texts, 13 words
      10, 0, 13, 0, 4, 1, 'T', 7, 'e', 'c', 'a', 't', 's', 'i', 'm', 7, 'O', 'u', 't', 'p', 'u', 't', 's', 6,
      'O', 'u', 't', 'p', 'u', 't',
      // general: group 2, image 0, order 1, name 1; no mailbox; group again at 14; ports 0 and 1 MII
      30, 0, 16, 0, 2, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0,
      // FMMU: outputs
      40, 0, 1, 0, 1, 0,
      // sync managers: SM0, SM1 unused, SM2 one byte of outputs at 0x1000, SM3 unused
      41, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 1, 0, 0x64, 0, 1, 3, 0, 0, 0, 0, 0,
      0, 0, 0,
      // RxPDO 0x1600: 1 entry, SM2, name 3, fixed; entry 0x7000:1 name 4, BIT4, 4 bits
      51, 0, 8, 0, 0x00, 0x16, 1, 2, 0, 3, 0x10, 0, 0x00, 0x70, 1, 4, 0x33, 4, 0, 0,
      // end
      0xFF, 0xFF};
  EXPECT_EQ(sii_categories(s), expected);
}

TEST(Sii, CategoriesOfAMailboxSlaveReadBack) {
  ravnsim::slaves::slave s;
  s.name = "Drive with a long name";
  s.mailbox = {0x1000, 128, 0x1080, 128, 0, 0, 0, 0, 0x0C};  // CoE, FoE
  s.coe.complete_access = false;
  s.application.identification = 7;
  s.outputs = {0, 48, true};
  s.inputs = {16, 9, true};
  // Gives the inputs an address and control byte of their own. The outputs get none, so their
  // place in the expected table is a derived one.
  s.process_data.inputs = {0x1400, 2, 0x22};
  sii_contents c;
  std::string error;
  ASSERT_TRUE(sii_decode(sii_image(s), &c, &error)) << error;
  EXPECT_EQ(c.text(c.info.name), s.name);
  EXPECT_EQ(c.text(1), s.name) << "string 1 is the device name to most tools";
  EXPECT_EQ(c.text(c.info.group), "ecatsim");
  EXPECT_EQ(c.info.coe, 0x03);  // SDO and SDO information, no complete access
  EXPECT_EQ(c.info.foe, 1);
  EXPECT_EQ(c.info.eoe, 0);
  EXPECT_EQ(c.info.flags & 0x08, 0x08);  // identification in the AL status code
  // Three FMMU bytes are padded to a whole word, and the decoder hands the pad back as a fourth
  // entry.
  EXPECT_EQ(c.fmmus, (std::vector<uint8_t>{1, 2, 3, 0}));
  ASSERT_EQ(c.sync_managers.size(), 4u);
  // Without an address of their own the outputs follow the second mailbox: 0x1080 + 128 = 0x1100.
  // Lengths are bits rounded up to bytes, so 48 bits give 6 and 9 bits give 2.
  const std::tuple<uint16_t, uint16_t, uint8_t, uint8_t> sms[] = {
      {0x1000, 128, 0x26, 1}, {0x1080, 128, 0x22, 2}, {0x1100, 6, 0x64, 3}, {0x1400, 2, 0x22, 4}};
  for (size_t i = 0; i < 4; ++i) {
    const auto &m = c.sync_managers[i];
    EXPECT_EQ(std::tuple(m.start, m.length, m.control, m.type), sms[i]) << "SM" << i;
    EXPECT_EQ(m.enable, 1);
  }
  // The argument is the sync manager: 2 carries the outputs and 3 the inputs. The sum over the PDO
  // entries must give back the exact bit count, not the rounded byte length.
  EXPECT_EQ(c.pdo_bits(2), 48u);
  EXPECT_EQ(c.pdo_bits(3), 9u);
  ASSERT_EQ(c.rx_pdos.size(), 1u);
  ASSERT_EQ(c.rx_pdos[0].entries.size(), 2u);  // 32 + 16
  // The last entry holds what is left over and is typed by its width: 16 bits give 0x06, and the
  // single bit left of 9 gives 0x01.
  EXPECT_EQ(c.rx_pdos[0].entries[1].data_type, 0x06);
  ASSERT_EQ(c.tx_pdos.size(), 1u);
  ASSERT_EQ(c.tx_pdos[0].entries.size(), 2u);  // 8 + 1
  EXPECT_EQ(c.tx_pdos[0].entries[1].data_type, 0x01);
  std::vector<uint16_t> types;
  for (const auto &k : c.categories) types.push_back(k.type);
  // The order is part of the check, with the TxPDOs (50) ahead of the RxPDOs (51). The 0xFFFF end
  // marker is not listed as a category.
  EXPECT_EQ(types, (std::vector<uint16_t>{10, 30, 40, 41, 50, 51}));
}

// Every slave of every shared fixture: its name, and PDOs whose bits are the
// description's, as a master reading only the SII finds them.
TEST(Sii, FixtureSlavesDescribeTheirProcessData) {
  namespace fs = std::filesystem;
  const fs::path fixtures(RAVN_FIXTURES_DIR);
  std::vector<fs::path> files = {fixtures / "slaves/main_road.json"};
  for (const auto &e : fs::directory_iterator(fixtures / "eni"))
    if (e.path().extension() == ".xml") files.push_back(e.path());
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string error;
    const auto bus = file.extension() == ".json" ? ravnsim::slaves::load_json_file(file, &error)
                                                 : ravnsim::slaves::from_eni(file, &error);
    // Stops the whole test at the first file that does not load, since the loop below dereferences
    // the bus.
    ASSERT_TRUE(bus) << error;
    for (const auto &d : bus->slaves) {
      SCOPED_TRACE(d.name);
      const auto image = sii_image(d);
      EXPECT_TRUE(sii_checksum_ok(image));  // also where eeprom_hex gives the first bytes
      sii_contents c;
      ASSERT_TRUE(sii_decode(image, &c, &error)) << error;
      EXPECT_EQ(c.text(c.info.name), d.name);
      // An absent area counts as 0 bits, whatever size its description holds.
      EXPECT_EQ(c.pdo_bits(2), d.outputs.present ? d.outputs.bit_size : 0);
      EXPECT_EQ(c.pdo_bits(3), d.inputs.present ? d.inputs.bit_size : 0);
      EXPECT_EQ(c.info.coe != 0, (d.mailbox.protocols & 0x04) != 0);
      // An ENI whose PDOs carry entries gives the SII those PDOs.
      const auto with_entries = [](const std::vector<ravnsim::slaves::pdo> &l) {
        // One PDO with entries is enough. When none has any, the number of PDOs is not compared,
        // only the bit totals above.
        return std::any_of(l.begin(), l.end(), [](const auto &p) { return !p.entries.empty(); });
      };
      if (with_entries(d.rx_pdos)) { EXPECT_EQ(c.rx_pdos.size(), d.rx_pdos.size()); }
      if (with_entries(d.tx_pdos)) { EXPECT_EQ(c.tx_pdos.size(), d.tx_pdos.size()); }
    }
  }
}

TEST(Sii, DecodingRefusesCutCategories) {
  ravnsim::slaves::slave s;
  s.name = "cut";
  std::vector<uint8_t> image = sii_image(s);
  sii_contents c;
  // These two bytes are the length word of the first category. Together they read 0x7FFF, which is
  // 32767 words or 65534 bytes, far more than the image holds.
  image[sii::CATEGORIES * 2 + 2] = 0xFF;  // the strings claim 255 words and more
  image[sii::CATEGORIES * 2 + 3] = 0x7F;
  EXPECT_FALSE(sii_decode(image, &c));
  // Leaves room for the type word of the first category but not for its length word.
  image.assign(sii::CATEGORIES * 2 + 2, 0);  // ends inside the first header
  EXPECT_FALSE(sii_decode(image, &c));
}

std::unique_ptr<segment> make(const char *json) {
  std::string error;
  const auto bus = ravnsim::slaves::parse_json(json, &error);
  EXPECT_TRUE(bus) << error;
  auto seg = segment::create(*bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

// Slave 0 has known identity values and reads 4 bytes at a time, while slave 1 is set to 8. The
// segment is declared before the driver because the driver is initialised from it, and members are
// built in declaration order.
struct sii_bench {
  std::unique_ptr<segment> seg = make(R"({"slaves":[
      {"vendor_id":"0x11223344","product_code":"0x55667788","alias":"0x0102"},
      {"vendor_id":2,"esc":{"sii_read_bytes":8}}]})");
  driver d{*seg};

  // Sends the command, the 32-bit word address and any data as one write, so address and data
  // arrive together with the command. The data starts 6 bytes after the control register. The
  // status is then read once, without waiting for busy to clear.
  uint16_t command(uint16_t position, uint16_t cmd, uint32_t word, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> body = le16(cmd);
    const auto w = le32(word);
    body.insert(body.end(), w.begin(), w.end());
    body.insert(body.end(), data.begin(), data.end());
    // Auto-increment addressing counts up through the slaves, and the one that sees 0 answers, so
    // position 1 is sent as 0xFFFF.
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
  // The high byte holds the busy flag, the error flags and the command bits. Zero there means the
  // read has ended and nothing failed.
  EXPECT_EQ(b.command(0, reg::SII_CMD_READ, sii::VENDOR_ID) & 0xFF00, 0);
  EXPECT_EQ(b.data(0, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(b.data(0, 8)[4], 0);  // 4 bytes only: the rest stays
  EXPECT_EQ(b.status(1) & reg::SII_READ_8, reg::SII_READ_8);
  b.command(1, reg::SII_CMD_READ, sii::ALIAS);
  const auto image = b.seg->eeprom(1);
  EXPECT_EQ(b.data(1, 8), std::vector<uint8_t>(image.begin() + 8, image.begin() + 16));  // words 4-7
  // Eight bytes from the vendor ID run on into the product code, which this slave leaves at 0.
  b.command(1, reg::SII_CMD_READ, sii::VENDOR_ID);
  EXPECT_EQ(b.data(1, 8), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Sii, BusyHoldsForTheConfiguredPolls) {
  sii_bench b;
  b.seg->set_eeprom_busy_polls(0, 3);
  // Written by hand because the bench's command() reads the status itself and would use up one of
  // the three busy polls.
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
  // Word 0x30 is byte 0x60. It still holds 0, so the refused write changed nothing.
  EXPECT_EQ(b.seg->eeprom(0)[0x60], 0);
  const uint16_t st = b.command(0, reg::SII_CMD_WRITE | reg::SII_WRITE_ENABLE, 0x30, {0xCD, 0xAB});
  // The enable bit has dropped again by itself, so a further write has to set it anew.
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
  // Four reads of 4 bytes fetch words 0 to 7, one word more than the checksum covers. The resize
  // to 14 bytes below drops word 7 with its stale checksum.
  for (uint32_t w = 0; w < 7; w += 2) {
    b.command(0, reg::SII_CMD_READ, w);
    const auto four = b.data(0, 4);
    area.insert(area.end(), four.begin(), four.end());
  }
  area.resize(14);
  b.command(0, reg::SII_CMD_WRITE | reg::SII_WRITE_ENABLE, sii::CHECKSUM, {sii_crc8(area.data(), 14), 0});
  // Writing the EEPROM alone does not move the alias register. It takes the new value from this
  // reload, now that the checksum matches.
  st = b.command(0, reg::SII_CMD_RELOAD, 0);
  EXPECT_EQ(st & (reg::SII_CHECKSUM_ERROR | reg::SII_DEVICE_INFO_ERROR), 0);
  EXPECT_EQ(b.seg->read16(0, reg::STATION_ALIAS), 0x0009);
  EXPECT_TRUE(b.seg->read16(0, reg::DL_STATUS) & reg::DL_PDI_OPERATIONAL);
}

TEST(Sii, BadChecksumAtPowerUp) {
  // The zeros reach past byte 14, so the stored checksum is 0, while fourteen zero bytes give
  // 0x30.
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
  // The command bits read 0 both for a refused command and for a finished one, so the data read
  // that follows tells the two apart.
  EXPECT_EQ(b.command(0, reg::SII_CMD_READ, sii::VENDOR_ID) & reg::SII_CMD_MASK, 0);
  EXPECT_EQ(b.data(0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));  // not taken
  // The offer stays set. Giving up the hold is enough for the master's commands to be taken again.
  b.seg->set_eeprom_held(0, false);
  EXPECT_EQ(b.command(0, reg::SII_CMD_READ, sii::VENDOR_ID) & reg::SII_CMD_MASK, 0);
  EXPECT_EQ(b.data(0, 4)[0], 0x44);

  b.seg->inject_eeprom_errors(0, reg::SII_ACK_ERROR | reg::SII_DEVICE_INFO_ERROR);
  uint16_t st = b.command(0, reg::SII_CMD_READ, sii::PRODUCT_CODE);
  EXPECT_EQ(st & 0x3000, 0x3000);
  // 0x44 is the low byte of the vendor ID from the earlier read. The low byte of the product code
  // would be 0x88.
  EXPECT_EQ(b.data(0, 1)[0], 0x44);  // no data came
  // Injected errors last until they are set back to 0, and the next command then clears the flags
  // in the status.
  b.seg->inject_eeprom_errors(0, 0);
  st = b.command(0, reg::SII_CMD_READ, sii::PRODUCT_CODE);
  EXPECT_EQ(st & 0x3000, 0);
  EXPECT_EQ(b.data(0, 1)[0], 0x88);
  // An unknown command is not acknowledged.
  EXPECT_EQ(b.command(0, 0x0300, 0) & reg::SII_ACK_ERROR, reg::SII_ACK_ERROR);
}

}  // namespace sii_test
}  // namespace
