// The host library's main road as a Windows program: enumerate, open a board and a
// channel, run the bus from an ENI, exchange the process image with the loop-back
// slaves (inputs follow outputs) directly and in the cyclic mode, read and write an
// object of a slave by SDO, stop, close.
//
// The card is the Linux card stand-in (cardsimd) with its bus and service sides,
// started by scripts/test-windows on a board folder that this program reaches through
// wine, its slaves those of tests/fixtures/slaves/main_road.json; RAVN_WIN_CARD_DIR
// names that folder as a Windows path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/api_status.h"
#include "win_test_env.h"

#ifndef RAVN_FIXTURES_DIR
#error "RAVN_FIXTURES_DIR names the shared test fixtures"
#endif

namespace {
namespace mainroad_itest {

constexpr uint32_t kLoopSlave = 3;  // "Term 4 (IO16 loop)": 16 bits each way

std::string card_dir() {
  char buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("RAVN_WIN_CARD_DIR", buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

constexpr uint32_t kSdoAborted = 0x8019;

// 0x1000:0 of the loop slave as the slave description gives it.
constexpr uint32_t kDeviceType = 0x192;

uint32_t sdo_read_u32(ECAT_HANDLE h, uint16_t index, uint8_t subindex, int *status) {
  uint32_t value = 0, length = sizeof value;
  *status = EcatCoeSDOUpload(h, kLoopSlave, index, subindex, &length, &value, 1000);
  if (*status == 0) {
    EXPECT_EQ(length, sizeof value);
  }
  return value;
}

// A file of 4 GiB and 1 KiB, sparse where the file system allows: a size read in 32 bits
// would take it for 1 KiB.
bool make_file_past_4gib(const std::string &path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD ignored = 0;
  DeviceIoControl(f, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = (LONGLONG{1} << 32) + 1024;
  const bool ok = SetFilePointerEx(f, end, nullptr, FILE_BEGIN) && SetEndOfFile(f);
  CloseHandle(f);
  return ok;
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
  {
    // An ENI past the size limit is refused by its full 64-bit size.
    ravn_test::temp_dir tmp;
    const std::string big = tmp.path() + "\\big.xml";
    ASSERT_TRUE(make_file_past_4gib(big));
    EXPECT_EQ(EcatBusRun(h, big.c_str()), PCI_ERR_ENI_TOO_BIG);
  }
  ASSERT_EQ(EcatBusRun(h, RAVN_FIXTURES_DIR "/eni/main_road.xml"), 0);
  EXPECT_EQ(EcatBusIsRunning(h), 1);

  for (uint16_t v : {0x1234, 0xBEEF}) EXPECT_EQ(round_trip(h, v), v);
  ASSERT_EQ(EcatPIASyncModeSet(h, PI_ASYNC_CYCLE_ACCESS), 0);
  EXPECT_EQ(round_trip(h, 0x0001), 0x0001);
  EXPECT_EQ(EcatPIASyncModeSet(h, PI_ASYNC_DIRECT_ACCESS), 0);

  // SDO through the high mailbox: read, write, read back, restore; a missing object
  // is refused and its abort text queued.
  int st = -1;
  EXPECT_EQ(sdo_read_u32(h, 0x1000, 0, &st), kDeviceType);
  EXPECT_EQ(st, 0);
  const uint32_t written = 0x12345678;
  EXPECT_EQ(EcatCoeSDODownload(h, kLoopSlave, 0x1000, 0, sizeof written, &written, 1000), 0);
  EXPECT_EQ(sdo_read_u32(h, 0x1000, 0, &st), written);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(EcatCoeSDODownload(h, kLoopSlave, 0x1000, 0, sizeof kDeviceType, &kDeviceType, 1000),
            0);
  EXPECT_EQ(sdo_read_u32(h, 0x1000, 0, &st), kDeviceType);
  sdo_read_u32(h, 0x2FFF, 0, &st);
  EXPECT_EQ(st, static_cast<int>(kSdoAborted));
  char text[256] = {};
  uint32_t length = sizeof text;
  EXPECT_EQ(EcatGetLastError(h, text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text, strnlen(text, std::min<size_t>(length, sizeof text))),
            "Transition aborted: 0x2fff:0: The object does not exist in the object directory.");

  EXPECT_EQ(EcatBusStop(h), 0);
  EXPECT_EQ(EcatBusIsRunning(h), 0);
  EXPECT_EQ(EcatClose(h), 0);
  EXPECT_EQ(BoardClose(b), 0);
}

}  // namespace mainroad_itest
}  // namespace
