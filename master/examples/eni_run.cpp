// eni_run: loads an ENI into a master on a network adapter, brings it to OP
// and runs counted process-data cycles, then reports the state reached and
// what the master's statistics counted meanwhile. A card program: it uses the
// card API alone.
//
//   eni_run --eni FILE [--adapter NAME] [--cycle-us N] [--cycles N]
//
// --cycle-us 0 runs every cycle in this program's thread, paced at the ENI's
// cycle time; any other value (the ENI's by default) lets the master's own
// thread run them, counted by a hook the master calls once per cycle.
//
// Exit codes: 0 OP and no counter moved, 1 OP not reached within 10 s (or
// left again, or the card memory in use by the master of another process), 2 a
// counter moved (every slave back in OP: what moved was seen and recovered),
// 3 a set-up step failed, 4 the master ended in OP with slaves outside OP,
// 64 a bad command line. When OP is not reached, or the ENI is refused,
// standard error says why: each slave's state and AL status code, and the
// master's last error lines; exit 4 lists the slaves outside OP the same way,
// and exit 2 shows the master's last lines from OP on, which name what moved.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ravn/master/api.h"
#include "ravn/master/error.h"

namespace {

constexpr int kExitOp = 0;
constexpr int kExitNoOp = 1;
constexpr int kExitCounters = 2;
constexpr int kExitSetup = 3;
constexpr int kExitSlavesOutside = 4;
constexpr int kExitUsage = 64;
constexpr uint64_t kOpBoundNs = 10'000'000'000;
constexpr uint32_t kMinMailboxUs = 10'000;
constexpr uint32_t kDefaultCycleUs = 1000;
constexpr uint64_t kPollNs = 10'000'000;
constexpr uint8_t kStateOp = 8;
constexpr uint32_t kCounterCount = 4;
constexpr EcatResult kFileOpen = 0x8050;
constexpr size_t kErrorLinesShown = 10;
// A run whose counters moved shows more: the lines of each slave that its
// watchdog took out of OP and back come after the lost frames.
constexpr size_t kMovedLinesShown = 20;
constexpr uint16_t kAlStatusCodeRegister = 0x0134;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
  const char* eni = nullptr;
  std::string adapter = "ravn0";
  bool cycleGiven = false;
  uint32_t cycleUs = 0;
  uint64_t cycles = 1000;
};

constexpr char kUsage[] =
    "usage: eni_run --eni FILE [--adapter NAME] [--cycle-us N] [--cycles N]\n"
    "environment:\n"
    "  KORAX_MEM             the card memory to map: \"/dev/mem\" on the card, on a PC the\n"
    "                        file r5sim --mem serves (required)\n"
    "  ECAT_MASTER_INI_FILE  the master's INI file (unset: the library's default)\n"
    "exit status: 0 OP and no counter moved, 1 OP not reached within 10 s or the card\n"
    "  memory in use by the master of another process, 2 a counter moved (every slave\n"
    "  back in OP), 3 a set-up step failed, 4 OP with slaves outside OP, 64 a bad command\n"
    "  line\n";

void usage(FILE* out) { std::fputs(kUsage, out); }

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
    case 1:
      return "INIT";
    case 2:
      return "PREOP";
    case 3:
      return "BOOT";
    case 4:
      return "SAFEOP";
    case 8:
      return "OP";
    default:
      return "UNKNOWN";
  }
}

std::string message(EcatResult r) {
  char text[256];
  uint32_t length = 0;
  if (EcatGetErrorMessage(r, text, sizeof text - 1, &length) != 0) return {};
  text[length < sizeof text - 1 ? length : sizeof text - 1] = '\0';
  return text;
}

int setup_failed(const char* step, EcatResult r, const std::string& detail = {}) {
  std::fprintf(stderr, "eni_run: %s failed: 0x%04X %s%s%s\n", step, static_cast<unsigned>(r), message(r).c_str(),
               detail.empty() ? "" : " ", detail.c_str());
  return kExitSetup;
}

// The INI source the library was to read, for a creation that failed.
std::string ini_source() {
  const char* source = std::getenv("ECAT_MASTER_INI_FILE");
  return source != nullptr ? std::string("(INI source: ECAT_MASTER_INI_FILE=") + source + ")"
                           : "(INI source: ECAT_MASTER_INI_FILE unset, the library's default file)";
}

