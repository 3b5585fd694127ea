// Service and client channels: the fixed answers of this system, and the
// hello, tags, data, closes and reconnections over an in-memory transport.
#include "ravn/master/channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "support/memory_channels.h"

namespace {
namespace channels_test {

using ravn::test::MemoryChannels;

TEST(ChannelsFixed, EveryOsChannelCallGivesItsFixedAnswer) {
  void* ch = nullptr;
  uint32_t n = 0;
  uint32_t mask = 0x50;
  uint8_t buf[8] = {};
  const std::vector<std::pair<const char*, std::function<EcatResult()>>> calls = {
      {"Create", [&] { return EcatChannelCreate("x", 512, 32, &ch); }},
      {"Open", [&] { return EcatChannelOpen("x", &ch); }},
      {"Close", [&] { return EcatChannelClose(nullptr); }},
      {"GetSysId", [&] { return static_cast<EcatResult>(EcatChannelGetSysId(nullptr)); }},
      {"CheckIncomingConnections", [&] { return EcatChannelCheckIncomingConnections(nullptr, &ch); }},
      {"WaitStateChange", [&] { return EcatChannelWaitStateChange(&ch, 1, &mask, 0); }},
      {"Receive", [&] { return EcatChannelReceive(nullptr, buf, 8, &n, 0); }},
      {"Send", [&] { return EcatChannelSend(nullptr, buf, 8, 0); }},
      {"ReceiveFullMessage", [&] { return EcatChannelReceiveFullMessage(nullptr, buf, 8, &n, 0); }},
      {"SendFullMessage", [&] { return EcatChannelSendFullMessage(nullptr, buf, 8, 0); }},
  };
  const EcatResult expected[] = {0x8002, 0x8002, 0, 0, 2, 0x8002, 0x8048, 0x8048, 0x8016, 0x8041};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].second(), expected[i]) << calls[i].first;

  tagEcatServiceChannelAttributes a{};
  EXPECT_EQ(EcatServiceChannelAttributesInitDefaults(&a), ECAT_S_OK);
  EXPECT_EQ(a.attribute1, 512u);
  EXPECT_EQ(a.attribute2, 32u);
  tagEcatServiceChannel* service = reinterpret_cast<tagEcatServiceChannel*>(&a);
  // Nothing allocated is left behind (the sanitizer run would see it).
  EXPECT_EQ(EcatServiceChannelCreate(nullptr, "srb", &service), ECAT_E_INVALIDARG);
  EXPECT_EQ(service, nullptr);
  tagEcatClientChannelContext* client = nullptr;
  EXPECT_EQ(EcatClientChannelOpen("srb", &client), ECAT_E_INVALIDARG);
  EXPECT_EQ(client, nullptr);
}

class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EcatServiceChannelCreate(nullptr, "srb", &service), ECAT_S_OK);
    net.pump = [this] { step(); };
  }
  void TearDown() override {
    net.pump = nullptr;
    EcatServiceChannelDestroy(service);
  }
  // One server step: its answer, the payload and message id it handed up.
  EcatResult step() {
    length = 0;
    id = 0;
    data.assign(size, 0);
    return EcatServiceChannelReceive(service, data.data(), size, &length, &id, 0);
  }
  tagEcatClientChannelContext* connect(uint64_t sysId = 0) {
    net.nextSysId = sysId;
    tagEcatClientChannelContext* c = nullptr;
    EXPECT_EQ(EcatClientChannelOpen("srb", &c), ECAT_S_OK);
    return c;
  }
  uint32_t client_id(uint8_t tag) {
    uint32_t cid = 0;
    EXPECT_EQ(EcatServiceChannelGetClientId(service, tag, &cid), ECAT_S_OK);
    return cid;
  }
  bool alive(uint32_t cid) {
    uint8_t a = 0;
    EXPECT_EQ(EcatServiceChannelCheckClientIsAlive(service, cid, &a), ECAT_S_OK);
    return a != 0;
  }

  MemoryChannels net;
  tagEcatServiceChannel* service = nullptr;
  uint32_t size = 16;
  std::vector<uint8_t> data;
  uint32_t length = 0;
  uint32_t id = 0;
};

