// The socket channel end to end: the host library posts and gets through the
// simulated card's socket rings, the card relays to a TCP echo endpoint.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "ravn/api_ecat.h"
#include "ravn/api_sock.h"
#include "ravn/api_status.h"
#include "socket_relay.h"
#include "support/card_env.h"

using namespace ravnsim::card;
using namespace std::chrono_literals;

namespace {
namespace sock_relay_itest {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7 + i / 253);
  return v;
}

struct arrival {
  uint32_t id, cmd;
  std::vector<uint8_t> data;
};

// A card with an echo endpoint behind the socket relay of one channel, and
// the host side of that channel's socket rings.
struct relay_env {
  cardtest::card_env env;
  std::unique_ptr<tcp_echo_server> echo;
  std::unique_ptr<socket_relay> relay;
  std::unique_ptr<mail_module> sock = std::make_unique<mail_module>();
  unsigned channel = 0;

  void start(card_options opt = {}, unsigned ch = 0, bool with_echo = true) {
    channel = ch;
    env.start(opt, ch);
    std::string error;
    uint16_t port = 1;  // nothing listens there
    if (with_echo) {
      echo = tcp_echo_server::start(0, &error);
      ASSERT_TRUE(echo) << error;
      port = echo->port();
    }
    relay = socket_relay::start(env.ch(ch), port, &error);
    ASSERT_TRUE(relay) << error;
    ASSERT_EQ(mailbox_sock_open(sock.get(), &env.node, ch), 0);
  }

  int post(uint32_t id, uint32_t cmd, const std::vector<uint8_t> &data) {
    return mailbox_sock_post(sock.get(), 5000, id, cmd, data.data(),
                             static_cast<uint32_t>(data.size()));
  }

  // Entries from the card until `bytes` payload bytes of id came (or 10 s).
  std::vector<arrival> collect(uint32_t id, size_t bytes) {
    std::vector<arrival> out;
    size_t got = 0;
    std::vector<uint8_t> buf(SOCK_CARD_PAYLOAD_MAX);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got < bytes && std::chrono::steady_clock::now() < until) {
      arrival a{};
      uint32_t len = 0;
      if (mailbox_sock_get(sock.get(), &a.id, buf.data(), &len, &a.cmd) != 0)
        continue;
      a.data.assign(buf.begin(), buf.begin() + len);
      if (a.id == id)
        got += len;
      out.push_back(std::move(a));
    }
    return out;
  }
};

std::vector<uint8_t> joined(const std::vector<arrival> &in, uint32_t id) {
  std::vector<uint8_t> out;
  for (const auto &a : in)
    if (a.id == id)
      out.insert(out.end(), a.data.begin(), a.data.end());
  return out;
}

