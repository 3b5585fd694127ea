// bench-libs: ravn_static
// The application's two process-image accesses against their limit, a plain
// copy of the same 4 KiB: a consistent input read (start + done: the cycle
// image copied to the reader's copy under the image lock) and an output
// publication (start + done with data: the data copied in, then published to
// the cycle image, two copies).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ravn/master/master.h"
#include "ratio.h"
#include "ravn/master/process_image.h"

namespace {

constexpr uint32_t kBytes = 4096;

const bool kPairs = [] {
  bench_ratio::compare("consistent input read, 4 KiB", "read", "memcpy", bench_ratio::kNoGoal,
                       bench_ratio::Measure::kThreadCpu);
  bench_ratio::compare("output publication, 4 KiB (two copies)", "publish", "memcpy", bench_ratio::kNoGoal,
                       bench_ratio::Measure::kThreadCpu);
  return true;
}();

struct Image {
  Image() {
    master = EcatMasterCreate(nullptr);
    EcatProcessImageCreateProcessImage(&master->processImage, kBytes, kBytes);
    master->processImage.master = master;
  }
  ~Image() { EcatMasterDestroy(master); }
  tagEcatProcessImage* image() const { return &master->processImage; }
  tagEcatMaster* master = nullptr;
};

void BM_Memcpy4K(benchmark::State& state) {
  const bench_ratio::CopyBuffers buffers(kBytes);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(buffers.destination(), buffers.source(), kBytes);
    benchmark::DoNotOptimize(buffers.destination());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("memcpy", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy4K);

void BM_ConsistentInputRead4K(benchmark::State& state) {
  Image pi;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    EcatProcessImageStartReadInputs(pi.image(), &buffer, &size);
    benchmark::DoNotOptimize(buffer);
    EcatProcessImageDoneReadInputs(pi.image());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("read", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_ConsistentInputRead4K);

void BM_OutputPublication4K(benchmark::State& state) {
  Image pi;
  const bench_ratio::CallerBuffer data(kBytes, 0xA5);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    EcatProcessImageStartWriteOutputs(pi.image(), nullptr, nullptr);
    EcatProcessImageDoneWriteOutputs(pi.image(), data.data(), kBytes, 0);
    benchmark::ClobberMemory();
  }
  bench_ratio::record("publish", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_OutputPublication4K);

}  // namespace
