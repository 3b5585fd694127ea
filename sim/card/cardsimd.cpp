// cardsimd: the simulated card firmware as a process. Creates the boards in a
// simulation directory, serves their mailbox rings until told to stop, and
// takes control commands on <dir>/cardsimd.sock.
//
//   cardsimd --dir DIR [--boards N | --board key=value,...]... [--unit BYTES] [--mask M] [--start INDEX]
//            [--busy-poll] [--poll-us N] [--fw-version X.Y.Z]
//            [--sock-port PORT | --sock-echo]
//            [--backend scripted|master] [--adapter NAME] [--op-timeout S]
//      --board describes one board with the keys of simdrv create (node, name,
//      serial, fw, channels, alias, fpga, ready); repeatable, boards in order.
//      --sock-port relays every channel's socket channel to 127.0.0.1:PORT,
//      --sock-echo to an echo endpoint of its own.
//      --backend master runs board 0 channel 0 on the card master library
//      (libravn) over the R5 core that KORAX_MEM names (a file r5sim --mem
//      serves; never "/dev/mem"); the other channels keep the scripted slaves.
//      The library's INI is DIR/cardsimd.ini. --adapter names the master's
//      adapter (default "ravn0"), --op-timeout the seconds a bus run waits for
//      OP (default 20).
//   cardsimd ctl DIR COMMAND...      send one control command, print the answer
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ravnsim/card.h"
#include "ravnsim/card_control.h"
#include "master_backend.h"
#include "scripted_backend.h"
#include "socket_relay.h"

using namespace ravnsim::card;

