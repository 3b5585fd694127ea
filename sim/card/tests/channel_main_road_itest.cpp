// The host library's main road against the simulated card: open a channel,
// run the bus from an ENI, exchange the process image with the loop-back
// slaves (inputs follow outputs) in direct, queue and cycle access, with and
// without the ENI's logical map, stop, close.
#include <gtest/gtest.h>

#include <cstring>

#include "support/channel_env.h"

using namespace chantest;

namespace {
namespace channel_main_road_itest {

constexpr uint32_t kLoopSlave = 3;  // "Term 4 (IO16 loop)": 16 bits each way

enum class access { direct, queue, cycle };

struct road {
  const char *eni;
  access mode;
};

std::string name_of(const ::testing::TestParamInfo<road> &info) {
  std::string n = std::strstr(info.param.eni, "map") ? "Map" : "Plain";
  switch (info.param.mode) {
    case access::direct: return n + "Direct";
    case access::queue: return n + "Queue";
    case access::cycle: return n + "Cycle";
  }
  return n;
}

// Writes v to the loop slave's outputs and waits until it comes back as its
// inputs; the value read last.
uint16_t round_trip(ECAT_HANDLE h, access mode, uint16_t v) {
  uint16_t got = 0;
  for (int i = 0; i < 500 && got != v; ++i) {
    if (mode == access::queue) {
      EXPECT_EQ(EcatSlavePIWrite(h, LOCAL_OUTPUT, kLoopSlave, sizeof v, &v), 0);
      EXPECT_EQ(EcatPIOutputQueuePush(h, 0, 100), 0);
      const int st = EcatPIInputQueuePop(h, 1, 100);
      EXPECT_TRUE(st == 0 || st == PCI_ERR_RECV_TIMEOUT) << st;
      EXPECT_EQ(EcatSlavePIRead(h, LOCAL_INPUT, kLoopSlave, sizeof got, &got), 0);
    } else {
      EXPECT_EQ(EcatSlavePIWrite(h, FAST_OUTPUT, kLoopSlave, sizeof v, &v), 0);
      EcatPIInputWaitNotify(h, 20);
      EXPECT_EQ(EcatSlavePIRead(h, SHADOW_INPUT, kLoopSlave, sizeof got, &got), 0);
    }
  }
  return got;
}

void PrintTo(const road &r, std::ostream *os) { *os << r.eni << '/' << static_cast<int>(r.mode); }

class MainRoad : public ::testing::TestWithParam<road> {};

TEST_P(MainRoad, OutputsComeBackAsInputs) {
  channel_env env;
  env.start();
  env.bus().set_loopback(true);

  BOARD_INFO board{};
  ASSERT_EQ(DriverEnumBoard(0, &board), 0);
  ASSERT_EQ(EcatOpen(&env.h, "ID0", 0), 0);
  ECAT_HANDLE h = env.h;
  ASSERT_EQ(EcatBusRun(h, eni(GetParam().eni).c_str()), 0);
  EXPECT_EQ(EcatBusIsRunning(h), 1);

  if (GetParam().mode == access::cycle) {
    ASSERT_EQ(EcatPIASyncModeSet(h, PI_ASYNC_CYCLE_ACCESS), 0);
  }
  for (uint16_t v : {0x1234, 0xBEEF, 0x0001}) EXPECT_EQ(round_trip(h, GetParam().mode, v), v);

  // The card sent what the host wrote, at the slave's physical place.
  const std::vector<uint8_t> out = env.bus().engine().outputs();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1] | out[2] << 8, 0x0001);

  if (GetParam().mode == access::cycle) {
    EXPECT_EQ(EcatPIASyncModeSet(h, PI_ASYNC_DIRECT_ACCESS), 0);
  }
  EXPECT_EQ(EcatBusStop(h), 0);
  EXPECT_EQ(EcatBusIsRunning(h), 0);
  EXPECT_EQ(EcatClose(h), 0);
  env.h = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Channel, MainRoad,
                         ::testing::Values(road{"main_road.xml", access::direct},
                                           road{"main_road.xml", access::queue},
                                           road{"main_road.xml", access::cycle},
                                           road{"main_road_map.xml", access::direct},
                                           road{"main_road_map.xml", access::queue},
                                           road{"main_road_map.xml", access::cycle}),
                         name_of);

}  // namespace channel_main_road_itest
}  // namespace
