// The SRB request processor over a service channel with in-memory clients:
// every command's reply, the text limits, dead clients and the ownership
// refusals.
#include "srb/srb_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ravn/master/error.h"
#include "support/memory_channels.h"

namespace {
namespace srb_request_test {

// Feeds request records to SRBManagerMainProc and checks the reply, which is written into the same
// record. The client's tag, passed beside the record, decides which masters it may change; reads
// and lists are open to it for others as well. The fixture keeps a registry with one library
// master and a service channel with two clients, and most tests go through run(), which skips the
// transport. Closing a client takes effect only after the service channel has been pumped, and the
// last test sends records over the channel itself.
void* const kLibraryMaster = reinterpret_cast<void*>(0x1000);
// Made-up handles that are stored and compared as numbers. kLibraryMaster is registered directly
// in SetUp, while kMine and kOther enter through requests, so they belong to the client that
// registered them.
void* const kMine = reinterpret_cast<void*>(0x2000);
void* const kOther = reinterpret_cast<void*>(0x3000);

class SrbRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SRBManagerInfoCreate(&registry), ECAT_S_OK);
    ASSERT_EQ(SRBManagerInfoRegMaster(registry, kLibraryMaster, 0), ECAT_S_OK);
    ASSERT_EQ(EcatServiceChannelCreate(nullptr, "srb", &service), ECAT_S_OK);
    // Runs the service side on the test's own thread with one receive. It is set before the
    // clients are opened so that it is available while they connect.
    net.pump = [this] {
      uint8_t buf[16];
      uint32_t n = 0, id = 0;
      EcatServiceChannelReceive(service, buf, sizeof buf, &n, &id, 0);
    };
    // The tests pass the tags 2 and 3 as plain numbers, so the order of these two opens must stay.
    ASSERT_EQ(EcatClientChannelOpen("srb", &me), ECAT_S_OK);     // tag 2
    ASSERT_EQ(EcatClientChannelOpen("srb", &other), ECAT_S_OK);  // tag 3
  }
  void TearDown() override {
    // Cleared first, so that closing the clients cannot run the lambda on a channel that is being
    // taken down. Tests that close a client themselves set its pointer to null, which keeps it
    // from being closed twice here.
    net.pump = nullptr;
    if (me != nullptr) EcatClientChannelClose(me);
    if (other != nullptr) EcatClientChannelClose(other);
    EcatServiceChannelDestroy(service);
    SRBManagerInfoDestroy(registry);
  }
  // Runs one request of the client with that tag; the reply's command word.
  uint32_t run(uint8_t tag, uint32_t command, void* master, const char* name = "", const char* value = "",
               uint32_t limit = 8) {
    // The last reply still sits in this record, so it is wiped first. Tests must read a reply
    // before the next run().
    request = {};
    request.command = command;
    request.master = reinterpret_cast<uintptr_t>(master);
    // A register request carries a limit in u, the other commands carry two texts there.
    if (command == SRB_REQUEST_REGISTER) {
      request.u.limit = limit;
    } else {
      // strncpy pads with zeros but adds no NUL when the source fills the field, so names passed
      // here must stay below SRB_REQUEST_TEXT_SIZE characters.
      std::strncpy(request.u.text.name, name, SRB_REQUEST_TEXT_SIZE);
      std::strncpy(request.u.text.value, value, SRB_REQUEST_TEXT_SIZE);
    }
    // ECAT_S_OK only means that a reply was written. A refusal returns it too and shows up as
    // SRB_REPLY_FAILED with its reason in u.code.
    EXPECT_EQ(SRBManagerMainProc(service, registry, tag, &request), ECAT_S_OK);
    return request.command;
  }
  // Lets the server see closed clients.
  void settle() { net.pump(); }

  ravn::test::MemoryChannels net;
  tagEcatServiceChannel* service = nullptr;
  SRBManagerInfo* registry = nullptr;
  tagEcatClientChannelContext* me = nullptr;
  tagEcatClientChannelContext* other = nullptr;
  SRBRequest request{};
};

