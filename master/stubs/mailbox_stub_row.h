// The table row of a protocol whose engine does not exist yet: no engine is
// ever made, so the protocol stays listed without engine and is never chosen.
#pragma once

#include "mailbox/mailbox_internal.h"

namespace ravn::mailbox::stub {

inline void* create_none() { return nullptr; }
inline uint8_t idle(void*) { return 255; }
inline uint8_t no_init_work(void*) { return 0; }

constexpr ProtocolRow row(uint8_t type, uint8_t slot, bool wholeBuffer = false) {
  return ProtocolRow{type,    slot,    wholeBuffer, create_none, nullptr, nullptr,      idle,
                     nullptr, nullptr, nullptr,     nullptr,     nullptr, nullptr,      no_init_work};
}

}  // namespace ravn::mailbox::stub
