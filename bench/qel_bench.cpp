// bench-libs: ravn_static
// What the convenience layer adds. A forwarder's call through its slot
// (QELGetMasterState) against the target called directly on the same master
// in the same run: one relaxed load and an indirect call more. The image
// copy into the caller's buffer (QELStartReadInputs + QELDoneReadInputs of a
// 4 KiB input image) against memcpy of 4 KiB: the layer adds the size query
// and one copy to the start/done pair, which itself copies the image once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ratio.h"
#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/qel.h"
#include "tests/support/fake_driver.h"

namespace {

constexpr uint32_t kImage = 4096;

std::string generate_eni() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
         "<Name>Bench</Name><Destination>ffffffffffff</Destination><Source>0201052a1001</Source>"
         "<EtherType>a488</EtherType></Info></Master>"
         "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</Cmd>"
         "<Addr>#x00010000</Addr><DataLength>" +
         std::to_string(kImage) +
         "</DataLength><Cnt>3</Cnt><InputOffs>0</InputOffs><OutputOffs>0</OutputOffs></Cmd></Frame></Cyclic>"
         "<ProcessImage><Inputs><ByteSize>" +
         std::to_string(kImage) + "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(kImage) +
         "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
}

// A master loaded with a 4 KiB image each way, connected to the fake driver
// and started with cycle time 0.
struct Master {
  Master() {
    setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
    EcatCreateMaster(&handle);
    const auto* name = reinterpret_cast<const uint16_t*>(u"ravn0");
    ok = EcatConnectMaster(handle, 0, name, nullptr, driver.table()) == ECAT_S_OK;
    const std::string eni = generate_eni();
    uint32_t id = 0;
    ok = ok && EcatLoadConfigFromString(handle, eni.c_str(), static_cast<uint32_t>(eni.size()), 1, &id) == ECAT_S_OK;
    ok = ok && EcatSetExternalCycleTime(handle, 1'000'000) == ECAT_S_OK;
    ok = ok && EcatStartCyclicOperation(handle, 0, 10000, 0) == ECAT_S_OK;
    uint16_t out = 0;
    ok = ok && EcatGetProcessImageSize(handle, &inputs, &out) == ECAT_S_OK && inputs == kImage;
  }
  ~Master() {
    EcatStopCyclicOperation(handle);
    EcatDisconnectMaster(handle);
    EcatFreeMaster(handle);
    EcatMqelDestroy();
  }
  ravn::test::FakeDriver driver{ravn::test::FakeDriver::Mode::Inline,
                                ravn::test::echo_responder([](uint8_t) { return uint16_t{3}; })};
  void* handle = nullptr;
  uint16_t inputs = 0;
  bool ok = false;
};

Master& master() {
  static Master m;
  return m;
}

const bool kState = bench_ratio::compare("QELGetMasterState / EcatGetMasterState", "qel state", "ecat state", 1.2,
                                         bench_ratio::Measure::kThreadCpu);
const bool kCopy = bench_ratio::compare("QELStartReadInputs+Done 4 KiB / memcpy 4 KiB", "qel read", "memcpy", 4.0,
                                        bench_ratio::Measure::kThreadCpu);

void BM_QelGetMasterState(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  uint8_t value = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(QELGetMasterState(m.handle, &value));
    benchmark::DoNotOptimize(value);
  }
  bench_ratio::record("qel state", state, lap);
}

void BM_EcatGetMasterState(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  uint8_t value = 0;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EcatGetMasterState(m.handle, &value));
    benchmark::DoNotOptimize(value);
  }
  bench_ratio::record("ecat state", state, lap);
}

void BM_QelReadInputs(benchmark::State& state) {
  Master& m = master();
  if (!m.ok) return state.SkipWithError("master not set up");
  std::vector<uint8_t> buffer(m.inputs);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(QELStartReadInputs(m.handle, buffer.data(), m.inputs));
    benchmark::DoNotOptimize(QELDoneReadInputs(m.handle));
    benchmark::ClobberMemory();
  }
  bench_ratio::record("qel read", state, lap);
  state.SetBytesProcessed(state.iterations() * kImage);
}

// The physical limit: the same bytes copied by memcpy.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kImage, 0x5A);
  std::vector<uint8_t> to(kImage);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("memcpy", state, lap);
  state.SetBytesProcessed(state.iterations() * kImage);
}

BENCHMARK(BM_QelGetMasterState);
BENCHMARK(BM_EcatGetMasterState);
BENCHMARK(BM_QelReadInputs);
BENCHMARK(BM_Memcpy);

}  // namespace
