// The client side of a channel link: hello on open, goodbye on close, data
// messages with the tag the server gave.
#include <cstring>

#include "channels/channels_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

// State of one link to a server. It is allocated as raw memory and zeroed with memset, so no
// member may need a constructor. Sending and receiving share the one buffer, so two calls on the
// same context must not overlap.
struct tagEcatClientChannelContext {
  uint8_t tag;
  void* channel;
  uint16_t sequence;
  uint8_t buffer[ECAT_CHANNEL_MAX_MESSAGE];
};

namespace {

constexpr uint32_t kCloseTimeout = 1000000000u;
constexpr uint32_t kHelloTimeout = 1000000000u;
constexpr uint32_t kHelloSize = 4;
// One kind byte, the tag, two bytes echoed from the hello, then a four-byte result.
constexpr uint32_t kHelloReplySize = 8;

// The channel has to be closed first, because its pointer lives in the memory that is freed next.
void drop(tagEcatClientChannelContext* c) {
  EcatChannelClose(c->channel);
  EcatFreeEx(c);
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatCreateClientChannelContext(tagEcatClientChannelContext** context) {
  if (context == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* c = static_cast<tagEcatClientChannelContext*>(EcatMallocEx(sizeof(tagEcatClientChannelContext)));
  if (c == nullptr) return ECAT_E_OUTOFMEMORY;
  // Zeroing leaves the sequence at 0, so the first new message carries 1.
  std::memset(c, 0, sizeof *c);
  *context = c;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatClearClientChannelContext(tagEcatClientChannelContext* context) {
  if (context == nullptr) return ECAT_E_INVALIDARG;
  // Frees memory only. An open channel stays open, so a connected context belongs in
  // EcatClientChannelClose instead.
  EcatFreeEx(context);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatClientChannelOpen(const char* name, tagEcatClientChannelContext** context) {
  if (context == nullptr) return ECAT_E_INVALIDPOINTER;
  *context = nullptr;
  tagEcatClientChannelContext* c = nullptr;
  EcatResult r = EcatCreateClientChannelContext(&c);
  if (ECAT_FAILED(r)) return r;
  r = EcatChannelOpen(name, &c->channel);
  if (ECAT_FAILED(r)) {
    // No channel was opened, so only the memory is released; drop would try to close one.
    EcatFreeEx(c);
    return r;
  }
  const uint8_t hello[kHelloSize] = {ECAT_CHANNEL_KIND_HELLO, 0, 0, 0};
  r = EcatChannelSendFullMessage(c->channel, hello, sizeof hello, kHelloTimeout);
  uint32_t n = 0;
  // Each step runs only while r is good, so the first failure is kept and ends in the shared drop
  // below.
  if (!ECAT_FAILED(r)) r = EcatChannelReceiveFullMessage(c->channel, c->buffer, sizeof c->buffer, &n, kHelloTimeout);
  if (!ECAT_FAILED(r) && n < kHelloReplySize) r = ECAT_E_FAIL;
  if (!ECAT_FAILED(r)) {
    uint32_t result = 0;
    std::memcpy(&result, c->buffer + 4, sizeof result);
    // The server can refuse inside a delivered reply, for example with ECAT_E_BUSY when no tag is
    // free.
    if ((result & ECAT_ERROR_BIT) != 0) r = static_cast<EcatResult>(result);
  }
  if (ECAT_FAILED(r)) {
    drop(c);
    return r;
  }
  c->tag = c->buffer[1];
  *context = c;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatClientChannelClose(tagEcatClientChannelContext* context) {
  if (context == nullptr) return ECAT_E_INVALIDARG;
  const uint8_t bye[kHelloSize] = {ECAT_CHANNEL_KIND_CLOSE, context->tag, 0, 0};
  // The result is ignored on purpose: the context is released even if the server can't be told.
  EcatChannelSendFullMessage(context->channel, bye, sizeof bye, kCloseTimeout);
  drop(context);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatClientChannelSend(tagEcatClientChannelContext* c, const void* payload, uint32_t length,
                                             uint32_t* messageId, uint32_t timeout) {
  if (c == nullptr || messageId == nullptr || (payload == nullptr && length != 0)) return ECAT_E_INVALIDPOINTER;
  if (length > ECAT_CHANNEL_MAX_PAYLOAD) return ECAT_E_INVALIDARG;
  uint32_t id = *messageId;
  if (id == 0) {
    // After 65535 the counter wraps to 0 and is moved on to 1. A caller's non-zero id skips this
    // and is sent unchanged, which lets a reply keep its id.
    if (++c->sequence == 0) ++c->sequence;
    // The low byte goes first: sequence 0x0102 with tag 3 gives the bytes kind, 3, 0x02, 0x01.
    const uint8_t head[4] = {ECAT_CHANNEL_KIND_DATA, c->tag, static_cast<uint8_t>(c->sequence),
                             static_cast<uint8_t>(c->sequence >> 8)};
    std::memcpy(&id, head, sizeof id);
  }
  const uint32_t n = ravn::channels::frame(c->buffer, id, payload, length);
  const EcatResult r = EcatChannelSendFullMessage(c->channel, c->buffer, n, timeout);
  // On failure the caller's id stays as it was, though a new sequence number is already used up.
  if (!ECAT_FAILED(r)) *messageId = id;
  return r;
}

RAVN_EXPORT EcatResult EcatClientChannelReceive(tagEcatClientChannelContext* c, void* buffer, uint32_t size,
                                                uint32_t* length, uint32_t* messageId, uint32_t timeout) {
  if (c == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t n = 0;
  const EcatResult r = EcatChannelReceiveFullMessage(c->channel, c->buffer, sizeof c->buffer, &n, timeout);
  if (ECAT_FAILED(r)) return r;
  // unframe subtracts the header size from n, and a smaller unsigned n would wrap to a huge
  // payload length.
  if (n < ECAT_CHANNEL_HEADER_SIZE) return ECAT_E_FAIL;
  ravn::channels::unframe(c->buffer, n, buffer, size, length);
  c->tag = c->buffer[1];
  if (messageId != nullptr) std::memcpy(messageId, c->buffer, sizeof *messageId);
  return r;
}

}  // extern "C"
