// The board's digital I/O unit on BAR1: digital outputs and inputs, latches and
// sequence latches, pulse and PWM outputs, raw register access. Plain register
// accesses without locks; BoardOpen made sure BAR1 holds the whole unit.
#include <algorithm>
#include <atomic>

#include "board_handle.h"
#include "ravn/api_status.h"
#include "ravn/layout/board_io.h"

using namespace ravn;

namespace {

// The exported calls test the handle before the arguments and touch a register only after both
// tests pass, so a null handle combined with a bad argument reports the handle error.
constexpr int kBadHandle = PCI_ERR_INVALID_HANDLE;
constexpr int kBadArgument = PCI_ECAT_INVALID_ARGUMENT;

// T sets the width of the bus access. The offset counts bytes, because the base is cast to uint8_t
// before the addition, and it must be aligned for T. Nothing is checked here: callers test the
// handle and the channel first.
template <typename T>
std::atomic_ref<T> reg(BOARD_HANDLE h, uint32_t offset) {
  return std::atomic_ref<T>(
      *reinterpret_cast<T *>(static_cast<uint8_t *>(board::bar1(h)) + offset));
}

uint32_t rd(BOARD_HANDLE h, uint32_t offset) { return board::load(board::bar1(h), offset); }
void wr(BOARD_HANDLE h, uint32_t offset, uint32_t v) { board::store(board::bar1(h), offset, v); }
// This is a read followed by a write, not one atomic step. The output enable, polarity and pulse
// start registers hold bits of several channels, so calls that change them on the same board must
// be serialized by the caller, or one change can overwrite the other.
void set_bits(BOARD_HANDLE h, uint32_t offset, uint32_t bits) { wr(h, offset, rd(h, offset) | bits); }
void clear_bits(BOARD_HANDLE h, uint32_t offset, uint32_t bits) {
  wr(h, offset, rd(h, offset) & ~bits);
}
// Stores two bytes only, so the other half of the 32-bit word is not written.
void wr16(BOARD_HANDLE h, uint32_t offset, uint16_t v) {
  reg<uint16_t>(h, offset).store(v, std::memory_order_release);
}
void wr8(BOARD_HANDLE h, uint32_t offset, uint8_t v) {
  reg<uint8_t>(h, offset).store(v, std::memory_order_release);
}
// The end is exclusive: from 0x10 to 0x18 writes 0x10 and 0x14. The reset relies on this to stop
// right before a register it must not zero.
void zero_words(BOARD_HANDLE h, uint32_t from, uint32_t to) {
  for (uint32_t o = from; o < to; o += 4)
    wr(h, o, 0);
}

// Writes one register; the common shape of the single-register calls.
int write_reg(BOARD_HANDLE h, uint32_t offset, uint32_t v) {
  if (!h)
    return kBadHandle;
  wr(h, offset, v);
  return 0;
}

int read_reg(BOARD_HANDLE h, uint32_t offset, uint32_t *v) {
  if (!h)
    return kBadHandle;
  if (!v)
    return kBadArgument;
  *v = rd(h, offset);
  return 0;
}

// 125 MHz ticks. Products go through 64 bits: at 1 Hz a duty of 50 % is
// 50 * 125000000, past 32 bits.
uint32_t period_ticks(uint32_t frequency) { return frequency ? BOARD_IO_CLOCK_HZ / frequency : 0; }
// Rounds down. At 1 kHz the period is 125000 ticks, and a duty of 25 gives 31250. With a duty of
// at most 100 the result never exceeds the period, so the cast back to 32 bits loses nothing.
uint32_t high_ticks(uint32_t duty, uint32_t period) {
  return static_cast<uint32_t>(uint64_t{duty} * period / 100);
}
// Both directions divide whole numbers, so a frequency may not read back as it was set: 40000000
// Hz becomes 3 ticks, which reads back as 41666666 Hz.
uint32_t frequency_of(uint32_t period) { return period ? BOARD_IO_CLOCK_HZ / period : 0; }
// A card register may hold a high time but no period: no duty then, and no
// division by zero.
uint32_t duty_of(uint32_t high, uint32_t period) {
  if (high == 0 || period == 0)
    return 0;
  // Rounding down shows here too: 50 % of a 3-tick period is stored as 1 tick and reads back as
  // 33. The clamp covers registers whose high time far exceeds the period, where the percentage
  // would not fit in 32 bits.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{high} * 100 / period, UINT32_MAX));
}

bool bad_duty(uint32_t duty) { return duty > 100; }

}  // namespace

