// The bus over its TCP drivers on loopback, as a user of the bus runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mem_link.h"
#include "support/tcp_bus.h"
#include "support/tulp_test_util.h"

namespace {
namespace driver_tcp_itest {

using namespace tulp_test;
using testing::HasSubstr;

// Takes the generator by reference so that calls made in a row give different bytes, while a fixed
// seed keeps a run repeatable. Zero bytes can occur, so a payload must be compared by length and
// content, not as a C string.
std::string random_bytes(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Joins the fragments, reports three steps, then echoes the request.
void feedback_echo(void*, tulp_connect* c, const void* payload, uint32_t length) {
  // A false result means there is no whole request to answer yet, so the handler leaves without
  // replying. On true, payload and length have been redirected to the joined request: "pi" and
  // "ng" sent as two frames come out as "ping" with length 4.
  if (!tulp_connect_fc_merge(c, &payload, &length)) return;
  // The 6 counts the characters of "step 1" without its terminator; a step text of another length
  // would need this number changed too.
  for (const char* step : {"step 1", "step 2", "step 3"}) tulp_connect_feedback(c, step, 6);
  tulp_connect_response(c, 0, payload, length);
}

void echo(void*, tulp_connect* c, const void* payload, uint32_t length) {
  if (tulp_connect_fc_merge(c, &payload, &length)) tulp_connect_response(c, 0, payload, length);
}

// The card interface's server as the tests need it: 0x28 and 0x29 (scrambled) answer with
// feedback and echo, 0x2C has no handler.
void serve_codes(tcp_server& s) {
  tulp_bus_recv(s.bus, 0x28, feedback_echo, nullptr);
  tulp_bus_recv(s.bus, 0x29, feedback_echo, nullptr);
  attach_scrambler(s.bus, 0x29);
}

// Collects the feedback of one query. Both vectors grow under one lock, so entry i of payloads and
// entry i of errors belong to the same call. The tests read them without the lock, and therefore
// only after query has returned.
struct feedback_seen {
  std::mutex lock;
  std::vector<std::string> payloads;
  std::vector<int32_t> errors;
  // Static, so that it fits a plain function pointer; the object comes back through ctx. The n
  // bytes are copied into a string, so nothing here depends on how long data stays valid.
  static int32_t cb(void* ctx, tulp_bus_ctrlword*, int32_t error, const void* data, uint32_t n) {
    auto* self = static_cast<feedback_seen*>(ctx);
    std::lock_guard l(self->lock);
    self->payloads.emplace_back(static_cast<const char*>(data), n);
    self->errors.push_back(error);
    return 0;
  }
};

// The pattern must have a capture group, since group 1 is what gets collected. A set drops
// repeats, so its size is the number of different ports and not the number of matching lines.
std::set<std::string> ports_in(const std::string& out, const std::string& pattern) {
  std::set<std::string> ports;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    ports.insert((*it)[1].str());
  return ports;
}

// The inner block ends before the captured text is fetched, so whatever the server and clients
// print while being torn down is still part of it. That is what lets the last check compare closed
// ports with accepted ones.
TEST(TcpBus, ThreeClientsOnTwoLoopsGetEveryQueryBack) {
  testing::internal::CaptureStdout();
  std::string out;
  {
    tcp_server server;
    ASSERT_NE(server.bus, nullptr);
    serve_codes(server);
    server.start(2);
    tcp_client first(server.port), second(server.port);
    first.start();
    second.start();

    // A fixed seed, so a failing payload comes up again on the next run.
    std::mt19937 rng(37);
    for (tcp_client* c : {&first, &second}) {
      for (uint8_t code : {uint8_t{0x28}, uint8_t{0x29}}) {
        // 65535 is the largest value 16 bits can hold and 65536 the first beyond it, so the pair
        // catches an error of one at that limit. Zero covers an empty request, and 1 << 20 is
        // 1,048,576 bytes. Two clients, two codes and five sizes make 20 queries.
        for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
          const std::string payload = random_bytes(size, rng);
          // Fresh for each query, so a feedback repeated or left over from an earlier one would
          // show up as an extra entry.
          feedback_seen fb;
          std::string reply;
          ASSERT_EQ(c->query(code, payload, &reply, 5000, feedback_seen::cb, &fb), 0)
              << int(code) << " " << size;
          // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
          // up to a megabyte of random bytes.
          EXPECT_TRUE(reply == payload) << int(code) << " " << size;
          EXPECT_EQ(fb.payloads, (std::vector<std::string>{"step 1", "step 2", "step 3"}));
          EXPECT_EQ(fb.errors, (std::vector<int32_t>{0, 0, 0}));
        }
      }
      std::string reply;
      // A code without a handler gives 1 at once and not a timeout; the wire test below shows the
      // frame that carries this 1.
      EXPECT_EQ(c->query(0x2C, "anything", &reply), 1);
    }

    // Both loops are busy: the third client waits in the listen queue.
    tcp_client third(server.port);
    third.start();
    std::string reply;
    EXPECT_EQ(third.query(0x28, "queued", &reply, 300), TULP_BUS_E_TIMEOUT);
    // Ending the first connection frees one of the two loops, which can then accept the third
    // client. The object itself lives on to the end of the block, so its pointer is cleared
    // instead of being left on a destroyed bus.
    first.stop();
    tulp_bus_destroy(first.bus);
    first.bus = nullptr;
    // The reply has to be "served": an answer to the timed-out "queued" must not be taken for this
    // query's.
    EXPECT_EQ(third.query(0x28, "served", &reply), 0);
    EXPECT_EQ(reply, "served");
    third.stop();
    second.stop();
  }
  out = testing::internal::GetCapturedStdout();
  const auto accepted = ports_in(out, R"(accept 127\.0\.0\.1\[(\d+)\]\.\r\n)");
  const auto closed = ports_in(out, R"(communicate 127\.0\.0\.1\[(\d+)\] close\.\r\n)");
  EXPECT_EQ(accepted.size(), 3u) << out;
  // Comparing the sets and not just their sizes ties each close line to a port that was accepted.
  EXPECT_EQ(closed, accepted) << out;  // every client's leaving is reported, the last at stop
}

TEST(TcpBus, ALateReplyIsDroppedAndTheNextQueryGetsItsOwn) {
  tcp_server server;
  std::atomic<int> calls{0};
  // The lambda captures nothing, which lets it convert to a function pointer; the counter travels
  // through the user argument.
  tulp_bus_recv(
      server.bus, 0x2A,
      [](void* user, tulp_connect* c, const void* payload, uint32_t length) {
        // Only the first call sleeps. Its 300 ms outlast the 100 ms the client waits, so the reply
        // to "slow" is sent after that query has given up.
        if (++*static_cast<std::atomic<int>*>(user) == 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tulp_connect_response(c, 0, payload, length);
      },
      &calls);
  server.start(1);
  tcp_client client(server.port);
  client.start();
  std::string reply;
  EXPECT_EQ(client.query(0x2A, "slow", &reply, 100), TULP_BUS_E_TIMEOUT);
  // With one loop this request waits behind the sleeping handler, so the default timeout has to
  // cover about 200 ms more. By then the old reply "slow" arrives first and must be passed over.
  EXPECT_EQ(client.query(0x2A, "second", &reply), 0);
  EXPECT_EQ(reply, "second");
  // Timing out on the client does not withdraw the request: the handler ran for both.
  EXPECT_EQ(calls, 2);
}

TEST(TcpBus, AClientReconnectsOnceTheServerListensAndAllEndsOnStop) {
  // Counted before the capture starts and compared after it has ended, so descriptors used by the
  // capture itself do not enter the figure.
  const int descriptors = open_descriptors();
  testing::internal::CaptureStdout();
  uint16_t port = 0;
  {
    tcp_server probe;  // a port nobody listens on once this is gone
    port = probe.port;
  }
  {
    tcp_client client(port);
    // Before start there is no connection, so a send and a query both come back with 10 instead of
    // waiting for a timeout.
    EXPECT_FALSE(tulp_bus_driver_get(client.bus)->ops->is_linkup(tulp_bus_driver_get(client.bus)));
    EXPECT_EQ(tulp_bus_send(client.bus, 0, 0x28, "x", 1), 10);
    std::string reply;
    EXPECT_EQ(client.query(0x28, "x", &reply), 10);
    // Started while nothing listens on the port, so that the client has to connect by trying again
    // once the server below exists.
    client.start();

    tcp_server server(port);
    ASSERT_NE(server.bus, nullptr);
    serve_codes(server);
    server.start(2);
    // Queries fail until the link is up, so short ones of 200 ms are repeated until the first
    // success.
    ASSERT_TRUE(wait_until([&] { return client.query(0x28, "hello", &reply, 200) == 0; }));
    EXPECT_EQ(reply, "hello");

    const auto t0 = std::chrono::steady_clock::now();
    // Only the server is told to stop. The client's loop has to return by itself, which the wait
    // on loop_returned checks.
    server.stop();
    ASSERT_TRUE(wait_until([&] { return client.loop_returned.load(); }));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3));  // a hang, not a timing figure
    for (int32_t r : server.results) EXPECT_EQ(r, 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[INFO]: reconnect success.\r\n"));
  EXPECT_THAT(out, HasSubstr("communicate 127.0.0.1[" + std::to_string(port) + "] close.\r\n"));
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(TcpBus, EightThreadsShareOneClientBus) {
  tcp_server server;
  tulp_bus_recv(server.bus, 0x28, echo, nullptr);
  tulp_bus_recv(server.bus, 0x29, feedback_echo, nullptr);
  attach_scrambler(server.bus, 0x29);
  server.start(1);
  tcp_client client(server.port);
  client.start();
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      // Each thread owns its generator, because std::mt19937 must not be shared without a lock;
      // seeding with t gives the threads different payloads.
      std::mt19937 rng(t);
      for (int i = 0; i < 200; ++i) {
        // rng() % 600 is 0 to 599, so sizes run from 65235 to 65834 and fall on both sides of
        // 65535.
        const size_t size = 65535 - 300 + rng() % 600;
        const std::string payload = random_bytes(size, rng);
        std::string reply;
        // An odd sum picks 0x28 and an even one 0x29. Threads 0 and 1 therefore start on different
        // codes, and a thread switches code with each step, which mixes plain and scrambled
        // requests on the shared bus.
        const uint8_t code = (i + t) % 2 ? 0x28 : 0x29;
        if (client.query(code, payload, &reply, 10000) != 0)
          ++failed;
        else if (reply != payload)
          ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

// A plain socket as an independent peer: the bytes on the wire, not our decoder's view.
struct raw_peer {
  // Stays or becomes -1 when there is no connection, which is what the tests check before using
  // the peer.
  int fd = -1;
  explicit raw_peer(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
    // Limits a receive to five seconds, so a reply that never comes ends in a failed comparison
    // and not in a hung test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~raw_peer() {
    if (fd >= 0) close(fd);
  }
  void put(const std::string& s) const { ASSERT_EQ(send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }
  // TCP may deliver a frame in pieces, so this reads on until n bytes are there. On a timeout, an
  // error or a closed connection it returns the shorter part, and the comparison in the caller
  // then fails.
  std::string get(size_t n) const {
    std::string s(n, '\0');
    size_t have = 0;
    while (have < n) {
      const ssize_t r = recv(fd, s.data() + have, n - have, 0);
      if (r <= 0) break;
      have += size_t(r);
    }
    s.resize(have);
    return s;
  }
};

TEST(TcpBusWire, RepliesCarryTheRequestsIdAndCode) {
  tcp_server server;
  serve_codes(server);
  server.start(1);
  raw_peer peer(server.port);
  ASSERT_GE(peer.fd, 0);
  // The answer's code 0xAC is 0x2C with the top bit set, and its payload is the number 1 as four
  // bytes, lowest first. With those four bytes the frame is 16 long, which leaves 12 for the
  // header.
  peer.put(frame_bytes(0x1122334455667788, 0x2C, 0x07, ""));
  EXPECT_EQ(hex(peer.get(16)), hex(frame_bytes(0x1122334455667788, 0xAC, 0x03,
                                               std::string("\x01\0\0\0", 4))));

  // Two fragments: replies repeat the last one's id.
  peer.put(frame_bytes(0x100, 0x28, 0x05, "pi") + frame_bytes(0x101, 0x28, 0x06, "ng"));
  std::string expect;
  for (const char* step : {"step 1", "step 2", "step 3"}) expect += frame_bytes(0x101, 0x28, 0x0B, step);
  expect += frame_bytes(0x101, 0x28, 0x03, "ping");
  EXPECT_EQ(hex(peer.get(expect.size())), hex(expect));
}

// Answers every request with 60,000 bytes.
void big_answer(void*, tulp_connect* c, const void*, uint32_t) {
  // Static, so the text is built once and not for each of the thousand requests.
  static const std::string answer(60000, 'a');
  tulp_connect_response(c, 0, answer.data(), 60000);
}

TEST(TcpBusFaults, AClientThatStopsReadingIsCutOffAndHoldsNobodyElse) {
  // Declared before the server, so it is destroyed after it and can still be counted into while
  // the server shuts down.
  event_counter events;
  tcp_server server(0, &events);
  tulp_bus_recv(server.bus, 0x2A, big_answer, nullptr);
  tulp_bus_recv(server.bus, 0x28, echo, nullptr);
  server.start(2);
  raw_peer stalled(server.port);
  ASSERT_GE(stalled.fd, 0);
  std::string requests;
  // A thousand requests of 12 bytes ask for 60,000,000 bytes of replies, far more than the socket
  // buffers hold while the peer reads nothing.
  for (uint64_t i = 0; i < 1000; ++i) requests += frame_bytes(i, 0x2A, 0x07, "");
  stalled.put(requests);
  // Its replies fill the socket buffers; the cut-off frame ends that connection.
  ASSERT_TRUE(wait_until([&] { return events.closed >= 1; }, 20000));
  tcp_client other(server.port, false);
  other.start();
  std::string reply;
  EXPECT_EQ(other.query(0x28, "still here", &reply), 0);
  EXPECT_EQ(reply, "still here");
}

TEST(TcpBusFaults, AResetConnectionTakesTheClosePath) {
  event_counter events;
  testing::internal::CaptureStdout();
  {
    tcp_server server(0, &events);
    tulp_driver_basic* d = tulp_bus_driver_get(server.bus);
    EXPECT_FALSE(d->ops->is_linkup(d));
    server.start(1);
    {
      raw_peer peer(server.port);
      // The reset must not come before the server has taken the connection, or there would be no
      // opened connection to count.
      ASSERT_TRUE(wait_until([&] { return d->ops->is_linkup(d); }));
      // Lingering switched on with a time of zero makes close send a reset and drop unsent data.
      // The close itself comes from the peer's destructor at the end of this block.
      linger l{1, 0};  // close with a reset
      setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ASSERT_TRUE(wait_until([&] { return events.closed == 1; }));
    EXPECT_FALSE(d->ops->is_linkup(d));
    EXPECT_EQ(events.opened, 1);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ports_in(out, R"(communicate 127\.0\.0\.1\[(\d+)\] close\.\r\n)").size(), 1u) << out;
}

TEST(TcpBusFaults, AServerThatCannotListenIsNotMade) {
  tcp_server first;
  ASSERT_NE(first.bus, nullptr);
  testing::internal::CaptureStdout();
  // The port is already held by the first server, so binding fails. The next two calls fail on
  // their address text: 300 is no valid octet, and the last is not an address at all.
  EXPECT_EQ(tulp_driver_create_tcp_server_at("127.0.0.1", first.port, nullptr, nullptr), nullptr);
  EXPECT_EQ(tulp_driver_create_tcp_server_at("300.0.0.1", 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(tulp_driver_create_tcp_client("not an address", 1, nullptr, nullptr), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[ERR@socket_bind(129)]: bind error.\r\n"));
}

// Reports how the server set up the socket the request came on.
void socket_options(void*, tulp_connect* c, const void*, uint32_t) {
  // On this driver the connection id is the socket's descriptor, which the handler can use because
  // server and test share a process.
  const int fd = static_cast<int>(c->request.connection_id);
  // Zeroed, so an option that cannot be read arrives as 0 and fails the checks in the test.
  int v[5] = {};
  socklen_t len = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v[0], &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v[1], &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v[2], &len);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v[3], &len);
  v[4] = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  tulp_connect_response(c, 0, v, sizeof v);
}

TEST(TcpBusFaults, AcceptedSocketsAreNonBlockingWithKeepAliveProbes) {
  tcp_server server;
  tulp_bus_recv(server.bus, 0x2B, socket_options, nullptr);
  server.start(1);
  tcp_client client(server.port, false);
  client.start();
  std::string reply;
  ASSERT_EQ(client.query(0x2B, std::string(), &reply), 0);
  ASSERT_EQ(reply.size(), 5 * sizeof(int));
  int v[5];
  std::memcpy(v, reply.data(), sizeof v);
  EXPECT_NE(v[0], 0);
  // After 60 seconds of silence probes go out 10 seconds apart, and three without an answer end
  // the connection. A vanished peer is thus noticed after about 60 + 3 * 10 = 90 seconds.
  EXPECT_EQ(v[1], 60);
  EXPECT_EQ(v[2], 10);
  EXPECT_EQ(v[3], 3);
  EXPECT_EQ(v[4], 1);
}

TEST(TcpBusFaults, NoSocketForAClientFailsItsCreationNotTheProcess) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // The order matters here: the capture opens a file of its own, so it begins before the limit
  // drops, and the text is fetched only after the limit is back.
  testing::internal::CaptureStdout();
  rlimit none = saved;
  // Only the soft limit is lowered, since a process may raise that again up to its hard limit.
  // Descriptors already open keep working.
  none.rlim_cur = 0;  // every new descriptor fails
  setrlimit(RLIMIT_NOFILE, &none);
  tulp_driver_basic* d = tulp_driver_create_tcp_client("127.0.0.1", 1, nullptr, nullptr);
  setrlimit(RLIMIT_NOFILE, &saved);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(d, nullptr);
  EXPECT_THAT(out, HasSubstr("[ERR@socket_init(67)]: socket error.\r\n"
                             "[ERR@tulp_driver_tcp_client(73)]: socket_cli_init err.\r\n"));
}

}  // namespace driver_tcp_itest
}  // namespace
