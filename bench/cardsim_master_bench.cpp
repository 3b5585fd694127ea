// bench-libs: cardsim_master ravn_static
// One exchange step of the card stand-in's master back-end against memcpy of
// the same bytes: the PI engine takes the host's outputs, the back-end writes
// them with EcatSetOutputs and reads the inputs with EcatGetInputs, and the
// engine publishes them into a pdo_module in plain memory. The master is
// loaded with a generated ENI of 4 KiB each way, connected to the fake driver
// (echo) and started with cycle time 0; the engine runs 64-byte and 4 KiB
// images.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "master_backend.h"
#include "master_backend_internal.h"
#include "ratio.h"
#include "image_eni.h"
#include "ravn/master/api.h"
#include "ravnsim/pi_engine.h"
#include "tests/support/fake_driver.h"

namespace {

namespace pi = ravnsim::pi;

constexpr uint32_t kImage = 4096;

struct Rig {
  Rig() {
    setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
    void *h = nullptr;
    EcatCreateMaster(&h);
    const auto *name = reinterpret_cast<const uint16_t *>(u"ravn0");
    ok = EcatConnectMaster(h, 0, name, nullptr, driver.table()) == ECAT_S_OK;
    const std::string eni = ravn::bench::image_eni(kImage);
    uint32_t id = 0;
    ok = ok && EcatLoadConfigFromString(h, eni.c_str(), static_cast<uint32_t>(eni.size()), 1, &id) == ECAT_S_OK;
    ok = ok && EcatSetExternalCycleTime(h, 1'000'000) == ECAT_S_OK;
    ok = ok && EcatStartCyclicOperation(h, 0, 10000, 0) == ECAT_S_OK;
    pi::engine_hooks hooks;
    hooks.user = this;
    hooks.write_outputs = [](void *u, const uint8_t *image, uint32_t size, uint64_t cycle) {
      static_cast<Rig *>(u)->backend->write_outputs(image, size, cycle);
    };
    hooks.read_inputs = [](void *u, uint8_t *image, uint32_t size, uint64_t cycle) {
      static_cast<Rig *>(u)->backend->read_inputs(image, size, cycle);
    };
    engine = std::make_unique<pi::engine>(block.get(), sizeof(pdo_module), hooks);
    ravnsim::card::master_options options;
    backend = std::make_unique<ravnsim::card::master_backend>(
        ravnsim::card::backend_context{0, 0, *engine, {}, {}}, options);
    backend->adopt(h, kImage, kImage);  // the back-end frees it
  }
  ~Rig() {
    backend.reset();
    EcatMqelDestroy();
  }
  // The engine's images for this size; false when refused.
  bool size(uint32_t n) {
    pi::engine_config config;
    config.output_size = config.input_size = n;
    return engine->configure(config);
  }
  ravn::test::FakeDriver driver{ravn::test::FakeDriver::Mode::Inline,
                                ravn::test::echo_responder([](uint8_t) { return uint16_t{3}; })};
  std::unique_ptr<pdo_module> block = std::make_unique<pdo_module>();
  std::unique_ptr<pi::engine> engine;
  std::unique_ptr<ravnsim::card::master_backend> backend;
  bool ok = false;
};

// Torn down before main returns: the library's per-thread records are gone
// by the time static objects are destroyed.
std::unique_ptr<Rig> g_rig;

Rig &rig() {
  if (!g_rig) g_rig = std::make_unique<Rig>();
  return *g_rig;
}

// A small image costs what the two card-API calls cost (their master lookup
// and image lock, some 200 ns each) and the engine's words; a large one the
// copies: the engine's take, shadow, publish and queue entry besides the API's.
const bool kSmall = bench_ratio::compare("master back-end step, 64 B", "step/64", "memcpy/64", 150.0);
const bool kLarge = bench_ratio::compare("master back-end step, 4 KiB", "step/4096", "memcpy/4096", 15.0);

void BM_Step(benchmark::State &state) {
  Rig &r = rig();
  const auto n = static_cast<uint32_t>(state.range(0));
  if (!r.ok || !r.size(n)) return state.SkipWithError("master not set up");
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    r.engine->step();
    benchmark::ClobberMemory();
  }
  bench_ratio::record("step/" + std::to_string(n), state, lap);
  state.SetBytesProcessed(state.iterations() * 2 * int64_t{n});
}

// The physical limit: the image copied out and the image copied in.
void BM_Memcpy(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const bench_ratio::CopyBuffers out(n, 0x5A), in(n, 0xA5);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    std::memcpy(out.destination(), out.source(), n);
    std::memcpy(in.destination(), in.source(), n);
    benchmark::ClobberMemory();
  }
  bench_ratio::record("memcpy/" + std::to_string(n), state, lap);
  state.SetBytesProcessed(state.iterations() * 2 * int64_t(n));
}

BENCHMARK(BM_Step)->Arg(64)->Arg(kImage);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(kImage);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_rig.reset();
  benchmark::Shutdown();
  return 0;
}
