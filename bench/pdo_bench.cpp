// bench-libs: pci_ravn
// Process-image access through the buffer schemes against memcpy of the same
// size (the physical limit): writing and reading 64 B, 1 KiB and 4 KiB through
// the direct scheme (LOCAL_OUTPUT / LOCAL_INPUT host images) and through the
// triple buffer (FAST_OUTPUT write that publishes to the card, SHADOW_INPUT
// read that takes a fresh card publish first), for PDO versions 3 and 6, and
// the floor of each triple-buffer path: the lock, the copies and the barrier
// it cannot do without. Card memory is plain memory here; every access takes
// the area's lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "../hostlib/tests/pdo_fixture.h"
#include "ratio.h"
#include "ravn/pci_if.h"

namespace {

using pdo_test::channel;

std::string key(const char *path, const benchmark::State &state) {
  return std::string(path) + " " + std::to_string(state.range(0));
}

// The triple buffer against memcpy of the same size: a publish copies twice
// (into the host image, then into the slot), a take three times.
const bool kPairs = [] {
  for (const char *path : {"triple write v3", "triple write v6", "triple read v3", "triple read v6"}) {
    bench_ratio::compare(std::string("host ") + path + ", 64 B", std::string(path) + " 64", "memcpy 64",
                         3.0, bench_ratio::Measure::kThreadCpu);
    bench_ratio::compare(std::string("host ") + path + ", 4 KiB", std::string(path) + " 4096",
                         "memcpy 4096", 1.5, bench_ratio::Measure::kThreadCpu);
  }
  // What no write or read through the triple buffer can do without: the area's
  // lock, the copies each needs and, for a write, the publish's one full barrier.
  for (const char *path : {"write floor", "read floor"})
    for (const int n : {64, 4096})
      bench_ratio::compare(std::string("host triple ") + path + (n == 64 ? ", 64 B" : ", 4 KiB"),
                           std::string(path) + " " + std::to_string(n), "memcpy " + std::to_string(n),
                           bench_ratio::kNoGoal, bench_ratio::Measure::kThreadCpu);
  return true;
}();

void args(benchmark::internal::Benchmark *b) {
  for (int64_t n : {64, 1024, 4096}) b->Arg(n);
}

void BM_memcpy(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const bench_ratio::CopyBuffers buffers(n);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(buffers.destination(), buffers.source(), n);
    benchmark::DoNotOptimize(buffers.destination());
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("memcpy", state), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_memcpy)->Apply(args);

void BM_memcpy_fast(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const bench_ratio::CopyBuffers buffers(n);
  for (auto _ : state) {
    memcpy_fast(buffers.destination(), buffers.source(), n);
    benchmark::DoNotOptimize(buffers.destination());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_memcpy_fast)->Apply(args);

void BM_direct_write(benchmark::State &state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  channel ch;
  ch.sizes(n, n);
  ch.load();
  const std::vector<uint8_t> data(n, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(ch.write(PI_AREA_LOCAL_OUTPUT, 0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_direct_write)->Apply(args);

void BM_direct_read(benchmark::State &state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  channel ch;
  ch.sizes(n, n);
  ch.load();
  std::vector<uint8_t> out(n);
  for (auto _ : state) benchmark::DoNotOptimize(ch.read(PI_AREA_LOCAL_INPUT, 0, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_direct_read)->Apply(args);

template <uint32_t kVersion>
void BM_triple_write(benchmark::State &state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  channel ch(kVersion);
  ch.sizes(n, n);
  ch.load();
  const std::vector<uint8_t> data(n, 0x5A);
  const auto lap = bench_ratio::start();
  for (auto _ : state) benchmark::DoNotOptimize(ch.write(PI_AREA_FAST_OUTPUT, 0, data));
  bench_ratio::record(key(kVersion == PDO_COMPATIBLE_VERSION_3 ? "triple write v3" : "triple write v6", state),
                      state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_triple_write<PDO_COMPATIBLE_VERSION_3>)->Name("BM_triple_write_v3")->Apply(args);
BENCHMARK(BM_triple_write<PDO_COMPATIBLE_VERSION_6>)->Name("BM_triple_write_v6")->Apply(args);

// Each read finds a new publish: the card's words move as after a real
// publish (its slot copy is not part of the host's cost).
template <uint32_t kVersion>
void BM_triple_read(benchmark::State &state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  channel ch(kVersion);
  ch.sizes(n, n);
  ch.load();
  std::vector<uint8_t> out(n);
  uint32_t &w = ch.card->input_card_word;
  const uint32_t &r = ch.card->input_host_word;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    if (kVersion == PDO_COMPATIBLE_VERSION_3)
      w = (w + 1) % 3 == r ? (w + 2) % 3 : (w + 1) % 3;
    else
      w = ((w & PDO_TB_COUNTER_MASK) + 0x200) | (r & PDO_TB_ECHO_MASK) | ((w + 1) % 3);
    ++ch.card->input_workcnt;
    benchmark::DoNotOptimize(ch.read(PI_AREA_SHADOW_INPUT, 0, out));
  }
  bench_ratio::record(key(kVersion == PDO_COMPATIBLE_VERSION_3 ? "triple read v3" : "triple read v6", state),
                      state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_triple_read<PDO_COMPATIBLE_VERSION_3>)->Name("BM_triple_read_v3")->Apply(args);
BENCHMARK(BM_triple_read<PDO_COMPATIBLE_VERSION_6>)->Name("BM_triple_read_v6")->Apply(args);

// The floors, on the channel's own memory, with the library's copy: a write
// copies the caller's data into the host image and the image into a slot, then
// stores the host word with a full barrier; a read copies a slot (vector loads,
// as the take's), delivers it into the host image and copies that to the caller.
void BM_write_floor(benchmark::State &state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  channel ch;
  const std::vector<uint8_t> data(n, 0x5A);
  pi_buff &b = ch.area(PI_AREA_FAST_OUTPUT);
  std::atomic_ref<uint32_t> host(ch.card->output_host_word);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    pthread_mutex_lock(b.mutex);
    memcpy_fast(ch.fast.data(), data.data(), n);
    memcpy_fast(ch.card->output_slot[1], ch.fast.data(), n);
    host.store(host.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    pthread_mutex_unlock(b.mutex);
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("write floor", state), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_write_floor)->Arg(64)->Arg(4096);

void BM_read_floor(benchmark::State &state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  channel ch;
  std::vector<uint8_t> out(n);
  pi_buff &b = ch.area(PI_AREA_SHADOW_INPUT);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    pthread_mutex_lock(b.mutex);
    memcpy_fast(ch.buffs->shadow_input.staging, ch.card->input_slot[1], n);
    memcpy_fast(ch.shadow_input.data(), ch.buffs->shadow_input.staging, n);
    memcpy_fast(out.data(), ch.shadow_input.data(), n);
    pthread_mutex_unlock(b.mutex);
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("read floor", state), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_read_floor)->Arg(64)->Arg(4096);

}  // namespace
