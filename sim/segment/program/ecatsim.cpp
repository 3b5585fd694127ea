// ecatsim: serves simulated EtherCAT slaves on a network interface. Every
// EtherCAT frame arriving there goes through the segment at the monotonic
// clock's time and its answer goes straight back on the same interface.
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ravnsim/segment/raw_socket.h"
#include "ravnsim/segment/segment.h"

namespace {

using ravnsim::segment::raw_socket;
using ravnsim::segment::segment;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

constexpr const char *kUsage =
    "usage: ecatsim --iface IF --slaves FILE [--pcap FILE]\n"
    "  --iface IF     network interface to serve the slaves on (needs root or CAP_NET_RAW)\n"
    "  --slaves FILE  the slaves: a JSON description or an ENI\n"
    "  --pcap FILE    record every frame and its answer\n"
    "  -h, --help     this text\n"
    "exit status: 0 ended by SIGINT or SIGTERM, 1 failed, 2 command line refused\n";

int usage(const char *why) {
  std::fprintf(stderr, "ecatsim: %s\n%s", why, kUsage);
  return 2;
}

int failure(const std::string &why) {
  std::fprintf(stderr, "ecatsim: %s\n", why.c_str());
  return 1;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct options {
  std::string iface, slaves, pcap;
};

// nullopt with the reason in *why when the arguments do not fit the usage.
std::optional<options> parse(int argc, char **argv, std::string *why) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string *target = arg == "--iface" ? &o.iface : arg == "--slaves" ? &o.slaves
                        : arg == "--pcap"  ? &o.pcap : nullptr;
    if (!target) {
      *why = "unknown argument \"" + arg + "\"";
      return std::nullopt;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      *why = arg + " needs a value";
      return std::nullopt;
    }
    if (!target->empty()) {
      *why = arg + " is given twice";
      return std::nullopt;
    }
    *target = argv[++i];
  }
  if (o.iface.empty() || o.slaves.empty()) {
    *why = "--iface and --slaves are required";
    return std::nullopt;
  }
  return o;
}

// A JSON description starts with '{', an ENI with '<' (its XML declaration or root).
std::unique_ptr<segment> load(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  char c = 0;
  while (in.get(c) && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
  }
  // A UTF-8 byte order mark before either.
  if (static_cast<unsigned char>(c) == 0xEF) {
    char bom[2] = {};
    if (in.read(bom, 2) && static_cast<unsigned char>(bom[0]) == 0xBB && static_cast<unsigned char>(bom[1]) == 0xBF)
      in.get(c);
  }
  std::unique_ptr<segment> seg;
  if (c == '{') seg = segment::from_json_file(path, error);
  else if (c == '<') seg = segment::from_eni(path, error);
  else *error = "is neither a JSON description nor an ENI";
  if (!seg) *error = path + ": " + *error;
  return seg;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::string why;
  const auto opts = parse(argc, argv, &why);
  if (!opts) return usage(why.c_str());

  std::string error;
  auto seg = load(opts->slaves, &error);
  if (!seg) return failure(error);
  auto socket = raw_socket::open(opts->iface, &error);
  if (!socket) return failure(error);
  if (!opts->pcap.empty() && !seg->start_capture(opts->pcap, &error)) return failure(error);

  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a wait ends at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Slaves answer within microseconds whatever the host runs: above the
  // host's load at the master's highest default FIFO priority where the
  // process may, else the default policy. Not under ThreadSanitizer: its
  // background thread holds the runtime's locks at the default policy.
#if !defined(__SANITIZE_THREAD__)
  sched_param fifo{};
  fifo.sched_priority = 95;
  sched_setscheduler(0, SCHED_FIFO, &fifo);
#endif

  std::printf("ecatsim: serving %zu slaves on %s\n", seg->slave_count(), opts->iface.c_str());
  std::fflush(stdout);

  std::vector<uint8_t> frame;
  while (!g_stop) {
    const auto got = socket->receive(frame, 100, &error);
    if (got == raw_socket::status::error) return failure(error);
    if (got == raw_socket::status::timeout) {
      seg->advance(monotonic_ns());  // pending state changes and watchdogs go on
      continue;
    }
    const auto answer = seg->process(frame.data(), frame.size(), monotonic_ns());
    if (answer && !socket->send(answer->frame.data(), answer->frame.size(), &error))
      return failure(error);
  }
  seg->stop_capture();
  return 0;
}
