// The PCIe socket client on a simulated card whose socket relay forwards to a
// TCP echo endpoint (or to the test itself), in a network of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "EcatPcieClient.h"
#include "private_net.h"
#include "ravn/api_ecat.h"
#include "ravn/layout/socket.h"
#include "sim_card.h"
#include "socket_relay.h"
#include "tcp_peer.h"

namespace {
namespace pcie_client_itest {

using namespace std::chrono_literals;
using ravnsim::card::sock_captured;
using tooltest::ends_within;
using tooltest::recv_bytes;
using tooltest::send_all;
using tooltest::tcp_connect;

// The parts of a captured relay entry that the tests compare. The defaulted equality lets a test
// check a whole sequence at once, so a missing, extra or reordered entry fails it.
struct entry {
  uint32_t id, command, length;
  bool operator==(const entry &o) const = default;
};
std::ostream &operator<<(std::ostream &os, const entry &e) {
  return os << "{" << e.id << "," << e.command << "," << e.length << "}";
}

// A card with alias 3, the relay of channel 0 and a running client on 5030.
class PcieClient : public testing::Test {
 protected:
  void SetUp() override {
    // The tests count on fixed ports, 5030 and those near it, so this must come before anything
    // listens or connects.
    TOOLTEST_PRIVATE_NET();
    card = std::make_unique<tooltest::sim_card>(std::vector<ravnsim::board_spec>{tooltest::board(3, 2)});
  }
  // Called by each test, not by SetUp, so that a test can prepare its port or endpoint first. With
  // echo on, the endpoint argument is overwritten by the echo server's port.
  void start(bool echo = true, uint16_t endpoint = 0, unsigned stall_ms = 1000) {
    std::string error;
    if (echo) {
      echo_server = ravnsim::card::tcp_echo_server::start(0, &error);
      ASSERT_TRUE(echo_server) << error;
      endpoint = echo_server->port();
    }
    // An endpoint of 0 becomes port 1, where nothing listens in this network, so the relay's
    // connection is refused.
    relay = ravnsim::card::socket_relay::start(card->ch(0, 0), endpoint ? endpoint : 1, &error);
    ASSERT_TRUE(relay) << error;
    ASSERT_EQ(EcatOpenEx(&channel, "ID0", 0, 1), 0);
    ASSERT_EQ(linkbridge_detail::EcatSockClientStartEx(&handle, 5030, channel, stall_ms), 0);
    client = static_cast<CEcatPcieClient *>(handle);
  }
  void TearDown() override {
    // The client goes first, while the relay and channel it works with still exist; the card goes
    // last because the others were set up on it. A null handle is fine here: the stop call then
    // returns 0.
    EcatSockClientStop(handle);
    relay.reset();
    if (channel)
      EcatClose(channel);
    echo_server.reset();
    card.reset();
  }

  // Builds a new list from everything captured since the relay started, so counts and sizes are
  // totals, not news since the last call. Needs start() to have run.
  std::vector<entry> entries() const {
    std::vector<entry> out;
    for (const sock_captured &c : relay->captures())
      out.push_back({c.id, c.command, c.length});
    return out;
  }
  // Waits until the card took an entry that satisfies pred.
  bool card_took(const std::function<bool(const std::vector<entry> &)> &pred,
                 std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(entries()))
        return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, so that an entry that came during the final sleep still counts.
    return pred(entries());
  }
  static size_t count_of(const std::vector<entry> &es, uint32_t id, uint32_t command) {
    return std::count_if(es.begin(), es.end(), [&](const entry &e) { return e.id == id && e.command == command; });
  }

  std::unique_ptr<tooltest::sim_card> card;
  std::unique_ptr<ravnsim::card::tcp_echo_server> echo_server;
  std::unique_ptr<ravnsim::card::socket_relay> relay;
  ECAT_HANDLE channel = nullptr;
  void *handle = nullptr;
  // The same object as handle, seen by its class to reach slots() and Start(). It owns nothing and
  // must not be used once handle has been stopped.
  CEcatPcieClient *client = nullptr;
};

// A fixed seed gives the same bytes in every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> b(n);
  for (auto &x : b)
    x = static_cast<uint8_t>(gen());
  return b;
}

