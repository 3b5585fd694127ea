// The server side of a channel link: accepts clients, gives each a one-byte
// tag on its hello, and hands the server each client's data messages.
#include <cstring>
#include <new>
#include <vector>

#include "channels/channels_internal.h"
#include "ravn/master/error.h"

namespace {

constexpr uint32_t kWaitMask = 0x50;
// Used both to fill a caller's attributes and when EcatServiceChannelCreate gets none.
constexpr uint32_t kDefaultAttribute1 = 512;
constexpr uint32_t kDefaultAttribute2 = 32;
// Both the point where the counter wraps and the number of tries, which fits because tags run from
// 1 to 255.
constexpr uint8_t kLastTag = 255;

// One accepted connection. The entry owns its channel, so whoever removes or overwrites it must
// close the channel first. The sysId recognises a process that connects again.
struct Client {
  void* channel;
  uint64_t sysId;
  uint32_t id;  // never 0
  uint8_t tag;  // 0 until the hello
};

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// The server's channel and its clients. Receive and send share the one buffer, so a received
// message is gone after the next call of either.
struct tagEcatServiceChannel {
  void* server = nullptr;
  // next_tag advances before it hands out a value, so the first tag given is 2.
  uint8_t tagCounter = 1;
  uint32_t clientIdCounter = 0;
  std::vector<Client> clients;  // in connection order
  uint8_t buffer[ECAT_CHANNEL_MAX_MESSAGE] = {};
};

namespace {

uint32_t next_client_id(tagEcatServiceChannel* s) {
  // After 0xFFFFFFFF the counter wraps to 0 and moves on to 1, which keeps 0 free.
  if (++s->clientIdCounter == 0) ++s->clientIdCounter;
  return s->clientIdCounter;
}

bool tag_held(const tagEcatServiceChannel* s, uint8_t tag) {
  for (const Client& c : s->clients)
    if (c.tag == tag) return true;
  return false;
}

// The counter's next value; after 255 it restarts at 1. A tag a connected
// client holds is skipped, so no two clients share one: 0 when all are held.
uint8_t next_tag(tagEcatServiceChannel* s) {
  for (int tries = 0; tries < kLastTag; ++tries) {
    // With the counter at 254, the next tries are 255 and then 1. The 255 tries visit each tag
    // once.
    s->tagCounter = s->tagCounter == kLastTag ? 1 : static_cast<uint8_t>(s->tagCounter + 1);
    if (!tag_held(s, s->tagCounter)) return s->tagCounter;
  }
  return 0;
}

void remove_client(tagEcatServiceChannel* s, size_t i) {
  EcatChannelClose(s->clients[i].channel);
  // Erasing shifts later clients down by one, so indexes and references into the list must be
  // looked up again.
  s->clients.erase(s->clients.begin() + static_cast<std::ptrdiff_t>(i));
}

void accept_all(tagEcatServiceChannel* s) {
  void* incoming = nullptr;
  // Takes all waiting connections in one go and stops at the first answer that is not ECAT_S_OK or
  // brings no channel.
  while (EcatChannelCheckIncomingConnections(s->server, &incoming) == ECAT_S_OK && incoming != nullptr) {
    const uint64_t sysId = EcatChannelGetSysId(incoming);
    Client* known = nullptr;
    for (Client& c : s->clients)
      if (c.sysId == sysId) known = &c;
    if (known != nullptr) {
      // The same process again: its old connection is gone; it says hello anew.
      EcatChannelClose(known->channel);
      *known = Client{incoming, sysId, next_client_id(s), 0};
    } else {
      s->clients.push_back(Client{incoming, sysId, next_client_id(s), 0});
    }
    // Cleared so that a call which leaves it unwritten can't pass the last channel off as a new
    // one.
    incoming = nullptr;
  }
}

void reply_hello(tagEcatServiceChannel* s, Client& c, const uint8_t* hello) {
  const uint8_t tag = next_tag(s);
  // Without a free tag the client is told ECAT_E_BUSY and keeps tag 0, so a later hello from it is
  // tried again.
  const uint32_t result = tag != 0 ? ECAT_S_OK : ECAT_E_BUSY;
  uint8_t reply[8] = {ECAT_CHANNEL_KIND_HELLO_REPLY, tag, hello[2], hello[3]};
  std::memcpy(reply + 4, &result, sizeof result);
  c.tag = tag;
  EcatChannelSendFullMessage(c.channel, reply, sizeof reply, 0);
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatServiceChannelAttributesInitDefaults(tagEcatServiceChannelAttributes* attributes) {
  if (attributes == nullptr) return ECAT_E_INVALIDPOINTER;
  *attributes = {kDefaultAttribute1, kDefaultAttribute2};
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatServiceChannelCreate(const tagEcatServiceChannelAttributes* attributes, const char* name,
                                                tagEcatServiceChannel** service) {
  if (service == nullptr) return ECAT_E_INVALIDPOINTER;
  *service = nullptr;
  tagEcatServiceChannelAttributes a{kDefaultAttribute1, kDefaultAttribute2};
  if (attributes != nullptr) a = *attributes;
  auto* s = new (std::nothrow) tagEcatServiceChannel;
  if (s == nullptr) return ECAT_E_OUTOFMEMORY;
  const EcatResult r = EcatChannelCreate(name, a.attribute1, a.attribute2, &s->server);
  if (ECAT_FAILED(r)) {
    // The server channel was never created, so there is nothing to close.
    delete s;
    return r;
  }
  *service = s;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatServiceChannelDestroy(tagEcatServiceChannel* service) {
  if (service == nullptr) return ECAT_S_OK;
  // The clients' channels are closed before the server's, and the list goes last with the service.
  for (const Client& c : service->clients) EcatChannelClose(c.channel);
  EcatChannelClose(service->server);
  delete service;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatServiceChannelReceive(tagEcatServiceChannel* s, void* buffer, uint32_t size,
                                                 uint32_t* length, uint32_t* messageId, uint32_t timeout) {
  if (s == nullptr) return ECAT_E_INVALIDPOINTER;
  // Slot 0 is the server and slot i + 1 is client i, so one wait covers new connections and
  // messages alike.
  std::vector<void*> channels{s->server};
  for (const Client& c : s->clients) channels.push_back(c.channel);
  std::vector<uint32_t> masks(channels.size(), kWaitMask);
  EcatResult r =
      EcatChannelWaitStateChange(channels.data(), static_cast<uint32_t>(channels.size()), masks.data(), timeout);
  if (ECAT_FAILED(r)) return r;
  if ((masks[0] & ECAT_CHANNEL_EVENT_CLOSED) != 0) return 0x8048u;
  // Events of the clients known before the wait, by their channels.
  std::vector<std::pair<void*, uint32_t>> events;
  // Events are kept by channel because accepting and removing change the list, and its indexes no
  // longer match the masks. Clients accepted in this call have no event here and are read on a
  // later one.
  for (size_t i = 1; i < channels.size(); ++i) events.emplace_back(channels[i], masks[i]);
  if ((masks[0] & ECAT_CHANNEL_EVENT_READY) != 0) accept_all(s);
  if (s->clients.empty()) return ECAT_S_NO_MORE_ITEMS;

  for (const auto& [channel, event] : events) {
    size_t i = 0;
    while (i < s->clients.size() && s->clients[i].channel != channel) ++i;
    if (i == s->clients.size()) continue;  // replaced by a reconnection
    if ((event & ECAT_CHANNEL_EVENT_CLOSED) != 0) {
      remove_client(s, i);
      continue;
    }
    if ((event & ECAT_CHANNEL_EVENT_READY) == 0) continue;
    uint32_t n = 0;
    r = EcatChannelReceiveFullMessage(channel, s->buffer, sizeof s->buffer, &n, timeout);
    // This code on a receive is taken as a lost link and removes the client. Other failures leave
    // it connected and go on to the next.
    if (r == 0x8041u) {
      remove_client(s, i);
      continue;
    }
    // The id takes four bytes, so anything shorter can't be read as a message.
    if (ECAT_FAILED(r) || n < 4) continue;
    const uint8_t kind = s->buffer[0];
    // Written before the kind is examined, so a hello or goodbye changes it too. It belongs to a
    // message only when the call returns ECAT_S_OK.
    if (messageId != nullptr) *messageId = read_u32(s->buffer);
    if ((kind & 0x10u) != 0) {
      // A client that already has a tag gets no second one: its repeated hello is dropped without
      // a reply.
      if (s->clients[i].tag == 0) reply_hello(s, s->clients[i], s->buffer);
      continue;
    }
    if ((kind & 0x20u) != 0) {
      remove_client(s, i);
      continue;
    }
    // Data is cut to the caller's buffer.
    if ((kind & 0x40u) != 0 && n >= ECAT_CHANNEL_HEADER_SIZE)
      ravn::channels::unframe(s->buffer, n, buffer, size, length);
    // One message per call: events of the remaining clients are dropped here and must be reported
    // again by the next wait.
    return ECAT_S_OK;
  }
  return ECAT_S_NO_MORE_ITEMS;
}

RAVN_EXPORT EcatResult EcatServiceChannelSend(tagEcatServiceChannel* s, const void* payload, uint32_t length,
                                              uint32_t messageId, uint32_t timeout) {
  if (s == nullptr || (payload == nullptr && length != 0)) return ECAT_E_INVALIDPOINTER;
  if (length > ECAT_CHANNEL_MAX_PAYLOAD) return ECAT_E_INVALIDARG;
  const uint32_t n = ravn::channels::frame(s->buffer, messageId, payload, length);
  // The tag is byte 1 of the id that frame has just written. Passing back a received id with tag 3
  // there therefore reaches the client holding tag 3.
  const uint8_t tag = s->buffer[1];
  for (const Client& c : s->clients)
    if (c.tag == tag && tag != 0) return EcatChannelSendFullMessage(c.channel, s->buffer, n, timeout);
  return ECAT_E_INVALIDARG;
}

RAVN_EXPORT EcatResult EcatServiceChannelCheckClientIsAlive(tagEcatServiceChannel* s, uint32_t clientId,
                                                            uint8_t* alive) {
  if (s == nullptr || alive == nullptr) return ECAT_E_INVALIDPOINTER;
  *alive = 0;
  // Alive means still in the list. Lost clients are removed only during a receive, so the answer
  // is as fresh as the last one. A reconnected client has a new id, and its old one gives 0.
  for (const Client& c : s->clients)
    if (c.id == clientId) *alive = 1;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatServiceChannelGetClientId(tagEcatServiceChannel* s, uint8_t tag, uint32_t* clientId) {
  if (s == nullptr || clientId == nullptr) return ECAT_E_INVALIDPOINTER;
  // Tag 0 is refused because clients that have not said hello all hold it.
  for (const Client& c : s->clients)
    if (c.tag == tag && tag != 0) {
      *clientId = c.id;
      return ECAT_S_OK;
    }
  return ECAT_E_INVALIDARG;
}

}  // extern "C"
