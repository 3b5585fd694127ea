// bench-libs: ravn_static
// The card API's image calls of every cycle against memcpy of the same bytes:
// EcatGetInputs and EcatSetOutputs (full mask) of 64 bytes and of 4 KiB, and a
// EcatStartReadInputs + EcatDoneReadInputs pair (which copies the whole input
// image). A master loaded with a generated ENI of 4 KiB each way, connected
// to the fake driver (echo) and started with cycle time 0. The calls should
// allocate nothing and add one list lookup and the image lock to the copy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_eni.h"
#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ratio.h"
#include "tests/support/fake_driver.h"

namespace {

// Has to stay below 65536: the benchmarks pass their buffer sizes to the API as uint16_t, so a
// size of 65536 would wrap to 0.
constexpr uint32_t kImage = 4096;

// Runs during static initialization, so the pairs are registered before main starts. The names
// given here must equal those the benchmarks pass to bench_ratio::record.
const bool kPairs = [] {
  // For EcatGetInputs and n = 64 the pair is "EcatGetInputs 64" against "memcpy 64", the strings
  // key() builds from the benchmark's argument. Of the four pairs only EcatSetOutputs at 4 KiB has
  // a goal, 6.0.
  for (const char* path : {"EcatGetInputs", "EcatSetOutputs"})
    for (const uint32_t n : {64u, kImage})
      bench_ratio::compare(std::string(path) + (n == 64 ? ", 64 B" : ", 4 KiB"), path + (" " + std::to_string(n)),
                           "memcpy " + std::to_string(n),
                           std::string(path) == "EcatSetOutputs" && n == kImage ? 6.0 : bench_ratio::kNoGoal,
                           bench_ratio::Measure::kThreadCpu);
  bench_ratio::compare("EcatStartReadInputs + EcatDoneReadInputs, 4 KiB", "start done read",
                       "memcpy " + std::to_string(kImage), bench_ratio::kNoGoal, bench_ratio::Measure::kThreadCpu);
  return true;
}();

std::string key(const char* path, const benchmark::State& state) {
  return std::string(path) + " " + std::to_string(state.range(0));
}

struct Master {
  // Each step runs only if those before it left ok true, so the first failure skips the rest and
  // the benchmarks report an error instead of timing a master that is not running.
  Master() {
    setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
    EcatCreateMaster(&handle);
    const auto* name = reinterpret_cast<const uint16_t*>(u"ravn0");
    ok = EcatConnectMaster(handle, 0, name, nullptr, driver.table()) == ECAT_S_OK;
    const std::string eni = ravn::bench::image_eni(kImage);
    uint32_t id = 0;
    ok = ok && EcatLoadConfigFromString(handle, eni.c_str(), static_cast<uint32_t>(eni.size()), 1, &id) == ECAT_S_OK;
    ok = ok && EcatSetExternalCycleTime(handle, 1'000'000) == ECAT_S_OK;
    ok = ok && EcatStartCyclicOperation(handle, 0, 10000, 0) == ECAT_S_OK;
    uint32_t in = 0, out = 0;
    // The images may be larger than kImage but not smaller, since the benchmarks move up to kImage
    // bytes from offset 0.
    ok = ok && EcatGetProcessImageSizeEx(handle, &in, &out) == ECAT_S_OK && in >= kImage && out >= kImage;
  }
  // Undoes the setup in reverse, whether or not it succeeded. The driver is a member, so it
  // outlives this body and its table is still there for the disconnect.
  ~Master() {
    EcatStopCyclicOperation(handle);
    EcatDisconnectMaster(handle);
    EcatFreeMaster(handle);
    EcatMqelDestroy();
  }
  ravn::test::FakeDriver driver{ravn::test::FakeDriver::Mode::Inline,
                                ravn::test::echo_responder([](uint8_t) { return uint16_t{3}; })};
  void* handle = nullptr;
  bool ok = false;
};

// Built at the first call and shared by the three API benchmarks. The library may call a benchmark
// function several times to settle its iteration count, and the setup is not repeated for that.
Master& master() {
  static Master m;
  return m;
}

void BM_GetInputs(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  const bench_ratio::CallerBuffer buffer(state.range(0));
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatGetInputs(m.handle, 0, buffer.data(), static_cast<uint16_t>(buffer.size())));
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("EcatGetInputs", state), state, lap);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SetOutputs(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  const bench_ratio::CallerBuffer data(state.range(0), 0x5A);
  // As long as the data, because the one size passed to the call covers both buffers.
  const bench_ratio::CallerBuffer mask(state.range(0), 0xFF);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EcatSetOutputs(m.handle, 0, data.data(), mask.data(), static_cast<uint16_t>(data.size())));
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("EcatSetOutputs", state), state, lap);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Start and done stay in one iteration, so each read is closed before the next begins. The call
// supplies the image pointer, hence no caller buffer here.
void BM_StartDoneRead(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  uint8_t* image = nullptr;
  uint16_t size = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatStartReadInputs(m.handle, &image, &size));
    benchmark::DoNotOptimize(EcatDoneReadInputs(m.handle));
    benchmark::ClobberMemory();
  }
  bench_ratio::record("start done read", state, lap);
  state.SetBytesProcessed(state.iterations() * kImage);
}

// The physical limit: the same bytes copied by memcpy.
void BM_Memcpy(benchmark::State& state) {
  // Needs no master, so the baseline is measured even when the setup failed.
  const auto n = static_cast<size_t>(state.range(0));
  const bench_ratio::CopyBuffers buffers(n);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(buffers.destination(), buffers.source(), n);
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("memcpy", state), state, lap);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// These sizes must match the ones in kPairs, or a pair lacks one of its sides.
BENCHMARK(BM_GetInputs)->Arg(64)->Arg(kImage);
BENCHMARK(BM_SetOutputs)->Arg(64)->Arg(kImage);
// Takes no argument, which is why its function records under a fixed name instead of calling
// key(), which reads state.range(0).
BENCHMARK(BM_StartDoneRead);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(kImage);

}  // namespace

BENCHMARK_MAIN();