TEST(SockRelay, EchoComesBackInOrder) {
  relay_env r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  const auto data = pattern(2500, 1);
  const auto irqs = r.env.card->files(0).irq_count(RAVN_IRQ_SOCKET);
  ASSERT_EQ(r.post(7, SOCK_CMD_ACCEPT, {}), 0);
  ASSERT_EQ(r.post(7, SOCK_CMD_READ, data), 0);
  const auto got = r.collect(7, data.size());
  EXPECT_EQ(joined(got, 7), data);
  for (const auto &a : got) {
    EXPECT_EQ(a.cmd, uint32_t{SOCK_CMD_WRITE});
    EXPECT_LE(a.data.size(), 1024u);  // the default slot holds 1024 payload bytes
  }
  EXPECT_GE(r.env.card->files(0).irq_count(RAVN_IRQ_SOCKET) - irqs, got.size());
  EXPECT_EQ(r.relay->counters().from_host.load(), 4u);  // accept and three pieces

  // Close from the host: the relay lets the connection go and says nothing.
  ASSERT_EQ(r.post(7, SOCK_CMD_CLOSE, {}), 0);
  for (int i = 0; i < 5000 && r.relay->open_connections(); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(r.relay->open_connections(), 0u);
  std::vector<uint8_t> buf(SOCK_CARD_PAYLOAD_MAX);
  uint32_t id = 0, len = 0;
  EXPECT_EQ(mailbox_sock_get(r.sock.get(), &id, buf.data(), &len, nullptr), PCI_ERR_RECV_TIMEOUT);
}

TEST(SockRelay, WriteAndReadAreBothDataAndConnectionsStayApart) {
  relay_env r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  const auto a = pattern(3000, 11), b = pattern(1500, 99);
  ASSERT_EQ(r.post(1, SOCK_CMD_ACCEPT, {}), 0);
  ASSERT_EQ(r.post(2, SOCK_CMD_ACCEPT, {}), 0);
  ASSERT_EQ(r.post(1, SOCK_CMD_WRITE, a), 0);
  ASSERT_EQ(r.post(2, SOCK_CMD_READ, b), 0);
  auto got = r.collect(1, a.size());
  const size_t have_b = joined(got, 2).size();
  const auto more = r.collect(2, b.size() - have_b);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(joined(got, 1), a);
  EXPECT_EQ(joined(got, 2), b);
  EXPECT_EQ(r.relay->open_connections(), 2u);
  // Data for an id the host never opened goes nowhere.
  ASSERT_EQ(r.post(9, SOCK_CMD_READ, pattern(10, 0)), 0);
  for (int i = 0; i < 5000 && r.relay->counters().dropped.load() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(r.relay->counters().dropped.load(), 1u);
}

TEST(SockRelay, LargerSlotsCarryAtMost2048Bytes) {
  card_options opt;
  opt.geometry.sock_card_to_host = ring_geometry{0x1010, 15, 0};
  opt.geometry.sock_host_to_card = ring_geometry{0x1010, 15, 0};
  relay_env r;
  ASSERT_NO_FATAL_FAILURE(r.start(opt, 1));  // channel 1: line 7
  const auto irqs = r.env.card->files(0).irq_count(RAVN_IRQ_CHANNEL_STRIDE + RAVN_IRQ_SOCKET);
  const auto data = pattern(20000, 5);
  ASSERT_EQ(r.post(3, SOCK_CMD_ACCEPT, {}), 0);
  ASSERT_EQ(r.post(3, SOCK_CMD_READ, data), 0);
  const auto got = r.collect(3, data.size());
  EXPECT_EQ(joined(got, 3), data);
  for (const auto &a : got)
    EXPECT_LE(a.data.size(), size_t{SOCK_CARD_PAYLOAD_MAX});
  EXPECT_GT(r.env.card->files(0).irq_count(RAVN_IRQ_CHANNEL_STRIDE + RAVN_IRQ_SOCKET), irqs);
}

TEST(SockRelay, RefusedConnectionIsReportedClosed) {
  relay_env r;
  ASSERT_NO_FATAL_FAILURE(r.start({}, 0, false));
  ASSERT_EQ(r.post(4, SOCK_CMD_ACCEPT, {}), 0);
  std::vector<uint8_t> buf(SOCK_CARD_PAYLOAD_MAX);
  uint32_t id = 0, len = 99, cmd = 0;
  ASSERT_EQ(mailbox_sock_get(r.sock.get(), &id, buf.data(), &len, &cmd), 0);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(cmd, uint32_t{SOCK_CMD_CLOSE});
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(r.relay->counters().refused.load(), 1u);
}

// The exported calls on a channel handle, and a post that finds no room.
TEST(SockRelay, ThroughAChannelHandle) {
  relay_env r;
  ASSERT_NO_FATAL_FAILURE(r.start({}, 1));
  ECAT_HANDLE h = nullptr;
  ASSERT_EQ(EcatOpen(&h, "ID0", 1), 0);
  const auto data = pattern(2500, 3);
  ASSERT_EQ(_EcatSockClientPostData(h, 12, SOCK_CMD_ACCEPT, nullptr, 0), 0);
  ASSERT_EQ(_EcatSockClientPostData(h, 12, SOCK_CMD_READ, data.data(), 2500), 0);
  std::vector<uint8_t> got, buf(SOCK_CARD_PAYLOAD_MAX);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
    uint32_t id = 0, len = 0;
    if (_EcatSockClientGetData(h, &id, buf.data(), &len) == 0 && id == 12)
      got.insert(got.end(), buf.begin(), buf.begin() + len);
  }
  EXPECT_EQ(got, data);

  // Without the card taking entries the ring fills: the post gives up after
  // the handle's time-out and leaves the lock free for the next poster.
  r.relay->stop();
  ASSERT_EQ(EcatSetTimeout(h, 50), 0);
  const auto flood = pattern(33 * 1024, 0);
  EXPECT_EQ(_EcatSockClientPostData(h, 12, SOCK_CMD_READ, flood.data(), 33 * 1024),
            PCI_ERR_SEND_TIMEOUT);
  pthread_mutex_t *post_lock = getMutex_sock(0, 1, 0);
  ASSERT_NE(post_lock, nullptr);
  EXPECT_EQ(pthread_mutex_trylock(post_lock), 0);
  pthread_mutex_unlock(post_lock);
  EXPECT_EQ(EcatClose(h), 0);
}

// Two processes post on one channel at once, each many multi-piece messages;
// the pieces of one message never mix with the other's and nothing is lost.
TEST(SockRelay, TwoPostingProcesses) {
  constexpr int kMessages = 20;
  constexpr size_t kSize = 2500;
  // The posters are forked before the card starts any thread, and wait.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  relay_env r;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1)
        _exit(3);
      setenv("RAVN_SIM_DIR", r.env.dir.c_str(), 1);
      ECAT_HANDLE h = nullptr;
      if (EcatOpen(&h, "ID0", 0) != 0)
        _exit(2);
      const uint32_t id = 100 + k;
      int bad = _EcatSockClientPostData(h, id, SOCK_CMD_ACCEPT, nullptr, 0);
      for (int i = 0; i < kMessages && !bad; ++i) {
        const auto data = pattern(kSize, static_cast<uint8_t>(k * 50 + i));
        bad = _EcatSockClientPostData(h, id, SOCK_CMD_READ, data.data(), kSize);
      }
      EcatClose(h);
      _exit(bad ? 1 : 0);
    }
  }
  close(go[0]);
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);

  std::map<uint32_t, std::vector<uint8_t>> streams;
  std::vector<uint8_t> buf(SOCK_CARD_PAYLOAD_MAX);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((streams[100].size() < kMessages * kSize || streams[101].size() < kMessages * kSize) &&
         std::chrono::steady_clock::now() < until) {
    uint32_t id = 0, len = 0;
    if (mailbox_sock_get(r.sock.get(), &id, buf.data(), &len, nullptr) == 0)
      streams[id].insert(streams[id].end(), buf.begin(), buf.begin() + len);
  }
  for (int k = 0; k < 2; ++k) {
    int status = -1;
    ASSERT_EQ(waitpid(kids[k], &status, 0), kids[k]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<uint8_t> want;
    for (int i = 0; i < kMessages; ++i) {
      const auto d = pattern(kSize, static_cast<uint8_t>(k * 50 + i));
      want.insert(want.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(streams[100 + k] == want) << "stream " << 100 + k << " has "
                                          << streams[100 + k].size() << " bytes";
  }
  EXPECT_EQ(streams.size(), 2u);
}

}  // namespace sock_relay_itest
}  // namespace
