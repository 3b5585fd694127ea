// The host library's main road as a Windows program: enumerate, open a board and a
// channel, run the bus from an ENI, exchange the process image with the loop-back
// slaves (inputs follow outputs) directly and in the cyclic mode, stop, close.
//
// The card is the Linux card stand-in (cardsimd) with its bus side, started by
// scripts/test-windows on a board folder that this program reaches through wine;
// RAVN_WIN_CARD_DIR names that folder as a Windows path. The stand-in has no SDO
// service yet, so the road leaves it out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_status.h"
#include "win_test_env.h"

#ifndef RAVN_FIXTURES_DIR
#error "RAVN_FIXTURES_DIR names the shared test fixtures"
#endif

namespace {

constexpr uint32_t kLoopSlave = 3;  // "Term 4 (IO16 loop)": 16 bits each way

std::string card_dir() {
  char buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("RAVN_WIN_CARD_DIR", buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// Writes v to the loop slave's outputs until it comes back as its inputs; the value
// read last.
uint16_t round_trip(ECAT_HANDLE h, uint16_t v) {
  uint16_t got = 0;
  for (int i = 0; i < 500 && got != v; ++i) {
    EXPECT_EQ(EcatSlavePIWrite(h, FAST_OUTPUT, kLoopSlave, sizeof v, &v), 0);
    EcatPIInputWaitNotify(h, 20);
    EXPECT_EQ(EcatSlavePIRead(h, SHADOW_INPUT, kLoopSlave, sizeof got, &got), 0);
  }
  return got;
}

TEST(MainRoad, FromEnumerationToClose) {
  const std::string dir = card_dir();
  ASSERT_FALSE(dir.empty()) << "RAVN_WIN_CARD_DIR is not set: scripts/test-windows starts the "
                               "card stand-in and sets it";
  ravn_test::set_env("RAVN_SIM_DIR", dir.c_str());
  ravn_test::set_env("RAVN_SIM_DRIVER_VERSION", "1.0.0.4");

  DRIVER_INFO driver{};
  ASSERT_EQ(DriverGetInfo(&driver), 0);
  ASSERT_GE(driver.board_count, 1u);
  EXPECT_STREQ(driver.driver_version, "1.0.0.4");
  BOARD_INFO board{};
  ASSERT_EQ(DriverEnumBoard(0, &board), 0);
  EXPECT_EQ(board.channel_count, 2);

  BOARD_HANDLE b = nullptr;
  ASSERT_EQ(BoardOpen(&b, "ID0"), 0);
  BOARD_INFO info{};
  EXPECT_EQ(BoardGetInfo(b, &info), 0);
  EXPECT_STREQ(info.serial, board.serial);

  ECAT_HANDLE h = nullptr;
  ASSERT_EQ(EcatOpen(&h, "ID0", 0), 0);
  ASSERT_EQ(EcatBusRun(h, RAVN_FIXTURES_DIR "/eni/main_road.xml"), 0);
  EXPECT_EQ(EcatBusIsRunning(h), 1);

  for (uint16_t v : {0x1234, 0xBEEF}) EXPECT_EQ(round_trip(h, v), v);
  ASSERT_EQ(EcatPIASyncModeSet(h, PI_ASYNC_CYCLE_ACCESS), 0);
  EXPECT_EQ(round_trip(h, 0x0001), 0x0001);
  EXPECT_EQ(EcatPIASyncModeSet(h, PI_ASYNC_DIRECT_ACCESS), 0);

  EXPECT_EQ(EcatBusStop(h), 0);
  EXPECT_EQ(EcatBusIsRunning(h), 0);
  EXPECT_EQ(EcatClose(h), 0);
  EXPECT_EQ(BoardClose(b), 0);
}

}  // namespace
