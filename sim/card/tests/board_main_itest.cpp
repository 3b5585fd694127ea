// The board API's main road against the simulated card: enumerate, open by
// alias, position and serial, read the board information, set the card time,
// update the firmware, drive digital and PWM outputs, close.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ravn/layout/board_io.h"
#include "support/board_env.h"

using namespace boardtest;
using namespace ravnsim::card;

namespace {
namespace board_main_itest {

TEST(BoardMainRoad, FromEnumerationToClose) {
  board_env card;
  card.start(boards(4));

  // Enumerate.
  DRIVER_INFO driver{};
  ASSERT_EQ(DriverGetInfo(&driver), 0);
  ASSERT_EQ(driver.board_count, 4u);
  int alias3 = -1;
  for (uint32_t i = 0; i < driver.board_count; ++i) {
    BOARD_INFO info{};
    ASSERT_EQ(DriverEnumBoard(static_cast<int>(i), &info), 0);
    ECAT_INFO e{};
    ASSERT_EQ(DriverEnumEcat(static_cast<int>(i), 1, &e), 0);
    EXPECT_EQ(e.pi_queue_num, 128);
    if (info.alias == 3)
      alias3 = static_cast<int>(i);
  }
  ASSERT_EQ(alias3, 3);

  // Open by alias, by position and by serial.
  board_ptr by_alias = open_board("AL3");
  board_ptr by_position = open_board("ID0");
  board_ptr by_serial = open_board("No123452");
  ASSERT_TRUE(by_alias && by_position && by_serial);
  BOARD_HANDLE h = by_alias.get();

  BOARD_INFO info{};
  ASSERT_EQ(BoardGetInfo(h, &info), 0);
  EXPECT_EQ(info.alias, 3);
  EXPECT_STREQ(info.serial, "No123453");
  EXPECT_STREQ(info.version, "1.12.12");
  EXPECT_EQ(info.channel_count, 2);
  ASSERT_EQ(BoardGetInfo(by_serial.get(), &info), 0);
  EXPECT_EQ(info.alias, 2);
  EXPECT_EQ(BoardIsAlive(h), 1);

  // The card's view of board 3.
  ravnsim::board_files *files = &card.files(3);

  // Card time: now, in nanoseconds.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(BoardSetDeviceSystemTime(h, 0), 0);
  uint64_t ns = 0;
  std::memcpy(&ns, files->bar(2) + BAR2_HOST_TIME_NS, sizeof ns);
  EXPECT_GE(ns / 1000000000, before);
  EXPECT_LE(ns / 1000000000, static_cast<uint64_t>(std::time(nullptr)));

  // Firmware update: the card holds the image as "updateFile" and got the command.
  std::vector<uint8_t> image(300000);
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
  const std::string path = card.local_file("firmware.img", image);
  ASSERT_EQ(BoardUpdate(h, path.c_str()), 0);
  EXPECT_EQ(card.card_file(3, BOARD_UPDATE_FILE), image);
  EXPECT_EQ(card.side()->record(3).updates, 1u);
  const auto caps = card.ch(3, 0).captures();
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.back().cmd, MAIL_CMD_BOARD_UPDATE);
  EXPECT_EQ(caps.back().ring, ring_id::low);
  EXPECT_EQ(caps[caps.size() - 2].cmd, MAIL_CMD_FILE_CLOSE) << "after the image was closed";
  EXPECT_TRUE(card.ch(0, 0).captures().empty()) << "other boards untouched";

  // Digital outputs and a PWM output, read back through the API and the card.
  ASSERT_EQ(BoardDOWrite(h, 0x5A), 0);
  uint32_t v = 0;
  ASSERT_EQ(BoardDORead(h, &v), 0);
  EXPECT_EQ(v, 0x5Au);
  EXPECT_EQ(files->read_bar1(BAR1_IO_DO), 0x5Au);
  ASSERT_EQ(BoardPWMOutput(h, 1, 1000, 25), 0);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_PERIOD_LO)), 59464u);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_PERIOD_HI)), 1u);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_HIGH_LO)), 31250u);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_HIGH_HI)), 0u);
  EXPECT_EQ(files->read_bar1(BAR1_IO_OUTPUT_ENABLE), bar1_pwm_enable_bit(1));
  uint32_t f = 0, d = 0;
  ASSERT_EQ(BoardPWMGetConfig(h, 1, &f, &d), 0);
  EXPECT_EQ(f, 1000u);
  EXPECT_EQ(d, 25u);
  files->write_bar1(BAR1_IO_DI, 0x0F0F);
  ASSERT_EQ(BoardDIRead(h, &v), 0);
  EXPECT_EQ(v, 0x0F0Fu);
  uint32_t untouched = 1;
  ASSERT_EQ(BoardDORead(by_position.get(), &untouched), 0);
  EXPECT_EQ(untouched, 0u);

  EXPECT_EQ(BoardClose(by_alias.release()), 0);
  EXPECT_EQ(BoardClose(by_position.release()), 0);
  EXPECT_EQ(BoardClose(by_serial.release()), 0);
}

}  // namespace board_main_itest
}  // namespace
