// qel_sample: the convenience layer's sample helpers end to end. Starts a
// master on the ENI to OP with a 1 ms cycle, runs the process-data threads
// (an output half after every cycle), the trace logger and an event handler
// on the master's state changes for three seconds, then stops everything.
// A card program: it uses the shared library's exports alone.
//
//   qel_sample ENI ADAPTER [SECOND_ADAPTER]
//
// Prints "state: OP", the output halves run and those refused because a
// cycle of the master was in progress, the state changes seen, the trace
// lines left undrained (and how many of them the program added) and the
// threads left.
//
// Exit codes: 0 every step went as expected, 1 OP not reached, 2 a step
// after the start-up went wrong, 3 the start-up failed, 64 bad arguments.
// SIGINT or SIGTERM after the start-up ends the run at once; the stop and
// the report follow. The run and each state wait are timed on the clock, so
// a loaded machine does not stretch them.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ravn/master/api.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr uint16_t kNameChars = 255;
constexpr uint32_t kCycleUs = 1000;
constexpr uint8_t kSafeOp = 4;
constexpr uint8_t kOp = 8;
constexpr uint32_t kStateChanged = 0x40030009;
constexpr uint32_t kExactCode = 0x0FFFFFFF;
constexpr EcatResult kStateNotReached = 0x800B;
constexpr int kRunMs = 3000;
constexpr int kTraceEveryMs = 10;
constexpr int kStateBoundMs = 10000;
constexpr int kExitRunFailed = 2;
constexpr int kExitNoOp = 1;
constexpr int kExitSetup = 3;
constexpr int kExitUsage = 64;
constexpr char kTraceText[] = "qel_sample trace line";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

std::atomic<uint32_t> g_changes{0};
std::atomic<uint32_t> g_changesToOp{0};

// Parameters of the state-change event: before, after, requested.
void on_state_change(uint32_t, uint32_t, uint32_t after, uint32_t) {
  g_changes.fetch_add(1);
  if (after == kOp) g_changesToOp.fetch_add(1);
}

