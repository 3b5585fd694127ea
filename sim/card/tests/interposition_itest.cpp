// A caller's program whose own globals carry names the host library uses too
// (interposers.c: `ops`, `bar1_register_ok`, `logical_sizes`, all exported from
// the program): the library keeps to its own definitions on the main road and
// in the BAR1 range check.
#include <gtest/gtest.h>

#include <cstdint>

#include "ravn/api_board.h"
#include "support/channel_env.h"

using namespace chantest;

namespace {
namespace interposition_itest {

constexpr uint32_t kLoopSlave = 3;  // "Term 4 (IO16 loop)": 16 bits each way

TEST(CallerGlobals, DoNotReplaceTheLibrarysOwn) {
  channel_env env;
  env.start();
  env.bus().set_loopback(true);
  ASSERT_EQ(EcatOpen(&env.h, "ID0", 0), 0);
  ECAT_HANDLE h = env.h;
  ASSERT_EQ(EcatBusRun(h, eni("main_road_map.xml").c_str()), 0);

  // The area operations come from the library's tables.
  for (uint16_t v : {0x1234, 0xBEEF}) {
    ASSERT_EQ(EcatSlavePIWrite(h, FAST_OUTPUT, kLoopSlave, sizeof v, &v), 0);
    uint16_t got = 0;
    ASSERT_TRUE(eventually([&] {
      EcatPIInputWaitNotify(h, 20);
      return EcatSlavePIRead(h, SHADOW_INPUT, kLoopSlave, sizeof got, &got) == 0 && got == v;
    })) << std::hex << got;
  }

  // The logical sizes are the map's, not the program's.
  ECAT_ENI_INFO info{};
  ASSERT_EQ(EcatGetEniInfo(h, &info), 0);
  EXPECT_NE(info.PIOutputByteSize, 12345u);
  EXPECT_NE(info.PIInputByteSize, 12345u);
  EXPECT_LE(info.PIOutputByteSize, ECAT_PI_AREA_SIZE);

  // The BAR1 check still refuses unaligned offsets and offsets past the window.
  BOARD_HANDLE b = nullptr;
  ASSERT_EQ(EcatGetBoardHandle(h, &b), 0);
  uint32_t v = 0;
  EXPECT_EQ(BoardBAR1Read(b, 2, &v), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardBAR1Write(b, 0x10000000, 1), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardBAR1Read(b, BAR1_FPGA_VERSION, &v), 0);
  EXPECT_EQ(EcatBusStop(h), 0);
}

}  // namespace interposition_itest
}  // namespace
