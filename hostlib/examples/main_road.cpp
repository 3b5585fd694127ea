// The host library's main road: list the boards, open a board's channel, run
// the bus from an ENI file, exchange the process image for a few seconds
// while printing an input that changes, stop the bus and close.
//
//   ravn_main_road ENI [--seconds N] [--mode direct|queue|cycle] [--board SELECTOR]
//                      [--channel C] [--sdo SLAVE]
//
// With --sdo, after the bus run the identity object 0x1018:01-04 of that slave
// is read over CoE and printed, and a value written to 0x2000:01 is read back;
// a different value read back is wrong data.
//
// The outputs carry a counter; on a bus whose inputs follow its outputs (the
// simulated card's loop-back) the printed inputs count along. A wait for the next
// card cycle that times out is a missed cycle, counted beside the exchanges, and so
// is a cycle whose frame was lost (the slave's inputs read as their zero defaults);
// the exit status is 1 only for a failed call or for wrong data: inputs of a
// loop-back slave (one whose inputs have followed its outputs) that are none of the
// outputs written lately. SIGINT or SIGTERM ends the exchanges early: the bus stops
// and the channel closes as at the end of the seconds, with the same status.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/api_status.h"
#include "loop_check.h"

namespace {

int usage(FILE *out = stderr) {
  std::fprintf(out,
               "usage: ravn_main_road ENI [--seconds N] [--mode direct|queue|cycle] "
               "[--board SELECTOR] [--channel C] [--sdo SLAVE]\n"
               "SIGINT or SIGTERM ends the exchanges early; the bus stops and the channel closes\n"
               "exit status: 0 done, 1 a call failed or wrong data came back, 2 command line "
               "refused\n");
  return out == stdout ? 0 : 2;
}

std::atomic<bool> g_stop{false};

// The stop signals go to one thread that only waits for them: no call of
// the library is interrupted, and the road ends at its next step. One its
// starter ignores (a script's background job) stays ignored.
void watch_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    sigwait(&set, &signal);
    g_stop.store(true);
  }).detach();
}

int fail(const char *what, int status) {
  std::fprintf(stderr, "%s failed: %d (%s)\n", what, status, DriverGetErrStr(status));
  return 1;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x ", v);
    s += b;
  }
  return s.empty() ? "-" : s.substr(0, s.size() - 1);
}

using main_road::loop_slave;

std::vector<loop_slave> loop_slaves(ECAT_HANDLE h, uint32_t out_area, uint32_t in_area,
                                    size_t out_size, size_t in_size) {
  std::vector<loop_slave> found;
  uint16_t count = 0;
  if (EcatGetSlaveCount(h, &count) != 0) return found;
  for (uint32_t s = 0; s < count; ++s) {
    loop_slave l{};
    uint32_t in_length = 0;
    if (EcatSlavePIGetRange(h, out_area, s, &l.out_offset, &l.length) != 0 ||
        EcatSlavePIGetRange(h, in_area, s, &l.in_offset, &in_length) != 0)
      continue;
    if (l.length == 0 || l.length != in_length || l.out_offset + l.length > out_size ||
        l.in_offset + l.length > in_size)
      continue;
    found.push_back(l);
  }
  return found;
}

// The first wrong exchange, kept to say why the run failed.
struct first_wrong {
  bool seen = false;
  uint32_t cycle = 0;
  loop_slave slave{};
  std::vector<uint8_t> expected, read;
};

// The counter whose outputs these bytes of a loop-back slave are: each output
// byte i carries byte i % 4 of the counter. 0 when the bytes cannot carry a
// whole counter (fewer than 4) or disagree with each other.
uint32_t counter_of(const loop_slave &l, const std::vector<uint8_t> &bytes) {
  if (l.length < 4) return 0;
  uint32_t c = 0;
  for (uint32_t k = 0; k < 4; ++k)
    c |= uint32_t{bytes[k]} << (8 * ((l.out_offset + k) % 4));
  for (uint32_t k = 0; k < l.length; ++k)
    if (bytes[k] != static_cast<uint8_t>(c >> (8 * ((l.out_offset + k) % 4)))) return 0;
  return c;
}

