// What the EoE engine, the switch and the tunnel share. Internal to the
// library and its tests.
#pragma once

#include <cstdint>

#include "ravn/master/mailbox_eoe.h"

struct tagEcatSlave;

namespace ravn::eoe {

// Records one line in the master's error store (no counter); the master
// of the engine's mailbox, nothing without one.
void report(tagEcatMailboxEoE* engine, uint16_t severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A frame lost on its way (either direction): counted, and traced with why
// unless `traced` says a line naming the fault was recorded already.
void dropped(tagEcatMailboxEoE* engine, const char* why, bool traced = false);
// The slave's position in the master's list, 0 without a slave.
int position(const tagEcatMailboxEoE* engine);
tagEcatMaster* master_of(const tagEcatMailboxEoE* engine);
// The mailbox state of the engine's mailbox (0 without one).
uint8_t mailbox_state(const tagEcatMailboxEoE* engine);
// The slave's EoE engine, nullptr without.
tagEcatMailboxEoE* engine_of(const tagEcatSlave* slave);
// Room of the write mailbox for an EoE telegram, and the largest telegram a
// read can bring (mailbox header excluded).
uint16_t write_room(const tagEcatMailboxEoE* engine);
uint16_t read_room(const tagEcatMailboxEoE* engine);
// The next value of the engine's frame counter.
uint16_t next_frame_number(tagEcatMailboxEoE* engine);
// The receive record's frame number before any frame (the wire's are 4 bits).
inline constexpr uint16_t kNoFrame = 0xFFFF;
// A forced pass: a frame being collected is lost (counted and traced), and
// the next fragment is judged as the first after a reset.
void forget_received(tagEcatMailboxEoE* engine);

inline bool is_broadcast(const uint8_t* mac) {
  for (unsigned i = 0; i < ECAT_EOE_MAC_SIZE; ++i)
    if (mac[i] != 0xFF) return false;
  return true;
}

}  // namespace ravn::eoe