void sleep_ms(int ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
  nanosleep(&t, nullptr);
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

const char* state_name(uint8_t state) {
  static const struct {
    uint8_t state;
    const char* name;
  } kNames[] = {{1, "INIT"}, {2, "PREOP"}, {3, "BOOT"}, {4, "SAFEOP"}, {8, "OP"}};
  for (const auto& n : kNames)
    if (n.state == (state & 0x0F)) return n.name;
  return "UNKNOWN";
}

bool reach(void* hMaster, uint8_t state) {
  if (ECAT_FAILED(QELRequestMasterState(hMaster, state))) return false;
  const int64_t end = now_ms() + kStateBoundMs;
  while (!g_stop) {
    uint8_t current = 0;
    if (!ECAT_FAILED(QELGetMasterState(hMaster, &current)) && current == state) return true;
    if (now_ms() >= end) break;
    sleep_ms(10);
  }
  return false;
}

unsigned threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  unsigned n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

int failed(const char* step, EcatResult r) {
  std::fprintf(stderr, "qel_sample: %s failed: 0x%04X %s\n", step, static_cast<unsigned>(r),
               QELGetErrorDescription(r));
  return kExitRunFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs("usage: qel_sample ENI ADAPTER [SECOND_ADAPTER]\n", stderr);
    return kExitUsage;
  }
  // A sanitizer's runtime starts a thread of its own with the process's
  // first one: it is there before the count.
  std::thread([] {}).join();
  const unsigned before = threads();

  char adapter[kNameChars + 1];
  char second[kNameChars + 1];
  char eni[kNameChars + 1];
  EcatResult r = QELMasterParseParams(argc, argv, adapter, second, eni, kNameChars);
  if (ECAT_FAILED(r)) {
    std::fprintf(stderr, "qel_sample: bad arguments: 0x%04X\n", static_cast<unsigned>(r));
    return kExitUsage;
  }
  uint16_t wideAdapter[kNameChars + 1];
  uint16_t wideSecond[kNameChars + 1];
  QELchar2wchar(wideAdapter, adapter);
  QELchar2wchar(wideSecond, second);

  void* hMaster = nullptr;
  r = QELMasterSampleStartupWithState(wideAdapter, wideSecond, eni, kCycleUs, nullptr, &hMaster, kOp);
  if (ECAT_FAILED(r)) {
    std::fprintf(stderr, "qel_sample: start-up failed: 0x%04X %s\n", static_cast<unsigned>(r),
                 QELGetErrorDescription(r));
    return r == kStateNotReached ? kExitNoOp : kExitSetup;
  }
  uint8_t state = 0;
  QELGetMasterState(hMaster, &state);
  std::printf("state: %s\n", state_name(state));

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int exitCode = 0;
  r = QELStartUpdateThreads(nullptr, hMaster);
  if (ECAT_FAILED(r)) exitCode = failed("QELStartUpdateThreads", r);
  const bool logging = EcatStartTraceLogger(hMaster) == 1;
  if (!logging) exitCode = failed("EcatStartTraceLogger", ECAT_E_FAIL);
  tagQELEventHandler* events = nullptr;
  r = QELEventHandlerCreate(hMaster, &events);
  if (!ECAT_FAILED(r)) r = QELEventHandlerAddEvent(events, kStateChanged, kExactCode, on_state_change);
  if (!ECAT_FAILED(r)) r = QELEventHandlerStart(events);
  if (ECAT_FAILED(r)) exitCode = failed("the event handler", r);

  // The handler came after the start-up's change to OP: a round trip through
  // SAFEOP shows it a change to OP of its own.
  if ((!reach(hMaster, kSafeOp) || !reach(hMaster, kOp)) && !g_stop)
    exitCode = failed("the SAFEOP round trip", kStateNotReached);

  // One trace line per period gone by: a late wake-up adds the lines it missed.
  uint32_t traced = 0;
  const int64_t start = now_ms();
  for (int64_t periods = 0, now = start; !g_stop && now < start + kRunMs; now = now_ms()) {
    for (; periods <= (now - start) / kTraceEveryMs; ++periods)
      if (!ECAT_FAILED(QELAddTraceMessage(hMaster, kTraceText, sizeof kTraceText - 1))) ++traced;
    sleep_ms(kTraceEveryMs);
  }

  if (events != nullptr) {
    QELEventHandlerStop(events);
    QELEventHandlerDestroy(events);
  }
  if (logging) EcatStopTraceLogger();
  r = QELStopUpdateThreads();
  if (ECAT_FAILED(r)) exitCode = failed("QELStopUpdateThreads", r);
  uint64_t run = 0, busy = 0, otherFailures = 0;
  QELGetUpdateThreadsCounts(&run, &busy, &otherFailures);

  // What the logger left: the master may trace between its last drain and
  // its end, but the program's own lines, added well before, are gone.
  uint32_t left = 0;
  uint32_t ownLeft = 0;
  for (;;) {
    char line[256];
    uint16_t severity = 0, location = 0;
    uint32_t length = 0;
    const EcatResult got = QELGetLastError(hMaster, &severity, &location, line, sizeof line - 1, &length);
    if (got != ECAT_S_OK) break;
    line[length < sizeof line - 1 ? length : sizeof line - 1] = '\0';
    std::printf("left: %s\n", line);
    ++left;
    if (std::strstr(line, kTraceText) != nullptr) ++ownLeft;
  }

  r = QELMasterSampleFinish(nullptr, hMaster);
  if (ECAT_FAILED(r)) exitCode = failed("QELMasterSampleFinish", r);

  std::printf("output halves: %" PRIu64 " run, %" PRIu64 " refused busy, %" PRIu64 " failed\n", run, busy,
              otherFailures);
  std::printf("state changes: %u, to OP: %u\n", g_changes.load(), g_changesToOp.load());
  std::printf("trace lines: %u added, %u left, %u of them added\n", traced, left, ownLeft);
  const unsigned after = threads();
  std::printf("threads left: %u\n", after > before ? after - before : 0);
  if (otherFailures != 0 || (g_changesToOp.load() == 0 && !g_stop)) exitCode = kExitRunFailed;
  return exitCode;
}