// Names the first wrong exchange and its likely cause on standard error.
void report_first_wrong(const first_wrong &w, uint32_t history) {
  if (!w.seen) return;
  std::fprintf(stderr,
               "first wrong inputs at exchange %u: the slave at input offset %u read [%s], "
               "expected one of the last %u outputs, the latest [%s]\n",
               w.cycle, w.slave.in_offset, hex(w.read).c_str(), history, hex(w.expected).c_str());
  const uint32_t from = counter_of(w.slave, w.read);
  const bool zeros = std::all_of(w.read.begin(), w.read.end(), [](uint8_t b) { return b == 0; });
  if (from != 0 && from < w.cycle)
    std::fprintf(stderr,
                 "  likely cause: the inputs are the outputs of exchange %u, %u exchanges late: the "
                 "card's cycle fell behind this program (a loaded machine)\n",
                 from, w.cycle - from);
  else if (zeros)
    std::fprintf(stderr,
                 "  likely cause: the slave's inputs stayed at their defaults for more than %u "
                 "exchanges (frames lost all along, or a slave that left OP); the card log says which\n",
                 main_road::kLostFramesInARow);
  else
    std::fprintf(stderr,
                 "  likely cause: the inputs are none of the outputs written: another writer of the "
                 "outputs, or an image torn between two cycles\n");
}

// Whole number in [0, limit]; false for anything else.
bool parse_number(const char *text, unsigned long limit, unsigned long *value) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v > limit) return false;
  *value = v;
  return true;
}

constexpr uint32_t kSdoTimeoutMs = 5000;

// The CoE road of one slave: its identity object, then a value written to
// 0x2000:01 and read back. 0 when every call succeeded and the value came
// back; else 1 after saying what went wrong.
int sdo_road(ECAT_HANDLE h, uint16_t slave) {
  static const char *const kIdentity[] = {"vendor id", "product code", "revision", "serial number"};
  std::printf("slave %u identity:", slave);
  for (uint8_t sub = 1; sub <= 4; ++sub) {
    uint32_t value = 0, length = sizeof value;
    if (const int st = EcatCoeSDOUpload(h, slave, 0x1018, sub, &length, &value, kSdoTimeoutMs)) {
      std::printf("\n");
      return fail("EcatCoeSDOUpload of 0x1018", st);
    }
    if (length != sizeof value) {
      std::printf("\n");
      std::fprintf(stderr, "0x1018:%02x answered %u bytes, not 4\n", sub, length);
      return 1;
    }
    std::printf("%s %s 0x%08x", sub == 1 ? "" : ",", kIdentity[sub - 1], value);
  }
  std::printf("\n");

  // A value of this run, so that one left by an earlier run cannot pass.
  const uint32_t written = static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ 0xA5A5A5A5u);
  if (const int st = EcatCoeSDODownload(h, slave, 0x2000, 1, sizeof written, &written, kSdoTimeoutMs))
    return fail("EcatCoeSDODownload of 0x2000:01", st);
  uint32_t back = 0, length = sizeof back;
  if (const int st = EcatCoeSDOUpload(h, slave, 0x2000, 1, &length, &back, kSdoTimeoutMs))
    return fail("EcatCoeSDOUpload of 0x2000:01", st);
  std::printf("slave %u 0x2000:01: wrote 0x%08x, read back 0x%08x\n", slave, written, back);
  if (length != sizeof back || back != written) {
    std::fprintf(stderr, "wrong data: 0x2000:01 read back %u bytes 0x%08x after 0x%08x was written\n",
                 length, back, written);
    return 1;
  }
  return 0;
}