namespace {

int usage(FILE *out = stderr) {
  std::fprintf(out,
               "usage: cardsimd --dir DIR [--boards N | --board k=v,...]... [--unit BYTES] [--mask M]\n"
               "                [--start INDEX]\n"
               "                [--busy-poll] [--poll-us N] [--fw-version X.Y.Z]\n"
               "                [--sock-port PORT | --sock-echo]\n"
               "                [--backend scripted|master] [--adapter NAME] [--op-timeout S]\n"
               "       cardsimd ctl DIR COMMAND...\n"
               "exit status: 0 done, 1 failed (the folder is served or cannot be used, no card\n"
               "answers, the command was refused), 2 command line refused\n");
  return out == stdout ? 0 : 2;
}

bool number(const char *text, uint32_t *out) {
  std::string_view s(text);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

int control(int argc, char **argv) {
  if (argc < 4)
    return usage();
  std::string line;
  for (int i = 3; i < argc; ++i)
    line += (i > 3 ? " " : "") + std::string(argv[i]);
  std::string answer;
  errno = 0;
  if (!control_request(control_socket_path(argv[2]), line, &answer)) {
    if (errno == EACCES || errno == EPERM)
      std::fprintf(stderr, "cardsimd: %s: permission denied\n", control_socket_path(argv[2]).c_str());
    else
      std::fprintf(stderr, "cardsimd: no card serves %s\n", argv[2]);
    return 1;
  }
  std::fputs(answer.c_str(), stdout);
  return answer.rfind("err", 0) == 0 || answer.find("\nerr") != std::string::npos ? 1 : 0;
}

bool is_help(const char *word) { return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0; }

}  // namespace

int main(int argc, char **argv) {
  // The words after a control command are its own; a help word before them asks
  // for the usage.
  const bool control_line = argc >= 2 && std::strcmp(argv[1], "ctl") == 0;
  for (int i = 1; i < argc && (!control_line || i <= 3); ++i)
    if (is_help(argv[i])) return usage(stdout);
  if (control_line)
    return control(argc, argv);
  // Whoever started the daemon may stop reading its output after "ready"; the
  // card library goes on printing, and a write to that pipe must not end it.
  ::signal(SIGPIPE, SIG_IGN);

  card_options opt;
  uint32_t boards = 1, unit = MAIL_FILE_UNIT, mask = 0, start = 0, sock_port = 0;
  bool sock_echo = false;
  std::string version = "1.12.12";
  std::string backend = "scripted";
  master_options master;
  uint32_t op_timeout_s = 20;
  std::vector<std::string> described;  // --board texts, applied once --fw-version is known
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--busy-poll") {
      opt.busy_poll = true;
    } else if (a == "--sock-echo") {
      sock_echo = true;
    } else if (!v) {
      return usage();
    } else if (a == "--dir") {
      opt.dir = v, ++i;
    } else if (a == "--board") {
      described.push_back(v), ++i;
    } else if (a == "--fw-version") {
      version = v, ++i;
    } else if (a == "--backend" && (std::strcmp(v, "scripted") == 0 || std::strcmp(v, "master") == 0)) {
      backend = v, ++i;
    } else if (a == "--adapter" && *v != '\0') {
      master.adapter = v, ++i;
    } else if (a == "--op-timeout" && number(v, &op_timeout_s) && op_timeout_s > 0 &&
               op_timeout_s <= 3600) {
      ++i;
    } else if ((a == "--boards" && number(v, &boards)) || (a == "--unit" && number(v, &unit)) ||
               (a == "--mask" && number(v, &mask)) || (a == "--start" && number(v, &start)) ||
               (a == "--poll-us" && number(v, &opt.poll_us)) ||
               (a == "--sock-port" && number(v, &sock_port) && sock_port <= 0xFFFF)) {
      ++i;
    } else {
      return usage();
    }
  }
  if (opt.dir.empty() || boards == 0 || boards > 10 || described.size() > 10)
    return usage();
  opt.boards.clear();
  for (uint32_t b = 0; b < (described.empty() ? boards : described.size()); ++b) {
    opt.boards.push_back(default_board(b));
    opt.boards.back().fw_version = version;
    if (!described.empty() && !ravnsim::parse_board_spec(described[b], &opt.boards.back())) {
      std::fprintf(stderr, "cardsimd: bad board description '%s'\n", described[b].c_str());
      return 2;
    }
  }
  const ring_geometry g{unit, mask, start};
  opt.geometry.high_request = opt.geometry.high_answer = g;
  opt.geometry.low_request = opt.geometry.low_answer = g;

  // Signals are taken by sigwait below, not by the server threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const bool on_master = backend == "master";
  if (on_master) {
    // One R5 stand-in serves one process: board 0 channel 0 runs the master.
    if (const auto refusal = korax_mem_refusal(std::getenv("KORAX_MEM"))) {
      std::fprintf(stderr, "cardsimd: %s\n", refusal->c_str());
      return 1;
    }
    master.config_name = master_config_name(0, 0);
    master.op_timeout = std::chrono::seconds(op_timeout_s);
    opt.backends = [master](const backend_context &context) {
      return context.board == 0 && context.channel == 0 ? make_master_backend(context, master)
                                                         : make_scripted_backend(context);
    };
  }

  std::string error;
  std::unique_ptr<master_library> library;  // goes after the card and its masters
  auto c = card::start(opt, &error);
  if (!c) {
    std::fprintf(stderr, "cardsimd: %s\n", error.c_str());
    return 1;
  }
  if (on_master) {
    const auto ini = std::filesystem::path(opt.dir) / "cardsimd.ini";
    uint32_t code = 0;
    if (c->channel_count(0) == 0 ||
        !write_master_ini(ini, master.config_name, c->at(0, 0).files().root(), kMasterThreadKeys, &error)) {
      std::fprintf(stderr, "cardsimd: %s\n", error.empty() ? "board 0 has no channel 0" : error.c_str());
      return 1;
    }
    if (!(library = master_library::start(ini, &code))) {
      std::fprintf(stderr, "cardsimd: the master library refused %s: 0x%X\n", ini.c_str(), code);
      return 1;
    }
  }
  auto ctl = control_server::start(*c, control_socket_path(opt.dir),
                                   [] { ::kill(::getpid(), SIGTERM); }, &error);
  if (!ctl) {
    std::fprintf(stderr, "cardsimd: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<tcp_echo_server> echo;
  std::vector<std::unique_ptr<socket_relay>> relays;
  if (sock_echo && !(echo = tcp_echo_server::start(0, &error))) {
    std::fprintf(stderr, "cardsimd: %s\n", error.c_str());
    return 1;
  }
  if (echo)
    sock_port = echo->port();
  for (unsigned b = 0; sock_port && b < c->board_count(); ++b)
    for (unsigned ch = 0; ch < c->channel_count(b); ++ch) {
      relays.push_back(socket_relay::start(c->at(b, ch), static_cast<uint16_t>(sock_port), &error));
      if (!relays.back()) {
        std::fprintf(stderr, "cardsimd: %s\n", error.c_str());
        return 1;
      }
    }
  std::printf("ready %s\n", opt.dir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  ctl.reset();
  relays.clear();
  c->stop();
  return 0;
}