// The ENI's cycle time in microseconds: the first CycleTime inside Cyclic
// (decimal, or hexadecimal after "#x"). No card-API call reports it.
uint32_t eni_cycle_us(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string eni = text.str();
  const size_t cyclic = eni.find("<Cyclic>");
  if (cyclic == std::string::npos) return 0;
  const std::string open = "<CycleTime>";
  const size_t at = eni.find(open, cyclic);
  if (at == std::string::npos) return 0;
  const char* value = eni.c_str() + at + open.size();
  while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n') ++value;
  const bool hex = value[0] == '#' && (value[1] == 'x' || value[1] == 'X');
  const unsigned long v = std::strtoul(hex ? value + 2 : value, nullptr, hex ? 16 : 10);
  return v <= 1'000'000 ? static_cast<uint32_t>(v) : 0;
}

// Keeps the master's warnings and errors, so a run that stops short can say why.
void keep_error_lines(void* hMaster) {
  uint32_t check = 0;
  EcatSetMaxTraceCount(hMaster, 256);
  EcatSetTraceCategories(hMaster, ECAT_TRACE_SEVERITY_WARNING | ECAT_TRACE_SEVERITY_ERROR, 0xFFFF);
  EcatSetTraceMode(hMaster, 1, &check);
}

// From OP on the counters count afresh: the lines of the way there are
// dropped, and the trace lines are kept too, among them the one of each
// cyclic frame not answered in time, so that whatever moves a counter from
// here on is named by a line.
void keep_lines_from_op(void* hMaster) {
  char text[512];
  uint16_t severity = 0, location = 0;
  uint32_t length = 0;
  for (int read = 0; read < 100000 && EcatGetLastError(hMaster, &severity, &location, text, sizeof text, &length) == 0;
       ++read) {
  }
  uint32_t check = 0;
  EcatSetTraceCategories(hMaster, ECAT_TRACE_SEVERITY_TRACE | ECAT_TRACE_SEVERITY_WARNING | ECAT_TRACE_SEVERITY_ERROR,
                         0xFFFF);
  EcatSetTraceMode(hMaster, 1, &check);
}

// The last `shown` lines of the master's error store, oldest first.
void print_error_lines(void* hMaster, size_t shown = kErrorLinesShown) {
  std::deque<std::string> lines;
  char text[512];
  uint16_t severity = 0, location = 0;
  uint32_t length = 0;
  // A line longer than the buffer stays in the store: it ends the reading.
  for (int read = 0; read < 1000 && EcatGetLastError(hMaster, &severity, &location, text, sizeof text, &length) == 0;
       ++read) {
    const std::string line(text, strnlen(text, length < sizeof text ? length : sizeof text));
    lines.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
    if (lines.size() > shown) lines.pop_front();
    if (length >= sizeof text) break;
  }
  if (lines.empty()) {
    std::fprintf(stderr, "  the master's error store is empty\n");
    return;
  }
  std::fprintf(stderr, "  the master's last error lines:\n");
  for (const std::string& line : lines) std::fprintf(stderr, "    %s\n", line.c_str());
}

