// The memory batch and the register access: splitting at the frame data
// size, skipped and pre-failed items, and each item's outcome.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ravn/master/scanner.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace scanner_memory_test {

// Result for an item whose datagram came back without the expected working counter, for example
// because no slave answered.
constexpr EcatResult kWkc = 0x801A;

// Zero initialisation leaves skip at 0, so the item is sent. The item only borrows data, which
// must stay valid until the batch call returns.
tagEcatMemoryAccessItem item(uint8_t cmd, uint16_t adp, uint16_t ado, uint16_t length, uint8_t* data) {
  tagEcatMemoryAccessItem i{};
  i.command = cmd;
  i.slaveAddress = adp;
  i.registerOffset = ado;
  i.length = length;
  i.data = data;
  return i;
}

TEST(ScannerMemory, LargeReadIsSplitAtTheFrameDataSize) {
  struct Case {
    uint16_t frameData;  // the master's configured size; 0 = 1486
    uint16_t length;
    std::vector<uint16_t> pieces;
  };
  // 3000 bytes split as 1486 + 1486 + 28, and 1200 at a limit of 500 as 500 + 500 + 200. Exactly
  // 1486 must stay one piece, with no empty one behind it.
  const Case cases[] = {{0, 3000, {1486, 1486, 28}}, {500, 1200, {500, 500, 200}}, {0, 1486, {1486}}};
  for (const Case& c : cases) {
    // Register memory as the data: each byte is its address's low byte.
    FakeDriver driver(FakeDriver::Mode::Inline,
                      datagram_responder([](uint8_t, uint16_t, uint16_t ado, uint8_t* data, uint16_t n) {
                        // Data derived from the register address exposes a piece that is read from
                        // the wrong place or copied to the wrong part of the buffer.
                        for (uint16_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(ado + i);
                        return uint16_t{1};
                      }));
    Connected m(driver);
    // Set after connecting and before the read, so that the split uses this case's limit.
    m.get()->maxDatagramData = c.frameData;
    std::vector<uint8_t> buffer(c.length);
    EXPECT_EQ(EcatReadRegisterMemoryFromSlaves(m.get(), 1, nullptr, 0x1000, c.length, buffer.data(), nullptr),
              ECAT_S_OK);
    std::vector<uint16_t> lengths;
    // Each piece has to start where the previous one ended: with 1486-byte pieces the second
    // starts at 0x15CE.
    uint16_t expectedAdo = 0x1000;
    for (const Datagram& d : sent_datagrams(driver)) {
      lengths.push_back(static_cast<uint16_t>(d.data.size()));
      EXPECT_EQ(d.cmd, ECAT_CMD_APRD);
      EXPECT_EQ(d.ado(), expectedAdo);
      expectedAdo = static_cast<uint16_t>(expectedAdo + d.data.size());
    }
    EXPECT_EQ(lengths, c.pieces) << "frame data size " << c.frameData;
    // ASSERT stops at the first wrong byte instead of reporting up to 3000 of them.
    for (uint16_t i = 0; i < c.length; ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(0x1000 + i)) << i;
  }
}

TEST(ScannerMemory, EmptyPositionAndPreFailedSlaveAreNotAddressed) {
  EscLine line(4);
  for (size_t s = 0; s < 4; ++s) line.escs[s].reg[0x0130] = static_cast<uint8_t>(0x10 + s);
  FakeDriver driver(FakeDriver::Mode::Inline, line.responder());
  Connected m(driver);
  const uint16_t positions[] = {0, 0xFFFF, 2, 3};
  // The array is input as well as output: a slave whose entry already holds an error is left out,
  // and that error is kept.
  uint32_t results[] = {0, 0, ECAT_E_INVALIDARG, 0};
  // Filled with 9 so that a zero afterwards proves the call cleared the entry rather than left it
  // alone.
  uint8_t states[4] = {9, 9, 9, 9};
  EXPECT_EQ(EcatReadRegisterMemoryFromSlaves(m.get(), 4, positions, 0x0130, 1, states, results), ECAT_S_OK);
  EXPECT_EQ(states[0], 0x10);
  EXPECT_EQ(states[1], 0);  // empty entry: zero
  EXPECT_EQ(states[2], 0);  // pre-failed: zero, not read
  EXPECT_EQ(states[3], 0x13);
  EXPECT_EQ(results[2], ECAT_E_INVALIDARG);
  std::vector<uint16_t> addressed;
  for (const Datagram& d : sent_datagrams(driver)) addressed.push_back(d.adp());
  // A position is sent as its negative in 16 bits, so position 3 goes out as 0xFFFD. Entries 1 and
  // 2 produce no datagram.
  EXPECT_EQ(addressed, (std::vector<uint16_t>{0, static_cast<uint16_t>(-3)}));
}

TEST(ScannerMemory, PositionListWriteSendsTheEmptyEntryWhichNobodyAnswers) {
  EscLine line(2);
  FakeDriver driver(FakeDriver::Mode::Inline, line.responder());
  Connected m(driver);
  const uint16_t positions[] = {0, 0xFFFF};
  const uint8_t data[] = {0x55, 0x66};
  uint32_t results[2] = {};
  // Unlike the read, the write doesn't filter out 0xFFFF. The two slaves answer to 0 and 0xFFFF,
  // so the datagram sent to address 1 finds nobody and only that entry fails.
  EXPECT_EQ(EcatWriteRegisterMemoryToSlaves(m.get(), 2, positions, 0x0101, 1, data, results), ECAT_S_OK);
  EXPECT_EQ(results[0], ECAT_S_OK);
  EXPECT_EQ(results[1], kWkc);
  EXPECT_EQ(line.escs[0].reg[0x0101], 0x55);
  ASSERT_EQ(sent_datagrams(driver).size(), 2u);
  EXPECT_EQ(sent_datagrams(driver)[1].adp(), 1u);  // -0xFFFF
}

// Outcome of a two-item read where slave 0 answers and slave 1 may not.
TEST(ScannerMemory, ResultMappingWithAndWithoutResults) {
  struct Case {
    const char* name;
    uint16_t wkcOfSecond;
    bool refuse;  // the driver refuses every frame
    // Matters when some items answer, others don't and no results are passed: mode 1 accepts the
    // batch, while mode 0 returns the failure.
    uint8_t mode;
    bool withResults;
    EcatResult result;
    std::vector<uint32_t> results;
  };
  // With a results array a silent item is reported there and the call succeeds in either mode. A
  // refused send is different: it fails the call in both forms and is entered for every item.
  const Case cases[] = {
      {"all answer, mode 1", 1, false, 1, false, ECAT_S_OK, {}},
      {"one silent, mode 1", 0, false, 1, false, ECAT_S_OK, {}},
      {"one silent, mode 0", 0, false, 0, false, kWkc, {}},
      {"one silent, results", 0, false, 1, true, ECAT_S_OK, {ECAT_S_OK, kWkc}},
      {"one silent, results, mode 0", 0, false, 0, true, ECAT_S_OK, {ECAT_S_OK, kWkc}},
      {"send refused", 1, true, 1, false, 0x8010, {}},
      {"send refused, results", 1, true, 1, true, 0x8010, {0x8010, 0x8010}},
  };
  for (const Case& c : cases) {
    FakeDriver driver(FakeDriver::Mode::Inline,
                      datagram_responder([&](uint8_t, uint16_t adp, uint16_t, uint8_t*, uint16_t) {
                        return adp == 0 ? uint16_t{1} : c.wkcOfSecond;
                      }));
    Connected m(driver);
    // Enough refusals to cover any repeated sends, so no frame of this case gets through.
    if (c.refuse) driver.refuse_next(100);
    uint8_t buffer[4] = {};
    // Position 1 is addressed as -1, which is 0xFFFF; the responder gives every address but 0 the
    // second working counter.
    tagEcatMemoryAccessItem items[] = {item(ECAT_CMD_APRD, 0, 0x0110, 2, buffer),
                                       item(ECAT_CMD_APRD, 0xFFFF, 0x0110, 2, buffer + 2)};
    std::vector<uint32_t> results(2, 0);
    EXPECT_EQ(EcatMasterSlaveMemoryReadWriteEx(m.get(), 2, items, c.mode, c.withResults ? results.data() : nullptr),
              c.result)
        << c.name;
    if (c.withResults) {
      EXPECT_EQ(results, c.results) << c.name;
    }
  }
}

TEST(ScannerMemory, NoItemAnsweredGivesTheSendResultAndIsLogged) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(0));
  Connected m(driver);
  uint8_t buffer[2];
  tagEcatMemoryAccessItem items[] = {item(ECAT_CMD_FPRD, 0x1001, 0x0110, 2, buffer)};
  uint32_t results[1] = {};
  // A results array turns a partial failure into success, but not a total one: with no item
  // answered, the call returns the error too.
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(m.get(), 1, items, results), kWkc);
  EXPECT_EQ(results[0], kWkc);
  EXPECT_TRUE(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR,
                       "Couldn't read/write slave memory: Error code 0x801A."));
}

