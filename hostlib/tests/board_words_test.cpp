// The board words of bar2_config on a handle over plain memory: liveness,
// heartbeats, the host time with its UTC offset, and the null-handle and
// argument answers of the handle functions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "board_fixture.h"
#include "ravn/api_board.h"
#include "ravn/api_status.h"

using boardtest::mem_board;

namespace {
namespace board_words_test {

// Exercises the board words in BAR2 from offset 396 on, and the answers the handle functions give
// before a card is needed. Tests write a word and read it through the API, or set the host time
// and read back the nanoseconds and UTC offset. The time tests run in a fixture that replaces the
// TZ variable of the whole process and restores it afterwards. The last two tests tell apart the
// statuses for a missing handle, a bad argument and a file that cannot be opened.
TEST(BoardWords, AliveAndHeartbeats) {
  mem_board b;
  BOARD_HANDLE h = b.handle();
  EXPECT_EQ(BoardIsAlive(h), 1);
  b.w2(396, 1);
  EXPECT_EQ(BoardIsAlive(h), 0);
  // A PCI read that no device answers usually returns all ones, so a card that has dropped off the
  // bus must count as not alive.
  b.w2(396, 0xFFFFFFFF);
  EXPECT_EQ(BoardIsAlive(h), 0);
  EXPECT_EQ(BoardIsAlive(nullptr), 0);

  for (uint32_t i = 0; i < 4; ++i)
    b.w2(400 + 4 * i, 1000 + i);
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(BoardHeardCnt(h, i, &v), 0);
    EXPECT_EQ(v, 1000 + i);
  }
  uint32_t v = 77;
  // On a bad index the output is set to 0 rather than left at 77, so a caller that ignores the
  // status does not see an old count.
  EXPECT_EQ(BoardHeardCnt(h, 4, &v), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(BoardHeardCnt(h, 0, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardHeardCnt(nullptr, 0, &v), PCI_ERR_INVALID_HANDLE);
}

// A zone with daylight saving, written out so that no zone database is needed.
class BoardTime : public testing::Test {
 protected:
  // In a POSIX TZ string the sign counts westwards, so CET-1 is one hour ahead of UTC. Summer time
  // runs from the last Sunday in March at 02:00, the default hour, to the last Sunday in October
  // at 03:00.
  void SetUp() override {
    const char *tz = getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag is kept apart from the
    // text. The text is copied because setenv may invalidate the pointer from getenv.
    had_tz_ = tz != nullptr;
    if (tz)
      old_tz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last parsed; without this call, later tests could still run
    // with the fixture's zone.
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// The offset must come from the time being set, not from the day the test runs. Around 01:00 UTC
// on 30 March one second moves it from 3600 to 7200. In the last row local time is 00:59:59 on 1
// January, so an offset taken from day-of-year numbers alone would be wrong.
TEST_F(BoardTime, OffsetIsThatOfTheInstantSet) {
  const struct {
    uint64_t seconds;
    int32_t offset;
  } cases[] = {
      {1739404800, 3600},  // 2025-02-13 00:00 UTC, winter
      {1751328000, 7200},  // 2025-07-01 00:00 UTC, summer
      {1743296400, 7200},  // 2025-03-30 01:00 UTC, the first summer second
      {1743296399, 3600},  // one second before
      {1767225599, 3600},  // 2025-12-31 23:59:59 UTC: local date is already 2026
  };
  for (const auto &c : cases) {
    mem_board b;
    ASSERT_EQ(BoardSetDeviceSystemTime(b.handle(), c.seconds), 0);
    EXPECT_EQ(b.r2_64(416), c.seconds * 1000000000ull) << c.seconds;
    // The offset is a signed word right after the 64-bit time, so zones west of UTC can be
    // negative.
    EXPECT_EQ(static_cast<int32_t>(b.r2(424)), c.offset) << c.seconds;
  }
}

TEST_F(BoardTime, ZeroMeansNow) {
  mem_board b;
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(BoardSetDeviceSystemTime(b.handle(), 0), 0);
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t ns = b.r2_64(416);
  EXPECT_GE(ns, before * 1000000000ull);
  // The upper bound leaves no room for a fraction of a second, so the current time must be stored
  // in whole seconds.
  EXPECT_LE(ns, after * 1000000000ull);
  EXPECT_EQ(BoardSetDeviceSystemTime(nullptr, 0), PCI_ERR_INVALID_HANDLE);
  // Seconds that do not fit the nanosecond word.
  EXPECT_EQ(BoardSetDeviceSystemTime(b.handle(), UINT64_MAX / 1000000000ull + 1),
            PCI_ECAT_INVALID_ARGUMENT);
  // The largest count that fits is 18446744073 seconds. One more would wrap, so it is refused
  // before anything is written and the earlier time stays.
  EXPECT_EQ(b.r2_64(416), ns);
}

// Closing a null handle is a harmless success, and the other handle functions report an invalid
// handle. The mailbox services differ, so a caller cannot test for one status everywhere.
TEST(BoardWords, HandleFunctionsWithoutHandle) {
  BOARD_INFO info;
  int alias = 0;
  uint8_t id[8];
  char buffer[16];
  EXPECT_EQ(BoardSetTimeout(nullptr, 10), PCI_ERR_INVALID_HANDLE);
  EXPECT_EQ(BoardGetInfo(nullptr, &info), PCI_ERR_INVALID_HANDLE);
  EXPECT_EQ(BoardGetInfo_Alias(nullptr, &alias), PCI_ERR_INVALID_HANDLE);
  EXPECT_EQ(BoardClose(nullptr), 0);
  EXPECT_EQ(BoardCDMAIsEnable(), 0);
  EXPECT_EQ(BOARD_TIMEOUT_TRIGGER(nullptr, 1), PCI_ERR_INVALID_HANDLE);
  // The board mailbox services answer "invalid argument".
  const std::pair<const char *, int> mailbox[] = {
      {"FileDownload", BoardFileDownload(nullptr, "/etc/hostname", "x", nullptr, nullptr)},
      {"FileUpload", BoardFileUpload(nullptr, "/tmp/x", "x", nullptr, nullptr)},
      {"UpdateEx", BoardUpdateEx(nullptr, "/etc/hostname", nullptr, nullptr)},
      {"Update", BoardUpdate(nullptr, "/etc/hostname")},
      {"GetDnaId", BoardGetDnaId(nullptr, id)},
      {"ReadCrpInfo", BoardReadCrpInfo(nullptr, buffer, sizeof buffer)},
      {"LedCtrl", BoardLedCtrl(nullptr, 1, 2)},
      {"FlashRead", BoardFlashRead(nullptr, 0, sizeof buffer, buffer)},
      {"FlashErase", BoardFlashErase(nullptr, 0, 16)},
      {"FlashWrite", BoardFlashWrite(nullptr, 0, "abc")},
  };
  for (const auto &[name, st] : mailbox)
    EXPECT_EQ(st, PCI_ECAT_INVALID_ARGUMENT) << name;
  EXPECT_EQ(BoardOpen(nullptr, "ID0"), PCI_ECAT_INVALID_ARGUMENT);
}

TEST(BoardWords, TimeoutAndNullOutputs) {
  mem_board b;
  BOARD_HANDLE h = b.handle();
  ASSERT_EQ(BoardSetTimeout(h, 250), 0);
  EXPECT_EQ(b.h->timeout_ms, 250u);
  EXPECT_EQ(BoardGetInfo(h, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardGetInfo_Alias(h, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  // The card holds the alias inverted in the low four bits: 5 is stored as 0b1010 and comes back
  // as 5.
  b.w1(24, ~5u & 0xF);
  int alias = -1;
  ASSERT_EQ(BoardGetInfo_Alias(h, &alias), 0);
  EXPECT_EQ(alias, 5);
  // Checks that need no card: sizes and null buffers.
  char buffer[8];
  // One byte above 64 KiB is refused. The buffer here has only 8 bytes, so the size must be
  // rejected before anything is copied into it.
  EXPECT_EQ(BoardReadCrpInfo(h, buffer, 0x10001), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardReadCrpInfo(h, nullptr, 8), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardFlashRead(h, 0, 8, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardFlashWrite(h, 0, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardGetDnaId(h, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  // The handle is valid but no card stands behind it, so this status shows that the local file is
  // opened before the card is asked for anything.
  EXPECT_EQ(BoardUpdate(h, "/nonexistent/image.bin"), PCI_ECAT_CANNOT_OPEN_FILE);
  EXPECT_EQ(BoardFileDownload(h, "/nonexistent/file", "x", nullptr, nullptr),
            PCI_ECAT_CANNOT_OPEN_FILE);
}

}  // namespace board_words_test
}  // namespace
