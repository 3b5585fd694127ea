// Board-level card words beside the mailbox rings: the board's words in
// bar2_config (version, reset request, liveness, heartbeats, host time) and the
// register map of the digital I/O unit in BAR1. Shared by the host library and
// the card stand-in; constants and records only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

#include "ravn/layout/bar.h"

// ---------------------------------------------------------------------------
// BAR2: board words of bar2_config (byte offsets from BAR2)
// ---------------------------------------------------------------------------

// Config compatible version word; read by the version-word rule.
#define BAR2_CONFIG_VERSION UINT32_C(4)
// What the library works with, after the version-word rule.
#define BOARD_CONFIG_COMPATIBLE_VERSION UINT32_C(0x06000000)
#define BOARD_MAILBOX_COMPATIBLE_VERSION UINT32_C(1)
// The raw Config word (masked) a card needs to take a board reset request.
#define BOARD_RESET_CONFIG_MASK UINT32_C(0xFF0000FF)
#define BOARD_RESET_MIN_CONFIG UINT32_C(0x07000000)

#define BOARD_HEARTBEATS 4u

// Card-side name of a firmware image before the board-update command.
#define BOARD_UPDATE_FILE "updateFile"

// The words from the board reset request on; the card owns all of them but the
// request and the two host-time words, which the host writes.
typedef struct bar2_board_words {
  uint32_t reset_request;                 // host writes 1, the card resets and clears it
  uint32_t board_dead;                    // 0 while the card runs
  uint32_t heartbeat[BOARD_HEARTBEATS];   // advanced by the running card
  uint64_t host_time_ns;                  // host time, ns since 1970 UTC
  int32_t host_utc_offset;                // host's local offset to UTC, seconds
  uint32_t reserved;
} bar2_board_words;
#define BAR2_BOARD_WORDS UINT32_C(392)
RAVN_STATIC_ASSERT(offsetof(bar2_board_words, reset_request) == 0);
RAVN_STATIC_ASSERT(offsetof(bar2_board_words, board_dead) == 4);
RAVN_STATIC_ASSERT(offsetof(bar2_board_words, heartbeat) == 8);
RAVN_STATIC_ASSERT(offsetof(bar2_board_words, host_time_ns) == 24);
RAVN_STATIC_ASSERT(offsetof(bar2_board_words, host_utc_offset) == 32);
RAVN_STATIC_ASSERT(sizeof(bar2_board_words) == 40);

#define BAR2_BOARD_RESET ((uint32_t)(BAR2_BOARD_WORDS))
#define BAR2_BOARD_DEAD ((uint32_t)(BAR2_BOARD_WORDS + offsetof(bar2_board_words, board_dead)))
#define BAR2_HEARTBEAT ((uint32_t)(BAR2_BOARD_WORDS + offsetof(bar2_board_words, heartbeat)))
#define BAR2_HOST_TIME_NS ((uint32_t)(BAR2_BOARD_WORDS + offsetof(bar2_board_words, host_time_ns)))
#define BAR2_HOST_UTC_OFFSET ((uint32_t)(BAR2_BOARD_WORDS + offsetof(bar2_board_words, host_utc_offset)))
// The board words must stay beyond the fields bar2_config names.
RAVN_STATIC_ASSERT(BAR2_BOARD_WORDS >= sizeof(bar2_config));
RAVN_STATIC_ASSERT(BAR2_BOARD_DEAD == 396);
RAVN_STATIC_ASSERT(BAR2_HEARTBEAT == 400);
RAVN_STATIC_ASSERT(BAR2_HOST_TIME_NS == 416 && BAR2_HOST_TIME_NS % 8 == 0);
RAVN_STATIC_ASSERT(BAR2_HOST_UTC_OFFSET == 424);
// BAR2 bytes the board functions touch.
#define BAR2_BOARD_WORDS_END ((uint32_t)(BAR2_BOARD_WORDS + sizeof(bar2_board_words)))

// ---------------------------------------------------------------------------
// BAR1: digital I/O unit (byte offsets from BAR1; 32-bit registers unless noted)
// ---------------------------------------------------------------------------

#define BOARD_IO_CHANNELS 4u  // PWM channels, pulse channels, latches

// Output enable: two bits per pulse channel from bit 15 down, one bit per PWM
// channel from bit 0 up.
#define BAR1_IO_OUTPUT_ENABLE UINT32_C(0x54)
RAVN_CONSTEXPR uint32_t bar1_pulse_enable_bits(unsigned a) { return 0xC000u >> (2 * a); }
RAVN_CONSTEXPR uint32_t bar1_pwm_enable_bit(unsigned a) { return 1u << a; }
RAVN_CONSTEXPR_ASSERT(bar1_pulse_enable_bits(3) == 0x0300);

#define BAR1_IO_DO UINT32_C(0x58)  // digital outputs
#define BAR1_IO_DI UINT32_C(0x6C)  // digital inputs

