// eni_run: loads an ENI into a master on a network adapter, brings it to OP
// and runs counted process-data cycles, then reports the state reached and
// what the master's error store counted meanwhile.
//
//   eni_run --eni FILE [--adapter NAME] [--cycle-us N] [--cycles N]
//
// Exit codes: 0 OP and no counter moved, 1 OP not reached within 10 s, 2 a
// counter moved, 3 a set-up step failed, 64 a bad command line.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ravn/master/creator.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/error.h"
#include "ravn/master/loader.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/osal_drv.h"

namespace {

constexpr int kExitOp = 0;
constexpr int kExitNoOp = 1;
constexpr int kExitCounters = 2;
constexpr int kExitSetup = 3;
constexpr int kExitUsage = 64;
constexpr uint64_t kOpBoundNs = 10'000'000'000;
constexpr uint32_t kMinMailboxUs = 10'000;
constexpr uint32_t kCounterCount = 4;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
  const char* eni = nullptr;
  std::string adapter = "ravn0";
  bool cycleGiven = false;
  uint32_t cycleUs = 0;
  uint64_t cycles = 1000;
};

void usage() {
  std::fprintf(stderr, "usage: eni_run --eni FILE [--adapter NAME] [--cycle-us N] [--cycles N]\n");
}

bool parse_number(const char* text, uint64_t max, uint64_t& out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    ++i;
    uint64_t n = 0;
    if (key == "--eni") {
      o.eni = value;
    } else if (key == "--adapter") {
      if (*value == '\0') return false;
      o.adapter = value;
    } else if (key == "--cycle-us") {
      if (!parse_number(value, 1'000'000, n)) return false;
      o.cycleUs = static_cast<uint32_t>(n);
      o.cycleGiven = true;
    } else if (key == "--cycles") {
      if (!parse_number(value, UINT32_MAX, n)) return false;
      o.cycles = n;
    } else {
      return false;
    }
  }
  return o.eni != nullptr && *o.eni != '\0';
}

const char* state_name(uint8_t state) {
  switch (state & 0x0F) {
    case ECAT_STATE_INIT:
      return "INIT";
    case ECAT_STATE_PREOP:
      return "PREOP";
    case ECAT_STATE_BOOT:
      return "BOOT";
    case ECAT_STATE_SAFEOP:
      return "SAFEOP";
    case ECAT_STATE_OP:
      return "OP";
    default:
      return "UNKNOWN";
  }
}

int setup_failed(const char* step, EcatResult r, const char* file = nullptr) {
  const char* text = EcatErrorGetErrorMessage(r);
  std::fprintf(stderr, "eni_run: %s failed: 0x%04X %s%s%s\n", step, static_cast<unsigned>(r),
               text != nullptr ? text : "", file != nullptr ? " " : "", file != nullptr ? file : "");
  return kExitSetup;
}

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

void sleep_until(uint64_t ns) {
  const timespec t{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && !g_stop) {
  }
}

uint32_t counter(tagEcatMaster* master, uint32_t level) {
  return __atomic_load_n(&master->error.hitCounters[level], __ATOMIC_RELAXED);
}

uint8_t master_state(tagEcatMaster* master) { return __atomic_load_n(&master->masterState, __ATOMIC_ACQUIRE); }