TEST_F(PcieClient, EachConnectionIsAcceptReadsAndOneClose) {
  start();
  EXPECT_EQ(EcatSockClientGetPortNumber(handle), 5030);
  const int fd = tcp_connect(5030);
  ASSERT_GE(fd, 0);
  const auto data = random_bytes(2500, 1);
  ASSERT_TRUE(send_all(fd, data.data(), data.size()));
  // Reading the full echo before closing makes sure that all 2500 bytes went through the card, as
  // 1024 + 1024 + 452 in the list below.
  EXPECT_EQ(recv_bytes(fd, data.size()), data);
  ::close(fd);
  ASSERT_TRUE(card_took([](const auto &es) { return count_of(es, 1, SOCK_CMD_CLOSE) > 0; }));
  // Time for a wrong second close to arrive; without it the exact comparison could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(entries(), (std::vector<entry>{{1, SOCK_CMD_ACCEPT, 0},
                                          {1, SOCK_CMD_READ, 1024},
                                          {1, SOCK_CMD_READ, 1024},
                                          {1, SOCK_CMD_READ, 452},
                                          {1, SOCK_CMD_CLOSE, 0}}));
}

TEST_F(PcieClient, IdsCountUpAndAFreedSlotIsReused) {
  start();
  int fds[3];
  for (int &fd : fds) {
    fd = tcp_connect(5030);
    ASSERT_GE(fd, 0);
  }
  ASSERT_TRUE(card_took([](const auto &es) { return es.size() >= 3; }));
  EXPECT_EQ(entries(), (std::vector<entry>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
  ::close(fds[1]);
  ASSERT_TRUE(card_took([](const auto &es) { return count_of(es, 2, SOCK_CMD_CLOSE) == 1; }));
  EXPECT_EQ(client->slots()[1].used, 0);
  const int fourth = tcp_connect(5030);
  ASSERT_TRUE(card_took([](const auto &es) { return count_of(es, 4, SOCK_CMD_ACCEPT) == 1; }));
  const auto slots = client->slots();
  // The fourth connection sits in the slot that id 2 left, but under the new id 4: ids are not
  // slot numbers. The count staying at 3 shows reuse, not growth.
  EXPECT_EQ(slots[1].used, 1);
  EXPECT_EQ(slots[1].id, 4u);
  EXPECT_EQ(client->slot_count(), 3u);
  for (int fd : {fds[0], fds[2], fourth})
    ::close(fd);
  ASSERT_TRUE(card_took([](const auto &es) { return count_of(es, 4, SOCK_CMD_CLOSE) == 1; }));
  const auto es = entries();
  for (uint32_t id : {1u, 2u, 3u, 4u})
    EXPECT_EQ(count_of(es, id, SOCK_CMD_CLOSE), 1u) << id;
}

TEST_F(PcieClient, LargeEchoIsByteExactAlsoForASlowReader) {
  start();
  const auto data = random_bytes(200 * 1024, 2);
  for (const bool slow : {false, true}) {
    const int fd = tcp_connect(5030, slow ? 4096 : 0);
    ASSERT_GE(fd, 0);
    // Sending needs its own thread: the echo comes back meanwhile, and if nobody read it, full
    // buffers could block both directions.
    std::thread writer([&] { EXPECT_TRUE(send_all(fd, data.data(), data.size())); });
    const auto back = slow ? recv_bytes(fd, data.size(), 60s, 1024, 200us) : recv_bytes(fd, data.size(), 60s);
    writer.join();
    EXPECT_EQ(back.size(), data.size()) << slow;
    // Compared as a bool so that a mismatch does not print 200 KiB of bytes.
    EXPECT_TRUE(back == data) << slow;
    ::close(fd);
  }
}

TEST_F(PcieClient, OldConnectionsCloseByAgeAndTheCardHears) {
  start();
  const int old_fd = tcp_connect(5030);
  ASSERT_TRUE(card_took([](const auto &es) { return es.size() == 1; }));
  // The gap puts the first connection well past the limit of 200 used below and leaves the second
  // well under it.
  std::this_thread::sleep_for(400ms);
  const int young_fd = tcp_connect(5030);
  ASSERT_TRUE(card_took([](const auto &es) { return es.size() == 2; }));
  EcatSockClientCloseTimeoutChannel(handle, 200);
  EXPECT_TRUE(ends_within(old_fd, 5s));
  ASSERT_TRUE(card_took([](const auto &es) { return count_of(es, 1, SOCK_CMD_CLOSE) == 1; }));
  EXPECT_EQ(count_of(entries(), 2, SOCK_CMD_CLOSE), 0u);
  EXPECT_EQ(client->slots()[0].used, 0);
  EXPECT_EQ(client->slots()[1].used, 1);
  // The young one still carries data.
  const uint8_t ping[] = {1, 2, 3};
  ASSERT_TRUE(send_all(young_fd, ping, sizeof ping));
  EXPECT_EQ(recv_bytes(young_fd, 3), std::vector<uint8_t>(ping, ping + 3));
  ::close(old_fd);
  ::close(young_fd);
}

TEST_F(PcieClient, StopTellsTheCardOfEveryConnection) {
  start();
  const int a = tcp_connect(5030), b = tcp_connect(5030);
  ASSERT_TRUE(card_took([](const auto &es) { return es.size() == 2; }));
  EcatSockClientStop(handle);
  // Keeps TearDown from stopping the same client again.
  handle = nullptr;
  EXPECT_TRUE(ends_within(a, 5s));
  EXPECT_TRUE(ends_within(b, 5s));
  // Two accepts and two closes; no data was sent, so there are no reads to count.
  ASSERT_TRUE(card_took([](const auto &es) { return es.size() == 4; }));
  const auto es = entries();
  EXPECT_EQ(count_of(es, 1, SOCK_CMD_CLOSE), 1u);
  EXPECT_EQ(count_of(es, 2, SOCK_CMD_CLOSE), 1u);
  ::close(a);
  ::close(b);
}

TEST_F(PcieClient, CardSideCloseEndsTheTcpConnection) {
  start(false);  // the relay's endpoint refuses: the card closes every connection
  const int fd = tcp_connect(5030);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ends_within(fd, 10s));
  // Gives a stray close time to show up before the list is compared.
  std::this_thread::sleep_for(200ms);
  // Nothing goes back to the card, and the slot is free.
  EXPECT_EQ(entries(), (std::vector<entry>{{1, SOCK_CMD_ACCEPT, 0}}));
  EXPECT_EQ(client->slots()[0].used, 0);
  ::close(fd);
}

TEST_F(PcieClient, APeerThatNeverReadsIsDroppedAndTheCardHears) {
  // The card's side is the test: it sends far more than the buffers hold.
  uint16_t endpoint = 0;
  const int listener = tooltest::tcp_listen(&endpoint);
  ASSERT_GE(listener, 0);
  start(false, endpoint, 300);
  const int peer = tcp_connect(5030, 4096);
  ASSERT_GE(peer, 0);
  const int card_side = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(card_side, 0);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const auto chunk = random_bytes(64 * 1024, 3);
    while (!done && send_all(card_side, chunk.data(), chunk.size())) {
    }
  });
  // The peer must not read before this point. A fatal assertion would be wrong here: returning
  // with flood still joinable ends the whole program.
  EXPECT_TRUE(card_took([](const auto &es) { return count_of(es, 1, SOCK_CMD_CLOSE) == 1; }, 60s));
  // The flag alone cannot wake a send that is blocked; the shutdown makes it fail, and only then
  // can the join return.
  done = true;
  ::shutdown(card_side, SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(ends_within(peer, 10s));
  EXPECT_EQ(client->slots()[0].used, 0);
  ::close(peer);
  ::close(card_side);
  ::close(listener);
}

