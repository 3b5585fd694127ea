// The card's log as the stand-in firmware writes it: a dexo log FIFO in each
// channel's mailbox block (header at byte 264, records, slot states and
// counters behind the rings), one line per event the stand-in handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dexo/fifo.h"
#include "ravnsim/card.h"

namespace ravnsim::card {

struct log_fifo_options {
  dexo::fifo_kind kind = dexo::fifo_kind::override_simple;  // readers never consume
  uint32_t slots = 256;                                     // a power of two
  uint32_t start = 0;                                       // first count of every counter
};

// Lays the channel's log FIFO out afresh behind its rings. When it does not
// fit the block the header stays zero (no log) and the reason is given.
bool log_fifo_layout(channel &ch, const log_fifo_options &options, std::string *error = nullptr);

// Appends one line (at most 126 bytes are kept); false when the channel has
// no log or a consuming FIFO is full.
bool card_log(channel &ch, std::string_view text);
__attribute__((format(printf, 2, 3))) void card_logf(channel &ch, const char *format, ...);
// The line on every channel of a board of the card.
void card_log_board(const card &c, unsigned board, std::string_view text);

// Default layout on every channel of the card; the writers stop with stop_card_log.
void install_card_log(card &c);
void stop_card_log(card &c);

// Control commands (see card_control.h for the framing):
//   log <b> <c> <text...>              append a line
//   log-fifo <b> <c> simple|multi|override_simple|override_multi [slots=N] [start=N]
// nullopt when the words name neither.
std::optional<std::string> log_control(channel &ch, const std::vector<std::string_view> &words);

}  // namespace ravnsim::card
