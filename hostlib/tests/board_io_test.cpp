// The board's BAR1 I/O unit against its register map, on a handle over plain
// memory: what each call writes, what it reads, the tick arithmetic of the
// pulse and PWM outputs, argument checks and raw register access.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board_fixture.h"
#include "ravn/api_board.h"
#include "ravn/api_status.h"

using boardtest::mem_board;

namespace {
namespace board_io_test {

// Runs the board's I/O calls on a handle whose BAR1 is plain memory and compares the words they
// leave there with literal offsets and values. Tests seed or fill that memory, make a call, then
// look at the same words again, so an expectation does not depend on the library's own register
// names. Each test builds its own board, and table tests that need a clean start build one per
// row. The PWM and pulse tests share one timing table, since both outputs count the same 125 MHz
// ticks. The later tests fix what a refused call may touch: nothing in BAR1 and no output value.
constexpr int kBadArg = PCI_ECAT_INVALID_ARGUMENT;

// One call paired with one register it must leave behind. A call that writes two registers gets
// two rows, as PulseOutput does for its count and its start bit. Arguments are bound in a lambda,
// so every row is called with the handle alone.
struct write_case {
  const char *name;
  std::function<int(BOARD_HANDLE)> call;
  uint32_t offset;
  uint32_t value;
};

// The values sit at the upper limits where there is one: 21 for LatchCfg, 136 for SeqLatchCfg,
// 1023 for the SeqLatchRun count. BadArgumentsTouchNothing holds the refused neighbours, so a
// changed limit has to be changed in both tests.
TEST(BoardIo, EachCallWritesItsRegister) {
  const write_case cases[] = {
      {"DOWrite", [](BOARD_HANDLE h) { return BoardDOWrite(h, 0xA5A55A5A); }, 0x58, 0xA5A55A5A},
      {"LatchEnable", BoardLatchEnable, 0x120, 1},
      {"LatchCfg", [](BOARD_HANDLE h) { return BoardLatchCfg(h, 21); }, 0x124, 21},
      {"SeqLatchCfg low", [](BOARD_HANDLE h) { return BoardSeqLatchCfg(h, 23); }, 0x124, 23},
      {"SeqLatchCfg high", [](BOARD_HANDLE h) { return BoardSeqLatchCfg(h, 136); }, 0x124, 136},
      {"LatchRun", BoardLatchRun, 0x128, 1},
      {"LatchClear", BoardLatchClear, 0x12C, 1},
      {"LatchPortSel", [](BOARD_HANDLE h) { return BoardLatchPortSel(h, 7); }, 0x154, 7},
      {"SeqLatchRun count", [](BOARD_HANDLE h) { return BoardSeqLatchRun(h, 1023); }, 0x158, 1023},
      {"SeqLatchRun run", [](BOARD_HANDLE h) { return BoardSeqLatchRun(h, 5); }, 0x128, 1},
      {"PulseOutput count", [](BOARD_HANDLE h) { return BoardPulseOutput(h, 2, 9); }, 472, 9},
      {"PulseOutput start", [](BOARD_HANDLE h) { return BoardPulseOutput(h, 2, 9); }, 0x1CC, 4},
      {"BAR1Write", [](BOARD_HANDLE h) { return BoardBAR1Write(h, 0x200, 77); }, 0x200, 77},
  };
  for (const auto &c : cases) {
    // A new board per row keeps a value written by an earlier row from satisfying a later one;
    // 0x124 and 0x128 are checked more than once.
    mem_board b;
    ASSERT_EQ(c.call(b.handle()), 0) << c.name;
    EXPECT_EQ(b.r1(c.offset), c.value) << c.name;
  }

  // Calls that clear a register, from all ones.
  const write_case clears[] = {
      {"LatchDisable", BoardLatchDisable, 0x120, 0},
      {"LatchStop", BoardLatchStop, 0x128, 0},
  };
  for (const auto &c : clears) {
    mem_board b;
    // Writing 0 could not be told from untouched zero memory, so the register must start non-zero.
    b.fill1(0xFF);
    ASSERT_EQ(c.call(b.handle()), 0) << c.name;
    EXPECT_EQ(b.r1(c.offset), c.value) << c.name;
  }

  // The latch counter reset is one byte wide.
  mem_board b;
  b.fill1(0xFF);
  ASSERT_EQ(BoardLatchCounterReset(b.handle()), 0);
  // Only the lowest byte becomes 01 and the three FF bytes above it survive. A 32-bit write of 1
  // would read 0x00000001 here and would disturb the neighbouring bytes.
  EXPECT_EQ(b.r1(0x1E4), 0xFFFFFF01u);
}

// Every seeded word has its own value, so a read from the wrong register, a wrong stride or
// swapped halves shows as a wrong number.
TEST(BoardIo, ReadsComeFromTheirRegisters) {
  mem_board b;
  BOARD_HANDLE h = b.handle();
  b.w1(0x6C, 0x0000BEEF);  // inputs
  b.w1(0x58, 0x12345678);  // outputs
  b.w1(0x130, 0b1010);     // latch state
  for (uint32_t i = 0; i < 4; ++i) {
    // A channel's low and high words lie side by side and channels are 8 bytes apart: channel 3 of
    // the first group is at 332 and 336. The second group repeats the pattern from 364.
    b.w1(308 + 8 * i, 0x100 + i);
    b.w1(312 + 8 * i, 0x200 + i);
    b.w1(364 + 8 * i, 0x300 + i);
    b.w1(368 + 8 * i, 0x400 + i);
  }
  uint32_t v = 0, lo = 0, hi = 0;
  ASSERT_EQ(BoardDIRead(h, &v), 0);
  EXPECT_EQ(v, 0xBEEFu);
  ASSERT_EQ(BoardDORead(h, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(BoardLatchState(h, i, &v), 0);
    // All four channels share the word at 0x130, one bit each. With 0b1010 channels 1 and 3 read
    // 1, channels 0 and 2 read 0, and the result is the bit moved down to 0 or 1, not the masked
    // word.
    EXPECT_EQ(v, i % 2) << i;
    ASSERT_EQ(BoardLatchOnRead(h, i, &lo, &hi), 0);
    EXPECT_EQ(lo, 0x100 + i);
    EXPECT_EQ(hi, 0x200 + i);
    // The third argument goes into the channel's selector word, 360 for channel 3. Plain memory
    // does not react to the selector, so the values seeded above come back unchanged.
    ASSERT_EQ(BoardSeqLatchOnRead(h, i, 40 + i, &lo, &hi), 0);
    EXPECT_EQ(b.r1(348 + 4 * i), 40 + i) << "selector written first";
    EXPECT_EQ(lo, 0x300 + i);
    EXPECT_EQ(hi, 0x400 + i);
  }
  ASSERT_EQ(BoardBAR1Read(h, 0x6C, &v), 0);
  EXPECT_EQ(v, 0xBEEFu);
}

// Expected ticks for one frequency and duty. The period is 125000000 / frequency and the high time
// is period * duty / 100, both rounded down. For 3 Hz at 33 % that is 41666666 and 13749999.
struct timing {
  uint32_t frequency, duty;
  uint32_t period, high;  // ticks of 125 MHz
  // What the read-back computes from the stored ticks, again rounding down. It can differ from the
  // input: 13749999 * 100 / 41666666 is just under 33, so a duty set as 33 reads as 32.
  uint32_t back_frequency, back_duty;
};

// Products of duty and period pass 32 bits at low frequencies.
constexpr timing kTimings[] = {
    {1000, 25, 125000, 31250, 1000, 25},
    {1, 50, 125000000, 62500000, 1, 50},
    {1, 100, 125000000, 125000000, 1, 100},
    {3, 33, 41666666, 13749999, 3, 32},
    {0, 50, 0, 0, 0, 0},
    {125000000, 100, 1, 1, 125000000, 100},
    {200000000, 50, 0, 0, 0, 0},  // above the clock: no period
    {50000, 0, 2500, 0, 50000, 0},
};

// A PWM channel owns four words, 16 bytes from the next channel, with period and high time each
// split into a low and a high 16-bit half. Rows with a period of 0 still succeed and still set the
// enable bit.
TEST(BoardIo, PwmTicksSplitIntoHalvesAndReadBack) {
  for (const timing &t : kTimings) {
    for (uint32_t a = 0; a < 4; ++a) {
      mem_board b;
      BOARD_HANDLE h = b.handle();
      SCOPED_TRACE(std::to_string(t.frequency) + " Hz " + std::to_string(t.duty) + " % ch " +
                   std::to_string(a));
      ASSERT_EQ(BoardPWMOutput(h, a, t.frequency, t.duty), 0);
      const uint32_t base = 216 + 16 * a;
      EXPECT_EQ(b.r1(base), t.period & 0xFFFF);
      EXPECT_EQ(b.r1(base + 4), t.period >> 16);
      EXPECT_EQ(b.r1(base + 8), t.high & 0xFFFF);
      EXPECT_EQ(b.r1(base + 12), t.high >> 16);
      // The board is new for each channel, so the enable word must equal exactly that channel's
      // bit; a stray bit for another channel would fail.
      EXPECT_EQ(b.r1(0x54), 1u << a);
      // 99 is no expected result in the table, so a call that returned 0 without storing anything
      // would be noticed, above all in the rows that expect 0.
      uint32_t f = 99, d = 99;
      ASSERT_EQ(BoardPWMGetConfig(h, a, &f, &d), 0);
      EXPECT_EQ(f, t.back_frequency);
      EXPECT_EQ(d, t.back_duty);
      ASSERT_EQ(BoardPWMStop(h, a), 0);
      EXPECT_EQ(b.r1(0x54), 0u);
    }
  }
}

// Fixed numbers that do not go through the masks and shifts of the table test: 125000 ticks are 1
// * 65536 + 59464.
TEST(BoardIo, PwmExampleRegisters) {
  mem_board b;
  ASSERT_EQ(BoardPWMOutput(b.handle(), 0, 1000, 25), 0);
  EXPECT_EQ(b.r1(216), 59464u);
  EXPECT_EQ(b.r1(220), 1u);
  EXPECT_EQ(b.r1(224), 31250u);
  EXPECT_EQ(b.r1(228), 0u);
}

// Unlike PWM, a pulse channel keeps its period and high time as whole 32-bit words. Its block is
// also 16 bytes long, starting at 396, so channel 1 begins at 412.
TEST(BoardIo, PulseConfigAndReadBack) {
  for (const timing &t : kTimings) {
    mem_board b;
    BOARD_HANDLE h = b.handle();
    SCOPED_TRACE(std::to_string(t.frequency) + " Hz " + std::to_string(t.duty) + " %");
    ASSERT_EQ(BoardPulseConfig(h, 1, 11, 1, 22, t.frequency, t.duty), 0);
    EXPECT_EQ(b.r1(412), 11u);
    EXPECT_EQ(b.r1(416), 22u);
    EXPECT_EQ(b.r1(420), t.period);
    EXPECT_EQ(b.r1(424), t.high);
    uint32_t first = 0, pol = 0, second = 0, f = 99, d = 99;
    ASSERT_EQ(BoardPulseGetConfig(h, 1, &first, &pol, &second, &f, &d), 0);
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(pol, 1u);
    EXPECT_EQ(second, 22u);
    EXPECT_EQ(f, t.back_frequency);
    EXPECT_EQ(d, t.back_duty);
  }
}

// Three registers are shared by the channels: enable 0x54, polarity 0x1E0 and start 0x1CC. Each
// call may change only its own channel's bits, so the steps below build on each other and their
// order matters.
TEST(BoardIo, PulseEnableAndPolarityBitsPerChannel) {
  mem_board b;
  BOARD_HANDLE h = b.handle();
  b.w1(0x54, 0x000F);  // PWM channels on: pulse calls must leave them
  ASSERT_EQ(BoardPulseConfig(h, 2, 1, 1, 2, 0, 50), 0);
  // A pulse channel has two enable bits, and they run downwards: bits 10-11 for channel 2 and,
  // further below, bits 14-15 for channel 0. Polarity and start use one bit per channel, counting
  // up from bit 0.
  EXPECT_EQ(b.r1(0x54), 0x0C0Fu);
  EXPECT_EQ(b.r1(0x1E0), 0b100u);
  EXPECT_EQ(b.r1(428), 1u);
  EXPECT_EQ(b.r1(432), 2u);
  EXPECT_EQ(b.r1(436), 0u) << "frequency 0: period 0";
  EXPECT_EQ(b.r1(440), 0u);
  uint32_t f = 99, d = 99;
  // Outputs may be null one by one; those not wanted are skipped and the others are still filled.
  ASSERT_EQ(BoardPulseGetConfig(h, 2, nullptr, nullptr, nullptr, &f, &d), 0);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(d, 0u);

  ASSERT_EQ(BoardPulseConfig(h, 0, 1, 1, 2, 10, 50), 0);
  EXPECT_EQ(b.r1(0x54), 0xCC0Fu);
  EXPECT_EQ(b.r1(0x1E0), 0b101u);
  ASSERT_EQ(BoardPulseConfig(h, 2, 1, 0, 2, 10, 50), 0);  // polarity 0 clears the bit
  EXPECT_EQ(b.r1(0x1E0), 0b001u);
  ASSERT_EQ(BoardPulseStop(h, 2), 0);
  // 0xCC0F loses only 0x0C00: channel 0 stays enabled, and so do the four PWM bits.
  EXPECT_EQ(b.r1(0x54), 0xC00Fu);
  ASSERT_EQ(BoardPulseStop(h, 0), 0);
  EXPECT_EQ(b.r1(0x54), 0x000Fu);
  ASSERT_EQ(BoardPulseOutput(h, 3, 100), 0);
  ASSERT_EQ(BoardPulseOutput(h, 0, 1), 0);
  // The second call adds its start bit to the one already there: 8 for channel 3 and 1 for channel
  // 0. A plain write would leave 1.
  EXPECT_EQ(b.r1(0x1CC), 0b1001u);
  EXPECT_EQ(b.r1(476), 100u);
  EXPECT_EQ(b.r1(464), 1u);
}

TEST(BoardIo, HighTimeWithoutPeriodReadsAsNoDuty) {
  // Card registers may hold anything; the read-back must not divide by zero.
  mem_board b;
  // These are the high-time words of PWM channel 0 and pulse channel 1, while both periods stay 0.
  b.w1(224, 500);
  b.w1(424, 500);
  uint32_t f = 99, d = 99;
  ASSERT_EQ(BoardPWMGetConfig(b.handle(), 0, &f, &d), 0);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(d, 0u);
  ASSERT_EQ(BoardPulseGetConfig(b.handle(), 1, nullptr, nullptr, nullptr, &f, &d), 0);
  EXPECT_EQ(d, 0u);
  // A high time far above the period saturates instead of wrapping.
  b.w1(216, 1);
  b.w1(224, 0xFFFF);
  b.w1(228, 0xFFFF);
  ASSERT_EQ(BoardPWMGetConfig(b.handle(), 0, &f, &d), 0);
  // The period is 1 and the high time 0xFFFFFFFF, so the duty is 429496729500, beyond 32 bits. Cut
  // to 32 bits it would read 4294967196.
  EXPECT_EQ(d, UINT32_MAX);
}

TEST(BoardIo, BadArgumentsTouchNothing) {
  mem_board b;
  BOARD_HANDLE h = b.handle();
  uint32_t v = 0;
  // Lambdas delay the calls until the loop, where memory is refilled before each one. Apart from
  // the fault in its name, a row's arguments are valid, so the status can have only that cause.
  const std::pair<const char *, std::function<int()>> bad[] = {
      {"LatchCfg 22", [&] { return BoardLatchCfg(h, 22); }},
      {"SeqLatchCfg 22", [&] { return BoardSeqLatchCfg(h, 22); }},
      {"SeqLatchCfg 137", [&] { return BoardSeqLatchCfg(h, 137); }},
      {"SeqLatchRun 1024", [&] { return BoardSeqLatchRun(h, 1024); }},
      {"LatchOnRead 4", [&] { return BoardLatchOnRead(h, 4, &v, &v); }},
      {"LatchOnRead null", [&] { return BoardLatchOnRead(h, 0, nullptr, &v); }},
      {"SeqLatchOnRead 4", [&] { return BoardSeqLatchOnRead(h, 4, 1, &v, &v); }},
      {"SeqLatchOnRead null", [&] { return BoardSeqLatchOnRead(h, 0, 1, &v, nullptr); }},
      {"LatchState 4", [&] { return BoardLatchState(h, 4, &v); }},
      {"LatchState null", [&] { return BoardLatchState(h, 0, nullptr); }},
      {"PulseConfig 4", [&] { return BoardPulseConfig(h, 4, 1, 1, 1, 10, 10); }},
      {"PulseConfig duty 101", [&] { return BoardPulseConfig(h, 0, 1, 1, 1, 10, 101); }},
      {"PulseOutput 4", [&] { return BoardPulseOutput(h, 4, 1); }},
      {"PulseStop 4", [&] { return BoardPulseStop(h, 4); }},
      {"PulseGetConfig 4", [&] { return BoardPulseGetConfig(h, 4, &v, &v, &v, &v, &v); }},
      {"PWMOutput 4", [&] { return BoardPWMOutput(h, 4, 10, 10); }},
      {"PWMOutput duty 101", [&] { return BoardPWMOutput(h, 0, 10, 101); }},
      {"PWMStop 4", [&] { return BoardPWMStop(h, 4); }},
      {"PWMGetConfig 4", [&] { return BoardPWMGetConfig(h, 4, &v, &v); }},
      {"PWMGetConfig null", [&] { return BoardPWMGetConfig(h, 0, nullptr, &v); }},
      {"DORead null", [&] { return BoardDORead(h, nullptr); }},
      {"DIRead null", [&] { return BoardDIRead(h, nullptr); }},
  };
  for (const auto &[name, call] : bad) {
    b.fill1(0xEE);
    EXPECT_EQ(call(), kBadArg) << name;
    // Comparing the whole 4096 bytes also catches a call that writes one register before it checks
    // a later argument.
    for (uint32_t o = 0; o < 4096; o += 4)
      ASSERT_EQ(b.r1(o), 0xEEEEEEEEu) << name << " wrote at " << o;
  }
}

TEST(BoardIo, NullHandleIsInvalidHandle) {
  uint32_t v = 0;
  // The calls run while this table is built. Their other arguments are valid, so the missing
  // handle alone decides the status, which differs from the one for a bad argument.
  const std::pair<const char *, int> calls[] = {
      {"reset", __BoardIOModuleReset(nullptr)},
      {"DORead", BoardDORead(nullptr, &v)},
      {"DOWrite", BoardDOWrite(nullptr, 1)},
      {"DIRead", BoardDIRead(nullptr, &v)},
      {"LatchEnable", BoardLatchEnable(nullptr)},
      {"LatchCounterReset", BoardLatchCounterReset(nullptr)},
      {"LatchCfg", BoardLatchCfg(nullptr, 1)},
      {"SeqLatchRun", BoardSeqLatchRun(nullptr, 1)},
      {"LatchOnRead", BoardLatchOnRead(nullptr, 0, &v, &v)},
      {"PulseConfig", BoardPulseConfig(nullptr, 0, 1, 1, 1, 1, 1)},
      {"PulseGetConfig", BoardPulseGetConfig(nullptr, 0, &v, &v, &v, &v, &v)},
      {"PWMOutput", BoardPWMOutput(nullptr, 0, 1, 1)},
      {"PWMGetConfig", BoardPWMGetConfig(nullptr, 0, &v, &v)},
      {"BAR1Read", BoardBAR1Read(nullptr, 0, &v)},
      {"BAR1Write", BoardBAR1Write(nullptr, 0, 1)},
  };
  for (const auto &[name, st] : calls)
    EXPECT_EQ(st, PCI_ERR_INVALID_HANDLE) << name;
}

// Starting from all ones shows both sides of the reset: what it clears, and what it must leave
// alone.
TEST(BoardIo, ModuleResetClearsTheOutputSideOnly) {
  mem_board b;
  b.fill1(0xFF);
  ASSERT_EQ(__BoardIOModuleReset(b.handle()), 0);
  // Enable and outputs are cleared by 16-bit writes.
  EXPECT_EQ(b.r1(0x54), 0xFFFF0000u);
  EXPECT_EQ(b.r1(0x58), 0xFFFF0000u);
  for (uint32_t o = 216; o < 280; o += 4)
    EXPECT_EQ(b.r1(o), 0u) << "PWM " << o;
  // This range takes in the four channel blocks, the start word at 460, the counts at 464-476 and
  // the polarity word at 480. It stops before 484, the latch counter reset, which gets 1 in its
  // low byte instead.
  for (uint32_t o = 396; o < 484; o += 4)
    EXPECT_EQ(b.r1(o), 0u) << "pulse " << o;
  for (uint32_t o = 348; o < 364; o += 4)
    EXPECT_EQ(b.r1(o), 0u) << "selector " << o;
  for (uint32_t o : {0x120u, 0x124u, 0x128u, 0x154u, 0x158u})
    EXPECT_EQ(b.r1(o), 0u) << o;
  // Latch clear is triggered by writing 1, so it ends as 1 while the registers around it end as 0.
  EXPECT_EQ(b.r1(0x12C), 1u);
  EXPECT_EQ(b.r1(0x1E4), 0xFFFFFF01u);
  // Inputs and captured values are the card's.
  for (uint32_t o : {0x6Cu, 0x130u, 308u, 336u, 364u, 392u, 0u, 24u})
    EXPECT_EQ(b.r1(o), 0xFFFFFFFFu) << o;
}

// An offset must be a multiple of 4 and its whole word must lie inside the BAR. With 256 bytes the
// last valid one is 252.
TEST(BoardIo, RawAccessOnlyToAlignedRegistersInsideBar1) {
  mem_board b(256);
  BOARD_HANDLE h = b.handle();
  // The unit itself is larger than this BAR; the raw calls check the real size.
  const struct {
    // 0xFFFFFFFC is aligned, but adding 4 in 32 bits wraps to 0, so a limit check written as
    // offset + 4 <= size would accept it.
    uint32_t offset;
    int status;
  } cases[] = {{0, 0},          {252, 0},           {256, kBadArg}, {254, kBadArg},
               {2, kBadArg},    {1, kBadArg},       {4096, kBadArg}, {0xFFFFFFFC, kBadArg},
               {0xFFFFFFFF, kBadArg}};
  for (const auto &c : cases) {
    // A refused read must leave the caller's variable as it was, so it starts with a value that
    // the write never stores.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(BoardBAR1Write(h, c.offset, 0x11223344), c.status) << c.offset;
    EXPECT_EQ(BoardBAR1Read(h, c.offset, &v), c.status) << c.offset;
    if (c.status == 0)
      EXPECT_EQ(v, 0x11223344u) << c.offset;
    else
      EXPECT_EQ(v, 0xDEADu) << c.offset;
  }
  // A null value makes the read a no-op.
  EXPECT_EQ(BoardBAR1Read(h, 0, nullptr), 0);
}

}  // namespace board_io_test
}  // namespace
