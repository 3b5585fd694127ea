// Version words of the card: the one reading rule, the board's version check
// with its report, and the Config version that gates a board reset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "../src/version_word.h"
#include "board_fixture.h"
#include "ravn/api_board.h"
#include "ravn/api_status.h"
#include "ravn/layout/segments.h"
#include "ravn/pci_if.h"

using boardtest::mem_board;
using ravn::read_version_word;

namespace {
namespace board_version_test {

// Checks how raw version words from BAR2 are turned into versions and what the board calls decide
// from them. The first test covers the reading rule alone; the second puts a Config and a Mailbox
// word into memory and follows them through BoardCheckVersion to its status and printed report.
// The reset test uses the same Config word but compares it raw, so a card may pass the version
// check and still be refused a reset. That last test also reads counters in the process-wide
// shared segment, which must be mapped before it runs.
TEST(VersionWord, ReadingRule) {
  const struct {
    // Worked through: 0x00060100 has a zero low byte, so bits 8-23, 0x0601, move to the top and
    // give 0x06010000. 0x12345601 has a non-zero low byte, so the same bits are taken as the plain
    // number 0x3456. The top byte never counts.
    uint32_t raw, expected, version;
  } cases[] = {
      // Bits 8-23 zero: the expected value, whatever the other bytes say.
      {0x00000000, 0x06000000, 0x06000000},
      {0xFF0000FF, 0x06000000, 0x06000000},
      {0x00000003, 1, 1},
      {0x07000000, 0x01000000, 0x01000000},
      // Low byte non-zero: bits 8-23 as a number.
      {0x00000103, 1, 1},
      {0x00000203, 1, 2},
      {0x00FFFF01, 1, 0xFFFF},
      {0x12345601, 0, 0x3456},
      // Low byte zero: bits 8-23 at the top, major.minor.
      {0x00060000, 0x06000000, 0x06000000},
      {0x07060000, 0x06000000, 0x06000000},
      {0x00050000, 0x06000000, 0x05000000},
      {0x00030000, 0x06000000, 0x03000000},
      {0x00060100, 0x06000000, 0x06010000},
      {0x00000100, 1, 0x00010000},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_version_word(c.raw, c.expected), c.version) << std::hex << c.raw;
}

// Raw words as the card holds them, not yet read by the rule; the report shows them after reading.
struct check_case {
  uint32_t config, block;
  int status;
  const char *report;  // part of the printed report; null: none expected
};

// The library expects Config 0x06000000 and Mailbox 1. One mismatch is enough to fail, and the
// report then shows both lines, even the one that matches. Its advice depends on the direction:
// Config 5 asks for new firmware, Config 7 for a new library.
TEST(BoardVersion, CheckTakesBothWordsByTheRule) {
  const check_case cases[] = {
      {0x00060000, 0x00000103, 0, nullptr},
      {0x07060000, 0x00000103, 0, nullptr},
      {0x00000000, 0x00000103, 0, nullptr},
      {0x00000000, 0x00000000, 0, nullptr},
      {0x00060000, 0x00000003, 0, nullptr},
      {0x00050000, 0x00000103, PCI_ERR_VERSION_NOT_MATCH,
       "device Config  compatible version: 0x05000000 != libpci_ravn Config  compatible version: "
       "0x06000000\r\n"
       "device Mailbox compatible version: 0x00000001 != libpci_ravn Mailbox compatible version: "
       "0x00000001\r\nPlease update device's firmware\r\n"},
      {0x00070000, 0x00000204, PCI_ERR_VERSION_NOT_MATCH,
       "device Config  compatible version: 0x07000000 != libpci_ravn Config  compatible version: "
       "0x06000000\r\n"
       "device Mailbox compatible version: 0x00000002 != libpci_ravn Mailbox compatible version: "
       "0x00000001\r\nPlease update libpci_ravn\r\n"},
      {0x00060000, 0x00000100, PCI_ERR_VERSION_NOT_MATCH, "0x00010000 != libpci_ravn Mailbox"},
  };
  for (const auto &c : cases) {
    mem_board b;
    b.w2(4, c.config);
    b.w2(0x1000, c.block);
    SCOPED_TRACE(testing::Message() << std::hex << c.config << " " << c.block);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BoardCheckVersion(b.handle(), 1), c.status);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.report) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(printed.rfind("[libpci_ravn] BoardOpen version error\r\n", 0), 0u) << printed;
      EXPECT_NE(printed.find(c.report), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
    // Without print the check is silent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(BoardCheckVersion(b.handle(), 0), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The struct version is returned raw: 0x00000103 stays as it is and is not reduced to 1.
    EXPECT_EQ(BoardGetStructVersion(b.handle()), c.block);
  }
  // A null handle gives a status from the check but a plain 0 from the version getter, which has
  // no way to report an error.
  EXPECT_EQ(BoardCheckVersion(nullptr, 1), PCI_ERR_INVALID_HANDLE);
  EXPECT_EQ(BoardGetStructVersion(nullptr), 0u);
}

// Each board has two channels in one flat array, so board 5 uses entries 10 and 11. The load is
// atomic because the counters live in memory that other processes may change.
uint32_t work_count(int board, int channel) {
  return std::atomic_ref<uint32_t>(
             __pi_shared_memory->channel_ctl[2 * board + channel].bus_ctrl_work_cnt)
      .load();
}

// The limit is 0x07000000 on the unsigned raw word. 0x06FFFFFF is the last refused value, and
// 0xFF000000 passes, which a signed comparison would refuse.
TEST(BoardVersion, ResetNeedsConfigSevenInTheRawWord) {
  ASSERT_NE(__pi_shared_memory, nullptr);
  const struct {
    uint32_t config;
    int status;
  } cases[] = {
      {0x00060000, PCI_ERR_API_NOT_SUPPORT},  // passes BoardOpen, yet too old to reset
      {0x06FFFFFF, PCI_ERR_API_NOT_SUPPORT},
      {0x00000000, PCI_ERR_API_NOT_SUPPORT},
      {0x07000000, 0},
      {0x07060000, 0},
      {0x0700FF00, 0},
      {0xFF000000, 0},
  };
  for (const auto &c : cases) {
    mem_board b(4096, 8192, 5);
    b.w2(4, c.config);
    // The software version is text at offset 8 of BAR2, and the refusal message prints it as the
    // current version.
    std::strcpy(reinterpret_cast<char *>(b.bar2.data()) + 8, "1.3.9");
    // The counters outlive a single row, so only the difference across the call says anything.
    const uint32_t before0 = work_count(5, 0), before1 = work_count(5, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BoardReset(b.handle()), c.status) << std::hex << c.config;
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.status == 0) {
      EXPECT_EQ(b.r2(392), 1u) << "reset requested";
      EXPECT_EQ(work_count(5, 0), before0 + 1) << "other processes see the restart";
      EXPECT_EQ(work_count(5, 1), before1 + 1);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(b.r2(392), 0u);
      EXPECT_EQ(work_count(5, 0), before0);
      // The message prints the raw word as a signed decimal number, so 0x00060000 appears as
      // 393216.
      EXPECT_EQ(printed, "ERROR: config version(" + std::to_string(static_cast<int>(c.config)) +
                             ") has not board reset. \r\n"
                             "Please update software to or late: 1.4.0, Current: 1.3.9\r\n");
    }
  }
  // BoardReset answers a null handle with "invalid argument", unlike BoardCheckVersion.
  EXPECT_EQ(BoardReset(nullptr), PCI_ECAT_INVALID_ARGUMENT);
}

}  // namespace board_version_test
}  // namespace
