// bench-libs: ravn_static ecatsim
// The master's CPU time per process-data cycle (one EcatMasterUpdate) for 10
// and 100 simulated slaves, against the wire time of that cycle's frames at
// 100 Mbit/s. A coupler and digital I/O slaves (4 bytes out, 4 in each), one
// LRW over all of them and a BRD of the AL status, as a configuration tool
// writes the ENI; the slaves are held in OP.
//
// The DC variant adds an ARMW of 8 bytes on 0x0910 at the coupler, the
// reference clock, to the frame, with the DC unit synchronised before
// timing; the replay driver answers it with a reference time that advances
// by one cycle per frame, so every cycle fills and evaluates it.
//
// The answers are replayed (replay_driver.h) from two cycles through the
// segment.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dc/dc_internal.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "io_eni.h"
#include "ratio.h"
#include "replay_driver.h"

// Heap allocations counted while timing: the cycle, with or without DC,
// should make none. Not under the sanitizers, which bring their own malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define RAVN_BENCH_COUNT_ALLOCATIONS 1
namespace {
std::atomic<uint64_t> allocations{0};
}
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
#endif

namespace {

using namespace ravn::bench;

// The reference clock as the replay answers it: each ARMW on 0x0910 carries
// a time one cycle further than the one before.
struct ReferenceClock {
  static constexpr uint64_t kStep = 1'000'000;
  uint64_t time = 1000 * kStep;  // the last time answered

  static void advance(void* context, std::vector<uint8_t>& answer, uint64_t) {
    auto* clock = static_cast<ReferenceClock*>(context);
    each_datagram(answer, [&](uint8_t* header, uint16_t length, uint16_t) {
      if (header[0] != ECAT_CMD_ARMW || header[4] != 0x10 || header[5] != 0x09) return;
      clock->time += kStep;
      uint8_t* data = header + ECAT_DATAGRAM_HEADER_SIZE;
      for (size_t i = 0; i < length && i < 8; ++i) data[i] = static_cast<uint8_t>(clock->time >> (8 * i));
    });
  }
};

// The DC unit synchronised on the replay's reference time: slave mode as
// post-init chose it, a DC period of one cycle.
void synchronise(tagEcatMaster* master, uint64_t reference) {
  tagEcatDCSync* dc = master->dc;
  dc->updateTimeout = ReferenceClock::kStep;
  dc->lowerQuarter = dc->updateTimeout / 4;
  dc->upperQuarter = dc->updateTimeout - dc->updateTimeout / 4;
  ravn::dc::RefState state{};
  state.referenceTime = reference;
  state.rawReferenceTime = static_cast<uint32_t>(reference);
  ravn::dc::begin_write(dc);
  ravn::dc::write_ref(dc, state);
  ravn::dc::end_write(dc);
  ravn::dc::set_synchronised(dc, 1);
  master->cycleState = 0;  // the frames are prepared again with the owned datagram
}

std::string case_key(int64_t slaves, bool shift, bool dc) {
  return std::to_string(slaves) + " slaves" + (shift ? ", shift" : "") + (dc ? ", DC" : "");
}

// CPU time per cycle against the wire time of the cycle's frames.
const bool kPairs = [] {
  for (const int64_t slaves : {10, 100})
    for (const bool shift : {false, true})
      for (const bool dc : {false, true}) {
        const std::string key = case_key(slaves, shift, dc);
        bench_ratio::compare("EcatMasterUpdate CPU / wire, " + key, "cycle " + key, "wire " + key,
                             bench_ratio::kNoGoal, bench_ratio::Measure::kThreadCpu);
      }
  return true;
}();

void BM_MasterCycle(benchmark::State& state) {
  const auto ioCount = static_cast<size_t>(state.range(0));
  const bool shift = state.range(1) != 0;
  const bool dc = state.range(2) != 0;
  ReplayBench bench;
  const std::string error = bench.set_up(generate_eni(ioCount, shift, dc));
  if (!error.empty()) return state.SkipWithError(error.c_str());
  tagEcatMaster* master = bench.master();
  ravn::test::EniSetup::master_in_op(master);
  ReplayDriver& driver = bench.driver();
  tagEcatCommand* lrw = master->frames[0]->container->commands[0];

  // Two cycles through the segment record the answers (a shifted frame goes
  // every other cycle).
  constexpr int kRecorded = 2;
  for (int i = 0; i < kRecorded; ++i) EcatMasterUpdate(master);
  const double wire = driver.wire_ns() / kRecorded;
  ReferenceClock clock;
  driver.replay(dc ? &ReferenceClock::advance : nullptr, &clock);
  if (dc) {
    if (master->dc->mode != DC_MODE_SLAVE) return state.SkipWithError("DC not in slave mode");
    synchronise(master, clock.time);
  }
  for (int i = 0; i < 10; ++i) EcatMasterUpdate(master);
  const uint32_t cycleBefore = master->cycleCounter;
  const bool prepared = master->sendScheduler.preparedPresent != 0;
#ifdef RAVN_BENCH_COUNT_ALLOCATIONS
  const uint64_t allocationsBefore = allocations.load(std::memory_order_relaxed);
#endif
  const uint64_t cpuStart = thread_cpu_ns();
  for (auto _ : state) {
    EcatMasterUpdate(master);
    benchmark::ClobberMemory();
  }
  const double cpu = static_cast<double>(thread_cpu_ns() - cpuStart) / static_cast<double>(state.iterations());
#ifdef RAVN_BENCH_COUNT_ALLOCATIONS
  state.counters["allocations_per_cycle"] = static_cast<double>(allocations.load(std::memory_order_relaxed) -
                                                                allocationsBefore) /
                                            static_cast<double>(state.iterations());
#endif
  if (!driver.ok() || lrw->wkcErrorCount != 0) state.SkipWithError("answers did not match the requests");
  if (prepared == shift) state.SkipWithError("the frame did not take the path it measures");
  if (dc && shift) {
    // Each answer's reference time was evaluated and stays on the period (a
    // shifted frame, and its datagram, goes every other cycle). The prepared
    // path of this replay parses no answers, so only the fill runs there.
    const ravn::dc::RefState ref = ravn::dc::read_ref(master->dc);
    if (master->cycleCounter == cycleBefore || master->cycleCounter - ref.lastEvaluatedCycle > 1 ||
        ref.phaseError != 0)
      state.SkipWithError("the DC datagram was not evaluated every time it came back");
  }
  const std::string key = case_key(state.range(0), shift, dc);
  if (!state.error_occurred()) {
    bench_ratio::add("cycle " + key, state, {cpu, cpu});
    bench_ratio::record_ns("wire " + key, state, wire);
  }
  state.counters["frames"] = static_cast<double>(driver.frames());
  state.counters["cpu_ns_per_cycle"] = cpu;
  state.counters["wire_ns_per_cycle"] = wire;
  state.counters["cpu_over_wire"] = cpu / wire;
  state.SetLabel(std::string(shift ? "shift factor 1: per-cycle path" : "no shift: prepared frames") +
                 (dc ? ", DC" : ""));
}

BENCHMARK(BM_MasterCycle)->ArgsProduct({{10, 100}, {0, 1}, {0, 1}})->ArgNames({"slaves", "shift", "dc"});

}  // namespace