// Runs cycles until `done` or the bound: the application's own (paced at
// the cycle time) when the master has no process-data thread, else it
// waits for the master's.
template <class Done>
uint64_t run_cycles(tagEcatMaster* master, bool ownThread, uint64_t periodNs, uint64_t boundNs, Done done) {
  const uint64_t start = now_ns();
  uint64_t next = start;
  uint64_t count = 0;
  while (!g_stop && !done(count) && now_ns() - start < boundNs) {
    if (ownThread) {
      if (EcatMasterWaitForNextCycle(master, periodNs * 10) == ECAT_S_OK) ++count;
      continue;
    }
    next += periodNs;
    EcatMasterUpdate(master);
    ++count;
    sleep_until(next);
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return kExitUsage;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  EcatResult r = EcatMqelInit(nullptr);
  if (r != ECAT_S_OK) {
    const char* source = std::getenv("ECAT_MASTER_INI_FILE");
    std::fprintf(stderr, "eni_run: library init failed: 0x%04X %s (INI source: %s%s)\n", static_cast<unsigned>(r),
                 EcatErrorGetErrorMessage(r), source != nullptr ? "ECAT_MASTER_INI_FILE=" : "ECAT_MASTER_INI_FILE unset, ",
                 source != nullptr ? source : "the library's default file");
    return kExitSetup;
  }
  int code = kExitSetup;
  void* hMaster = nullptr;
  tagEcatMaster* master = nullptr;
  tagEcatDriver* driver = nullptr;
  bool connected = false;
  bool started = false;
  uint64_t counted = 0;
  uint32_t moved[kCounterCount] = {};
  bool reachedOp = false;
  do {
    if ((r = EcatMasterCreatorCreateMaster(nullptr, nullptr, &hMaster, &master)) != ECAT_S_OK) {
      code = setup_failed("create master", r);
      break;
    }
    if ((r = EcatDrvLookup(hMaster, &driver)) != ECAT_S_OK) {
      code = setup_failed("driver lookup", r);
      break;
    }
    const std::u16string adapter(o.adapter.begin(), o.adapter.end());
    if ((r = EcatMasterConnect(master, 0, reinterpret_cast<const uint16_t*>(adapter.c_str()), nullptr, driver)) !=
        ECAT_S_OK) {
      code = setup_failed("connect", r);
      break;
    }
    connected = true;
    if ((r = EcatMasterInitFromFileA(master, o.eni)) != ECAT_S_OK) {
      code = setup_failed("load", r, o.eni);
      break;
    }
    const uint32_t eniCycleUs = master->configuredCycleTimeUs;
    const uint32_t cycleUs = o.cycleGiven ? o.cycleUs : eniCycleUs;
    if (cycleUs == 0 && (r = EcatMasterSetExternalCycleTime(master, 0)) != ECAT_S_OK) {
      code = setup_failed("external cycle time", r);
      break;
    }
    const uint32_t paceUs = cycleUs != 0 ? cycleUs : eniCycleUs;
    const uint32_t mailboxUs = paceUs > kMinMailboxUs ? paceUs : kMinMailboxUs;
    if ((r = EcatMasterStart(master, cycleUs, mailboxUs, 0)) != ECAT_S_OK) {
      code = setup_failed("start", r);
      break;
    }
    started = true;
    if ((r = EcatMasterSetRequestState(master, ECAT_STATE_OP)) != ECAT_S_OK) {
      code = setup_failed("request OP", r);
      break;
    }
    const bool ownThread = cycleUs != 0;
    const uint64_t periodNs = uint64_t{paceUs} * 1000u;
    run_cycles(master, ownThread, periodNs, kOpBoundNs, [&](uint64_t) { return master_state(master) == ECAT_STATE_OP; });
    reachedOp = master_state(master) == ECAT_STATE_OP;
    uint32_t before[kCounterCount];
    for (uint32_t i = 0; i < kCounterCount; ++i) before[i] = counter(master, i);
    if (reachedOp)
      counted = run_cycles(master, ownThread, periodNs, UINT64_MAX, [&](uint64_t n) { return n >= o.cycles; });
    for (uint32_t i = 0; i < kCounterCount; ++i) moved[i] = counter(master, i) - before[i];
    code = !reachedOp ? kExitNoOp : (moved[0] | moved[1] | moved[2] | moved[3]) != 0 ? kExitCounters : kExitOp;
  } while (false);

  const uint8_t reached = master != nullptr ? master_state(master) : ECAT_STATE_INIT;
  if (started) EcatMasterStop(master);
  if (connected) EcatMasterDisconnect(master);
  if (hMaster != nullptr) EcatMasterCreatorDeleteMaster(nullptr, hMaster);
  EcatMqelDestroy();
  if (code != kExitSetup) {
    std::printf("state: %s requested: OP\n", state_name(reached));
    std::printf("cycles: %" PRIu64 " send-errors: %u receive-errors: %u wkc-errors: %u parse-errors: %u\n", counted,
                moved[0], moved[1], moved[2], moved[3]);
  }
  return code;
}