TEST_F(SrbRequest, AClientRegistersBindsListsAndReadsItsMaster) {
  ASSERT_EQ(run(2, SRB_REQUEST_REGISTER, kMine), SRB_REPLY_DONE);
  uint32_t channel = 0;
  ASSERT_EQ(SRBManagerInfoGetChannelId(registry, kMine, &channel), ECAT_S_OK);
  // A master registered by a client gets that client's id as its channel id, which ties the two
  // together; the library's master has 0.
  uint32_t mine = 0;
  ASSERT_EQ(EcatServiceChannelGetClientId(service, 2, &mine), ECAT_S_OK);
  EXPECT_EQ(channel, mine);

  EXPECT_EQ(run(2, SRB_REQUEST_BIND, kMine, "DCAdjustment"), SRB_REPLY_DONE);
  void* owner = nullptr;
  EXPECT_EQ(SRBManagerInfoResourceExists(registry, "DCAdjustment", &owner), 1);
  EXPECT_EQ(owner, kMine);
  EXPECT_EQ(run(2, SRB_REQUEST_SET_PROPERTY, kMine, "MASTER_CONFIG", "line 1"), SRB_REPLY_DONE);
  EXPECT_EQ(run(2, SRB_REQUEST_GET_PROPERTY, kMine, "MASTER_CONFIG"), SRB_REPLY_VALUE);
  EXPECT_STREQ(request.u.text.value, "line 1");
  // The lookup's own failure code comes back in u.code.
  EXPECT_EQ(run(2, SRB_REQUEST_GET_PROPERTY, kMine, "nothing"), SRB_REPLY_FAILED);
  EXPECT_EQ(request.u.code, ECAT_E_FAIL);

  // A list needs no master. It names the library's master as well as the clients', in order of
  // registration.
  ASSERT_EQ(run(2, SRB_REQUEST_LIST, nullptr), SRB_REPLY_LIST);
  ASSERT_EQ(request.u.list.count, 2u);
  EXPECT_EQ(request.u.list.handles[0], reinterpret_cast<uintptr_t>(kLibraryMaster));
  EXPECT_EQ(request.u.list.handles[1], reinterpret_cast<uintptr_t>(kMine));

  EXPECT_EQ(run(2, SRB_REQUEST_RELEASE, kMine, "DCAdjustment"), SRB_REPLY_DONE);
  EXPECT_EQ(run(2, SRB_REQUEST_DELETE_PROPERTY, kMine, "MASTER_CONFIG"), SRB_REPLY_DONE);
  EXPECT_EQ(run(2, SRB_REQUEST_UNREGISTER, kMine), SRB_REPLY_DONE);
  // Once unregistered, the same handle can be registered again, but not twice in a row.
  EXPECT_EQ(run(2, SRB_REQUEST_REGISTER, kMine), SRB_REPLY_DONE);
  EXPECT_EQ(run(2, SRB_REQUEST_REGISTER, kMine), SRB_REPLY_FAILED);  // registered already
  EXPECT_EQ(request.u.code, ECAT_E_FAIL);
}

// Only read-only requests reach masters of the library or of other clients.
TEST_F(SrbRequest, ChangesToOtherOwnersMastersAreRefused) {
  ASSERT_EQ(run(3, SRB_REQUEST_REGISTER, kOther), SRB_REPLY_DONE);
  // Gives kOther a property that exists, so the refused delete below is down to ownership and not
  // to a missing name.
  ASSERT_EQ(run(3, SRB_REQUEST_SET_PROPERTY, kOther, "p", "v"), SRB_REPLY_DONE);
  for (void* master : {kLibraryMaster, kOther}) {
    const struct {
      uint32_t command;
      const char* name;
    } changes[] = {{SRB_REQUEST_SET_PROPERTY, "q"},
                   {SRB_REQUEST_BIND, "NIC:eth0"},
                   {SRB_REQUEST_RELEASE, "NIC:eth0"},
                   {SRB_REQUEST_DELETE_PROPERTY, "p"},
                   {SRB_REQUEST_UNREGISTER, ""}};
    for (const auto& c : changes) {
      SCOPED_TRACE(c.command);
      EXPECT_EQ(run(2, c.command, master, c.name, "v"), SRB_REPLY_FAILED);
      // NIC:eth0 is held by nobody, so a refused bind gives ECAT_E_FAIL for the wrong owner and
      // not ECAT_E_BUSY.
      EXPECT_EQ(request.u.code, ECAT_E_FAIL);
    }
  }
  EXPECT_EQ(run(2, SRB_REQUEST_GET_PROPERTY, kOther, "p"), SRB_REPLY_VALUE);
  EXPECT_EQ(run(2, SRB_REQUEST_GET_PROPERTY, kLibraryMaster, "CHANNEL_ID"), SRB_REPLY_VALUE);
  EXPECT_STREQ(request.u.text.value, "0");
  // Still two masters: neither refused unregister removed anything.
  uint32_t count = 0;
  SRBManagerInfoGetMastersCount(registry, &count);
  EXPECT_EQ(count, 2u);
}

