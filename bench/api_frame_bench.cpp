// bench-libs: ravn_static
// What the card API's frame adds to a call: the state read and the
// statistics read through the API against the same operation on the record
// the handle resolves to, with 1 and with 20 masters registered. The frame
// should cost one list lookup and the hold on the master, no allocation or
// formatting.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "master/master_lifecycle.h"
#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/master.h"
#include "ravn/master/statistics.h"
#include "ratio.h"

namespace {

const bool kPairs = [] {
  for (const char* masters : {"1", "20"}) {
    const std::string n = masters;
    bench_ratio::compare("state through the API, " + n + " masters", "state api " + n, "state record " + n,
                         bench_ratio::kNoGoal, bench_ratio::Measure::kThreadCpu);
    bench_ratio::compare("statistics through the API, " + n + " masters", "statistics api " + n,
                         "statistics record " + n, bench_ratio::kNoGoal, bench_ratio::Measure::kThreadCpu);
  }
  return true;
}();

std::string key(const char* path, const benchmark::State& state) {
  return std::string(path) + " " + std::to_string(state.range(0));
}

EcatResult ok(void*) { return ECAT_S_OK; }
EcatResult opened(void*, uint8_t* open) {
  *open = 1;
  return ECAT_S_OK;
}
EcatResult stats(void*, _EcatLinkStatistics* s) {
  *s = _EcatLinkStatistics{};
  return ECAT_S_OK;
}

// `count` masters; the last one made is measured, configured and connected
// to a driver that answers at once.
struct Masters {
  explicit Masters(int count) {
    setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
    for (int i = 0; i < count; ++i) {
      void* h = nullptr;
      EcatCreateMaster(&h);
      handles.push_back(h);
    }
    handle = handles.back();
    EcatMasterCreatorFindMaster(nullptr, handle, &record);
    record->paramFlags |= ECAT_MASTER_PARAM_NAME;
    record->masterState = ECAT_STATE_OP;
    driver.close = ok;
    driver.is_opened = opened;
    driver.get_stats = stats;
    driver.rst_stats = ok;
    record->driver = &driver;
  }
  ~Masters() {
    record->driver = nullptr;
    for (void* h : handles) EcatFreeMaster(h);
    EcatMqelDestroy();
  }
  std::vector<void*> handles;
  void* handle = nullptr;
  tagEcatMaster* record = nullptr;
  tagEcatDriver driver{};
};

void BM_StateThroughApi(benchmark::State& state) {
  Masters m(static_cast<int>(state.range(0)));
  uint8_t value = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatGetMasterState(m.handle, &value));
    benchmark::DoNotOptimize(value);
  }
  bench_ratio::record(key("state api", state), state, lap);
}

void BM_StateOnTheRecord(benchmark::State& state) {
  Masters m(static_cast<int>(state.range(0)));
  uint8_t value = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.record);
    value = ravn::master::load(m.record->masterState) & 0x0F;
    benchmark::DoNotOptimize(value);
  }
  bench_ratio::record(key("state record", state), state, lap);
}

void BM_StatisticsThroughApi(benchmark::State& state) {
  Masters m(static_cast<int>(state.range(0)));
  tagEcatStatistics statistics{};
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatGetStatistics(m.handle, &statistics));
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("statistics api", state), state, lap);
}

void BM_StatisticsOnTheRecord(benchmark::State& state) {
  Masters m(static_cast<int>(state.range(0)));
  tagEcatStatistics statistics{};
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatMasterGetStatistics(m.record, &statistics));
    benchmark::ClobberMemory();
  }
  bench_ratio::record(key("statistics record", state), state, lap);
}

BENCHMARK(BM_StateThroughApi)->Arg(1)->Arg(20);
BENCHMARK(BM_StateOnTheRecord)->Arg(1)->Arg(20);
BENCHMARK(BM_StatisticsThroughApi)->Arg(1)->Arg(20);
BENCHMARK(BM_StatisticsOnTheRecord)->Arg(1)->Arg(20);

}  // namespace
