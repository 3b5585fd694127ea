// The SII EEPROM protocol against a line of modelled ESCs: chunks, taking and
// giving back the EEPROM, busy and refused commands, the checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/params.h"
#include "ravn/master/scanner.h"
#include "scanner/scanner_internal.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace scanner_eeprom_test {

// A connected master on a modelled line; polls run on a manual clock.
struct Bench {
  // Byte b of slave s holds b + 0x40 * s cut to eight bits, so byte 0x20 reads 0x20 on slave 0 and
  // 0x60 on slave 1. Data taken from the neighbouring slave or a nearby offset therefore shows up
  // as a wrong value.
  explicit Bench(size_t slaves) : line(slaves) {
    // The master gets a raw pointer while the Bench keeps ownership. params is declared before m
    // and so is destroyed after it.
    m.get()->params = params.get();
    for (size_t s = 0; s < slaves; ++s)
      for (size_t b = 0; b < line.escs[s].eeprom.size(); ++b)
        line.escs[s].eeprom[b] = static_cast<uint8_t>(b + 0x40 * s);
  }
  // Declared ahead of driver, whose callback works on it, so the line outlives the driver.
  EscLine line;
  std::unique_ptr<tagEcatIniParams> params = default_params();
  // Sees every frame the driver sent; when it answers true, the frame is lost.
  std::function<bool(const std::vector<Datagram>&)> lose;
  // The callback captures this, so a Bench has to stay at the address where it was constructed.
  FakeDriver driver{FakeDriver::Mode::Inline, [this](std::vector<uint8_t>& frame) {
                      // Asked before the line sees the frame: a lost frame leaves the modelled
                      // slaves unchanged.
                      if (lose && lose(parse_datagrams(frame))) return false;
                      return line.responder()(frame);
                    }};
  Connected m{driver};
  osal::ManualClock clock;
  // Declared after clock so that it is destroyed first and never refers to a dead clock.
  osal::ScopedClock scoped{clock};

  // Collects only writes addressed by position (APWR). The fixed-address calls send FPWR, so their
  // commands don't appear here. Each datagram holds the command in bytes 0 and 1, the word address
  // in bytes 2 to 5, then any data to write.
  std::vector<Datagram> control_writes() {
    std::vector<Datagram> out;
    for (const Datagram& d : sent_datagrams(driver))
      if (d.cmd == ECAT_CMD_APWR && d.ado() == ECAT_REG_EEPROM_CONTROL) out.push_back(d);
    return out;
  }
};

// Reads the little-endian word address behind the two command bytes. It counts words, so EEPROM
// byte 0x20 appears as 0x10. The top byte is widened first because shifting it by 24 as an int
// could reach the sign bit.
uint32_t word_of(const Datagram& d) { return d.data[2] | d.data[3] << 8 | d.data[4] << 16 | uint32_t{d.data[5]} << 24; }

// Ten bytes from byte 0x20 need three commands: four bytes at word 0x10, four at 0x12 and the last
// two at 0x14.
TEST(ScannerEeprom, ReadGoesInChunksOfTwoWordsForAllSlavesAtOnce) {
  Bench b(2);
  std::vector<uint8_t> buffer(20);
  // With no position list the call takes the first two slaves of the line. The buffer needs count
  // times length bytes, here 2 * 10, with slave 1's block starting at buffer[10].
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 2, nullptr, 0x20, 0, 10, buffer.data(), nullptr),
            ECAT_S_OK);
  for (size_t s = 0; s < 2; ++s)
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buffer[s * 10 + i], b.line.escs[s].eeprom[0x20 + i]) << s << "/" << i;
  std::vector<uint32_t> words;
  std::vector<size_t> lengths;
  for (const Datagram& d : b.control_writes()) {
    // Slave 0 has address 0. Without this filter every word address would be listed once per
    // slave.
    if (d.adp() != 0) continue;
    EXPECT_EQ(read_le16(d.data.data()), ECAT_EEPROM_CMD_READ);
    words.push_back(word_of(d));
  }
  EXPECT_EQ(words, (std::vector<uint32_t>{0x10, 0x12, 0x14}));
  // More than six bytes means the read goes past the command and address and also fetches EEPROM
  // data. The sizes are then 6 + 4, 6 + 4 and 6 + 2; shorter reads are status polls.
  for (const Datagram& d : sent_datagrams(b.driver))
    if (d.cmd == ECAT_CMD_APRD && d.ado() == ECAT_REG_EEPROM_CONTROL && d.adp() == 0 && d.data.size() > 6)
      lengths.push_back(d.data.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{10, 10, 8}));
  // Every frame serves both slaves.
  for (const std::vector<uint8_t>& frame : b.driver.sent()) EXPECT_EQ(parse_datagrams(frame).size(), 2u);
}