TEST_F(SrbRequest, TextsOfTwoHundredFiftySevenBytesAreRefused) {
  ASSERT_EQ(run(2, SRB_REQUEST_REGISTER, kMine), SRB_REPLY_DONE);
  const std::string longest(255, 'n');  // 256 with its NUL: fits
  EXPECT_EQ(run(2, SRB_REQUEST_SET_PROPERTY, kMine, longest.c_str(), "v"), SRB_REPLY_DONE);
  request = {};
  request.command = SRB_REQUEST_SET_PROPERTY;
  request.master = reinterpret_cast<uintptr_t>(kMine);
  // 256 bytes without a NUL would need a 257th to end the text, one more than the field holds.
  std::memset(request.u.text.name, 'x', SRB_REQUEST_TEXT_SIZE);  // no NUL inside
  ASSERT_EQ(SRBManagerMainProc(service, registry, 2, &request), ECAT_S_OK);
  EXPECT_EQ(request.command, SRB_REPLY_FAILED);
  EXPECT_EQ(request.u.code, ECAT_E_FAIL);
  request = {};
  request.command = SRB_REQUEST_GET_PROPERTY;
  std::strcpy(request.u.text.name, "p");
  std::memset(request.u.text.value, 'x', SRB_REQUEST_TEXT_SIZE);
  ASSERT_EQ(SRBManagerMainProc(service, registry, 2, &request), ECAT_S_OK);
  EXPECT_EQ(request.command, SRB_REPLY_FAILED);
}

TEST_F(SrbRequest, OtherCommandsAndNoRecordGetNoReply) {
  EXPECT_EQ(SRBManagerMainProc(service, registry, 2, nullptr), ECAT_S_NO_MORE_ITEMS);
  // For these values the caller gets ECAT_S_NO_MORE_ITEMS and an untouched record, so there is
  // nothing to send back.
  for (uint32_t command : {0u, 4u, 8u, 9u, 11u, 13u, 14u}) {
    request = {};
    request.command = command;
    EXPECT_EQ(SRBManagerMainProc(service, registry, 2, &request), ECAT_S_NO_MORE_ITEMS) << command;
    EXPECT_EQ(request.command, command);
  }
}

TEST_F(SrbRequest, MastersOfDeadClientsMakeRoom) {
  ASSERT_EQ(run(3, SRB_REQUEST_REGISTER, kOther), SRB_REPLY_DONE);
  ASSERT_EQ(run(3, SRB_REQUEST_BIND, kOther, "DCAdjustment"), SRB_REPLY_DONE);
  // The limit counts only masters of channel clients.
  EXPECT_EQ(run(2, SRB_REQUEST_REGISTER, kMine, "", "", 1), SRB_REPLY_FAILED);
  // With a limit of 1, kOther already fills the only place.
  EXPECT_EQ(request.u.code, ECAT_E_BUSY);
  EXPECT_EQ(run(2, SRB_REQUEST_BIND, kLibraryMaster, "DCAdjustment"), SRB_REPLY_FAILED);

  // The close alone is not enough: the server has to be pumped before it can treat the masters of
  // this client as dead.
  EcatClientChannelClose(other);
  other = nullptr;
  settle();
  // Same limit, now accepted: kOther is dropped, which leaves 0 client masters against a limit of
  // 1. The library's master does not count, or it would still fill the place.
  EXPECT_EQ(run(2, SRB_REQUEST_REGISTER, kMine, "", "", 1), SRB_REPLY_DONE);
  uint32_t count = 0;
  SRBManagerInfoGetMastersCount(registry, &count);
  EXPECT_EQ(count, 2u);  // kOther went with its client
  // kOther held this name and never released it; it became free when its master was dropped.
  EXPECT_EQ(run(2, SRB_REQUEST_BIND, kMine, "DCAdjustment"), SRB_REPLY_DONE);

  // A holder whose client is gone gives way to a bind; a list drops it.
  tagEcatClientChannelContext* third = nullptr;
  // The closed client's tag 3 is not handed out again here. The new client registers the handle
  // kOther afresh as its own.
  ASSERT_EQ(EcatClientChannelOpen("srb", &third), ECAT_S_OK);  // tag 4
  ASSERT_EQ(run(4, SRB_REQUEST_REGISTER, kOther), SRB_REPLY_DONE);
  EXPECT_EQ(run(4, SRB_REQUEST_BIND, kOther, "NIC:eth1"), SRB_REPLY_DONE);
  EcatClientChannelClose(me);
  me = nullptr;
  settle();
  // kMine still held this name, but its client is closed, so the bind succeeds where a live holder
  // would cause ECAT_E_BUSY.
  EXPECT_EQ(run(4, SRB_REQUEST_BIND, kOther, "DCAdjustment"), SRB_REPLY_DONE);
  EcatClientChannelClose(third);
  settle();
  // Tag 0 belongs to neither test client, and the list is answered all the same. kMine and kOther
  // are both gone, which leaves the library's master.
  ASSERT_EQ(run(0, SRB_REQUEST_LIST, nullptr), SRB_REPLY_LIST);
  EXPECT_EQ(request.u.list.count, 1u);
}

