// bench-libs: ravn_static
// The event raise the cycle makes twice per cycle, against its limit: a call
// through the master's handler list to an empty function. With no event
// handler the raise should cost no more than that; with handlers it pays the
// module lock and the filter walk; a delivered event adds the sync-queue
// round trip to the application's wait.
#include <benchmark/benchmark.h>

#include "ravn/master/creator.h"
#include "ravn/master/events.h"
#include "ravn/master/syncq.h"
#include "ratio.h"

namespace {

using bench_ratio::Measure;
const bool kPairs =
    bench_ratio::compare("event raise that every filter refuses", "filtered out", "empty call", 3.0,
                         Measure::kThreadCpu) &&
    bench_ratio::compare("event raise without a handler", "no handler", "empty call", 3.0, Measure::kThreadCpu);

EcatResult empty_service(void* /*context*/, uint32_t, uint32_t, uint32_t, uint32_t) { return ECAT_S_OK; }

// One library and one master per benchmark run.
struct Master {
  Master() {
    EcatMqelInit("embedded://x/[QELMaster]\n");
    EcatMasterCreatorCreateMaster(nullptr, nullptr, &handle, nullptr);
  }
  ~Master() { EcatMqelDestroy(); }
  tagEcatObject* object() const { return static_cast<tagEcatObject*>(handle); }
  void* handle = nullptr;
};

// An attached handler with one filter on its own sync queue.
struct Handler {
  Handler(void* master, uint32_t code, uint32_t mask) {
    EcatSyncQueueCreate(master, ECAT_EH_DEFAULT_CAPACITY, &queue);
    EcatMasterEventHandlerCreate(master, queue, &handle);
    EcatMasterEventHandlerAddFilter(handle, code, mask);
    EcatMasterEventHandlerAttach(handle);
  }
  ~Handler() {
    EcatMasterEventHandlerDetach(handle);
    EcatMasterEventHandlerDestroy(handle);
    EcatSyncQueueDestroy(queue);
  }
  void* queue = nullptr;
  void* handle = nullptr;
};

void raise(const Master& m, uint32_t code) {
  ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(m.object(), code, 1u, 2u, 3u);
}

void BM_EmptyHandlerCall(benchmark::State& state) {
  tagEcatObject* object = nullptr;
  EcatObjectCreate(nullptr, nullptr, &object);
  EcatObjectRegCallback(object, ECAT_CB_EH_RAISE_EVENT);
  ravn::object_attach<ECAT_CB_EH_RAISE_EVENT>(object, empty_service, nullptr);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(object, 0x4003000Cu, 1u, 2u, 3u));
  }
  bench_ratio::record("empty call", state, lap);
  ravn::object_detach<ECAT_CB_EH_RAISE_EVENT>(object, empty_service, nullptr);
  EcatObjectUnregCallback(object, ECAT_CB_EH_RAISE_EVENT);
  EcatObjectDestroy(object);
}
BENCHMARK(BM_EmptyHandlerCall);

void BM_RaiseWithoutHandler(benchmark::State& state) {
  Master m;
  const auto lap = bench_ratio::start();
  for (auto _ : state) raise(m, 0x4003000C);
  bench_ratio::record("no handler", state, lap);
}
BENCHMARK(BM_RaiseWithoutHandler);

void BM_RaiseFilteredOut(benchmark::State& state) {
  Master m;
  Handler h(m.handle, 0x10070000, 0x0FFF0000);
  const auto lap = bench_ratio::start();
  for (auto _ : state) raise(m, 0x4003000C);
  bench_ratio::record("filtered out", state, lap);
}
BENCHMARK(BM_RaiseFilteredOut);

void BM_RaiseAndWait(benchmark::State& state) {
  Master m;
  Handler h(m.handle, 0x40030000, 0x0FFF0000);
  uint64_t result = 0;
  for (auto _ : state) {
    raise(m, 0x4003000C);
    EcatSyncQueueWait(h.queue, 0, &result);
  }
}
BENCHMARK(BM_RaiseAndWait);

}  // namespace