TEST(ScannerEeprom, TakenFromTheApplicationAndGivenBack) {
  Bench b(1);
  b.line.escs[0].reg[0x0500] = 0x01;  // offered to the PDI, not held
  uint8_t buffer[4];
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 1, nullptr, 0, 0, 4, buffer, nullptr), ECAT_S_OK);
  std::vector<uint8_t> config;
  // Byte 0 of each write to the configuration register is what lands in 0x0500, so the list shows
  // the ownership changes in order.
  for (const Datagram& d : sent_datagrams(b.driver))
    if (d.cmd == ECAT_CMD_APWR && d.ado() == ECAT_REG_EEPROM_CONFIG) config.push_back(d.data[0]);
  EXPECT_EQ(config, (std::vector<uint8_t>{0x00, 0x01}));  // taken, then given back
  EXPECT_EQ(b.line.escs[0].reg[0x0500], 0x01);
  // This is the value written when taking: the saved 0x0001 with bit 0 cleared. Giving back
  // doesn't overwrite it.
  EXPECT_EQ(b.m.get()->eepromValuesWritten[0], 0x0000);
}

// With both 0x0500 and 0x0501 set, the application is using the EEPROM and the master must not
// take it. The results array decides how that is reported: with it, the call succeeds and the
// slave's entry carries the error; without it, the call returns the error.
TEST(ScannerEeprom, ApplicationHoldingTheEepromIsRefused) {
  for (const bool withResults : {false, true}) {
    Bench b(2);
    b.line.escs[1].reg[0x0500] = 0x01;
    b.line.escs[1].reg[0x0501] = 0x01;
    uint8_t buffer[8] = {};
    uint32_t results[2] = {};
    const EcatResult r = EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 2, nullptr, 0, 0, 4, buffer,
                                                             withResults ? results : nullptr);
    if (withResults) {
      EXPECT_EQ(r, ECAT_S_OK);
      EXPECT_EQ(results[0], ECAT_S_OK);
      EXPECT_EQ(results[1], ECAT_E_EEPROM_DENIED);
      // The refusal of slave 1 doesn't stop slave 0 from being read.
      EXPECT_EQ(buffer[0], b.line.escs[0].eeprom[0]);
    } else {
      EXPECT_EQ(r, ECAT_E_EEPROM_DENIED);
    }
    EXPECT_EQ(b.line.escs[1].reg[0x0500], 0x01);
    EXPECT_EQ(b.line.escs[1].reg[0x0501], 0x01);
    // The refused slave gets no EEPROM command at all, and its ownership registers stay as they
    // were.
    EXPECT_EQ(b.line.escs[1].commands, 0u);
  }
  Bench alone(1);
  alone.line.escs[0].reg[0x0500] = 0x01;
  alone.line.escs[0].reg[0x0501] = 0x01;
  uint8_t buffer[2];
  uint32_t result = 0;
  // When no slave is left to read, the call itself fails even though a results array was passed.
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(alone.m.get(), 1, nullptr, 0, 0, 2, buffer, &result),
            ECAT_E_EEPROM_DENIED);
  EXPECT_EQ(result, ECAT_E_EEPROM_DENIED);
}

