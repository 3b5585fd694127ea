// bench-libs: ravn_static ravnsim_r5 ecatsim
// The master end to end: the card API runs a coupler and a line of I/O
// slaves over the simulated R5 core (a thread of this process) and its
// segment, in OP, with the master's own cyclic thread at the requested cycle.
// A control-task hook stamps every cycle; per case it reports the achieved
// average cycle, the 99th percentile and the maximum of the intervals, the
// errors the master counted (send, receive, working counter, parse), and the
// CPU time per cycle of the process (stand-ins included) and of the thread
// that completes the cycle. The ratio line compares the average with the requested
// cycle, the median of the repetitions. A case whose frames need more wire
// time than its cycle is skipped.
//
// The master's threads take their CPU from KORAX_CPU, else the first CPU this
// process may run on, never one outside its mask; priorities stay the
// product's (KORAX_PRIO_* override them).
//
// BM_SegmentCycle times the stand-in alone: the simulated slaves, held in OP,
// answering one cycle's frames, against the wire time of those frames at
// 100 Mbit/s. Above 1x the simulated core, not the wire it stands in for,
// limits the cycle; the end-to-end case then measures the simulator.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "io_eni.h"
#include "bench_env.h"
#include "ratio.h"
#include "ravn/master/api.h"
#include "osal/r5_internal.h"
#include "ravn/master/creator.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "tests/support/ecat_wire.h"
#include "tests/support/eni_setup.h"