// Why the KORAX_MEM file did not carry a connection.
std::string korax_mem_detail(const char* mem) {
  const int fd = open(mem, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("(KORAX_MEM=") + mem + ": " + std::strerror(errno) + ")";
  close(fd);
  return std::string("(KORAX_MEM=") + mem + " opens, but nothing answered through it: is r5sim --mem " + mem +
         " running?)";
}

// The process whose master uses the card memory, 0 when none: the card
// library holds a write lock on the file's first byte while a master runs.
pid_t memory_holder(const char* mem) {
  const int fd = open(mem, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held ? lock.l_pid : 0;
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

// The master's cycles, counted by its control-task hook. It lives as long as
// the program: a hook call that began before the hook was removed may still
// be running when the count is read.
struct CycleCount {
  std::mutex lock;
  std::condition_variable cycled;
  uint64_t count = 0;
};
CycleCount g_cycles;

uint32_t count_cycle(void* context, uint8_t*, uint8_t*) {
  auto* c = static_cast<CycleCount*>(context);
  {
    std::lock_guard<std::mutex> guard(c->lock);
    ++c->count;
  }
  c->cycled.notify_one();
  return 0;
}

uint64_t cycles_counted() {
  std::lock_guard<std::mutex> guard(g_cycles.lock);
  return g_cycles.count;
}

// Waits until the hook counted `target` cycles, the bound passed or a signal came.
void wait_for_cycles(uint64_t target, uint64_t boundNs) {
  const uint64_t start = now_ns();
  std::unique_lock<std::mutex> guard(g_cycles.lock);
  while (g_cycles.count < target && !g_stop && now_ns() - start < boundNs)
    g_cycles.cycled.wait_for(guard, std::chrono::milliseconds(100));
}

uint8_t master_state(void* hMaster) {
  uint8_t state = 0;
  return EcatGetMasterState(hMaster, &state) == 0 ? state : 0;
}

// Runs the application's own cycles, paced, until `done` or the bound.
template <class Done>
uint64_t run_own_cycles(void* hMaster, uint64_t periodNs, uint64_t boundNs, Done done) {
  const uint64_t start = now_ns();
  uint64_t next = start;
  uint64_t count = 0;
  while (!g_stop && !done(count) && now_ns() - start < boundNs) {
    next += periodNs;
    EcatUpdateProcessImage(hMaster);
    ++count;
    sleep_until(next);
  }
  return count;
}

// One reading of the outcome, taken once: the master's state, each slave's
// state and AL status code, and the statistics. The summary, the per-slave
// lines and the exit code all come from it.
struct Reading {
  struct Slave {
    bool known = false;
    uint8_t state = 0;
    uint16_t address = 0;
    std::string name;
    bool codeRead = false;
    uint16_t code = 0;
  };
  uint8_t master = 0;
  std::vector<Slave> slaves;
  tagEcatStatistics statistics{};
  EcatResult statisticsResult = 0;

  uint32_t outside_op() const {
    uint32_t outside = 0;
    for (const Slave& s : slaves) outside += !s.known || (s.state & 0x0F) != kStateOp;
    return outside;
  }
  uint32_t counters() const {
    return statistics.sendErrors | statistics.receiveErrors | statistics.wrongWorkingCounters | statistics.parseErrors;
  }
};

Reading take_reading(void* hMaster) {
  Reading reading;
  reading.master = master_state(hMaster);
  uint16_t count = 0;
  if (EcatGetSlaveCount(hMaster, &count) != 0) count = 0;
  reading.slaves.resize(count);
  for (uint16_t i = 0; i < count; ++i) {
    Reading::Slave& s = reading.slaves[i];
    s.known = EcatGetSlaveState(hMaster, i, &s.state) == 0;
    EcatGetSlaveFixAddress(hMaster, i, &s.address);
    char name[64] = {};
    uint32_t nameLength = sizeof name - 1;
    EcatMasterGetSlaveName(hMaster, s.address, name, &nameLength);
    s.name = name;
    uint16_t position = 0;
    uint8_t code[2] = {};
    uint16_t index = i;
    if (s.known && s.state != 0 && EcatGetSlaveActivePosIndex(hMaster, 1, &index, &position) == 0 &&
        EcatReadMemoryByPosIndex(hMaster, 1, &position, kAlStatusCodeRegister, sizeof code, code) == 0) {
      s.codeRead = true;
      s.code = static_cast<uint16_t>(code[0] | code[1] << 8);
    }
  }
  reading.statisticsResult = EcatGetStatistics(hMaster, &reading.statistics);
  return reading;
}

// Each slave's state and AL status code (only those outside OP when
// `outsideOnly`), then the master's last error lines.
void report_slaves(void* hMaster, const Reading& reading, bool outsideOnly) {
  for (size_t i = 0; i < reading.slaves.size(); ++i) {
    const Reading::Slave& s = reading.slaves[i];
    if (outsideOnly && s.known && (s.state & 0x0F) == kStateOp) continue;
    std::string line = "  slave " + std::to_string(i) + " (" + s.name + ", address " + std::to_string(s.address) + "): ";
    if (!s.known || s.state == 0) {
      line += "not found on the bus";
    } else {
      line += std::string("state ") + state_name(s.state) + ((s.state & 0x10) != 0 ? " with error" : "");
      if (s.codeRead) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(s.code));
        line += std::string(", AL status code ") + hex;
      }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  print_error_lines(hMaster);
}

// The configured slaves whose state, as the master last read it, is not OP.
uint32_t slaves_outside_op(void* hMaster) {
  uint16_t count = 0;
  if (EcatGetSlaveCount(hMaster, &count) != 0) return 0;
  uint32_t outside = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t state = 0;
    if (EcatGetSlaveState(hMaster, i, &state) != 0 || (state & 0x0F) != kStateOp) ++outside;
  }
  return outside;
}

// Waits until every slave is in OP again as the master last read them, at
// most until kOpBoundNs after `start`; with the program's own cycles it runs
// them meanwhile.
void wait_for_recovery(void* hMaster, bool ownThread, uint64_t periodNs, uint64_t start) {
  auto recovered = [&](uint64_t) { return slaves_outside_op(hMaster) == 0 || now_ns() - start >= kOpBoundNs; };
  if (!ownThread) run_own_cycles(hMaster, periodNs, kOpBoundNs, recovered);
  while (ownThread && !g_stop && !recovered(0)) sleep_until(now_ns() + kPollNs);
}

bool wait_for_op(void* hMaster, bool ownThread, uint64_t periodNs) {
  if (!ownThread)
    run_own_cycles(hMaster, periodNs, kOpBoundNs, [&](uint64_t) { return master_state(hMaster) == kStateOp; });
  const uint64_t start = now_ns();
  while (ownThread && !g_stop && master_state(hMaster) != kStateOp && now_ns() - start < kOpBoundNs)
    sleep_until(now_ns() + kPollNs);
  return master_state(hMaster) == kStateOp;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return kExitOp;
    }
  }
  if (!parse(argc, argv, o)) {
    usage(stderr);
    return kExitUsage;
  }
  // Unset, the driver would map /dev/mem: on a PC that is the machine's own memory.
  const char* mem = std::getenv("KORAX_MEM");
  if (mem == nullptr || *mem == '\0') {
    std::fprintf(stderr,
                 "eni_run: KORAX_MEM is not set: on the card set it to \"/dev/mem\", on a PC to the file "
                 "r5sim --mem serves\n");
    return kExitSetup;
  }
  if (const pid_t holder = memory_holder(mem)) {
    std::fprintf(stderr, "eni_run: the card memory %s is in use by the master of process %d\n", mem,
                 static_cast<int>(holder));
    return kExitNoOp;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int code = kExitSetup;
  void* hMaster = nullptr;
  bool connected = false;
  bool started = false;
  bool hooked = false;
  uint64_t counted = 0;
  uint32_t moved[kCounterCount] = {};
  uint8_t reached = 1;
  uint32_t outside = 0;
  do {
    EcatResult r = EcatCreateMaster(&hMaster);
    if (r != 0) {
      code = setup_failed("create master", r, r == kFileOpen ? ini_source() : std::string());
      break;
    }
    keep_error_lines(hMaster);
    const std::u16string adapter(o.adapter.begin(), o.adapter.end());
    if ((r = EcatConnectMaster(hMaster, 0, reinterpret_cast<const uint16_t*>(adapter.c_str()), nullptr, nullptr)) !=
        0) {
      // A name the card has no adapter of is the command line's fault, not the R5 core's.
      code = setup_failed("connect", r,
                          r == ECAT_E_ADAPTER_NOT_FOUND
                              ? "(the card has no adapter \"" + o.adapter +
                                    "\": its adapters are named ravn0, ravn1, ...; --adapter defaults to ravn0)"
                              : korax_mem_detail(mem));
      break;
    }
    connected = true;
    if ((r = EcatLoadConfigFromFileA(hMaster, o.eni)) != 0) {
      code = setup_failed("load", r, o.eni);
      print_error_lines(hMaster);
      break;
    }
    uint32_t eniCycleUs = eni_cycle_us(o.eni);
    if (eniCycleUs == 0) eniCycleUs = kDefaultCycleUs;
    const uint32_t cycleUs = o.cycleGiven ? o.cycleUs : eniCycleUs;
    if (cycleUs == 0 && (r = EcatSetExternalCycleTime(hMaster, 0)) != 0) {
      code = setup_failed("external cycle time", r);
      break;
    }
    const bool ownThread = cycleUs != 0;
    const uint32_t paceUs = ownThread ? cycleUs : eniCycleUs;
    const uint64_t periodNs = uint64_t{paceUs} * 1000u;
    if (ownThread) {
      if ((r = EcatSetExtCtrlTaskHandler(hMaster, count_cycle, &g_cycles)) != 0) {
        code = setup_failed("cycle hook", r);
        break;
      }
      hooked = true;
    }
    const uint32_t mailboxUs = paceUs > kMinMailboxUs ? paceUs : kMinMailboxUs;
    if ((r = EcatStartCyclicOperation(hMaster, cycleUs, mailboxUs, 0)) != 0) {
      code = setup_failed("start", r);
      break;
    }
    started = true;
    if ((r = EcatRequestMasterState(hMaster, kStateOp)) != 0) {
      code = setup_failed("request OP", r);
      break;
    }
    const bool reachedOp = wait_for_op(hMaster, ownThread, periodNs);
    uint64_t recoveryStart = now_ns();
    if (reachedOp) {
      keep_lines_from_op(hMaster);
      if ((r = EcatResetStatistics(hMaster)) != 0) {
        code = setup_failed("reset statistics", r);
        break;
      }
      if (ownThread) {
        const uint64_t first = cycles_counted();
        wait_for_cycles(first + o.cycles, o.cycles * periodNs * 10 + kOpBoundNs);
        const uint64_t seen = cycles_counted() - first;
        counted = seen < o.cycles ? seen : o.cycles;
      } else {
        counted = run_own_cycles(hMaster, periodNs, UINT64_MAX, [&](uint64_t n) { return n >= o.cycles; });
      }
      recoveryStart = now_ns();
      tagEcatStatistics statistics{};
      if ((r = EcatGetStatistics(hMaster, &statistics)) != 0) {
        code = setup_failed("statistics", r);
        break;
      }
      // A slave that dropped out meanwhile is counted; give the master's
      // recovery the same bound as the way to OP to take it back.
      const bool moving = (statistics.sendErrors | statistics.receiveErrors | statistics.wrongWorkingCounters |
                           statistics.parseErrors) != 0;
      if (moving || slaves_outside_op(hMaster) != 0) wait_for_recovery(hMaster, ownThread, periodNs, recoveryStart);
    }
    // Everything reported from here on is this one reading. The master may
    // see a drop-out the counters showed only after the wait above ended: a
    // reading with slaves outside OP waits for the recovery within the same
    // bound and is taken again.
    Reading reading = take_reading(hMaster);
    while (reachedOp && !g_stop && reading.statisticsResult == 0 && (reading.master & 0x0F) == kStateOp &&
           reading.outside_op() != 0 && now_ns() - recoveryStart < kOpBoundNs) {
      wait_for_recovery(hMaster, ownThread, periodNs, recoveryStart);
      if (now_ns() - recoveryStart < kOpBoundNs) sleep_until(now_ns() + kPollNs);
      reading = take_reading(hMaster);
    }
    if ((r = reading.statisticsResult) != 0) {
      code = setup_failed("statistics", r);
      break;
    }
    reached = reading.master;
    outside = reading.outside_op();
    const bool inOp = (reached & 0x0F) == kStateOp;
    if (!g_stop && !inOp) {
      if (!reachedOp)
        std::fprintf(stderr, "eni_run: OP not reached within %u s; master state %s\n",
                     static_cast<unsigned>(kOpBoundNs / 1'000'000'000u), state_name(reached));
      else
        std::fprintf(stderr, "eni_run: the master left OP; master state %s\n", state_name(reached));
      report_slaves(hMaster, reading, false);
    } else if (!g_stop && outside != 0) {
      std::fprintf(stderr, "eni_run: the master reports OP, slaves outside OP: %u\n", static_cast<unsigned>(outside));
      report_slaves(hMaster, reading, true);
    } else if (!g_stop && reading.counters() != 0) {
      // Lost frames on a loaded machine are counted and recovered: the lines say which.
      std::fprintf(stderr, "eni_run: counters moved in OP, every slave back in OP\n");
      print_error_lines(hMaster, kMovedLinesShown);
    }
    moved[0] = reading.statistics.sendErrors;
    moved[1] = reading.statistics.receiveErrors;
    moved[2] = reading.statistics.wrongWorkingCounters;
    moved[3] = reading.statistics.parseErrors;
    code = !inOp                  ? kExitNoOp
           : outside != 0         ? kExitSlavesOutside
           : reading.counters() != 0 ? kExitCounters
                                  : kExitOp;
  } while (false);

  if (hooked) EcatResetExtCtrlTaskHandler(hMaster);
  if (started) EcatStopCyclicOperation(hMaster);
  if (connected) EcatDisconnectMaster(hMaster);
  if (hMaster != nullptr) EcatFreeMaster(hMaster);
  EcatMqelDestroy();
  if (code != kExitSetup) {
    std::printf("state: %s requested: OP\n", state_name(reached));
    std::printf("cycles: %" PRIu64 " send-errors: %u receive-errors: %u wkc-errors: %u parse-errors: %u\n", counted,
                moved[0], moved[1], moved[2], moved[3]);
    std::printf("slaves outside OP: %u\n", outside);
  }
  return code;
}
