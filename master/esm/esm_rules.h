// The state machine's rules that need no master: time arithmetic, transition
// codes, the master-state rule, item limits and time-outs, the start-time
// fill. The state machine and its tests share them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravn::esm {

// Millisecond clock of the state machine: OSAL monotonic ns / 1,000,000,
// truncated to 32 bits.
uint32_t now_ms();
// A time T has passed when (int32)(now - T) > 0: right across the wrap.
constexpr bool time_passed(uint32_t now, uint32_t t) { return static_cast<int32_t>(now - t) > 0; }

// (from << 8) | to on the low nibbles: the done mark never reaches a code.
constexpr uint16_t transition_code(uint8_t current, uint8_t target) {
  return static_cast<uint16_t>(((current & 0x0Fu) << 8) | (target & 0x0Fu));
}

// INIT->PREOP and INIT->BOOT run the mailbox part after the ESC commands (the
// mailbox only works once the slave has left INIT); every other transition
// runs it first.
constexpr bool mailbox_after_commands(uint16_t transition) {
  return transition == 0x0102 || transition == 0x0103;
}

// The master's current state from its slaves' states and its requested state:
// INIT without slaves; else, over the distinct low nibbles lowest first, the
// first equal to the requested gives the requested, the first ranking above it
// is taken, and when all rank below the highest is. This makes "requested OP
// with slaves in PREOP and OP" report OP: one slave at the target is enough.
uint8_t master_state(const uint8_t* states, size_t count, uint8_t requested);

// ENI Retries 1-65534 is the limit; 0, absent (0) or 65535 give 3 tries.
constexpr uint16_t retry_limit(uint16_t retries) { return retries >= 1 && retries <= 65534 ? retries : 3; }

// Extra validation time and earliest-send delay E = X * T / 1,000,000 (ms),
// X the INI "master.statemachine.initcmdvalidationtimeout", T the command's
// validation time-out in ms.
constexpr uint32_t validation_extra_ms(uint32_t x, uint32_t timeoutMs) {
  return static_cast<uint32_t>(static_cast<uint64_t>(x) * timeoutMs / 1000000u);
}

// The DC start time of cyclic operation plus the slave's shift into a command
// writing 0x0990, little-endian: 8 bytes when it holds 8, 4 when it holds 4,
// nothing otherwise. Answers the bytes written.
size_t fill_start_time(uint8_t* data, size_t length, uint64_t startTime, uint64_t shift);

// What the retry and time-out check makes of one pending item.
enum class item_outcome {
  keep,         // still pending
  retries_out,  // no validation: attempts reached the limit (error entry 4)
  timed_out,    // validation time-out, or the AL error flag held past its deadline (entry 2)
};

struct item_view {
  bool validate;
  bool readsAlStatus;  // an init command reading ADO 0x0130
  bool alError;
  uint16_t attempts;
  uint16_t retryLimit;  // 0 never runs out
  uint32_t deadline;
  uint32_t errorFlagDeadline;
};

item_outcome check_item(const item_view& item, uint32_t now);

// The slave's error word after a failed transition: the init-command bit
// 0x10 ORed in, or alone when the clear-on-next-error flag is set (which the
// caller then clears).
constexpr uint32_t error_word_after_failure(uint32_t word, bool clearOnNext) {
  return clearOnNext ? 0x10u : (word | 0x10u);
}

}  // namespace ravn::esm
