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

// The log FIFO that the header at byte 264 of a mailbox block of block_size
// bytes describes. The header comes from card memory: every field that
// places memory is checked against the block before anything is touched.
// Null and the line to print when the header is refused.
std::unique_ptr<dexo::fifo_basic> bind_card_log(uint8_t *block, size_t block_size,
                                                std::string *refusal);

// Prints records until the first empty read, or, when always is set, until
// the process ends (polling every millisecond). Each record's text is
// written as it stands and flushed.
void print_card_log(dexo::fifo_basic &fifo, bool always, FILE *out);

}  // namespace cardtool