TEST_F(PcieClient, TakenPortMovesUpAHundred) {
  uint16_t got = 0;
  // Holds 5030 before the client starts, which then settles on 5030 + 100 = 5130.
  const int squatter = tooltest::tcp_listen(&got, 5030);
  ASSERT_GE(squatter, 0);
  start();
  EXPECT_EQ(EcatSockClientGetPortNumber(handle), 5130);
  ::close(squatter);
}

TEST_F(PcieClient, StartStopAndRestartRules) {
  start();
  EXPECT_EQ(client->Start(), -1);  // running already
  EXPECT_EQ(client->port(), 5030);
  EcatSockClientCloseTimeoutChannel(handle, 0);  // nothing tracked: nothing happens
  // Port 0 leaves the client without a listener, so the connect below fails. The object stays
  // usable, and the next Restart brings it up on 5031.
  client->Restart(0);
  EXPECT_EQ(tcp_connect(5030), -1);
  client->Restart(5031);
  const int fd = tcp_connect(5031);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(EcatSockClientStop(nullptr), 0);
  // A marker that is neither null nor a real handle shows whether the refused start wrote to its
  // output.
  void *none = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(EcatSockClientStart(&none, 0, channel), -1);
  EXPECT_EQ(none, reinterpret_cast<void *>(0x1));  // untouched
}

}  // namespace pcie_client_itest
}  // namespace
