// Diagnostics helpers shared by the passes, the readers and their tests.
#pragma once

#include <cstdint>

#include "ravn/master/diag_records.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"

namespace ravn::diag {

// Holds the master's recursive ECAT_DIAGNOSTICS lock for a scope.
class diagnostics_lock {
 public:
  explicit diagnostics_lock(tagEcatMaster* master) : section_(master->locks[ECAT_DIAGNOSTICS]) {
    if (section_ != nullptr) EcatEnterCriticalSection(section_);
  }
  ~diagnostics_lock() {
    if (section_ != nullptr) EcatLeaveCriticalSection(section_);
  }
  diagnostics_lock(const diagnostics_lock&) = delete;
  diagnostics_lock& operator=(const diagnostics_lock&) = delete;

 private:
  tagEcatCriticalSection* section_;
};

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

// What the diagnostic pass found for one configured slave.
enum class identity_match {
  unchecked,  // no valid identification
  none,       // no detected slave matched to it
  differs,    // vendor id or product code differ
  equal,
};

struct slave_pass {
  uint32_t flags;       // new flags of the slave
  uint32_t found;       // f: this pass's bits
  uint32_t newMessages; // bits whose message is due (not held before)
  int online;           // online state to record; -1 unchanged
};

// f from the pass's findings; the flags replaced after a reader's reset mark,
// else ORed; messages only for bits the flags did not hold.
slave_pass evaluate_slave(uint32_t held, bool resetMark, bool stateDiffers, identity_match match);

// A slave's AL error bit between two auto-recovery reads.
enum class al_error_edge { none, rise, fall };
constexpr al_error_edge error_edge(bool before, uint8_t alStatus) {
  const bool now = (alStatus & 0x10u) != 0;
  return now == before ? al_error_edge::none : now ? al_error_edge::rise : al_error_edge::fall;
}
constexpr uint32_t kEventAlErrorRise = 0x10070005;
constexpr uint32_t kEventAlErrorFall = 0x40070005;
// Second argument of the two events.
constexpr uint32_t al_error_param(uint8_t alStatus, uint16_t code) { return (uint32_t{alStatus} << 16) | code; }
// The acknowledge written to AL control: the slave's state with the error bit.
constexpr uint8_t acknowledge_value(uint8_t heldByCommand, uint8_t state) {
  return static_cast<uint8_t>((heldByCommand & 0xE0u) | (state & 0x0Fu) | 0x10u);
}

}  // namespace ravn::diag
