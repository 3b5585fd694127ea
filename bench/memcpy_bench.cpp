// memcpy_fast against the C library's memcpy at the sizes card accesses use.
// bench-libs: pci_ravn
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "ratio.h"
#include "ravn/pci_if.h"

namespace {

constexpr int64_t kSizes[] = {64, 4 << 10, 64 << 10, 1 << 20, 4 << 20};

const bool kPairs = [] {
  for (const int64_t n : kSizes)
    bench_ratio::compare("memcpy_fast, " + std::to_string(n) + " B", "memcpy_fast " + std::to_string(n),
                         "memcpy " + std::to_string(n), 1.0, bench_ratio::Measure::kThreadCpu);
  return true;
}();

template <void *(*Copy)(void *, const void *, size_t)>
void copy_bench(benchmark::State &state, const char *name) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bench_ratio::CopyBuffers buffers(n);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    Copy(buffers.destination(), buffers.source(), n);
    benchmark::DoNotOptimize(buffers.destination());
    benchmark::ClobberMemory();
  }
  bench_ratio::record(std::string(name) + " " + std::to_string(n), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void *libc_memcpy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }

void sizes(benchmark::internal::Benchmark *b) {
  for (const int64_t n : kSizes) b->Arg(n);
}

void BM_memcpy_fast(benchmark::State &state) { copy_bench<memcpy_fast>(state, "memcpy_fast"); }
void BM_memcpy(benchmark::State &state) { copy_bench<libc_memcpy>(state, "memcpy"); }

BENCHMARK(BM_memcpy_fast)->Name("memcpy_fast")->Apply(sizes);
BENCHMARK(BM_memcpy)->Name("memcpy")->Apply(sizes);

}  // namespace
