// Round trip of a message from a TCP client through the bridge's socket
// client, the card's socket rings and the card stand-in's echo relay, against
// the same message posted and taken back directly with the host library's
// socket calls through the same relay (the library's own round trip, which
// the bridge adds to). Listens on loopback only.
// bench-libs: linkbridge_core cardsim ravn_test_isolation
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "EcatPcieClient.h"
#include "ravn/api_ecat.h"
#include "ravn/api_sock.h"
#include "ratio.h"
#include "ravnsim/card.h"
#include "socket_relay.h"
#include "../tools/tests/support/tcp_peer.h"

namespace {

using namespace ravnsim::card;

// A port no one listens on now, as the system hands one out: two runs side
// by side, or anything else on a fixed port, would meet there (the client
// steps on to another port should it be taken meanwhile).
unsigned short free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Channel 0 serves the bridge, channel 1 the direct calls; both relay to one echo.
struct bench_card {
  std::string dir;
  std::unique_ptr<card> c;
  std::unique_ptr<tcp_echo_server> echo;
  std::unique_ptr<socket_relay> relays[2];
  ECAT_HANDLE ch[2] = {};
  void *client = nullptr;
  int fd = -1;

  bench_card() {
    char pattern[] = "/tmp/ravn-bench-lb-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
    card_options opt;
    opt.dir = dir;
    opt.boards = {default_board(3)};
    opt.poll_us = 20;
    c = card::start(opt);
    echo = tcp_echo_server::start();
    bool open = true;
    for (unsigned i = 0; i < 2; ++i) {
      relays[i] = socket_relay::start(c->at(0, i), echo->port());
      open = EcatOpenEx(&ch[i], "ID0", i, 1) == 0 && ch[i] != nullptr && open;
    }
    // Without both channels nothing is timed: a bridge on no channel would fault.
    if (open && EcatSockClientStart(&client, free_port(), ch[0]) == 0)
      fd = tooltest::tcp_connect(EcatSockClientGetPortNumber(client));
    _EcatSockClientPostData(ch[1], 1, SOCK_CMD_ACCEPT, nullptr, 0);
  }
  ~bench_card() {
    if (fd >= 0)
      ::close(fd);
    EcatSockClientStop(client);
    for (auto &r : relays)
      r.reset();
    for (ECAT_HANDLE h : ch)
      if (h != nullptr)
        EcatClose(h);
    echo.reset();
    c.reset();
    std::filesystem::remove_all(dir);
  }
};

bench_card &env() {
  static bench_card b;
  return b;
}

const bool kPairs = [] {
  for (const char *n : {"64", "16384"})
    bench_ratio::compare(std::string("bridge round trip, ") + n + " B", std::string("bridge ") + n,
                         std::string("library ") + n, bench_ratio::kNoGoal);
  return true;
}();

void BM_BridgeRoundTrip(benchmark::State &state) {
  bench_card &b = env();
  if (b.fd < 0)
    return state.SkipWithError("bridge not started");
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> msg(n, 0x5A);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    tooltest::send_all(b.fd, msg.data(), n);
    if (tooltest::recv_bytes(b.fd, n).size() != n) {
      state.SkipWithError("echo incomplete");
      break;
    }
  }
  bench_ratio::record("bridge " + std::to_string(n), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_LibraryRoundTrip(benchmark::State &state) {
  bench_card &b = env();
  if (b.fd < 0)
    return state.SkipWithError("channels not open");
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> msg(n, 0x5A), buf(SOCK_CARD_PAYLOAD_MAX);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    _EcatSockClientPostData(b.ch[1], 1, SOCK_CMD_READ, msg.data(), n);
    for (uint32_t got = 0; got < n;) {
      uint32_t id = 0, len = SOCK_CARD_PAYLOAD_MAX;
      if (_EcatSockClientGetData(b.ch[1], &id, buf.data(), &len) != 0) {
        state.SkipWithError("echo incomplete");
        return;
      }
      got += len;
    }
  }
  bench_ratio::record("library " + std::to_string(n), state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_LibraryRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_BridgeRoundTrip)->Arg(64)->Arg(16384)->UseRealTime();

}  // namespace