extern "C" {

int __BoardIOModuleReset(BOARD_HANDLE h) {
  if (!h)
    return kBadHandle;
  // The output enables go first, so the settings below are zeroed while the outputs are already
  // disabled.
  wr16(h, BAR1_IO_OUTPUT_ENABLE, 0);
  wr16(h, BAR1_IO_DO, 0);
  zero_words(h, BAR1_PWM_BASE, BAR1_PWM_END);
  // The range ends just before the counter reset register, which gets a 1 at the end instead of a
  // 0.
  zero_words(h, BAR1_PULSE_BASE, BAR1_LATCH_COUNTER_RESET);  // settings, start, counts, polarity
  zero_words(h, BAR1_SEQ_LATCH_SELECT, BAR1_SEQ_LATCH_VALUE);
  wr(h, BAR1_LATCH_ENABLE, 0);
  wr(h, BAR1_LATCH_CONFIG, 0);
  wr(h, BAR1_LATCH_PORT_SELECT, 0);
  wr(h, BAR1_SEQ_LATCH_COUNT, 0);
  wr(h, BAR1_LATCH_RUN, 0);
  // These two registers act on a written 1, as in BoardLatchClear and BoardLatchCounterReset. They
  // come last, after the latches have been disabled and stopped.
  wr(h, BAR1_LATCH_CLEAR, 1);
  wr8(h, BAR1_LATCH_COUNTER_RESET, 1);
  return 0;
}

// ---- digital outputs and inputs -------------------------------------------------------

int BoardDORead(BOARD_HANDLE h, uint32_t *value) { return read_reg(h, BAR1_IO_DO, value); }
// Replaces the whole output register. To change one output, read the value with BoardDORead, alter
// the bit and write it back.
int BoardDOWrite(BOARD_HANDLE h, uint32_t value) { return write_reg(h, BAR1_IO_DO, value); }
int BoardDIRead(BOARD_HANDLE h, uint32_t *value) { return read_reg(h, BAR1_IO_DI, value); }

// ---- latches ------------------------------------------------------------------------

int BoardLatchEnable(BOARD_HANDLE h) { return write_reg(h, BAR1_LATCH_ENABLE, 1); }
int BoardLatchDisable(BOARD_HANDLE h) { return write_reg(h, BAR1_LATCH_ENABLE, 0); }
int BoardLatchClear(BOARD_HANDLE h) { return write_reg(h, BAR1_LATCH_CLEAR, 1); }
int BoardLatchRun(BOARD_HANDLE h) { return write_reg(h, BAR1_LATCH_RUN, 1); }
// Run and enable are separate registers: stopping leaves the enable, the mode and the port
// selection as they were.
int BoardLatchStop(BOARD_HANDLE h) { return write_reg(h, BAR1_LATCH_RUN, 0); }
int BoardLatchPortSel(BOARD_HANDLE h, uint32_t value) {
  return write_reg(h, BAR1_LATCH_PORT_SELECT, value);
}

int BoardLatchCounterReset(BOARD_HANDLE h) {
  if (!h)
    return kBadHandle;
  // A byte-wide register, hence wr8 and not the 32-bit write_reg.
  wr8(h, BAR1_LATCH_COUNTER_RESET, 1);
  return 0;
}

int BoardLatchCfg(BOARD_HANDLE h, uint32_t mode) {
  if (!h)
    return kBadHandle;
  if (mode > BOARD_LATCH_MODE_MAX)
    return kBadArgument;
  wr(h, BAR1_LATCH_CONFIG, mode);
  return 0;
}

int BoardSeqLatchCfg(BOARD_HANDLE h, uint32_t mode) {
  if (!h)
    return kBadHandle;
  if (mode < BOARD_SEQ_LATCH_MODE_MIN || mode > BOARD_SEQ_LATCH_MODE_MAX)
    return kBadArgument;
  // The same register as in BoardLatchCfg, so whichever of the two calls comes last decides the
  // mode.
  wr(h, BAR1_LATCH_CONFIG, mode);
  return 0;
}

int BoardSeqLatchRun(BOARD_HANDLE h, uint32_t count) {
  if (!h)
    return kBadHandle;
  if (count >= BOARD_SEQ_LATCH_COUNT_LIMIT)
    return kBadArgument;
  // The count must be in place before the run bit is set, or the run could start with the previous
  // count.
  wr(h, BAR1_SEQ_LATCH_COUNT, count);
  wr(h, BAR1_LATCH_RUN, 1);
  return 0;
}

int BoardLatchOnRead(BOARD_HANDLE h, uint32_t latch, uint32_t *low, uint32_t *high) {
  if (!h)
    return kBadHandle;
  // The value is read as two separate 32-bit words, low word first. They belong together only if
  // the latch does not change between the reads.
  if (latch >= BOARD_IO_CHANNELS || !low || !high)
    return kBadArgument;
  *low = rd(h, bar1_latch_value(latch));
  *high = rd(h, bar1_latch_value(latch) + 4);
  return 0;
}

int BoardSeqLatchOnRead(BOARD_HANDLE h, uint32_t latch, uint32_t selector, uint32_t *low,
                        uint32_t *high) {
  if (!h)
    return kBadHandle;
  if (latch >= BOARD_IO_CHANNELS || !low || !high)
    return kBadArgument;
  // The selector decides what the value registers show, so it is written before they are read. It
  // stays set afterwards, and callers reading the same latch with different selectors must take
  // turns.
  wr(h, bar1_seq_latch_select(latch), selector);
  *low = rd(h, bar1_seq_latch_value(latch));
  *high = rd(h, bar1_seq_latch_value(latch) + 4);
  return 0;
}

// Each latch has one bit in a shared register: for latch 2, a register value of 0b0100 gives 1.
int BoardLatchState(BOARD_HANDLE h, uint32_t latch, uint32_t *state) {
  if (!h)
    return kBadHandle;
  if (latch >= BOARD_IO_CHANNELS || !state)
    return kBadArgument;
  *state = rd(h, BAR1_LATCH_STATE) >> latch & 1;
  return 0;
}

// ---- pulse outputs ------------------------------------------------------------------

int BoardPulseConfig(BOARD_HANDLE h, uint32_t a, uint32_t first, uint32_t polarity,
                     uint32_t second, uint32_t frequency, uint32_t duty) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS || bad_duty(duty))
    return kBadArgument;
  // A frequency of 0, or one above the clock, is accepted and gives a period and high time of 0.
  const uint32_t period = period_ticks(frequency);
  set_bits(h, BAR1_IO_OUTPUT_ENABLE, bar1_pulse_enable_bits(a));
  wr(h, bar1_pulse(a, BAR1_PULSE_FIRST), first);
  wr(h, bar1_pulse(a, BAR1_PULSE_SECOND), second);
  // Any nonzero polarity counts as 1. Only the bit of this channel changes, since the register is
  // shared.
  if (polarity)
    set_bits(h, BAR1_PULSE_POLARITY, 1u << a);
  else
    clear_bits(h, BAR1_PULSE_POLARITY, 1u << a);
  wr(h, bar1_pulse(a, BAR1_PULSE_PERIOD), period);
  wr(h, bar1_pulse(a, BAR1_PULSE_HIGH), high_ticks(duty, period));
  return 0;
}

