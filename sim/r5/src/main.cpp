// r5sim: the simulated R5 core as a process, serving the file a card
// library's KORAX_MEM names, with its frames going to a simulated segment or
// out on a network interface. Ends cleanly on SIGINT and SIGTERM, and
// removes the file when it made it. A second r5sim on one file is refused.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "ravnsim/r5/iface_link.h"
#include "ravnsim/r5/r5.h"

namespace {

constexpr int kUsage = 2;

int usage(FILE *out = stderr) {
  std::fprintf(out,
               "usage: r5sim --mem FILE (--slaves FILE | --iface IF) [--pcap FILE]\n"
               "  --mem FILE     the file standing in for physical memory (the driver's KORAX_MEM)\n"
               "  --slaves FILE  a simulated segment: a slave description (JSON) or an ENI (.xml)\n"
               "  --iface IF     frames go out on the network interface IF instead\n"
               "  --pcap FILE    writes every frame moved to a pcap file\n"
               "  -h, --help     this text\n");
  return out == stdout ? 0 : kUsage;
}

struct arguments {
  std::string mem;
  std::string slaves;
  std::string iface;
  std::string pcap;
};

std::optional<arguments> parse(int argc, char **argv) {
  arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    std::string *target = nullptr;
    if (flag == "--mem")
      target = &a.mem;
    else if (flag == "--slaves")
      target = &a.slaves;
    else if (flag == "--iface")
      target = &a.iface;
    else if (flag == "--pcap")
      target = &a.pcap;
    if (target == nullptr || i + 1 >= argc || !target->empty() || argv[i + 1][0] == '\0') return std::nullopt;
    *target = argv[++i];
  }
  if (a.mem.empty() || a.slaves.empty() == a.iface.empty()) return std::nullopt;
  return a;
}

bool has_xml_suffix(const std::string &path) {
  return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".xml") == 0;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return usage(stdout);
  const std::optional<arguments> args = parse(argc, argv);
  if (!args) return usage();

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  std::unique_ptr<ravnsim::segment::segment> seg;
  if (!args->slaves.empty()) {
    seg = has_xml_suffix(args->slaves) ? ravnsim::segment::segment::from_eni(args->slaves, &error)
                                       : ravnsim::segment::segment::from_json_file(args->slaves, &error);
    if (!seg) {
      std::fprintf(stderr, "r5sim: %s: %s\n", args->slaves.c_str(), error.c_str());
      return 1;
    }
  }
  ravnsim::r5::options opt;
  opt.mem = args->mem;
  // Above the host's load, as a real core is: the master's highest default
  // FIFO priority where the process may, else the default policy. Not under
  // ThreadSanitizer: its background thread holds the runtime's locks at the
  // default policy.
#if !defined(__SANITIZE_THREAD__)
  opt.priority = 95;
#endif
  std::unique_ptr<ravnsim::r5::core> r5 = ravnsim::r5::core::create(opt, &error);
  if (!r5) {
    std::fprintf(stderr, "r5sim: %s\n", error.c_str());
    return 1;
  }
  // The file it made goes with it, whichever way it ends from here.
  struct remove_made {
    const ravnsim::r5::core &r5;
    std::string path;
    ~remove_made() {
      if (r5.created_file()) unlink(path.c_str());
    }
  } made{*r5, args->mem};
  if (!args->pcap.empty() && !r5->start_capture(args->pcap, &error)) {
    std::fprintf(stderr, "r5sim: %s: %s\n", args->pcap.c_str(), error.c_str());
    return 1;
  }
  std::unique_ptr<ravnsim::r5::link> link;
  if (seg) {
    link = std::make_unique<ravnsim::r5::segment_link>(*r5, *seg);
  } else {
    link = ravnsim::r5::iface_link::open(*r5, args->iface, &error);
    if (!link) {
      std::fprintf(stderr, "r5sim: %s: %s\n", args->iface.c_str(), error.c_str());
      return 1;
    }
  }
  r5->set_link(link.get());
  r5->start();
  if (seg)
    std::printf("r5sim: serving %s with %zu slaves\n", args->mem.c_str(), seg->slave_count());
  else
    std::printf("r5sim: serving %s on %s\n", args->mem.c_str(), args->iface.c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  r5->stop();
  r5->stop_capture();
  return 0;
}
