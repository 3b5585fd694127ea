// Each path's time per iteration against its baseline measured in the same
// process run, printed when the program ends: the figure that stays comparable
// on a loaded machine, where absolute times are not.
//
//   static const bool kPair = bench_ratio::compare("RPC call", "call", "ping-pong", 3.0);
//   const auto lap = bench_ratio::start();
//   for (auto _ : state) ...
//   bench_ratio::record("call", state, lap);
//
// With --benchmark_repetitions (and --benchmark_enable_random_interleaving,
// which alternates path and baseline) each side's median over the
// repetitions is compared. Paths that run on one thread compare the thread's processor time, which a
// loaded machine disturbs less than the wall clock; the others compare
// elapsed time.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

enum class Measure { kElapsed, kThreadCpu };

struct Lap {
  std::chrono::steady_clock::time_point wall;
  double cpu_ns;
};

inline double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Times {
  double elapsed_ns, cpu_ns;  // per iteration
};

// The runs of one key with the most iterations: the measured ones, not the
// short runs that find the iteration count.
struct Runs {
  int64_t iterations = 0;
  std::vector<Times> times;

  Times median() const {
    std::vector<double> e, c;
    for (const Times& t : times) {
      e.push_back(t.elapsed_ns);
      c.push_back(t.cpu_ns);
    }
    std::sort(e.begin(), e.end());
    std::sort(c.begin(), c.end());
    return {e[e.size() / 2], c[c.size() / 2]};
  }
};

struct Pair {
  std::string title, path, baseline;
  double goal;
  Measure measure;
};

class Store {
 public:
  ~Store() {
    for (const Pair& p : pairs_) {
      const auto path = ns_.find(p.path);
      const auto base = ns_.find(p.baseline);
      if (path == ns_.end() || base == ns_.end()) continue;
      const bool cpu = p.measure == Measure::kThreadCpu;
      const Times pm = path->second.median(), bm = base->second.median();
      const double a = cpu ? pm.cpu_ns : pm.elapsed_ns;
      const double b = cpu ? bm.cpu_ns : bm.elapsed_ns;
      if (b <= 0) continue;
      char goal[32] = "no goal named";
      if (p.goal > 0) std::snprintf(goal, sizeof goal, "goal <= %.1fx", p.goal);
      std::printf("ratio %-48s %7.2fx  (%.1f ns / %.1f ns %s, %s)\n", p.title.c_str(), a / b, a, b,
                  cpu ? "cpu" : "elapsed", goal);
    }
    std::fflush(stdout);
  }
  std::map<std::string, Runs> ns_;
  std::vector<Pair> pairs_;
};

inline Store& store() {
  static Store s;
  return s;
}

inline Lap start() { return {std::chrono::steady_clock::now(), thread_cpu_ns()}; }

// One run's times under `key`; only the runs with the most iterations count.
inline void add(const std::string& key, const benchmark::State& state, Times t) {
  if (state.iterations() == 0) return;
  Runs& runs = store().ns_[key];
  if (state.iterations() > runs.iterations) {
    runs.iterations = state.iterations();
    runs.times.clear();
  }
  if (state.iterations() == runs.iterations) runs.times.push_back(t);
}

inline void record(const std::string& key, const benchmark::State& state, Lap lap) {
  if (state.iterations() == 0) return;
  const double n = static_cast<double>(state.iterations());
  const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - lap.wall).count();
  add(key, state, {wall / n, (thread_cpu_ns() - lap.cpu_ns) / n});
}

// A baseline that is a figure, not a timed path (the wire time of the
// frames a run sends, a requested cycle): recorded beside its path's run, with
// the same iteration count, so that the medians of the two pair up.
inline void record_ns(const std::string& key, const benchmark::State& state, double ns) {
  add(key, state, {ns, ns});
}

// A path whose issue named no limit: its ratio is printed all the same, so
// that a change that slows it shows.
inline constexpr double kNoGoal = 0;

inline bool compare(std::string title, std::string path, std::string baseline, double goal,
                    Measure measure = Measure::kElapsed) {
  store().pairs_.push_back({std::move(title), std::move(path), std::move(baseline), goal, measure});
  return true;
}

// The two buffers of a baseline copy, each 64-byte aligned, the destination
// half a page past the source modulo 4 KiB. Allocated one behind the other,
// a destination just above its source modulo 4 KiB makes the library's
// string-move copy (large sizes) several times slower on some processors,
// and the baseline would depend on where the heap put them.
class CopyBuffers {
 public:
  explicit CopyBuffers(size_t n, uint8_t fill = 0x5A)
      : span_((n + 4095) / 4096 * 4096),
        block_(static_cast<uint8_t*>(std::aligned_alloc(4096, 2 * span_ + 4096)), std::free) {
    if (!block_) std::abort();
    std::memset(source(), fill, n);
    std::memset(destination(), 0, n);
  }
  uint8_t* source() const { return block_.get(); }
  uint8_t* destination() const { return block_.get() + span_ + 2048; }

 private:
  size_t span_;
  std::unique_ptr<uint8_t, decltype(&std::free)> block_;
};

// A caller's buffer for a library call, on a page of its own, as the
// baselines' are: where a heap vector lands against the library's buffers
// would otherwise decide the figure (see CopyBuffers).
class CallerBuffer {
 public:
  explicit CallerBuffer(size_t n, uint8_t fill = 0)
      : size_(n), block_(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096 + 4096)), std::free) {
    if (!block_) std::abort();
    std::memset(block_.get(), fill, n);
  }
  uint8_t* data() const { return block_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t, decltype(&std::free)> block_;
};

}  // namespace bench_ratio