int BoardPulseOutput(BOARD_HANDLE h, uint32_t a, uint32_t count) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS)
    return kBadArgument;
  // The count goes in before the start bit, so that the pulses start with the new count.
  wr(h, bar1_pulse_count(a), count);
  set_bits(h, BAR1_PULSE_START, 1u << a);
  return 0;
}

int BoardPulseStop(BOARD_HANDLE h, uint32_t a) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS)
    return kBadArgument;
  // Only the output enable is dropped; settings, count and start bit stay. BoardPulseOutput does
  // not set the enable again, so BoardPulseConfig has to be called before the next output.
  clear_bits(h, BAR1_IO_OUTPUT_ENABLE, bar1_pulse_enable_bits(a));
  return 0;
}

int BoardPulseGetConfig(BOARD_HANDLE h, uint32_t a, uint32_t *first, uint32_t *polarity,
                        uint32_t *second, uint32_t *frequency, uint32_t *duty) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS)
    return kBadArgument;
  // Both are read up front because the duty needs the pair. Each output pointer is optional, and a
  // null one is skipped.
  const uint32_t period = rd(h, bar1_pulse(a, BAR1_PULSE_PERIOD));
  const uint32_t high = rd(h, bar1_pulse(a, BAR1_PULSE_HIGH));
  if (first)
    *first = rd(h, bar1_pulse(a, BAR1_PULSE_FIRST));
  if (polarity)
    *polarity = rd(h, BAR1_PULSE_POLARITY) >> a & 1;
  if (second)
    *second = rd(h, bar1_pulse(a, BAR1_PULSE_SECOND));
  if (frequency)
    *frequency = frequency_of(period);
  if (duty)
    *duty = duty_of(high, period);
  return 0;
}

