// Diagnostics helpers shared by the passes, the readers and their tests.
#pragma once

#include <cstdint>

#include "ravn/master/diag_records.h"
#include "ravn/master/master.h"

namespace ravn::diag {

// The ESC error counters as the slave keeps them.
struct error_counters {
  struct port {
    uint8_t rxErrors;
    uint8_t invalidFrames;
    uint8_t lostLinks;
    uint8_t forwardedRxErrors;
  } ports[4];
  uint8_t processingUnit;
  uint8_t pdi;
};

// Registers 0x0300-0x0313 as read in one 20-byte datagram.
constexpr uint16_t kErrorCountersAddress = 0x0300;
constexpr uint16_t kErrorCountersLength = 20;
error_counters decode_error_counters(const uint8_t* registers);
// The counters into the 40-byte record's counter bytes (20-37).
void fill_counters(const error_counters& counters, _ECAT_SLAVE_DIAGNOSTIC_INFO* record);

// The read rule, under ECAT_DIAGNOSTICS: with new data the word is taken
// (its other bits latched for later readers) and cleared; without, the word
// with the latched bits.
uint32_t read_word(tagEcatMaster* master);
// The master record's written fields: word by the read rule, line state, the
// two found counts, the reserved words 0. Other bytes stay as passed.
void fill_master_record(tagEcatMaster* master, _ECAT_MASTER_DIAGNOSTIC_INFO* record);

}  // namespace ravn::diag
