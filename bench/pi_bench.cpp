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
#include "ravn/master/process_image.h"

namespace {

constexpr uint32_t kBytes = 4096;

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
  std::vector<uint8_t> src(kBytes, 0x5A), dst(kBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy4K);

void BM_ConsistentInputRead4K(benchmark::State& state) {
  Image pi;
  for (auto _ : state) {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    EcatProcessImageStartReadInputs(pi.image(), &buffer, &size);
    benchmark::DoNotOptimize(buffer);
    EcatProcessImageDoneReadInputs(pi.image());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_ConsistentInputRead4K);

void BM_OutputPublication4K(benchmark::State& state) {
  Image pi;
  std::vector<uint8_t> data(kBytes, 0xA5);
  for (auto _ : state) {
    EcatProcessImageStartWriteOutputs(pi.image(), nullptr, nullptr);
    EcatProcessImageDoneWriteOutputs(pi.image(), data.data(), kBytes, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_OutputPublication4K);

}  // namespace
