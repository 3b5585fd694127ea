// bench-libs: ravn_static
// One exchange through the send path (EcatMasterSendFrame with wait, one
// frame of 12 FPRD commands, the fake driver answering inside its send)
// against the work no send path can avoid: packing the same frame with the
// frame codec plus one memcpy of it. The difference is the scheduler's own
// cost (slot, references, matching, answer walk, waiter).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ratio.h"
#include "tests/support/fake_driver.h"

namespace {

const bool kPair = bench_ratio::compare("EcatMasterSendFrame exchange of 12 FPRD", "exchange", "pack + copy", 5.0,
                                        bench_ratio::Measure::kThreadCpu);

constexpr uint16_t kCommands = 12;

tagEcatCommand* fprd(uint16_t station) {
  tagEcatCommand* command = EcatCommandCreate();
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = ECAT_CMD_FPRD;
  desc.Address.Phys.Adp = station;
  desc.Address.Phys.Ado = 0x0130;
  desc.DataLength = 2;
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATALENGTH;
  EcatCommandInitSetParams(command, &desc);
  return command;
}

struct Setup {
  ravn::test::FakeDriver driver{ravn::test::FakeDriver::Mode::Inline,
                                ravn::test::echo_responder([](uint8_t) { return uint16_t{1}; })};
  tagEcatMaster* master = EcatMasterCreate(nullptr);
  std::vector<tagEcatCommand*> commands;
  Setup() {
    EcatSendSchedulerInitialize(&master->sendScheduler, 1514, 64);
    driver.keep_sent(false);
    driver.connect(master);
    for (uint16_t i = 0; i < kCommands; ++i) commands.push_back(fprd(static_cast<uint16_t>(0x1000 + i)));
  }
  ~Setup() {
    EcatSendSchedulerDetach(&master->sendScheduler);
    for (tagEcatCommand* c : commands) EcatCommandDestroy(c);
    EcatMasterDestroy(master);
  }
};

void BM_SendFrameWithWait(benchmark::State& state) {
  Setup s;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    const EcatResult r = EcatMasterSendFrame(s.master, s.commands.data(), kCommands, ECAT_SEND_PRIORITY_USER, 1, 0,
                                             nullptr);
    if (r != ECAT_S_OK) state.SkipWithError("exchange failed");
    benchmark::ClobberMemory();
  }
  bench_ratio::record("exchange", state, lap);
}
BENCHMARK(BM_SendFrameWithWait);

void BM_PackAndCopy(benchmark::State& state) {
  Setup s;
  std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE), copy(ECAT_FRAME_MAX_SIZE);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    uint32_t length = 0;
    uint16_t placed = 0;
    EcatFrameBuildEthernetFrame(s.master, s.commands.data(), kCommands, 128, frame.data(),
                                static_cast<uint32_t>(frame.size()), &length, &placed);
    std::memcpy(copy.data(), frame.data(), length);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("pack + copy", state, lap);
}
BENCHMARK(BM_PackAndCopy);

}  // namespace