void progress(void *, float fraction) {
  std::printf("\rbus run %3d%%", static_cast<int>(fraction * 100));
  if (fraction >= 1.0f) std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return usage(stdout);
  if (argc < 2) return usage();
  const char *eni = argv[1];
  double seconds = 3;
  std::string mode = "cycle", selector = "ID0";
  uint32_t channel = 0;
  long sdo_slave = -1;
  if (argc % 2 != 0) return usage();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (key == "--mode") mode = argv[i + 1];
    else if (key == "--board") selector = argv[i + 1];
    else if (key == "--channel") channel = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    else if (key == "--sdo") {
      unsigned long v = 0;
      if (!parse_number(argv[i + 1], 0xFFFF, &v)) return usage();
      sdo_slave = static_cast<long>(v);
    } else return usage();
  }
  if (mode != "direct" && mode != "queue" && mode != "cycle") return usage();
  // Before the library starts threads of its own: they inherit the mask.
  watch_stop_signals();

  DRIVER_INFO driver{};
  if (const int st = DriverGetInfo(&driver)) return fail("DriverGetInfo", st);
  std::printf("driver %s, library %s, %u board(s)\n", driver.driver_version, driver.api_version,
              driver.board_count);
  for (uint32_t i = 0; i < driver.board_count; ++i) {
    BOARD_INFO b{};
    if (DriverEnumBoard(i, &b) == 0)
      std::printf("  board %u: %s serial %s alias %d firmware %s, %d channel(s)\n", i, b.name,
                  b.serial, b.alias, b.version, b.channel_count);
  }

  ECAT_HANDLE h = nullptr;
  if (const int st = EcatOpen(&h, selector.c_str(), channel)) return fail("EcatOpen", st);
  if (const int st = EcatBusRunEx(h, eni, progress, nullptr)) {
    EcatClose(h);
    return fail("EcatBusRun", st);
  }
  ECAT_ENI_INFO info{};
  EcatGetEniInfo(h, &info);
  std::printf("bus running: cycle %u us, outputs %u bytes, inputs %u bytes, mode %s\n",
              info.MainCycle, info.PIOutputByteSize, info.PIInputByteSize, mode.c_str());
  if (sdo_slave >= 0 && !g_stop.load() && sdo_road(h, static_cast<uint16_t>(sdo_slave)) != 0) {
    EcatBusStop(h);
    EcatClose(h);
    return 1;
  }

  const bool queue = mode == "queue";
  const uint32_t out_area = queue ? LOCAL_OUTPUT : FAST_OUTPUT;
  const uint32_t in_area = queue ? LOCAL_INPUT : SHADOW_INPUT;
  if (mode == "cycle") {
    if (const int st = EcatPIASyncModeSet(h, PI_ASYNC_CYCLE_ACCESS)) {
      EcatBusStop(h);
      EcatClose(h);
      return fail("EcatPIASyncModeSet", st);
    }
  }

  std::vector<uint8_t> out(info.PIOutputByteSize), in(info.PIInputByteSize);
  std::vector<loop_slave> loops = loop_slaves(h, out_area, in_area, out.size(), in.size());
  // The outputs of the last exchanges: inputs lag the outputs by a few cycles.
  constexpr size_t kHistory = 256;
  std::vector<std::vector<uint8_t>> written(kHistory);

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto next_print = std::chrono::steady_clock::now();
  uint32_t counter = 0, cycles = 0, missed = 0, errors = 0, wrong = 0;
  first_wrong first;
  while (std::chrono::steady_clock::now() < end && !g_stop.load()) {
    ++counter;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(counter >> (8 * (i % 4)));
    written[counter % kHistory] = out;
    // 80015 only says a slave is not in OP yet; the data went through.
    int st = EcatPIWrite(h, out_area, 0, static_cast<uint32_t>(out.size()), out.data());
    if (st != 0 && st != PCI_ERR_SLAVE_NOT_READY) ++errors;
    if (queue) {
      if (EcatPIOutputQueuePush(h, 0, 100) != 0) ++errors;
      st = EcatPIInputQueuePop(h, 1, 100);
    } else {
      st = EcatPIInputWaitNotify(h, 100);
    }
    // No cycle within the wait: the card (or this process) fell behind.
    const bool new_cycle = st != PCI_ERR_RECV_TIMEOUT;
    if (!new_cycle) ++missed;
    else if (st != 0) ++errors;
    st = EcatPIRead(h, in_area, 0, static_cast<uint32_t>(in.size()), in.data());
    if (st != 0 && st != PCI_ERR_SLAVE_NOT_READY) ++errors;
    // One missed cycle per exchange, however many loop-back slaves saw it.
    bool lost = false;
    for (loop_slave &l : loops) {
      const main_road::verdict v = main_road::judge(l, in, written, out.size(), new_cycle);
      if (v == main_road::verdict::missed) lost = new_cycle;
      if (v == main_road::verdict::wrong && ++wrong == 1)
        first = {true, counter, l,
                 std::vector<uint8_t>(out.begin() + l.out_offset, out.begin() + l.out_offset + l.length),
                 std::vector<uint8_t>(in.begin() + l.in_offset, in.begin() + l.in_offset + l.length)};
    }
    if (lost) ++missed;
    ++cycles;
    if (std::chrono::steady_clock::now() >= next_print) {
      std::printf("cycle %6u  outputs [%s]  inputs [%s]\n", cycles, hex(out).c_str(),
                  hex(in).c_str());
      std::fflush(stdout);
      next_print += std::chrono::milliseconds(500);
    }
  }
  const auto looped = std::count_if(loops.begin(), loops.end(),
                                    [](const loop_slave &l) { return l.followed; });

  if (mode == "cycle") EcatPIASyncModeSet(h, PI_ASYNC_DIRECT_ACCESS);
  const int stop = EcatBusStop(h);
  std::printf("%u exchanges, %u missed cycles, %u errors, %u wrong inputs (%d loop-back "
              "slave(s)); bus stop: %d (%s)\n",
              cycles, missed, errors, wrong, static_cast<int>(looped), stop, DriverGetErrStr(stop));
  report_first_wrong(first, kHistory);
  EcatClose(h);
  return stop == 0 && errors == 0 && wrong == 0 ? 0 : 1;
}
