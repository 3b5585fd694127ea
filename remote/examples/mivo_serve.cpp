// Serves this machine's cards to remote callers over TCP ("tcp_server") until standard
// input closes or SIGTERM arrives.
//
//   mivo_serve [--bind ADDR] [--port N] [--workers N] [--workdir-base DIR]
//
// Defaults: 0.0.0.0, port 5200, 10 workers, work directories beside the program. Port 0
// listens on a port the kernel chooses; "listening ADDR:PORT" names it. The service has no
// login: whoever reaches the port may use the cards, so bind it where only trusted peers
// can connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ravn/mivo.h"
#include "tcp_server.h"
#include "workdir.h"

namespace {

int usage(FILE *out = stderr) {
  std::fprintf(out,
               "usage: mivo_serve [--bind ADDR] [--port N] [--workers N] [--workdir-base DIR]\n"
               "  ADDR an IPv4 address (0.0.0.0), N a port from 0 to 65535 (5200), workers "
               "from 0 to 65535 (10)\n"
               "Exit status: 0 when stopped and closed cleanly, 1 when the service could not "
               "start or close, 2 on a usage error.\n");
  return out == stdout ? 0 : 2;
}

// The service's own line says only "bind error."; the reason is found by
// trying the same address once more.
std::string listen_failure(const std::string &address, unsigned long port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::strerror(errno);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  const int why = errno;
  close(fd);
  return bound ? "the service could not start" : std::strerror(why);
}

bool number(const char *text, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  if (*text < '0' || *text > '9')
    return false;
  *out = std::strtoul(text, &end, 10);
  return *end == '\0' && *out <= max;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      return usage(stdout);
  std::string bind = "0.0.0.0";
  unsigned long port = 5200, workers = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc)
      return usage();
    const char *value = argv[++i];
    in_addr parsed{};
    if (opt == "--bind") {
      bind = value;
      if (inet_pton(AF_INET, value, &parsed) != 1) {
        std::fprintf(stderr, "mivo_serve: --bind must be an IPv4 address, not \"%s\"\n", value);
        return 2;
      }
    } else if (opt == "--port" || opt == "--workers") {
      if (!number(value, 65535, opt == "--port" ? &port : &workers)) {
        std::fprintf(stderr, "mivo_serve: %s must be a whole number from 0 to 65535, not \"%s\"\n",
                     opt.c_str(), value);
        return 2;
      }
    } else if (opt == "--workdir-base") {
      mivo_workdir::set_program_dir_override(value);
    } else {
      return usage();
    }
  }

  // Blocked before any thread starts, so every worker inherits it and only the wait below
  // takes the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("signalfd");
    return 1;
  }

  mivo_tcp_server_set_bind_address(bind.c_str());
  MIVO_LibInit();
  const std::string text = "tcp_server=" + std::to_string(port);
  __MIVO_IMPL *server = nullptr;
  if (MIVO_Open(text.c_str(), static_cast<uint32_t>(workers), &server) != 0) {
    std::printf("MIVO_Open error.\n");
    std::fflush(stdout);
    std::fprintf(stderr, "mivo_serve: cannot listen on %s:%lu: %s\n", bind.c_str(), port,
                 listen_failure(bind, port).c_str());
    return 1;
  }
  std::printf("listening %s:%u\n", bind.c_str(), mivo_tcp_server_port(server));
  std::fflush(stdout);

  pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  while (true) {
    if (poll(waits, 2, -1) < 0)
      continue;
    if (waits[1].revents != 0)
      break;
    if (waits[0].revents != 0) {
      char discard[256];
      if (read(STDIN_FILENO, discard, sizeof discard) <= 0)
        break;
    }
  }
  const int32_t closed = MIVO_Close(server);
  close(signals);
  std::printf("closed %d\n", closed);
  return closed == 0 ? 0 : 1;
}