TEST(ScannerEeprom, BusyBeyondTheRetriesFailsAndTheEepromIsGivenBack) {
  Bench b(2);
  const uint32_t retries = b.params->ss_eeprom_read_retries;
  // Slave 0 stays busy past the limit, while slave 1 becomes ready one poll before it. Taking the
  // limit from the parameters keeps both cases right if the default changes.
  b.line.escs[0].busyPolls = retries + 5;
  b.line.escs[1].busyPolls = retries - 1;  // just in time
  // Taking changes this to 0x00, so finding 0x01 at the end proves that the give-back was sent.
  b.line.escs[0].reg[0x0500] = 0x01;
  uint8_t buffer[4] = {};
  uint32_t results[2] = {};
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 2, nullptr, 0, 0, 2, buffer, results), ECAT_S_OK);
  EXPECT_EQ(results[0], ECAT_E_EEPROM_READ);
  EXPECT_EQ(results[1], ECAT_S_OK);
  // Each slave has two bytes in the buffer, so slave 1 starts at index 2. Its data arrives
  // although slave 0 timed out.
  EXPECT_EQ(buffer[2], b.line.escs[1].eeprom[0]);
  EXPECT_EQ(b.line.escs[0].reg[0x0500], 0x01);  // given back although it failed

  Bench alone(1);
  alone.line.escs[0].busyPolls = retries + 5;
  alone.line.escs[0].reg[0x0500] = 0x01;
  // Without results the timeout becomes the return value, but the give-back must still happen
  // before the call returns.
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(alone.m.get(), 1, nullptr, 0, 0, 2, buffer, nullptr),
            ECAT_E_EEPROM_READ);
  EXPECT_EQ(alone.line.escs[0].reg[0x0500], 0x01);
}

TEST(ScannerEeprom, RefusedWriteIsWrittenAgainInTheNextPass) {
  Bench b(2);
  // Slave 0 refuses its first command and accepts the next.
  b.line.escs[0].ackErrors = 1;
  const uint8_t data[] = {0xA1, 0xA2, 0xB1, 0xB2};
  uint32_t results[2] = {};
  ASSERT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(b.m.get(), 2, nullptr, 0x30, 2, data, results), ECAT_S_OK);
  EXPECT_EQ(results[0], ECAT_S_OK);
  EXPECT_EQ(b.line.escs[0].eeprom[0x30], 0xA1);
  EXPECT_EQ(b.line.escs[0].eeprom[0x31], 0xA2);
  EXPECT_EQ(b.line.escs[1].eeprom[0x30], 0xB1);
  // Only the refused slave is written again: two commands for slave 0, one for slave 1.
  EXPECT_EQ(b.line.escs[0].commands, 2u);
  EXPECT_EQ(b.line.escs[1].commands, 1u);
  // Write enable and write command, the word address, the data.
  const Datagram first = b.control_writes().front();
  // Byte offset 0x30 becomes word 0x18, and the command 0x0201 goes out low byte first.
  EXPECT_EQ(first.data, (std::vector<uint8_t>{0x01, 0x02, 0x18, 0, 0, 0, 0xA1, 0xA2}));
}

TEST(ScannerEeprom, WriteStillRefusedAfterTheLastPassIsAFailure) {
  for (const bool withResults : {true, false}) {
    Bench b(2);
    // Far more refusals than there are passes, so slave 1 never accepts the write.
    b.line.escs[1].ackErrors = 1000;
    const uint8_t data[] = {1, 2, 3, 4};
    uint32_t results[2] = {};
    const EcatResult r =
        EcatWriteEEPROMMemoryBlockToSlaves(b.m.get(), 2, nullptr, 0x30, 2, data, withResults ? results : nullptr);
    if (withResults) {
      // As with reads, one slave that succeeds is enough for the call to succeed when the caller
      // can see each slave's result.
      EXPECT_EQ(r, ECAT_S_OK);
      EXPECT_EQ(results[0], ECAT_S_OK);
      EXPECT_EQ(results[1], ECAT_E_EEPROM_WRITE);
    } else {
      EXPECT_EQ(r, ECAT_E_EEPROM_READ);
    }
    // The parameter is the total number of attempts, the first one included, not the number of
    // repeats after it.
    EXPECT_EQ(b.line.escs[1].commands, b.params->ss_eeprom_write_retries);
  }
}