// The whole way: the client sends its request record, the server hands it
// to the processor with the sender's tag and sends the reply back.
TEST_F(SrbRequest, RequestsAndRepliesTravelOverTheChannel) {
  // One thread plays both sides, so the steps must keep this order: client send, service receive,
  // processing, service send, client receive.
  const auto roundtrip = [&](SRBRequest r) {
    uint32_t id = 0;
    EXPECT_EQ(EcatClientChannelSend(me, &r, sizeof r, &id, 0), ECAT_S_OK);
    SRBRequest received{};
    uint32_t n = 0, messageId = 0;
    EXPECT_EQ(EcatServiceChannelReceive(service, &received, sizeof received, &n, &messageId, 0), ECAT_S_OK);
    EXPECT_EQ(n, sizeof received);
    EXPECT_EQ(messageId, id);
    // The sender's tag sits in bits 8 to 15 of the message id: 0x0205, for example, shifts to
    // 0x02, tag 2.
    EXPECT_EQ(SRBManagerMainProc(service, registry, static_cast<uint8_t>(messageId >> 8), &received), ECAT_S_OK);
    // The reply goes out under the request's message id, and the client checks for that same id
    // when it receives.
    EXPECT_EQ(EcatServiceChannelSend(service, &received, sizeof received, messageId, 0), ECAT_S_OK);
    SRBRequest reply{};
    uint32_t answered = 0;
    EXPECT_EQ(EcatClientChannelReceive(me, &reply, sizeof reply, &n, &answered, 0), ECAT_S_OK);
    EXPECT_EQ(answered, id);
    return reply;
  };
  SRBRequest r{};
  r.command = SRB_REQUEST_REGISTER;
  r.master = reinterpret_cast<uintptr_t>(kMine);
  r.u.limit = 4;
  EXPECT_EQ(roundtrip(r).command, SRB_REPLY_DONE);
  r = {};
  r.command = SRB_REQUEST_BIND;
  r.master = reinterpret_cast<uintptr_t>(kMine);
  std::strcpy(r.u.text.name, "DCAdjustment");
  EXPECT_EQ(roundtrip(r).command, SRB_REPLY_DONE);
  r = {};
  r.command = SRB_REQUEST_LIST;
  const SRBRequest listed = roundtrip(r);
  EXPECT_EQ(listed.command, SRB_REPLY_LIST);
  EXPECT_EQ(listed.u.list.count, 2u);
  r = {};
  r.command = SRB_REQUEST_UNREGISTER;
  r.master = reinterpret_cast<uintptr_t>(kLibraryMaster);
  // A refusal travels like any other reply: each channel call still succeeds, and only the record
  // tells the client that it failed.
  const SRBRequest refused = roundtrip(r);
  EXPECT_EQ(refused.command, SRB_REPLY_FAILED);
  EXPECT_EQ(refused.u.code, ECAT_E_FAIL);
}

}  // namespace srb_request_test
}  // namespace
