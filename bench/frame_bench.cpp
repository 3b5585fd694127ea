// bench-libs: ravn_static
// Packing the per-cycle frame: a full 1514-byte Ethernet frame from cyclic
// commands whose datagram headers are cached, against a memcpy of the same
// 1514 bytes. Every datagram's data is written on each pass (output
// commands), so the packer's own cost is what lies above the copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/process_image.h"
#include "ratio.h"

namespace {

const bool kPair = bench_ratio::compare("pack a 1514-byte frame of 7 output commands", "pack", "memcpy", 2.0,
                                        bench_ratio::Measure::kThreadCpu);
// What no packer avoids: each datagram's data copied from the image to its
// place in the frame, seven copies at the frame's offsets.
const bool kFloor = bench_ratio::compare("the 7 datagrams' data copies alone (the pack's floor)", "copies", "memcpy",
                                         2.0, bench_ratio::Measure::kThreadCpu);

// 16 + 7 x (12 + 202) = 1514
constexpr uint32_t kCommands = 7;
constexpr uint32_t kData = 202;
static_assert(16 + kCommands * (12 + kData) == ECAT_FRAME_MAX_SIZE, "one full frame");

struct Cycle {
  tagEcatMaster* master = EcatMasterCreate(nullptr);
  std::vector<tagEcatCommand*> commands;
  std::vector<uint8_t> frame = std::vector<uint8_t>(ECAT_FRAME_MAX_SIZE);

  Cycle() {
    // The output datagrams copy from a real image, as in a running cycle.
    if (EcatProcessImageCreateProcessImage(&master->processImage, kCommands * kData, kCommands * kData) != 1)
      std::abort();
    for (uint32_t i = 0; i < kCommands; ++i) {
      tagEcatDescCyclicCmd d{};
      d.States[0] = ECAT_STATE_OP;
      d.StateCount = 1;
      d.Cmd = ECAT_CMD_LRW;
      d.Address.Addr = 0x10000 + i * kData;
      d.DataLength = kData;
      d.InputOffs = i * kData;
      d.OutputOffs = i * kData;
      d.Presence = ECAT_DESC_CCMD_STATE | ECAT_DESC_CCMD_CMD | ECAT_DESC_CCMD_ADDR | ECAT_DESC_CCMD_DATALENGTH |
                   ECAT_DESC_CCMD_INPUTOFFS | ECAT_DESC_CCMD_OUTPUTOFFS;
      tagEcatCommand* c = EcatCommandCyclicCreate();
      EcatCommandCyclicSetParams(c, &d);
      commands.push_back(c);
    }
    // The first pass writes and caches the headers.
    uint32_t length = 0;
    uint16_t placed = 0;
    EcatFrameBuildEthernetFrame(master, commands.data(), kCommands, 1, frame.data(), ECAT_FRAME_MAX_SIZE, &length,
                                &placed);
    if (length != ECAT_FRAME_MAX_SIZE || placed != kCommands) std::abort();
  }
  ~Cycle() {
    for (tagEcatCommand* c : commands) EcatCommandDestroy(c);
    EcatMasterDestroy(master);
  }
};

void BM_BuildFullEthernetFrame(benchmark::State& state) {
  Cycle cycle;
  uint32_t length = 0;
  uint16_t placed = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    EcatFrameBuildEthernetFrame(cycle.master, cycle.commands.data(), kCommands, 1, cycle.frame.data(),
                                ECAT_FRAME_MAX_SIZE, &length, &placed);
    benchmark::DoNotOptimize(cycle.frame.data());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("pack", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ECAT_FRAME_MAX_SIZE);
}
BENCHMARK(BM_BuildFullEthernetFrame);

void BM_CopyDatagramData(benchmark::State& state) {
  std::vector<uint8_t> image(kCommands * kData, 0x5A);
  std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kCommands; ++i) {
      uint32_t n = kData;
      asm("" : "+r"(n));  // a datagram's length is not known to the packer's compiler either
      std::memcpy(frame.data() + ECAT_ETHERCAT_FRAME_OFFSET + i * (ECAT_DATAGRAM_OVERHEAD + kData) + ECAT_DATAGRAM_HEADER_SIZE,
                  image.data() + i * kData, n);
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("copies", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCommands * kData);
}
BENCHMARK(BM_CopyDatagramData);

void BM_MemcpyFullFrame(benchmark::State& state) {
  std::vector<uint8_t> source(ECAT_FRAME_MAX_SIZE, 0x5A);
  std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(frame.data(), source.data(), ECAT_FRAME_MAX_SIZE);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("memcpy", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ECAT_FRAME_MAX_SIZE);
}
BENCHMARK(BM_MemcpyFullFrame);

}  // namespace