TEST(ScannerEeprom, OddByteCountKeepsTheOtherByteOfTheLastWord) {
  Bench b(1);
  // Differs from both the fill pattern and the data, so an overwritten byte can't go unnoticed.
  b.line.escs[0].eeprom[0x23] = 0xAB;
  const uint8_t data[] = {7, 8, 9};
  ASSERT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(b.m.get(), 1, nullptr, 0x20, 3, data, nullptr), ECAT_S_OK);
  EXPECT_EQ(b.line.escs[0].eeprom[0x20], 7);
  EXPECT_EQ(b.line.escs[0].eeprom[0x21], 8);
  EXPECT_EQ(b.line.escs[0].eeprom[0x22], 9);
  EXPECT_EQ(b.line.escs[0].eeprom[0x23], 0xAB);
  std::vector<uint32_t> written;
  // Read commands are written to the same register, so the mask keeps only those with the write
  // bit. Word 0x10 takes 7 and 8; word 0x11 takes 9 together with the 0xAB already stored there.
  for (const Datagram& d : b.control_writes())
    if (read_le16(d.data.data()) & ECAT_EEPROM_CMD_WRITE) written.push_back(word_of(d));
  EXPECT_EQ(written, (std::vector<uint32_t>{0x10, 0x11}));  // three bytes, two words
}

TEST(ScannerEeprom, ChecksumOfTheConfigurationArea) {
  struct Case {
    std::string bytes;
    uint8_t crc;
  };
  // The string of zeros is built by length because a literal would end at its first NUL. Its
  // non-zero checksum catches a CRC that starts from zero, which would give 0 here.
  const Case cases[] = {{std::string(14, '\0'), 0x30}, {"abc", 0x74}};
  for (const Case& c : cases)
    EXPECT_EQ(scanner::sii_crc8(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size())),
              c.crc);

  Bench b(2);
  std::fill_n(b.line.escs[0].eeprom.begin(), 16, uint8_t{0});
  const uint16_t positions[] = {0, 1};
  ASSERT_EQ(EcatUpdateEEPROMChecksum(b.m.get(), 2, positions, nullptr), ECAT_S_OK);
  EXPECT_EQ(b.line.escs[0].eeprom[14], 0x30);
  EXPECT_EQ(b.line.escs[0].eeprom[15], 0x00);
  // The checksum covers bytes 0 to 13 and is stored in byte 14. Byte 15 held 0x4F from the fill
  // pattern, so reading 0x00 below proves that the update clears it.
  EXPECT_EQ(b.line.escs[1].eeprom[14], scanner::sii_crc8(b.line.escs[1].eeprom.data(), 14));
  EXPECT_EQ(b.line.escs[1].eeprom[15], 0x00);
  // Unlike the block read, the update needs an explicit position list and doesn't fall back to the
  // first slaves.
  EXPECT_EQ(EcatUpdateEEPROMChecksum(b.m.get(), 2, nullptr, nullptr), ECAT_E_INVALIDARG);
}

TEST(ScannerEeprom, ByFixedAddressSkipsTheIdleCheck) {
  Bench b(3);
  // Fixed addresses in the modelled line start at 0x1001, so 0x1003 is the third slave, escs[2].
  const uint16_t addresses[] = {0x1003};
  uint8_t buffer[4];
  ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(b.m.get(), 1, addresses, 8, 4, buffer, nullptr),
            ECAT_S_OK);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4),
            std::vector<uint8_t>(b.line.escs[2].eeprom.begin() + 8, b.line.escs[2].eeprom.begin() + 12));
  const std::vector<Datagram> sent = sent_datagrams(b.driver);
  // Stops the test here if too few datagrams were sent, since the next lines index the third one.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[2].cmd, ECAT_CMD_FPWR);  // after the take: the command, no status poll first
  EXPECT_EQ(sent[2].ado(), ECAT_REG_EEPROM_CONTROL);

  const uint8_t data[] = {0x5A, 0xA5};
  ASSERT_EQ(EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(b.m.get(), 1, addresses, 8, 2, data, nullptr), ECAT_S_OK);
  EXPECT_EQ(b.line.escs[2].eeprom[8], 0x5A);
}

