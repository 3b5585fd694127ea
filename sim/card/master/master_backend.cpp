// The master back-end's bus half: the bus run in the simple start's order,
// the exchange thread and the bus stop in the simple stop's order.
//
// EcatSimpleStart is not used: it creates the master of the default section
// only, and its trace categories keep Master and Slave lines alone, so the
// SDO aborts and mailbox failures LAST_ERROR hands out would be dropped.
#include "master_backend_internal.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <ravn/master/api.h>
#include <ravn/master/qel.h>
#include <ravn/master/qel_samples.h>
#include <ravnsim/pi_engine.h>
#include <ravnsim/slave_model.h>

namespace ravnsim::card {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDefaultMailboxCycleUs = 10000;
constexpr uint32_t kDefaultCycleUs = 1000;
constexpr uint16_t kTraceOn = 1;
constexpr uint16_t kWarningsAndErrors = 6;
constexpr uint16_t kEveryLocation = 0xFFFF;
constexpr uint32_t kMasterPriority = 99;
// The scripted engine's cycle thread runs at this priority too.
constexpr int kExchangePriority = 40;
constexpr int kMissedWaitCycles = 10;

std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

std::unique_ptr<backend> make_master_backend(const backend_context &context,
                                             const master_options &options) {
  return std::make_unique<master_backend>(context, options);
}

master_backend::master_backend(const backend_context &context, const master_options &options)
    : context_(context), options_(options) {}

master_backend::~master_backend() { stop(); }

// ---- bus run ------------------------------------------------------------------------------

uint32_t master_backend::run(const run_request &request) {
  std::lock_guard lock(run_mutex_);
  stop_locked();
  const char *step = "eni";
  auto failed = [&](uint32_t rc) {
    // Into the channel's card log and the process's own.
    char line[160];
    std::snprintf(line, sizeof line, "master back-end: bus run failed at %s: 0x%X\n", step, rc);
    if (context_.log) context_.log(line);
    std::fputs(line, stderr);
    stop_locked();
    return rc;
  };
  if (request.eni.empty() || !std::filesystem::is_regular_file(request.eni))
    return failed(kApiFileOpen);
  // The firmware's own reading of the ENI gives the cycle times. What it
  // refuses for its slave model (an image above one slot, ranges it cannot
  // place) is the master's to judge: the defaults stand in, and the master's
  // load, its cycle-time check and the image sizes answer for the file.
  const auto bus = slaves::from_eni(request.eni);
  const uint32_t cycle = bus && bus->main_cycle_us ? bus->main_cycle_us : kDefaultCycleUs;
  const uint32_t mailbox =
      std::max(bus && bus->mailbox_cycle_us ? bus->mailbox_cycle_us : kDefaultMailboxCycleUs, cycle);

  void *h = nullptr;
  step = "create";
  if (const uint32_t rc = EcatCreateMasterEx(options_.config_name.c_str(), &h); rc != kApiOk)
    return failed(rc);
  master_.store(h, std::memory_order_release);
  uint32_t check = 0;
  const std::u16string adapter = widen(options_.adapter);
  uint32_t rc = kApiOk;
  auto run_step = [&](const char *name, uint32_t result) {
    step = name;
    rc = result;
    return !api_failed(result);
  };
  if (!run_step("trace mode", EcatSetTraceMode(h, kTraceOn, &check)) ||
      !run_step("trace categories", EcatSetTraceCategories(h, kWarningsAndErrors, kEveryLocation)) ||
      !run_step("connect", EcatConnectMaster(h, 0, reinterpret_cast<const uint16_t *>(adapter.c_str()),
                                             nullptr, nullptr)) ||
      !run_step("reset statistics", EcatResetStatistics(h)) ||
      !run_step("load", EcatLoadConfigFromFileA(h, request.eni.c_str())) ||
      !run_step("external cycle time", EcatSetExternalCycleTime(h, uint64_t{cycle} * 1000)) ||
      !run_step("start", EcatStartCyclicOperation(h, cycle, mailbox, kMasterPriority)) ||
      !run_step("cycle synchronisation", QELSyncCreate(h, nullptr, &sync_)) ||
      !run_step("request OP", EcatRequestMasterState(h, kStateOp)))
    return failed(rc);

  step = "OP";
  const auto give_up = std::chrono::steady_clock::now() + options_.op_timeout;
  for (uint8_t now = 0;;) {
    if (EcatGetMasterState(h, &now) == kApiOk && now == kStateOp) break;
    if (std::chrono::steady_clock::now() >= give_up) return failed(kApiTimeout);
    std::this_thread::sleep_for(5ms);
  }

  uint32_t in = 0, out = 0;
  if (!run_step("image sizes", EcatGetProcessImageSizeEx(h, &in, &out))) return failed(rc);
  // One card slot each way, as the host counts it.
  if (in > PDO_SLOT_SIZE || out > PDO_SLOT_SIZE) return failed(kApiRegionOutside);
  pi::engine_config cfg;
  cfg.compatible_version = request.compatible_version;
  cfg.output_size = out;
  cfg.input_size = in;
  step = "image exchange";
  if (!context_.engine.configure(cfg)) return failed(kApiFail);
  cycle_us_ = cycle;
  mailbox_cycle_us_ = mailbox;
  output_bytes_ = out;
  input_bytes_ = in;
  stop_exchange_ = false;
  exchange_ = std::thread([this] { exchange(); });
  return kApiOk;
}

// ---- per-cycle exchange ----------------------------------------------------------------------

void master_backend::exchange() {
  // Where the process may: the scripted engine's cycle priority.
  sched_param param{};
  param.sched_priority = kExchangePriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  void *h = handle();
  const uint64_t wait_ns = uint64_t{cycle_us_.load()} * 1000 * kMissedWaitCycles;
  while (!stop_exchange_.load(std::memory_order_acquire)) {
    const uint32_t rc = QELSyncWait(sync_, wait_ns);
    if (stop_exchange_.load(std::memory_order_acquire)) break;
    if (rc != kApiOk) {
      // No interrupt for a cycle the master did not run.
      missed_.fetch_add(1, std::memory_order_relaxed);
      if (rc != kApiTimeout) std::this_thread::sleep_for(std::chrono::microseconds(cycle_us_.load()));
      continue;
    }
    refresh_ready(h);
    context_.engine.step();
    cycles_.fetch_add(1, std::memory_order_relaxed);
  }
}

void master_backend::refresh_ready(void *h) {
  uint16_t count = 0;
  if (EcatGetSlaveCount(h, &count) != kApiOk) return;
  for (uint16_t i = 0; i < count && i < PDO_MAX_SLAVES; ++i) {
    uint8_t s = 0;
    const uint32_t rc = EcatGetSlaveState(h, i, &s);
    context_.engine.set_slave_ready(i, !api_failed(rc) && (s & 0x0F) == kStateOp);
  }
}

void master_backend::write_outputs(const uint8_t *image, uint32_t size, uint64_t) {
  const uint32_t n = std::min({size, output_bytes_.load(), uint32_t{PDO_SLOT_SIZE}});
  if (n) EcatSetOutputs(handle(), 0, image, all_ones_.data(), static_cast<uint16_t>(n));
  if (loop_back_.load(std::memory_order_relaxed)) last_outputs_.assign(image, image + std::min(size, PDO_SLOT_SIZE));
}

// Looped back, the host reads the outputs it wrote; the slaves still get them.
void master_backend::read_inputs(uint8_t *image, uint32_t size, uint64_t) {
  if (loop_back_.load(std::memory_order_relaxed)) {
    const size_t n = std::min<size_t>(size, last_outputs_.size());
    std::copy_n(last_outputs_.begin(), n, image);
    std::fill(image + n, image + size, uint8_t{0});
    return;
  }
  const uint32_t n = std::min({size, input_bytes_.load(), uint32_t{PDO_SLOT_SIZE}});
  if (n) EcatGetInputs(handle(), 0, image, static_cast<uint16_t>(n));
}

uint32_t master_backend::loop_back(bool on) {
  loop_back_.store(on, std::memory_order_relaxed);
  return kApiOk;
}

void master_backend::adopt(void *h, uint32_t output_bytes, uint32_t input_bytes) {
  std::lock_guard lock(run_mutex_);
  stop_locked();
  master_.store(h, std::memory_order_release);
  output_bytes_ = output_bytes;
  input_bytes_ = input_bytes;
}

// ---- bus stop ---------------------------------------------------------------------------------

void master_backend::stop() {
  std::lock_guard lock(run_mutex_);
  stop_locked();
}

// Whatever a run made goes, in the simple stop's order; each step runs
// whatever the one before answered.
void master_backend::stop_locked() {
  if (exchange_.joinable()) {
    stop_exchange_.store(true, std::memory_order_release);
    QELSyncSet(sync_);
    exchange_.join();
  }
  void *h = handle();
  if (sync_ != nullptr) {
    QELSyncDestroy(h, sync_);
    sync_ = nullptr;
  }
  if (h != nullptr) {
    EcatRequestMasterState(h, kStateInit);
    EcatResetExtCtrlTaskHandler(h);
    EcatStopCyclicOperation(h);
    EcatDisconnectMaster(h);
    master_.store(nullptr, std::memory_order_release);
    EcatFreeMaster(h);
  }
  context_.engine.set_ready_count(0);
  cycle_us_ = mailbox_cycle_us_ = output_bytes_ = input_bytes_ = 0;
}

}  // namespace ravnsim::card