namespace {

using namespace ravn::bench;

constexpr uint8_t kStateOp = 8;
constexpr uint64_t kRunNs = 2'000'000'000;
constexpr size_t kMaxStamps = 40'000;

uint64_t clock_ns(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Stamps of the cycles, written by the master's cyclic thread only.
struct Stamps {
  std::vector<uint64_t> at = std::vector<uint64_t>(kMaxStamps);
  std::atomic<size_t> count{0};
  std::atomic<bool> on{false};
  uint64_t thread_cpu_first = 0, thread_cpu_last = 0;  // CPU time of the thread running the hook
};

uint32_t stamp(void* context, uint8_t*, uint8_t*) {
  auto* s = static_cast<Stamps*>(context);
  if (!s->on.load(std::memory_order_acquire)) return 0;
  const size_t n = s->count.load(std::memory_order_relaxed);
  if (n < s->at.size()) {
    s->at[n] = clock_ns(CLOCK_MONOTONIC);
    (n == 0 ? s->thread_cpu_first : s->thread_cpu_last) = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    s->count.store(n + 1, std::memory_order_release);
  }
  return 0;
}

// The master reports OP once one slave is there: every slave must be, or the
// first cycles measured still carry slaves on their way up.
bool all_in_op(void* h) {
  uint8_t state = 0;
  uint16_t count = 0;
  if (EcatGetMasterState(h, &state) != ECAT_S_OK || state != kStateOp || EcatGetSlaveCount(h, &count) != ECAT_S_OK)
    return false;
  for (uint16_t i = 0; i < count; ++i)
    if (EcatGetSlaveState(h, i, &state) != ECAT_S_OK || (state & 0x0F) != kStateOp) return false;
  return true;
}

bool wait_for_op(void* h, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (all_in_op(h)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Figures {
  double average_us = 0, p99_us = 0, max_us = 0;
};

Figures intervals(const Stamps& s) {
  const size_t n = s.count.load(std::memory_order_acquire);
  std::vector<double> gaps;
  for (size_t i = 1; i < n; ++i) gaps.push_back(static_cast<double>(s.at[i] - s.at[i - 1]) / 1000.0);
  Figures f;
  if (gaps.empty()) return f;
  f.average_us = static_cast<double>(s.at[n - 1] - s.at[0]) / 1000.0 / static_cast<double>(gaps.size());
  std::sort(gaps.begin(), gaps.end());
  f.p99_us = gaps[gaps.size() * 99 / 100];
  f.max_us = gaps.back();
  return f;
}

// One cycle's frames (the LRWs, the first with the AL-status BRD) as the
// master sends them for `setup`'s ENI.
std::vector<std::vector<uint8_t>> cycle_frames(const ravn::test::EniSetup& setup) {
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& c : setup.outputCommands) {
    std::vector<ravn::test::Datagram> datagrams{{c.cmd, 0, c.address, std::vector<uint8_t>(c.length), 0}};
    if (frames.empty())
      datagrams.push_back({ECAT_CMD_BRD, 1, ravn::test::phys_address(0, 0x0130), std::vector<uint8_t>(2), 0});
    frames.push_back(ravn::test::ethernet_frame(datagrams));
  }
  return frames;
}

// At 100 Mbit/s, with preamble, frame check and gap, a frame padded to the minimum.
double wire_ns(const std::vector<std::vector<uint8_t>>& frames) {
  double ns = 0;
  for (const auto& f : frames) ns += static_cast<double>((std::max<size_t>(f.size(), 60) + 24) * 80);
  return ns;
}

std::string case_key(size_t slaves, uint32_t cycleUs) {
  return std::to_string(slaves) + " slaves " + std::to_string(cycleUs) + " us";
}

// The achieved average cycle against the requested one, each case's median
// over the repetitions.
const bool kPairs = [] {
  for (const size_t slaves : {10, 100, 500})
    for (const uint32_t cycleUs : {1000, 250, 100})
      bench_ratio::compare("cycle " + case_key(slaves, cycleUs) + ": achieved/requested",
                           "achieved " + case_key(slaves, cycleUs), "requested " + case_key(slaves, cycleUs),
                           bench_ratio::kNoGoal);
  return true;
}();

// One case: `ioCount` I/O slaves behind the coupler, cycle `cycleUs`.
void BM_CycleEndToEnd(benchmark::State& state) {
  const auto ioCount = static_cast<size_t>(state.range(0));
  const auto cycleUs = static_cast<uint32_t>(state.range(1));
  // A cycle shorter than its frames' wire time never reaches OP: the case
  // would only wait out the bound below.
  ravn::test::EniSetup setup;
  if (!setup.read(generate_eni(ioCount, false, false))) return state.SkipWithError("generated ENI does not read");
  const double wireUs = wire_ns(cycle_frames(setup)) / 1000.0;
  if (wireUs > cycleUs) {
    char why[128];
    std::snprintf(why, sizeof why, "skipped: the frames need %.0f us of wire, more than the %u us cycle", wireUs,
                  cycleUs);
    return state.SkipWithError(why);
  }
  char dir[] = "/tmp/ravn-e2e-XXXXXX";
  if (mkdtemp(dir) == nullptr) return state.SkipWithError("no temporary folder");
  const std::string eniPath = std::string(dir) + "/bench.xml";
  const std::string mem = std::string(dir) + "/mem";
  std::ofstream(eniPath) << generate_eni(ioCount, false, false);
  setenv("KORAX_MEM", mem.c_str(), 1);
  set_default_env("KORAX_CPU", first_allowed_cpu());
  const std::string ini = "embedded://x/[QELMaster]\nDefaultFolder=" + std::string(dir) + "/\n";
  setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);

  std::string error;
  auto segment = ravnsim::segment::segment::from_eni(eniPath, &error);
  ravnsim::r5::options opt;
  opt.mem = mem;
  // R5SIM_PRIO: the FIFO priority of the simulated core's thread (0: default
  // policy, the default here). R5SIM_WAKE_WORDS=0: a window without wake
  // words, so the driver sleeps between its polls of the ring.
  opt.priority = env_int("R5SIM_PRIO", 0);
  opt.wake_words = env_int("R5SIM_WAKE_WORDS", 1) != 0;
  auto r5 = segment ? ravnsim::r5::core::create(opt, &error) : nullptr;
  if (!r5) return state.SkipWithError(error.c_str());
  ravnsim::r5::segment_link link(*r5, *segment);
  r5->set_link(&link);
  r5->start();

  Stamps stamps;
  void* h = nullptr;
  const uint32_t mailboxUs = std::max<uint32_t>(cycleUs, 10'000);
  bool ready = EcatCreateMaster(&h) == ECAT_S_OK &&
               EcatConnectMaster(h, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr) == ECAT_S_OK &&
               EcatLoadConfigFromFileA(h, eniPath.c_str()) == ECAT_S_OK &&
               EcatSetExtCtrlTaskHandler(h, stamp, &stamps) == ECAT_S_OK &&
               EcatStartCyclicOperation(h, cycleUs, mailboxUs, 0) == ECAT_S_OK &&
               EcatRequestMasterState(h, kStateOp) == ECAT_S_OK && wait_for_op(h, std::chrono::seconds(60));
  uint8_t reached = 0;
  if (h != nullptr) EcatGetMasterState(h, &reached);
  Figures f;
  tagEcatStatistics counted{};
  uint64_t cpu = 0;
  if (ready) {
    EcatResetStatistics(h);
    for (auto _ : state) {
      const uint64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
      stamps.on.store(true, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(kRunNs, kMaxStamps * cycleUs * 1000ull)));
      stamps.on.store(false, std::memory_order_release);
      cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
      state.SetIterationTime(1e-6 * static_cast<double>(cycleUs));
    }
    f = intervals(stamps);
    EcatGetStatistics(h, &counted);
  }
  if (h != nullptr) {
    EcatResetExtCtrlTaskHandler(h);
    EcatStopCyclicOperation(h);
    EcatDisconnectMaster(h);
    EcatFreeMaster(h);
  }
  if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
  r5->stop();
  ravn::r5::unmap_windows();  // the next case maps its own core's file
  std::string rm = std::string("rm -rf ") + dir;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir);
  if (!ready) {
    const std::string why = "the master did not reach OP (state " + std::to_string(reached) + ")";
    return state.SkipWithError(why.c_str());
  }

  const size_t cycles = stamps.count.load();
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["avg_us"] = f.average_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["max_us"] = f.max_us;
  state.counters["avg_ratio"] = f.average_us / cycleUs;
  state.counters["errors"] = static_cast<double>(counted.sendErrors + counted.receiveErrors +
                                                 counted.wrongWorkingCounters + counted.parseErrors);
  // The process (stand-ins included), and the thread that runs the hook
  // alone: the high receive thread, or the cyclic thread without one.
  state.counters["cpu_us_per_cycle"] = cycles > 1 ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(cycles) : 0;
  state.counters["hook_thread_cpu_us_per_cycle"] =
      cycles > 1 ? static_cast<double>(stamps.thread_cpu_last - stamps.thread_cpu_first) / 1000.0 /
                       static_cast<double>(cycles - 1)
                 : 0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  const std::string key = case_key(ioCount + 1, cycleUs);
  bench_ratio::record_ns("achieved " + key, state, f.average_us * 1000.0);
  bench_ratio::record_ns("requested " + key, state, cycleUs * 1000.0);
}

// One cycle's frames through the segment, its slaves held in OP.
void BM_SegmentCycle(benchmark::State& state) {
  const auto ioCount = static_cast<size_t>(state.range(0));
  const std::string eni = generate_eni(ioCount, false, false);
  ravn::test::EniSetup setup;
  if (!setup.read(eni)) return state.SkipWithError("generated ENI does not read");
  char path[] = "/tmp/ravn-segment-XXXXXX.xml";
  const int fd = mkstemps(path, 4);
  if (fd < 0) return state.SkipWithError("no temporary file");
  const bool written = write(fd, eni.data(), eni.size()) == static_cast<ssize_t>(eni.size());
  close(fd);
  std::string error;
  auto segment = written ? ravnsim::segment::segment::from_eni(path, &error) : nullptr;
  unlink(path);
  if (!segment) return state.SkipWithError(written ? error.c_str() : "ENI not written");
  if (!setup.hold_in_op(*segment)) return state.SkipWithError("slaves not in OP");

  const std::vector<std::vector<uint8_t>> frames = cycle_frames(setup);
  const double wireNs = wire_ns(frames);

  uint64_t now = segment->time_ns();
  size_t answered = 0;
  // Thread CPU time: a loaded machine stretches the wall clock, not this.
  const uint64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    now += 100'000;
    for (const auto& f : frames) answered += segment->process(f.data(), f.size(), now) ? 1 : 0;
  }
  const double cpuNs = static_cast<double>(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) /
                       static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (answered != frames.size() * state.iterations()) return state.SkipWithError("a frame went unanswered");
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["wire_us"] = wireNs / 1000.0;
  state.counters["cpu_us"] = cpuNs / 1000.0;
  state.counters["segment_vs_wire"] = cpuNs / wireNs;
}

BENCHMARK(BM_SegmentCycle)->Arg(9)->Arg(99)->Arg(499)->Unit(benchmark::kMicrosecond);

// Slaves 10, 100, 500 (a coupler and 9, 99, 499 I/O slaves); cycles 1000,
// 250, 100 µs. One iteration per case: a run of up to two seconds.
BENCHMARK(BM_CycleEndToEnd)
    ->ArgsProduct({{9, 99, 499}, {1000, 250, 100}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
