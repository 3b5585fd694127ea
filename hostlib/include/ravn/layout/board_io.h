// Board-level card words beside the mailbox rings: the board's words in
// bar2_config (version, reset request, liveness, heartbeats, host time) and the
// register map of the digital I/O unit in BAR1. Shared by the host library and
// the card stand-in; constants and records only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ravn/layout/bar.h"

// ---------------------------------------------------------------------------
// BAR2: board words of bar2_config (byte offsets from BAR2)
// ---------------------------------------------------------------------------

// Config compatible version word; read by the version-word rule.
inline constexpr uint32_t BAR2_CONFIG_VERSION = 4;
// What the library works with, after the version-word rule.
inline constexpr uint32_t BOARD_CONFIG_COMPATIBLE_VERSION = 0x06000000;
inline constexpr uint32_t BOARD_MAILBOX_COMPATIBLE_VERSION = 1;
// The raw Config word (masked) a card needs to take a board reset request.
inline constexpr uint32_t BOARD_RESET_CONFIG_MASK = 0xFF0000FF;
inline constexpr uint32_t BOARD_RESET_MIN_CONFIG = 0x07000000;

inline constexpr unsigned BOARD_HEARTBEATS = 4;

// Card-side name of a firmware image before the board-update command.
inline constexpr char BOARD_UPDATE_FILE[] = "updateFile";

// The words from the board reset request on; the card owns all of them but the
// request and the two host-time words, which the host writes.
struct bar2_board_words {
  uint32_t reset_request;                 // host writes 1, the card resets and clears it
  uint32_t board_dead;                    // 0 while the card runs
  uint32_t heartbeat[BOARD_HEARTBEATS];   // advanced by the running card
  uint64_t host_time_ns;                  // host time, ns since 1970 UTC
  int32_t host_utc_offset;                // host's local offset to UTC, seconds
  uint32_t reserved;
};
inline constexpr uint32_t BAR2_BOARD_WORDS = 392;
static_assert(offsetof(bar2_board_words, reset_request) == 0);
static_assert(offsetof(bar2_board_words, board_dead) == 4);
static_assert(offsetof(bar2_board_words, heartbeat) == 8);
static_assert(offsetof(bar2_board_words, host_time_ns) == 24);
static_assert(offsetof(bar2_board_words, host_utc_offset) == 32);
static_assert(sizeof(bar2_board_words) == 40);

inline constexpr uint32_t BAR2_BOARD_RESET = BAR2_BOARD_WORDS;
inline constexpr uint32_t BAR2_BOARD_DEAD = BAR2_BOARD_WORDS + offsetof(bar2_board_words, board_dead);
inline constexpr uint32_t BAR2_HEARTBEAT = BAR2_BOARD_WORDS + offsetof(bar2_board_words, heartbeat);
inline constexpr uint32_t BAR2_HOST_TIME_NS =
    BAR2_BOARD_WORDS + offsetof(bar2_board_words, host_time_ns);
inline constexpr uint32_t BAR2_HOST_UTC_OFFSET =
    BAR2_BOARD_WORDS + offsetof(bar2_board_words, host_utc_offset);
// The board words must stay beyond the fields bar2_config names.
static_assert(BAR2_BOARD_WORDS >= sizeof(bar2_config));
static_assert(BAR2_BOARD_DEAD == 396);
static_assert(BAR2_HEARTBEAT == 400);
static_assert(BAR2_HOST_TIME_NS == 416 && BAR2_HOST_TIME_NS % 8 == 0);
static_assert(BAR2_HOST_UTC_OFFSET == 424);
// BAR2 bytes the board functions touch.
inline constexpr uint32_t BAR2_BOARD_WORDS_END = BAR2_BOARD_WORDS + sizeof(bar2_board_words);

// ---------------------------------------------------------------------------
// BAR1: digital I/O unit (byte offsets from BAR1; 32-bit registers unless noted)
// ---------------------------------------------------------------------------

inline constexpr unsigned BOARD_IO_CHANNELS = 4;  // PWM channels, pulse channels, latches

// Output enable: two bits per pulse channel from bit 15 down, one bit per PWM
// channel from bit 0 up.
inline constexpr uint32_t BAR1_IO_OUTPUT_ENABLE = 0x54;
constexpr uint32_t bar1_pulse_enable_bits(unsigned a) { return 0xC000u >> (2 * a); }
constexpr uint32_t bar1_pwm_enable_bit(unsigned a) { return 1u << a; }
static_assert(bar1_pulse_enable_bits(3) == 0x0300);

inline constexpr uint32_t BAR1_IO_DO = 0x58;  // digital outputs
inline constexpr uint32_t BAR1_IO_DI = 0x6C;  // digital inputs

