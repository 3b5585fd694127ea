// Service side of the card stand-in: the mailbox services a host asks of the
// master (CoE SDO, FoE between a slave and the channel's card files, states,
// identity, diagnostics, link status, EEPROM and ESC memory, the last-error
// texts). The handlers read the request's fields and keep the answer-room
// rules and the records; the channel's back-end answers for the slaves (what
// the scripted one puts in the records: scripted_backend.h). A text-less
// last-error query answers 2 ("No more items").
#pragma once

#include <ravnsim/card.h>

#include <optional>
#include <string>

namespace ravnsim::card {

// Registers the handlers on the card's dispatcher.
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
