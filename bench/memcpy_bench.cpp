// memcpy_fast against the C library's memcpy at the sizes card accesses use.
// bench-libs: pci_ravn
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ravn/pci_if.h"

namespace {

template <void *(*Copy)(void *, const void *, size_t)>
void copy_bench(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n + 64, 0x5A), dst(n + 64);
  for (auto _ : state) {
    Copy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void *libc_memcpy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }

void sizes(benchmark::internal::Benchmark *b) {
  for (int64_t n : {64, 4 << 10, 64 << 10, 1 << 20, 4 << 20}) b->Arg(n);
}

BENCHMARK(copy_bench<memcpy_fast>)->Name("memcpy_fast")->Apply(sizes);
BENCHMARK(copy_bench<libc_memcpy>)->Name("memcpy")->Apply(sizes);

}  // namespace
