// The OS layer's channel functions. This system has no transport: each gives
// its fixed answer unless a test put a transport in place.
#include <atomic>

#include "channels/channels_internal.h"
#include "ravn/master/error.h"

namespace ravn::channels {
namespace {

// The entries are matched to the members of Transport by position, so both orders must change
// together. No entry touches its output pointers. The full-message entries have their own codes,
// which differ from those of the plain ones. The literals need a written return type, as a lambda
// converts only to a function pointer with the same one.
const Transport kFixed = {
    [](const char*, uint32_t, uint32_t, void**) { return ECAT_E_INVALIDARG; },
    [](const char*, void**) { return ECAT_E_INVALIDARG; },
    [](void*) { return ECAT_S_OK; },
    [](void*) -> uint64_t { return 0; },
    [](void*, void**) { return ECAT_S_NO_MORE_ITEMS; },
    [](void**, uint32_t, uint32_t*, uint32_t) { return ECAT_E_INVALIDARG; },
    [](void*, void*, uint32_t, uint32_t*, uint32_t) -> EcatResult { return 0x8048u; },
    [](void*, const void*, uint32_t, uint32_t) -> EcatResult { return 0x8048u; },
    [](void*, void*, uint32_t, uint32_t*, uint32_t) -> EcatResult { return 0x8016u; },
    [](void*, const void*, uint32_t, uint32_t) -> EcatResult { return 0x8041u; },
};

// Null stands for the fixed table, so nothing has to be installed at start.
std::atomic<const Transport*> installed{nullptr};

// The pointer is loaded once and then tested and used, so a change in between can't turn it null.
// The acquire load pairs with the release store in set_transport, which makes a newly filled table
// visible with its pointer.
const Transport& active() {
  const Transport* t = installed.load(std::memory_order_acquire);
  return t != nullptr ? *t : kFixed;
}

}  // namespace

// Gives the fixed table even while another one is installed.
const Transport& fixed_transport() { return kFixed; }

void set_transport(const Transport* transport) { installed.store(transport, std::memory_order_release); }

}  // namespace ravn::channels

using ravn::channels::active;

extern "C" {

// The table is looked up anew on each call, so swapping it while a channel is open sends that
// channel to the new table.
RAVN_EXPORT EcatResult EcatChannelCreate(const char* name, uint32_t attribute1, uint32_t attribute2, void** channel) {
  return active().create(name, attribute1, attribute2, channel);
}

RAVN_EXPORT EcatResult EcatChannelOpen(const char* name, void** channel) { return active().open(name, channel); }

RAVN_EXPORT EcatResult EcatChannelClose(void* channel) { return active().close(channel); }

RAVN_EXPORT uint64_t EcatChannelGetSysId(void* channel) { return active().get_sys_id(channel); }

RAVN_EXPORT EcatResult EcatChannelCheckIncomingConnections(void* channel, void** incoming) {
  return active().check_incoming(channel, incoming);
}

// Masks is used both ways: the service fills it before the wait and reads the events from it
// afterwards.
RAVN_EXPORT EcatResult EcatChannelWaitStateChange(void** channels, uint32_t count, uint32_t* masks, uint32_t timeout) {
  return active().wait_state_change(channels, count, masks, timeout);
}

RAVN_EXPORT EcatResult EcatChannelReceive(void* channel, void* buffer, uint32_t size, uint32_t* length,
                                          uint32_t timeout) {
  return active().receive(channel, buffer, size, length, timeout);
}

RAVN_EXPORT EcatResult EcatChannelSend(void* channel, const void* buffer, uint32_t length, uint32_t timeout) {
  return active().send(channel, buffer, length, timeout);
}

RAVN_EXPORT EcatResult EcatChannelReceiveFullMessage(void* channel, void* buffer, uint32_t size, uint32_t* length,
                                                     uint32_t timeout) {
  return active().receive_full(channel, buffer, size, length, timeout);
}

RAVN_EXPORT EcatResult EcatChannelSendFullMessage(void* channel, const void* buffer, uint32_t length,
                                                  uint32_t timeout) {
  return active().send_full(channel, buffer, length, timeout);
}

}  // extern "C"
