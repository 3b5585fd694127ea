// bench-libs: ravn_static
// What the convenience layer adds. A forwarder's call through its slot
// (QELGetMasterState) against the target called directly on the same master
// in the same run: one relaxed load and an indirect call more. The image
// copy into the caller's buffer (QELStartReadInputs + QELDoneReadInputs of a
// 4 KiB input image) against memcpy of 4 KiB: the layer adds the size query
// and one copy to the start/done pair, which itself copies the image once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ratio.h"
#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/master.h"
#include "ravn/master/process_image.h"
#include "ravn/master/qel.h"

namespace {

constexpr uint32_t kImage = 4096;

// A master made through the API and marked configured, with a 4 KiB image
// each way of its own: what the calls measured need, and nothing cycles.
struct Master {
  Master() {
    setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
    ok = EcatCreateMaster(&handle) == ECAT_S_OK &&
         EcatMasterCreatorFindMaster(nullptr, handle, &record) == ECAT_S_OK;
    if (!ok) return;
    record->paramFlags |= ECAT_MASTER_PARAM_NAME;
    ok = EcatProcessImageCreateProcessImage(&record->processImage, kImage, kImage) != 0;
  }
  ~Master() {
    EcatFreeMaster(handle);
    EcatMqelDestroy();
  }
  void* handle = nullptr;
  tagEcatMaster* record = nullptr;
  bool ok = false;
};

Master& master() {
  static Master m;
  return m;
}

const bool kState = bench_ratio::compare("QELGetMasterState / EcatGetMasterState", "qel state", "ecat state", 1.2,
                                         bench_ratio::Measure::kThreadCpu);
const bool kCopy = bench_ratio::compare("QELStartReadInputs+Done 4 KiB / memcpy 4 KiB", "qel read", "memcpy", 4.0,
                                        bench_ratio::Measure::kThreadCpu);

void BM_QelGetMasterState(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  uint8_t value = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(QELGetMasterState(m.handle, &value));
    benchmark::DoNotOptimize(value);
  }
  bench_ratio::record("qel state", state, lap);
}

void BM_EcatGetMasterState(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  uint8_t value = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatGetMasterState(m.handle, &value));
    benchmark::DoNotOptimize(value);
  }
  bench_ratio::record("ecat state", state, lap);
}

void BM_QelReadInputs(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  const bench_ratio::CallerBuffer buffer(kImage);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(QELStartReadInputs(m.handle, buffer.data(), kImage));
    benchmark::DoNotOptimize(QELDoneReadInputs(m.handle));
    benchmark::ClobberMemory();
  }
  bench_ratio::record("qel read", state, lap);
  state.SetBytesProcessed(state.iterations() * kImage);
}

// The physical limit: the same bytes copied by memcpy.
void BM_Memcpy(benchmark::State& state) {
  const bench_ratio::CopyBuffers buffers(kImage);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(buffers.destination(), buffers.source(), kImage);
    benchmark::ClobberMemory();
  }
  bench_ratio::record("memcpy", state, lap);
  state.SetBytesProcessed(state.iterations() * kImage);
}

BENCHMARK(BM_QelGetMasterState);
BENCHMARK(BM_EcatGetMasterState);
BENCHMARK(BM_QelReadInputs);
BENCHMARK(BM_Memcpy);

}  // namespace
