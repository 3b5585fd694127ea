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

using copy_fn = void *(*)(void *, const void *, size_t);

// One loop for both copies, calling through a pointer: two copies of the loop
// (a template per function) lie differently across fetch blocks, and that alone
// made one call of the same memcpy 1.2 times the other at 64 bytes.
__attribute__((noinline)) void copy_bench(benchmark::State &state, copy_fn copy, const char *name) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bench_ratio::CopyBuffers buffers(n);
  benchmark::DoNotOptimize(copy);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    copy(buffers.destination(), buffers.source(), n);
    benchmark::DoNotOptimize(buffers.destination());
    benchmark::ClobberMemory();
  }
  bench_ratio::record(std::string(name) + " " + std::to_string(n), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void sizes(benchmark::internal::Benchmark *b) {
  for (const int64_t n : kSizes) b->Arg(n);
}

// Each pointer is the function the loader bound the name to.
void BM_memcpy_fast(benchmark::State &state) { copy_bench(state, &memcpy_fast, "memcpy_fast"); }
void BM_memcpy(benchmark::State &state) { copy_bench(state, &std::memcpy, "memcpy"); }

BENCHMARK(BM_memcpy_fast)->Name("memcpy_fast")->Apply(sizes);
BENCHMARK(BM_memcpy)->Name("memcpy")->Apply(sizes);

}  // namespace
