// Service side of the card stand-in: the mailbox services a host asks of the
// master about the scripted slaves of a channel (slaves::model, kept by the
// bus side): CoE SDO on each slave's object dictionary, FoE between each
// slave's file store and the channel's card files, states, identity,
// diagnostics, link status, EEPROM and ESC memory, and the queue of error
// texts the last-error query hands out.
//
// What the stand-in puts in records the host passes through unread:
//   ECAT_SLAVE_INFO (56)   identity, alias and bit sizes; the rest zero
//   ECAT_DIAG_BUS (118)    u32 diagnostic word (bit 0 a slave is not in the
//                          master's state, bit 1 the bus is stopped), u32
//                          master state, u32 slaves, u32 active slaves, zeros
//   ECAT_DIAG_SLAVE (40)   u32 state, u16 AL status code, u16 DL status, u16
//                          fixed address, zeros (no port errors)
//   link status (488)      status 0, u32 neighbour count, per neighbour
//                          {name[32], u16 own port, u16 its position, 4 zero
//                          bytes, u16 its alias, u16 0, 4 zero bytes}: the
//                          slave before (port 0) and after (port 1) in line
//   SLAVE_DIAG_STATES      header = the diagnostic word above
//
// Object dictionary: entries as the slave description gives them; object
// 0x1018 (identity) answers from the slave's identity when the description
// has none, read-only. A download replaces an existing entry; one the slave
// lacks is refused as a slave would (SDO abort). Complete access covers the
// object's entries from the given subindex on, in order.
//
// EEPROM: byte addresses into the slave's image (2048 zero bytes when the
// description gives none). ESC memory: 64 KiB, zero until written; AL status
// (0x130), AL status code (0x134) and DL status (0x110) read from the model.
//
// Failures the master would trace (SDO aborts, missing FoE files, EEPROM out
// of range) queue a text for MAIL_CMD_LAST_ERROR, oldest first; an empty
// queue answers 2 ("No more items").
#pragma once

#include <ravnsim/card.h>

#include <optional>
#include <string>

namespace ravnsim::card {

// Registers the handlers on the card's dispatcher and clears the error queues
// of its channels.
void install_service_side(card &c);

// The next queued error text of a channel (tests).
std::optional<std::string> take_last_error(channel &ch);

// Card results the service side answers with.
inline constexpr uint32_t CARD_NO_MORE_ITEMS = 0x0002;
inline constexpr uint32_t CARD_INVALID_SLAVE = 0x800A;
inline constexpr uint32_t CARD_SDO_ABORTED = 0x8019;
inline constexpr uint32_t CARD_EEPROM_READ_ERROR = 0x8031;
inline constexpr uint32_t CARD_EEPROM_WRITE_ERROR = 0x8039;

inline constexpr uint32_t SERVICE_DEFAULT_EEPROM = 2048;
inline constexpr uint32_t SERVICE_ESC_SIZE = 0x10000;
inline constexpr uint32_t SERVICE_SDO_MAX = 256;

}  // namespace ravnsim::card
