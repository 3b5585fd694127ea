// bench-libs: ravn_static
// The frame driver's hot paths against their limits:
// - the master's system time over the network driver's clock, against a bare
//   clock_gettime(CLOCK_MONOTONIC);
// - one receive step delivering a 60-byte cyclic frame to a callback that does
//   nothing, against a memcpy of those 60 bytes (the path allows no
//   allocation, lock or thread switch).
// The network driver here is the fake's clock and a receive that copies one
// prepared frame: what is left above the copy is the driver's own cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "osal/drv_internal.h"
#include "ratio.h"
#include "tests/support/fake_net_driver.h"

namespace {

using ravn::test::FakeNetDriver;

const bool kPairs = [] {
  bench_ratio::compare("system time over the driver's clock", "system time", "clock_gettime", bench_ratio::kNoGoal,
                       bench_ratio::Measure::kThreadCpu);
  bench_ratio::compare("receive step of a 60-byte cyclic frame", "receive step", "memcpy 60", bench_ratio::kNoGoal,
                       bench_ratio::Measure::kThreadCpu);
  return true;
}();

std::vector<uint8_t> g_frame = FakeNetDriver::frame(1);  // 60 bytes, index 1: cyclic

EcatResult ok(void*) { return ECAT_S_OK; }
EcatResult open_port(void*, const char*, uint16_t) { return ECAT_S_OK; }
EcatResult send(void*, const uint8_t*, uint16_t, uint16_t) { return ECAT_S_OK; }
EcatResult recv_prepared(void*, uint8_t* buffer, uint16_t, uint16_t* length, uint16_t* port) {
  std::memcpy(buffer, g_frame.data(), g_frame.size());
  *length = static_cast<uint16_t>(g_frame.size());
  *port = 0;
  return ECAT_S_OK;
}
EcatResult stats(void*, _EcatLinkStatistics*) { return ECAT_S_OK; }
EcatResult link(void*, uint8_t* up) {
  *up = 1;
  return ECAT_S_OK;
}

FakeNetDriver* g_fake = nullptr;
uint64_t fake_clock(void*) { return g_fake->now(); }

EcatResult bench_init(EcatOsalDriver* t, void*, EcatOsalConfig*) {
  t->context = nullptr;
  t->fnOpen = open_port;
  t->fnClose = ok;
  t->fnSendFrame = send;
  t->fnRecvFrame = recv_prepared;
  t->fnGetStats = stats;
  t->fnRstStats = ok;
  t->fnGetLinkState = link;
  t->fnGetSystemTimeNs = fake_clock;
  return ECAT_S_OK;
}

void nothing(void*, uint8_t*, uint16_t, uint16_t) {}

struct Driver {
  FakeNetDriver fake;
  tagEcatDriver* drv = nullptr;
  Driver() {
    setenv("KORAX_PRIO", "0", 1);
    g_fake = &fake;
    ravn::drv::set_net_init(bench_init);
    EcatDrvLookup(nullptr, &drv);
    drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0);
    drv->set_callback(drv->context, nothing, nullptr);
  }
  ~Driver() { ravn::drv::reset_registry(); }
};

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  timespec ts{};
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  bench_ratio::record("clock_gettime", state, lap);
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_SystemTimeOverTheFakeClock(benchmark::State& state) {
  Driver d;
  const auto lap = bench_ratio::start();
  for (auto _ : state) benchmark::DoNotOptimize(EcatGetSystemTimeNs(d.drv));
  bench_ratio::record("system time", state, lap);
}
BENCHMARK(BM_SystemTimeOverTheFakeClock);

void BM_Memcpy60(benchmark::State& state) {
  uint8_t out[2048];
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(out, g_frame.data(), 60);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  bench_ratio::record("memcpy 60", state, lap);
}
BENCHMARK(BM_Memcpy60);

void BM_ReceiveStepCyclic60(benchmark::State& state) {
  Driver d;
  EcatDrvRxHandle* rx = &ravn::drv::manager_of(d.drv)->rx;
  const auto lap = bench_ratio::start();
  for (auto _ : state) benchmark::DoNotOptimize(ecat_drv_rx_step(rx));
  bench_ratio::record("receive step", state, lap);
}
BENCHMARK(BM_ReceiveStepCyclic60);

}  // namespace