// ---- PWM outputs --------------------------------------------------------------------

int BoardPWMOutput(BOARD_HANDLE h, uint32_t a, uint32_t frequency, uint32_t duty) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS || bad_duty(duty))
    return kBadArgument;
  const uint32_t period = period_ticks(frequency);
  const uint32_t high = high_ticks(duty, period);
  set_bits(h, BAR1_IO_OUTPUT_ENABLE, bar1_pwm_enable_bit(a));
  // Period and high time are each split over two registers of 16 bits. At 1 kHz the period 125000
  // is 0x1E848, written as 0xE848 and 0x1.
  wr(h, bar1_pwm(a, BAR1_PWM_PERIOD_LO), period & 0xFFFF);
  wr(h, bar1_pwm(a, BAR1_PWM_PERIOD_HI), period >> 16);
  wr(h, bar1_pwm(a, BAR1_PWM_HIGH_LO), high & 0xFFFF);
  wr(h, bar1_pwm(a, BAR1_PWM_HIGH_HI), high >> 16);
  return 0;
}

int BoardPWMStop(BOARD_HANDLE h, uint32_t a) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS)
    return kBadArgument;
  // Period and high time remain in their registers, so BoardPWMGetConfig still reports them after
  // a stop.
  clear_bits(h, BAR1_IO_OUTPUT_ENABLE, bar1_pwm_enable_bit(a));
  return 0;
}

int BoardPWMGetConfig(BOARD_HANDLE h, uint32_t a, uint32_t *frequency, uint32_t *duty) {
  if (!h)
    return kBadHandle;
  if (a >= BOARD_IO_CHANNELS || !frequency || !duty)
    return kBadArgument;
  // The mask keeps stray upper bits of the low register out of the upper half: 0xE848 and 0x1 join
  // to 0x1E848, or 125000 ticks.
  const uint32_t period = (rd(h, bar1_pwm(a, BAR1_PWM_PERIOD_LO)) & 0xFFFF) |
                          rd(h, bar1_pwm(a, BAR1_PWM_PERIOD_HI)) << 16;
  const uint32_t high = (rd(h, bar1_pwm(a, BAR1_PWM_HIGH_LO)) & 0xFFFF) |
                        rd(h, bar1_pwm(a, BAR1_PWM_HIGH_HI)) << 16;
  *frequency = frequency_of(period);
  *duty = duty_of(high, period);
  return 0;
}

// ---- raw registers ------------------------------------------------------------------

// Only whole, aligned registers inside the window: the offset comes from the
// caller (and from the console of the host tools). Static: inside extern "C" an
// unnamed namespace would still give it an external C name.
static bool bar1_register_ok(BOARD_HANDLE h, uint32_t offset) {
  // The sum is made in 64 bits because 0xFFFFFFFC + 4 would wrap to 0 in 32 bits and pass. With a
  // window of 0x1000 bytes the last valid offset is 0xFFC.
  return offset % 4 == 0 && uint64_t{offset} + 4 <= h->node.bar_size[1];
}

int BoardBAR1Read(BOARD_HANDLE h, uint32_t offset, uint32_t *value) {
  if (!h)
    return kBadHandle;
  if (!bar1_register_ok(h, offset))
    return kBadArgument;
  // A null pointer is no error here, unlike in read_reg: the call returns 0 without reading the
  // register.
  if (value)
    *value = rd(h, offset);
  return 0;
}

int BoardBAR1Write(BOARD_HANDLE h, uint32_t offset, uint32_t value) {
  if (!h)
    return kBadHandle;
  if (!bar1_register_ok(h, offset))
    return kBadArgument;
  wr(h, offset, value);
  return 0;
}

}  // extern "C"
