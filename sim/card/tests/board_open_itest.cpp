// Driver information, enumeration and BoardOpen against the simulated card:
// every selector, the version checks, boards that cannot be opened, and the
// board words as the card keeps them (heartbeat, liveness, reset, host time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../../../hostlib/src/board_handle.h"
#include "ravn/layout/board_io.h"
#include "support/board_env.h"

using namespace boardtest;

namespace {
namespace board_open_itest {

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::string serial_of(BOARD_HANDLE h) {
  BOARD_INFO info{};
  EXPECT_EQ(BoardGetInfo(h, &info), 0);
  return info.serial;
}

// Waits up to two seconds for a condition the card fulfils on its own time.
template <typename F>
bool eventually(F &&f) {
  // 200 rounds of 10 ms make the two seconds, and the wait ends as soon as the condition holds.
  // The condition runs many times, so it must be repeatable.
  for (int i = 0; i < 200; ++i) {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try, since the loop ends with a sleep after its final check.
  return f();
}

TEST(BoardOpen, DriverInformationAndEnumeration) {
  board_env env;
  auto specs = boards(3);
  // Only board 2 differs from the defaults, so a value read from the wrong board would show in the
  // checks below.
  specs[2].channel_count = 1;
  specs[2].fpga_version = 0x00020003;
  env.start(specs);

  DRIVER_INFO d{};
  ASSERT_EQ(DriverGetInfo(&d), 0);
  EXPECT_STREQ(d.api_version, "1.9.1[Jun 30 2025]");
  EXPECT_STREQ(d.driver_version, "1.2.0");
  EXPECT_EQ(d.board_count, 3u);
  EXPECT_EQ(DriverGetInfo(nullptr), 1);

  BOARD_INFO b{};
  ASSERT_EQ(DriverEnumBoard(2, &b), 0);
  EXPECT_EQ(b.alias, 2);
  EXPECT_STREQ(b.serial, "No123452");
  EXPECT_EQ(b.channel_count, 1);
  EXPECT_EQ(b.fpga_version, 0x00020003u);
  // Indices start at 0, so with three boards 3 is the first one that does not exist.
  EXPECT_EQ(DriverEnumBoard(3, &b), PCI_ERR_BOARD_NOT_EXIST);

  const struct {
    int board, channel, status;
  } cases[] = {
      {0, 0, 0},
      {0, 1, 0},
      {0, 2, PCI_ERR_INVALID_CHANNEL},
      {0, -1, PCI_ERR_INVALID_CHANNEL},
      {2, 0, 0},
      {2, 1, PCI_ERR_INVALID_CHANNEL},  // the board has one channel
      {3, 0, PCI_ERR_BOARD_NOT_EXIST},
  };
  for (const auto &c : cases) {
    // The -7 marks the structure as untouched: a successful call replaces it with 128, a failed
    // one must leave it as it was.
    ECAT_INFO e{-7};
    EXPECT_EQ(DriverEnumEcat(c.board, c.channel, &e), c.status) << c.board << "/" << c.channel;
    EXPECT_EQ(e.pi_queue_num, c.status == 0 ? 128 : -7) << c.board << "/" << c.channel;
  }
}

TEST(BoardOpen, EverySelector) {
  board_env env;
  env.start(boards(4));
  // ID selects by list position, AL by alias, and other text is compared with the serial. The
  // failing rows cover numbers out of range, a negative position, empty text and a serial in the
  // wrong case.
  const struct {
    const char *selector;
    const char *serial;  // null: no board
  } cases[] = {
      {"ID0", "No123450"}, {"ID3", "No123453"}, {"AL3", "No123453"}, {"AL0", "No123450"},
      {"No123452", "No123452"}, {"AL7", nullptr}, {"ID4", nullptr}, {"ID-1", nullptr},
      {"No999", nullptr}, {"", nullptr}, {"no123452", nullptr},
  };
  for (const auto &c : cases) {
    // Starting at -1, which is no expected status, shows that the status is really set on success
    // as well as on failure.
    int st = -1;
    board_ptr h = open_board(c.selector, &st);
    if (c.serial) {
      ASSERT_EQ(st, 0) << c.selector;
      EXPECT_EQ(serial_of(h.get()), c.serial) << c.selector;
    } else {
      EXPECT_EQ(st, PCI_ERR_DEVICE_NOT_FOUND) << c.selector;
    }
  }
  int st = -1;
  // A null selector gives the same status as text that matches no board.
  open_board(nullptr, &st);
  EXPECT_EQ(st, PCI_ERR_DEVICE_NOT_FOUND);
}

TEST(BoardOpen, AmbiguousAndNotReadyBoards) {
  board_env env;
  auto specs = boards(4);
  specs[1].alias = 2;                 // two boards at alias 2
  specs[2].serial = specs[0].serial;  // two boards with one serial
  specs[3].ready = false;             // not marked ready
  specs[3].alias = 9;
  env.start(specs);
  // An alias or serial shared by two boards selects neither of them, rather than the first match.
  // Boards 1 and 2 share alias 2 yet still open by position, which is unique.
  const struct {
    const char *selector;
    int status;
  } cases[] = {
      {"AL2", PCI_ERR_DEVICE_NOT_FOUND}, {"No123450", PCI_ERR_DEVICE_NOT_FOUND},
      {"ID1", 0},                        {"ID2", 0},
      {"AL9", PCI_ERR_DEVICE_NOT_FOUND}, {"ID3", 0},  // list position needs no marker
  };
  for (const auto &c : cases) {
    int st = -1;
    open_board(c.selector, &st);
    EXPECT_EQ(st, c.status) << c.selector;
  }
  // A board that is not marked ready can be opened by position, but its information cannot be
  // read, so a successful open does not imply that BoardGetInfo works.
  board_ptr h = open_board("ID3");
  ASSERT_TRUE(h);
  BOARD_INFO info;
  EXPECT_EQ(BoardGetInfo(h.get(), &info), PCI_ECAT_GENERAL_ERROR);
}

TEST(BoardOpen, WindowTooSmallForTheRegisters) {
  board_env env;
  auto specs = boards(1);
  specs[0].bar_size[1] = 256;  // holds the doorbells but not the I/O unit
  env.start(specs);
  int st = -1;
  // Capture has to start before the open, because the message is printed during it. The text is
  // compared whole, so nothing else may be printed in between.
  testing::internal::CaptureStdout();
  open_board("ID0", &st);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "get bar addr error!\r\n");
  EXPECT_EQ(st, PCI_ERR_DEVICE_NOT_FOUND);
}

TEST(BoardOpen, VersionWordsDecide) {
  board_env env;
  env.start(boards(1));
  // Two words are checked independently: the first four rows vary the configuration version with a
  // matching mailbox block, the last breaks only the block version. A configuration word of zero
  // is accepted, while 0x00050000 is refused.
  const struct {
    uint32_t config, block;
    int status;
  } cases[] = {
      {0x07060000, MAILBOX_COMPATIBLE_VERSION, 0},
      {0x00060000, MAILBOX_COMPATIBLE_VERSION, 0},
      {0x00000000, MAILBOX_COMPATIBLE_VERSION, 0},
      {0x00050000, MAILBOX_COMPATIBLE_VERSION, PCI_ERR_VERSION_NOT_MATCH},
      {0x07060000, 0x00000203, PCI_ERR_VERSION_NOT_MATCH},
  };
  for (const auto &c : cases) {
    // Both words are rewritten before each open, so no row depends on the one before it.
    env.set_bar2(0, BAR2_CONFIG_VERSION, c.config);
    env.set_bar2(0, MAILBOX_BLOCK_BASE, c.block);
    int st = -1;
    testing::internal::CaptureStdout();
    board_ptr h = open_board("ID0", &st);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, c.status) << std::hex << c.config << " " << c.block;
    // Output and status go together: a refused version prints something, an accepted one prints
    // nothing.
    EXPECT_EQ(printed.empty(), c.status == 0) << printed;
    if (c.config == 0x00050000) {
      // The message shows the word moved up by one byte, so 0x00050000 appears as 0x05000000.
      EXPECT_NE(printed.find("device Config  compatible version: 0x05000000"), std::string::npos);
    }
  }
}

TEST(BoardOpen, HandleCarriesBoardAndFirmware) {
  board_env env;
  auto specs = boards(2);
  specs[1].fw_version = "2.300.4";
  env.start(specs);
  board_ptr h = open_board("AL1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->timeout_ms, 20000u);
  EXPECT_EQ(h->node.board_no, 1);
  EXPECT_EQ(h->node.next, nullptr);
  // Minor is cut to its byte, the patch to its byte.
  EXPECT_EQ(h->fw_version, 2u << 24 | (300u << 16 & 0xFF0000) | 4u << 8);
  EXPECT_EQ(h->mail.irq, 1u);
  // Both sides are byte pointers, so the doorbell of this board's mailbox lies four bytes into the
  // BAR1 mapping.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(h->mail.doorbell),
            static_cast<uint8_t *>(h->node.vBarPtr[1]) + 4);
  EXPECT_EQ(BoardGetStructVersion(h.get()), MAILBOX_COMPATIBLE_VERSION);
  int alias = -1;
  ASSERT_EQ(BoardGetInfo_Alias(h.get(), &alias), 0);
  EXPECT_EQ(alias, 1);
  env.files(1).set_alias(6);  // the switch is read as it stands
  ASSERT_EQ(BoardGetInfo_Alias(h.get(), &alias), 0);
  EXPECT_EQ(alias, 6);

  env.set_bar2(0, 8, 0);  // a version text that does not read as x.y.z
  // Five bytes copy the NUL along with the four characters, so nothing of the old version text
  // follows.
  std::memcpy(env.files(0).bar(2) + 8, "v1.4", 5);
  board_ptr h0 = open_board("ID0");
  ASSERT_TRUE(h0);
  // Unreadable version text does not stop the open; the handle just carries version 0.
  EXPECT_EQ(h0->fw_version, 0u);
}

TEST(BoardOpen, HeartbeatLivenessAndResetAsTheCardKeepsThem) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);

  uint32_t first = 0;
  ASSERT_EQ(BoardHeardCnt(h.get(), 3, &first), 0);
  // The card advances the count on its own time, so the test polls for a change from the first
  // reading instead of expecting a certain number.
  EXPECT_TRUE(eventually([&] {
    uint32_t now = 0;
    return BoardHeardCnt(h.get(), 3, &now) == 0 && now != first;
  })) << "the card advances its heartbeat";

  EXPECT_EQ(BoardIsAlive(h.get()), 1);
  env.side()->set_dead(0, true);
  EXPECT_EQ(BoardIsAlive(h.get()), 0);
  env.side()->set_dead(0, false);
  EXPECT_EQ(BoardIsAlive(h.get()), 1);

  ASSERT_EQ(BoardReset(h.get()), 0);
  // BoardReset returning 0 only means the request was made. The card acts on it later, hence the
  // wait for its reset count.
  EXPECT_TRUE(eventually([&] { return env.side()->record(0).resets == 1; }));
  EXPECT_EQ(env.bar2(0, BAR2_BOARD_RESET), 0u) << "the card clears the request";

  env.set_bar2(0, BAR2_CONFIG_VERSION, 0x00060000);  // opens, but cannot reset
  testing::internal::CaptureStdout();
  // The handle was opened under the earlier version word, so this refusal shows that BoardReset
  // reads the word at the time of the call.
  EXPECT_EQ(BoardReset(h.get()), PCI_ERR_API_NOT_SUPPORT);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Current: 1.12.12"), std::string::npos);
}

TEST(BoardOpen, HostTimeReachesTheCard) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  // The time zone must be set before the call, because the UTC offset is sent together with the
  // time; UTC makes the expected offset 0 on any machine. The setting stays in force for the rest
  // of the process.
  setenv("TZ", "UTC0", 1);
  ASSERT_EQ(BoardSetDeviceSystemTime(h.get(), 1751328000), 0);
  uint64_t ns = 0;
  std::memcpy(&ns, env.files(0).bar(2) + BAR2_HOST_TIME_NS, sizeof ns);
  // A nonzero argument is taken as seconds since 1970 and reaches the card in nanoseconds, so the
  // factor is 1000000000.
  EXPECT_EQ(ns, 1751328000ull * 1000000000ull);
  EXPECT_EQ(static_cast<int32_t>(env.bar2(0, BAR2_HOST_UTC_OFFSET)), 0);
}

}  // namespace board_open_itest
}  // namespace
