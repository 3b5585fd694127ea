// Two remote calls through "tcp" -> "tcp_server" -> "ecm" on loopback, with the simulated
// card in this process and the bus running, each against a bare TCP ping-pong between two
// threads that moves the same request and reply byte counts (taken from the client socket's
// counters), so the ratio is what the remote road adds to the loopback itself.
// bench-libs: mivo cardsim ravn_test_isolation
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../remote/src/tcp_server.h"
#include "../remote/src/workdir.h"
#include "ravn/mivo.h"
#include "ravnsim/card.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;

// The "remote ..." and "ping-pong ..." strings are keys: they have to match the ones the BM_
// functions at the end of the file pass on to bench_ratio::record.
const bool kPairs =
    bench_ratio::compare("MIVO ProtocolType through tcp_server", "remote type", "ping-pong type", 2.0) &&
    bench_ratio::compare("MIVO IOInputRead 64 B through tcp_server", "remote read", "ping-pong read", 2.0);

std::string fixture(const char *name) {
  // Built from __FILE__, not from the program's location: bench/../tests/fixtures/eni/x.xml
  // normalises to tests/fixtures/eni/x.xml, so the source tree must still be there at run time.
  return (fs::path(__FILE__).parent_path() / "../tests/fixtures/eni" / name).lexically_normal();
}

// ---- the remote road ---------------------------------------------------------------------

struct remote_env {
  std::string dir;
  std::unique_ptr<ravnsim::card::card> card;
  __MIVO_IMPL *server = nullptr;
  __MIVO_IMPL *client = nullptr;
  uint16_t port = 0;
  // Empty means the whole road came up; remote_call checks it before timing anything.
  std::string error;

  // Each step needs the one before: the directory for the card, the server's port for the client's
  // open string, the client for the bus start. The first failure leaves its text in error and
  // skips the rest.
  remote_env() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/ravn-bench-mivo-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
    mivo_workdir::set_program_dir_override(dir);
    ravnsim::card::card_options opt;
    opt.dir = dir;
    opt.poll_us = 20;
    card = ravnsim::card::card::start(opt, &error);
    if (!card)
      return;
    mivo_tcp_server_set_bind_address("127.0.0.1");
    if (MIVO_Open("tcp_server=0", 2, &server) != 0) {
      error = "server did not open";
      return;
    }
    // The port is read back from the server, not fixed here, because the client's open string and
    // client_socket both need the actual number.
    port = mivo_tcp_server_port(server);
    const std::string text = "tcp=127.0.0.1:" + std::to_string(port) + ";ecm=alias(0);";
    if (MIVO_Open(text.c_str(), 0, &client) != 0) {
      error = "client did not open";
      return;
    }
    if (int32_t r = MIVO_Init(client, fixture("main_road.xml").c_str(), nullptr, nullptr); r != 0)
      error = "bus did not start: " + std::to_string(r);
    else if (int32_t s = MIVO_HostSetStatus(client, 1); s != 0)
      error = "host status refused: " + std::to_string(s);
  }
  // Takes things down in reverse: client, server, card, and only then the directory the card was
  // given. The null checks cover a constructor that returned early, and the error_code overload
  // keeps remove_all from throwing out of a destructor.
  ~remote_env() {
    if (client) {
      MIVO_Uninit(client);
      MIVO_Close(client);
    }
    if (server)
      MIVO_Close(server);
    card.reset();
    mivo_workdir::set_program_dir_override("");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

remote_env &env() {
  // Built on the first call and shared by both remote benchmarks, so the bus starts once and stays
  // up until the program exits.
  static remote_env e;
  return e;
}

// The client's end of the connection to the server: the socket of this process whose peer
// is the server's port and which is not the server's own end.
int client_socket(uint16_t server_port) {
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{}, self{};
    socklen_t n = sizeof peer, m = sizeof self;
    // Descriptors that are not connected sockets fail here, among them the one the directory
    // iterator itself holds and a listening socket.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &n) != 0 || peer.sin_family != AF_INET)
      continue;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &m) != 0)
      continue;
    // With the server on 40000 and the client on 51000, the client's end has peer 40000 and self
    // 51000 and matches; the accepted end has them reversed and does not.
    if (ntohs(peer.sin_port) == server_port && ntohs(self.sin_port) != server_port)
      return fd;
  }
  return -1;
}

struct wire_bytes {
  uint64_t request = 0, reply = 0;
};

