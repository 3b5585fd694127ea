// The log sub-command: prints the card's log FIFO of one channel, once or
// continuously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "dexo/fifo.h"
#include "ravn/api_ecat.h"

class pcie_log {
 public:
  // args: "log", alias, channel, optionally -a / --always.
  pcie_log(int argc, char **argv);
  // The channel handle the run opened; null when none. The entry closes it.
  ECAT_HANDLE handle() const { return ecat_dev_; }
  // 0 when the log was read, 1 otherwise.
  int status() const { return status_; }

  static void helpString(char **argv);

 private:
  ECAT_HANDLE ecat_dev_ = nullptr;
  int status_ = 1;
};

namespace cardtool {

// True for a third word that selects continuous reading.
bool log_always_word(const char *word);

// The card's log FIFO as the header describes it, with the counter block the
// reader checks before each pass.
struct card_log {
  std::unique_ptr<dexo::fifo_basic> fifo;
  uint32_t *counters = nullptr;
  uint32_t slots = 0;
};

// The log FIFO that the header at byte 264 of a mailbox block of block_size
// bytes describes. The header comes from card memory: every field that
// places memory is checked against the block, and the records, slot states
// and counters against the header and each other, before anything is
// touched. No fifo and the line to print when the header is refused.
card_log bind_card_log(uint8_t *block, size_t block_size, std::string *refusal);

// Prints records until the first empty read, at most one ring's worth, or,
// when always is set, until the process ends (polling every millisecond).
// Each record's text is written as it stands and flushed. Before each
// record the counters are checked: a distance above the slot count stops
// the print, false and the line to print.
bool print_card_log(card_log &log, bool always, FILE *out, std::string *refusal);

}  // namespace cardtool