// PWM channel a: period and high time in 125 MHz ticks, each split into two
// registers of 16 bits (low half, high half).
#define BAR1_PWM_BASE UINT32_C(216)
#define BAR1_PWM_STRIDE UINT32_C(16)
#define BAR1_PWM_PERIOD_LO UINT32_C(0)
#define BAR1_PWM_PERIOD_HI UINT32_C(4)
#define BAR1_PWM_HIGH_LO UINT32_C(8)
#define BAR1_PWM_HIGH_HI UINT32_C(12)
RAVN_CONSTEXPR uint32_t bar1_pwm(unsigned a, uint32_t reg) { return BAR1_PWM_BASE + BAR1_PWM_STRIDE * a + reg; }
#define BAR1_PWM_END ((uint32_t)(BAR1_PWM_BASE + BAR1_PWM_STRIDE * BOARD_IO_CHANNELS))
RAVN_CONSTEXPR_ASSERT(bar1_pwm(3, BAR1_PWM_HIGH_HI) == 276 && BAR1_PWM_END == 280);

// Latches.
#define BAR1_LATCH_ENABLE UINT32_C(0x120)
#define BAR1_LATCH_CONFIG UINT32_C(0x124)  // latch mode or sequence-latch mode
#define BAR1_LATCH_RUN UINT32_C(0x128)     // 1 run, 0 stop
#define BAR1_LATCH_CLEAR UINT32_C(0x12C)   // write 1
#define BAR1_LATCH_STATE UINT32_C(0x130)   // bit i = latch i
#define BAR1_LATCH_VALUE UINT32_C(308)     // + 8i: low word, high word
#define BAR1_LATCH_PORT_SELECT UINT32_C(0x154)
#define BAR1_SEQ_LATCH_COUNT UINT32_C(0x158)
#define BAR1_SEQ_LATCH_SELECT UINT32_C(348)  // + 4i
#define BAR1_SEQ_LATCH_VALUE UINT32_C(364)   // + 8i: low word, high word
RAVN_CONSTEXPR uint32_t bar1_latch_value(unsigned i) { return BAR1_LATCH_VALUE + 8 * i; }
RAVN_CONSTEXPR uint32_t bar1_seq_latch_select(unsigned i) { return BAR1_SEQ_LATCH_SELECT + 4 * i; }
RAVN_CONSTEXPR uint32_t bar1_seq_latch_value(unsigned i) { return BAR1_SEQ_LATCH_VALUE + 8 * i; }
RAVN_CONSTEXPR_ASSERT(bar1_latch_value(3) + 8 == BAR1_LATCH_PORT_SELECT);
RAVN_CONSTEXPR_ASSERT(bar1_seq_latch_select(3) + 4 == BAR1_SEQ_LATCH_VALUE);

#define BOARD_LATCH_MODE_MAX UINT32_C(21)
#define BOARD_SEQ_LATCH_MODE_MIN UINT32_C(23)
#define BOARD_SEQ_LATCH_MODE_MAX UINT32_C(136)
#define BOARD_SEQ_LATCH_COUNT_LIMIT UINT32_C(1024)  // counts stay below

// Pulse channel a: two settings the card interprets, period and high time in ticks.
#define BAR1_PULSE_BASE UINT32_C(396)
#define BAR1_PULSE_STRIDE UINT32_C(16)
#define BAR1_PULSE_FIRST UINT32_C(0)
#define BAR1_PULSE_SECOND UINT32_C(4)
#define BAR1_PULSE_PERIOD UINT32_C(8)
#define BAR1_PULSE_HIGH UINT32_C(12)
RAVN_CONSTEXPR uint32_t bar1_pulse(unsigned a, uint32_t reg) {
  return BAR1_PULSE_BASE + BAR1_PULSE_STRIDE * a + reg;
}
RAVN_CONSTEXPR_ASSERT(bar1_seq_latch_value(3) + 8 == BAR1_PULSE_BASE);
#define BAR1_PULSE_START UINT32_C(0x1CC)  // bit a starts channel a
RAVN_CONSTEXPR_ASSERT(bar1_pulse(3, BAR1_PULSE_HIGH) + 4 == BAR1_PULSE_START);
#define BAR1_PULSE_COUNT UINT32_C(464)    // + 4a: pulses to emit
RAVN_CONSTEXPR uint32_t bar1_pulse_count(unsigned a) { return BAR1_PULSE_COUNT + 4 * a; }
#define BAR1_PULSE_POLARITY UINT32_C(0x1E0)  // bit a
RAVN_CONSTEXPR_ASSERT(bar1_pulse_count(3) + 4 == BAR1_PULSE_POLARITY);
#define BAR1_LATCH_COUNTER_RESET UINT32_C(0x1E4)  // 8-bit write of 1
#define BAR1_IO_END ((uint32_t)(BAR1_LATCH_COUNTER_RESET + 4))
RAVN_STATIC_ASSERT(BAR1_IO_END == BAR1_MIN_SIZE);

// The I/O unit counts in ticks of a 125 MHz clock.
#define BOARD_IO_CLOCK_HZ UINT32_C(125000000)