// PWM channel a: period and high time in 125 MHz ticks, each split into two
// registers of 16 bits (low half, high half).
inline constexpr uint32_t BAR1_PWM_BASE = 216;
inline constexpr uint32_t BAR1_PWM_STRIDE = 16;
inline constexpr uint32_t BAR1_PWM_PERIOD_LO = 0;
inline constexpr uint32_t BAR1_PWM_PERIOD_HI = 4;
inline constexpr uint32_t BAR1_PWM_HIGH_LO = 8;
inline constexpr uint32_t BAR1_PWM_HIGH_HI = 12;
constexpr uint32_t bar1_pwm(unsigned a, uint32_t reg) { return BAR1_PWM_BASE + BAR1_PWM_STRIDE * a + reg; }
inline constexpr uint32_t BAR1_PWM_END = BAR1_PWM_BASE + BAR1_PWM_STRIDE * BOARD_IO_CHANNELS;
static_assert(bar1_pwm(3, BAR1_PWM_HIGH_HI) == 276 && BAR1_PWM_END == 280);

// Latches.
inline constexpr uint32_t BAR1_LATCH_ENABLE = 0x120;
inline constexpr uint32_t BAR1_LATCH_CONFIG = 0x124;  // latch mode or sequence-latch mode
inline constexpr uint32_t BAR1_LATCH_RUN = 0x128;     // 1 run, 0 stop
inline constexpr uint32_t BAR1_LATCH_CLEAR = 0x12C;   // write 1
inline constexpr uint32_t BAR1_LATCH_STATE = 0x130;   // bit i = latch i
inline constexpr uint32_t BAR1_LATCH_VALUE = 308;     // + 8i: low word, high word
inline constexpr uint32_t BAR1_LATCH_PORT_SELECT = 0x154;
inline constexpr uint32_t BAR1_SEQ_LATCH_COUNT = 0x158;
inline constexpr uint32_t BAR1_SEQ_LATCH_SELECT = 348;  // + 4i
inline constexpr uint32_t BAR1_SEQ_LATCH_VALUE = 364;   // + 8i: low word, high word
constexpr uint32_t bar1_latch_value(unsigned i) { return BAR1_LATCH_VALUE + 8 * i; }
constexpr uint32_t bar1_seq_latch_select(unsigned i) { return BAR1_SEQ_LATCH_SELECT + 4 * i; }
constexpr uint32_t bar1_seq_latch_value(unsigned i) { return BAR1_SEQ_LATCH_VALUE + 8 * i; }
static_assert(bar1_latch_value(3) + 8 == BAR1_LATCH_PORT_SELECT);
static_assert(bar1_seq_latch_select(3) + 4 == BAR1_SEQ_LATCH_VALUE);

inline constexpr uint32_t BOARD_LATCH_MODE_MAX = 21;
inline constexpr uint32_t BOARD_SEQ_LATCH_MODE_MIN = 23;
inline constexpr uint32_t BOARD_SEQ_LATCH_MODE_MAX = 136;
inline constexpr uint32_t BOARD_SEQ_LATCH_COUNT_LIMIT = 1024;  // counts stay below

// Pulse channel a: two settings the card interprets, period and high time in ticks.
inline constexpr uint32_t BAR1_PULSE_BASE = 396;
inline constexpr uint32_t BAR1_PULSE_STRIDE = 16;
inline constexpr uint32_t BAR1_PULSE_FIRST = 0;
inline constexpr uint32_t BAR1_PULSE_SECOND = 4;
inline constexpr uint32_t BAR1_PULSE_PERIOD = 8;
inline constexpr uint32_t BAR1_PULSE_HIGH = 12;
constexpr uint32_t bar1_pulse(unsigned a, uint32_t reg) {
  return BAR1_PULSE_BASE + BAR1_PULSE_STRIDE * a + reg;
}
static_assert(bar1_seq_latch_value(3) + 8 == BAR1_PULSE_BASE);
inline constexpr uint32_t BAR1_PULSE_START = 0x1CC;  // bit a starts channel a
static_assert(bar1_pulse(3, BAR1_PULSE_HIGH) + 4 == BAR1_PULSE_START);
inline constexpr uint32_t BAR1_PULSE_COUNT = 464;    // + 4a: pulses to emit
constexpr uint32_t bar1_pulse_count(unsigned a) { return BAR1_PULSE_COUNT + 4 * a; }
inline constexpr uint32_t BAR1_PULSE_POLARITY = 0x1E0;  // bit a
static_assert(bar1_pulse_count(3) + 4 == BAR1_PULSE_POLARITY);
inline constexpr uint32_t BAR1_LATCH_COUNTER_RESET = 0x1E4;  // 8-bit write of 1
inline constexpr uint32_t BAR1_IO_END = BAR1_LATCH_COUNTER_RESET + 4;
static_assert(BAR1_IO_END == BAR1_MIN_SIZE);

// The I/O unit counts in ticks of a 125 MHz clock.
inline constexpr uint32_t BOARD_IO_CLOCK_HZ = 125000000;