// Bytes each way for one call, averaged over a run of calls on the client socket.
wire_bytes measure(remote_env &e, const std::function<bool()> &call) {
  const int fd = client_socket(e.port);
  if (fd < 0)
    return {};
  // The kernel's counters run from the start of the connection, so only the difference between two
  // readings belongs to the calls in between.
  const auto counters = [fd](uint64_t *sent, uint64_t *received) {
    tcp_info info{};
    socklen_t n = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n);
    *sent = info.tcpi_bytes_sent;
    *received = info.tcpi_bytes_received;
  };
  constexpr unsigned calls = 64;
  uint64_t s0, r0, s1, r1;
  counters(&s0, &r0);
  for (unsigned i = 0; i < calls; ++i)
    if (!call())
      return {};
  counters(&s1, &r1);
  // Adding half the divisor rounds to nearest: 2600 bytes over 64 calls is 40.6, and (2600 + 32) /
  // 64 gives 41 where plain division gives 40.
  return {(s1 - s0 + calls / 2) / calls, (r1 - r0 + calls / 2) / calls};
}

bool protocol_type() {
  uint32_t type = 0;
  return MIVO_ProtocolType(env().client, &type) == 0;
}

bool input_read_64() {
  uint8_t buf[64];
  uint32_t size = sizeof buf;
  return MIVO_IOInputRead(env().client, 1, buf, &size, 0) == 0;
}

wire_bytes &protocol_type_bytes() {
  // Measured once, by whichever benchmark asks first, so the remote call and its ping-pong use
  // identical counts. A failed measurement stays as zeros.
  static wire_bytes b = measure(env(), protocol_type);
  return b;
}
wire_bytes &input_read_bytes() {
  static wire_bytes b = measure(env(), input_read_64);
  return b;
}

void remote_call(benchmark::State &state, bool (*call)(), const wire_bytes &bytes, const char *key) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    if (!call()) {
      state.SkipWithError("call failed");
      return;
    }
  }
  bench_ratio::record(key, state, lap);
  state.counters["request_B"] = static_cast<double>(bytes.request);
  state.counters["reply_B"] = static_cast<double>(bytes.reply);
}

void BM_RemoteProtocolType(benchmark::State &state) {
  remote_call(state, protocol_type, protocol_type_bytes(), "remote type");
}
void BM_RemoteIOInputRead64(benchmark::State &state) {
  remote_call(state, input_read_64, input_read_bytes(), "remote read");
}

// ---- the limit: a bare loopback ping-pong of the same byte counts -------------------------

bool send_all(int fd, const uint8_t *p, size_t n) {
  // The kernel may take fewer bytes than asked: if 60 of 100 go, p moves on by 60 and the loop
  // sends the other 40.
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool recv_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    // Zero means the peer closed the connection, which is how the responder thread in ping_pong
    // learns to stop.
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void ping_pong(benchmark::State &state, const wire_bytes &bytes, const char *key) {
  // With zero counts both loops would move nothing and the ratio would be taken against an empty
  // loop.
  if (bytes.request == 0 || bytes.reply == 0) {
    state.SkipWithError("no byte counts from the remote call");
    return;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  listen(listener, 1);
  // The bind left the port at 0 for the kernel to choose; this writes the chosen one back into
  // addr for the connect below.
  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  const int one = 1;
  std::thread responder([&] {
    const int fd = accept(listener, nullptr, nullptr);
    // Set on both ends, so that small messages are not held back waiting for an acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in(bytes.request), out(bytes.reply, 0x5A);
    while (recv_all(fd, in.data(), in.size()) && send_all(fd, out.data(), out.size())) {
    }
    ::close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  std::vector<uint8_t> out(bytes.request, 0xA5), in(bytes.reply);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    if (!send_all(fd, out.data(), out.size()) || !recv_all(fd, in.data(), in.size())) {
      state.SkipWithError("ping-pong broke");
      // Leaves the loop without returning, because the thread must still be joined: destroying a
      // joinable std::thread terminates the program.
      break;
    }
  }
  bench_ratio::record(key, state, lap);
  ::close(fd);
  // The client's end has to be closed first: that ends the responder's recv_all, and without it
  // this join would wait forever.
  responder.join();
  ::close(listener);
  state.counters["request_B"] = static_cast<double>(bytes.request);
  state.counters["reply_B"] = static_cast<double>(bytes.reply);
}

void BM_PingPongProtocolType(benchmark::State &state) { ping_pong(state, protocol_type_bytes(), "ping-pong type"); }
void BM_PingPongIOInputRead64(benchmark::State &state) { ping_pong(state, input_read_bytes(), "ping-pong read"); }

// Wall time, because much of each round trip is spent in other threads while this one blocks,
// which its own CPU time would not show.
BENCHMARK(BM_RemoteProtocolType)->UseRealTime();
BENCHMARK(BM_PingPongProtocolType)->UseRealTime();
BENCHMARK(BM_RemoteIOInputRead64)->UseRealTime();
BENCHMARK(BM_PingPongIOInputRead64)->UseRealTime();

}  // namespace
