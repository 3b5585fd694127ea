// bench-libs: tulp_internal
// Round trip of a bus query over the TCP drivers on loopback (echo handler, each loop on its
// own thread) against a bare TCP ping-pong of the same byte counts between two threads.
// 65536 bytes take two frames, the second of one byte: where Nagle's delay would show.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_tcp_internal.h"
#include "tulp/bus.h"
#include "tulp/driver_tcp.h"
#include "ratio.h"

namespace {

// Times two kinds of round trip at three sizes and records each under a label. The bus side shares
// one lazily built server and client, whose message loops run on two threads while the benchmark
// thread issues blocking queries. The socket side builds a fresh connection and peer thread per
// run and tears them down afterwards. Both count payload bytes in both directions, so their
// throughput figures are comparable.
const bool kPairs = bench_ratio::compare("tulp bus query 64 B", "query 64", "tcp 64", 1.7) &&
                    bench_ratio::compare("tulp bus query 60 KiB", "query 61440", "tcp 61440", 1.7) &&
                    bench_ratio::compare("tulp bus query 64 KiB", "query 65536", "tcp 65536", 1.7);

// Replies only once the merge call returns true. Payload and length are passed by address, so the
// reply carries what the merge left in them.
void echo(void*, tulp_connect* c, const void* payload, uint32_t length) {
  if (tulp_connect_fc_merge(c, &payload, &length)) tulp_connect_response(c, 0, payload, length);
}

// One server bus and one client bus for the whole program.
struct bus_pair {
  tulp_bus* server = nullptr;
  tulp_bus* client = nullptr;
  std::thread server_loop, client_loop;

  bus_pair() {
    // Port 0 lets the kernel pick a free port; the address is read back because the client needs
    // the real number.
    tulp_driver_basic* d = tulp_driver_create_tcp_server_at("127.0.0.1", 0, nullptr, nullptr);
    sockaddr_in a{};
    tulp_driver_tcp_server_address(d, &a);
    server = tulp_bus_create(tulp_protocol_create_modbus_user(), d, 65535, 0);
    tulp_bus_recv(server, 0x28, echo, nullptr);
    server_loop = std::thread([this] { tulp_bus_message_loop(server, nullptr); });
    client = tulp_bus_create(
        tulp_protocol_create_modbus_user(),
        tulp_driver_create_tcp_client("127.0.0.1", ntohs(a.sin_port), nullptr, nullptr), 65535, 0);
    client_loop = std::thread([this] { tulp_bus_message_loop(client, nullptr); });
  }
  ~bus_pair() {
    tulp_bus_stop(client);
    tulp_bus_stop(server);
    // Both loops must have returned before either bus is destroyed, as they run on those pointers;
    // destroying a thread still joinable would terminate the program.
    client_loop.join();
    server_loop.join();
    tulp_bus_destroy(client);
    tulp_bus_destroy(server);
  }
  static bus_pair& get() {
    static bus_pair p;
    return p;
  }
};

void BM_BusQuery(benchmark::State& state) {
  auto& p = bus_pair::get();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string payload(n, 'q');
  std::vector<char> reply(n);
  {  // the first query of a new pair is no measure of the others
    uint32_t len = static_cast<uint32_t>(n);
    tulp_bus_query(p.client, 0, 0x28, payload.data(), static_cast<uint32_t>(n), reply.data(), &len, 5000);
  }
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    // Reset each round: the call takes it by address, and it is compared with n afterwards.
    uint32_t len = static_cast<uint32_t>(n);
    const int32_t r = tulp_bus_query(p.client, 0, 0x28, payload.data(), static_cast<uint32_t>(n),
                                     reply.data(), &len, 5000);
    if (r != 0 || len != n) {
      state.SkipWithError("query failed");
      break;
    }
  }
  // The label must match one given to compare: n = 61440 yields "query 61440".
  bench_ratio::record("query " + std::to_string(n), state, lap);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
}

// A stream call may move fewer bytes than asked: if 16384 of 65536 arrive, p advances and 49152
// remain. A closed peer ends it with false, and MSG_NOSIGNAL keeps a send from raising SIGPIPE.
bool io_all(int fd, char* p, size_t n, bool out) {
  while (n > 0) {
    const ssize_t r = out ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void BM_TcpPingPong(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  // Fills in the port chosen by bind, which connect uses below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buf(n);
    // Ends when the receive returns 0, after the client closes its socket.
    while (io_all(fd, buf.data(), n, false) && io_all(fd, buf.data(), n, true)) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(n, 'p');
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    if (!io_all(fd, buf.data(), n, true) || !io_all(fd, buf.data(), n, false)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  bench_ratio::record("tcp " + std::to_string(n), state, lap);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2);
  // Must precede the join: the peer is blocked in recv until this close.
  close(fd);
  peer.join();
  close(listener);
}

// Wall time, since much of the work runs on other threads while this one waits.
BENCHMARK(BM_BusQuery)->Arg(64)->Arg(60 * 1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TcpPingPong)->Arg(64)->Arg(60 * 1024)->Arg(65536)->UseRealTime();

}  // namespace