TEST_F(Channels, HelloGivesTagsAndDataComesUpCutToSize) {
  EXPECT_EQ(step(), ECAT_S_NO_MORE_ITEMS);  // no client yet
  tagEcatClientChannelContext* a = connect();
  ASSERT_NE(a, nullptr);
  const uint32_t cid = client_id(2);  // the first client gets 2
  EXPECT_NE(cid, 0u);
  EXPECT_TRUE(alive(cid));

  // A second hello of a tagged client gets no reply.
  const uint8_t hello[4] = {ECAT_CHANNEL_KIND_HELLO, 2, 7, 0};
  void* clientEnd = net.lastOpened;
  ASSERT_EQ(EcatChannelSendFullMessage(clientEnd, hello, 4, 0), ECAT_S_OK);
  EXPECT_EQ(step(), ECAT_S_NO_MORE_ITEMS);
  EXPECT_TRUE(net.inbox(clientEnd).empty());

  // Data: the id the client got back is the id the server hands up.
  const std::string text = "twenty bytes of pay.";
  uint32_t sent = 0;
  ASSERT_EQ(EcatClientChannelSend(a, text.data(), static_cast<uint32_t>(text.size()), &sent, 0), ECAT_S_OK);
  EXPECT_EQ(sent & 0xFFu, ECAT_CHANNEL_KIND_DATA);
  EXPECT_EQ(sent >> 8 & 0xFFu, 2u);
  EXPECT_EQ(sent >> 16, 1u);  // first sequence number
  EXPECT_EQ(step(), ECAT_S_OK);
  EXPECT_EQ(id, sent);
  EXPECT_EQ(length, 16u);  // cut to the caller's size
  EXPECT_EQ(std::string(data.begin(), data.end()), text.substr(0, 16));

  // The answer goes to the client by the tag in the id.
  ASSERT_EQ(EcatServiceChannelSend(service, "ok", 2, sent, 0), ECAT_S_OK);
  char answer[8] = {};
  uint32_t n = 0, answered = 0;
  ASSERT_EQ(EcatClientChannelReceive(a, answer, sizeof answer, &n, &answered, 0), ECAT_S_OK);
  EXPECT_EQ(std::string(answer, n), "ok");
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(EcatServiceChannelSend(service, "ok", 2, 0x00000540u, 0), ECAT_E_INVALIDARG);  // tag 5: nobody

  // Close removes the client.
  EXPECT_EQ(EcatClientChannelClose(a), ECAT_S_OK);
  EXPECT_EQ(step(), ECAT_S_NO_MORE_ITEMS);
  EXPECT_FALSE(alive(cid));
  uint32_t none = 0;
  EXPECT_EQ(EcatServiceChannelGetClientId(service, 2, &none), ECAT_E_INVALIDARG);
}

TEST_F(Channels, OversizedSendsTouchNothing) {
  tagEcatClientChannelContext* a = connect();
  std::vector<uint8_t> big(1025);
  uint32_t sent = 0;
  const int before = net.calls;
  EXPECT_EQ(EcatClientChannelSend(a, big.data(), 1025, &sent, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatServiceChannelSend(service, big.data(), 1025, 0x0240u, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(net.calls, before);
  EXPECT_EQ(sent, 0u);
  EcatClientChannelClose(a);
}

TEST_F(Channels, ReconnectionFromAKnownProcessGetsANewClientId) {
  tagEcatClientChannelContext* a = connect(77);
  const uint32_t first = client_id(2);
  tagEcatClientChannelContext* again = connect(77);  // the same process, a new connection
  uint32_t second = 0;
  ASSERT_EQ(EcatServiceChannelGetClientId(service, 3, &second), ECAT_S_OK);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(second));
  EcatClearClientChannelContext(a);  // its channel was replaced on the server
  EcatClientChannelClose(again);
}

// The tag counter restarts at 1 after 255 and skips tags of connected
// clients; with every tag held a hello is refused.
TEST_F(Channels, TagsOfLiveClientsAreNeverShared) {
  std::vector<tagEcatClientChannelContext*> clients;
  for (int i = 0; i < 254; ++i) clients.push_back(connect());  // tags 2..255
  EXPECT_NE(client_id(255), 0u);
  tagEcatClientChannelContext* one = connect();  // the counter wraps: 1
  EXPECT_NE(client_id(1), 0u);
  // Tag 2 is still held: the next free one is taken after a close.
  EXPECT_EQ(EcatClientChannelClose(clients[5]), ECAT_S_OK);  // tag 7
  clients.erase(clients.begin() + 5);
  EXPECT_EQ(step(), ECAT_S_NO_MORE_ITEMS);
  tagEcatClientChannelContext* seven = connect();
  EXPECT_NE(client_id(7), 0u);
  // All 255 held.
  tagEcatClientChannelContext* refused = nullptr;
  EXPECT_EQ(EcatClientChannelOpen("srb", &refused), ECAT_E_BUSY);
  EXPECT_EQ(refused, nullptr);
  for (auto* c : clients) EcatClientChannelClose(c);
  EcatClientChannelClose(one);
  EcatClientChannelClose(seven);
}

}  // namespace channels_test
}  // namespace