TEST(ScannerMemory, RefusedCalls) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  uint8_t buffer[2];
  tagEcatMemoryAccessItem items[] = {item(ECAT_CMD_APRD, 0, 0x0110, 2, buffer)};
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(m.get(), 0, items, nullptr), ECAT_E_INVALIDARG);
  items[0].skip = 1;
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(m.get(), 1, items, nullptr), ECAT_E_INVALIDARG);  // nothing to send
  const uint16_t address = 0x1001;
  // The calls by position accept a null list and count along the line, but fixed addresses can't
  // be derived that way and must be given.
  EXPECT_EQ(EcatReadRegisterMemoryFromSlavesByFixAddr(m.get(), 1, nullptr, 0x0110, 2, buffer, nullptr),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatReadRegisterMemoryFromSlavesByFixAddr(m.get(), 1, &address, 0x0110, 0, buffer, nullptr),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatWriteRegisterMemoryToSlavesByFixAddr(m.get(), 1, &address, 0x0110, 2, nullptr, nullptr),
            ECAT_E_INVALIDARG);
  // Checked before the driver is closed, so it covers the argument checks alone: none of them sent
  // a frame.
  EXPECT_TRUE(driver.sent().empty());
  driver.set_opened(false);
  // The item must be sendable again, or the call would be refused for having nothing to send
  // rather than for the closed driver.
  items[0].skip = 0;
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(m.get(), 1, items, nullptr), ECAT_E_NOT_CONNECTED);
}

TEST(ScannerMemory, FixedAddressWriteThenReadBack) {
  EscLine line(3);
  FakeDriver driver(FakeDriver::Mode::Inline, line.responder());
  Connected m(driver);
  // Out of line order on purpose: data follows this list, not the wiring. The slave at 0x1003
  // takes {1, 2} and the one at 0x1001 takes {3, 4}.
  const uint16_t addresses[] = {0x1003, 0x1001};
  const uint8_t data[] = {1, 2, 3, 4};
  EXPECT_EQ(EcatWriteRegisterMemoryToSlavesByFixAddr(m.get(), 2, addresses, 0x0F00, 2, data, nullptr), ECAT_S_OK);
  EXPECT_EQ(line.escs[2].reg[0x0F00], 1);
  EXPECT_EQ(line.escs[0].reg[0x0F01], 4);
  uint8_t back[4] = {};
  // The read packs its buffer in the same list order, so the result must equal data byte for byte.
  EXPECT_EQ(EcatReadRegisterMemoryFromSlavesByFixAddr(m.get(), 2, addresses, 0x0F00, 2, back, nullptr), ECAT_S_OK);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
}

}  // namespace scanner_memory_test
}  // namespace
}  // namespace ravn::test