// A take or give-back whose frame the driver refuses is sent again, as the
// other steps are: the read goes through and the EEPROM goes back to the
// application.
TEST(ScannerEeprom, ARefusedTakeOrGiveBackFrameIsSentAgain) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything. Null means
    // that the very first frame is refused.
    bool (*before)(const Datagram& d);  // the frame after this one is refused
  };
  // Each predicate matches the last frame ahead of the step under test: the configuration read
  // comes just before the taking write, and the data read just before the give-back. Four bytes
  // fit in one chunk, so there is only one data read to match.
  const Case cases[] = {
      {"take read", nullptr},
      {"take write", [](const Datagram& d) { return d.cmd == ECAT_CMD_APRD && d.ado() == ECAT_REG_EEPROM_CONFIG; }},
      {"give-back write",
       [](const Datagram& d) { return d.cmd == ECAT_CMD_APRD && d.ado() == ECAT_REG_EEPROM_CONTROL && d.data.size() > 6; }},
  };
  for (const Case& c : cases) {
    Bench b(2);
    b.line.escs[0].reg[0x0500] = 0x01;
    b.line.escs[1].reg[0x0500] = 0x03;
    bool refused = false;
    if (c.before == nullptr) {
      b.driver.refuse_next(1);
      refused = true;
    }
    // Used as a hook rather than to lose anything: it returns false so the matched frame goes
    // through, and arms the refusal for the next one. The refused flag limits this to one frame
    // and, being checked first, keeps a null predicate from being called.
    b.lose = [&](const std::vector<Datagram>& frame) {
      if (!refused && !frame.empty() && c.before(frame[0])) {
        b.driver.refuse_next(1);
        refused = true;
      }
      return false;
    };
    uint8_t buffer[8] = {};
    EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 2, nullptr, 0x20, 0, 4, buffer, nullptr), ECAT_S_OK)
        << c.name;
    // Without this check a predicate that never matches would let the case pass with nothing
    // refused.
    EXPECT_TRUE(refused) << c.name;
    for (size_t s = 0; s < 2; ++s)
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(buffer[s * 4 + i], b.line.escs[s].eeprom[0x20 + i]) << c.name;
    EXPECT_EQ(b.line.escs[0].reg[0x0500], 0x01) << c.name;
    // Each slave gets back its own saved value, including bit 1 where it was set.
    EXPECT_EQ(b.line.escs[1].reg[0x0500], 0x03) << c.name;
  }
}

TEST(ScannerEeprom, RefusedArguments) {
  Bench b(1);
  uint8_t buffer[4];
  const uint16_t address = 0x1001;
  // EEPROM addresses count words, so an odd byte offset such as 3 is refused; the write below
  // refuses offset 1 likewise.
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 1, nullptr, 3, 0, 2, buffer, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(b.m.get(), 1, nullptr, 1, 2, buffer, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(b.m.get(), 0, nullptr, 0, 0, 2, buffer, nullptr), ECAT_E_INVALIDARG);
  // An empty slave list gives a different code here than in the call by position above.
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(b.m.get(), 0, &address, 0, 2, buffer, nullptr),
            ECAT_E_FAIL);
  EXPECT_EQ(EcatWriteEEPROMControl(b.m.get(), 5, nullptr, 0, nullptr), ECAT_E_INVALIDARG);  // nothing saved yet
  // Every check comes before the first frame, so a refused call leaves the line untouched.
  EXPECT_TRUE(b.driver.sent().empty());
}

TEST(ScannerEeprom, TakeAndGiveBackAlone) {
  Bench b(2);
  b.line.escs[0].reg[0x0500] = 0x01;
  b.line.escs[1].reg[0x0500] = 0x03;
  // Saves each slave's configuration word and then clears bit 0 only, which turns 0x03 into 0x02.
  // The saved words are what the later give-back writes.
  ASSERT_EQ(EcatReadEEPROMControlAndState(b.m.get(), 2, nullptr, 0, nullptr), ECAT_S_OK);
  EXPECT_EQ(b.line.escs[0].reg[0x0500], 0x00);
  EXPECT_EQ(b.line.escs[1].reg[0x0500], 0x02);
  EXPECT_EQ(b.m.get()->eepromControlSaved[1], 0x0003);
  EXPECT_EQ(b.m.get()->eepromValuesWritten[1], 0x0002);
  // The count must match the one saved by the take. A mismatch is refused without discarding the
  // saved values, so the correct call below still works.
  EXPECT_EQ(EcatWriteEEPROMControl(b.m.get(), 3, nullptr, 0, nullptr), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatWriteEEPROMControl(b.m.get(), 2, nullptr, 0, nullptr), ECAT_S_OK);
  EXPECT_EQ(b.line.escs[0].reg[0x0500], 0x01);
  EXPECT_EQ(b.line.escs[1].reg[0x0500], 0x03);
}

}  // namespace scanner_eeprom_test
}  // namespace
}  // namespace ravn::test
