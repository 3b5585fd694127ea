// The BAR1 I/O unit through BoardOpen's mapping of the simulated card's BAR1:
// what the API writes is what the card's register memory holds, and what the
// card puts in its input registers is what the API reads.
#include <gtest/gtest.h>

#include "ravn/layout/board_io.h"
#include "support/board_env.h"

using namespace boardtest;

namespace {
namespace board_io_itest {

// Drives the output calls on board 1 of two, compares the card's memory with one table, then
// resets the unit and walks the same table again expecting zeros.
TEST(BoardIoCard, WritesLandInTheCardsRegisters) {
  board_env env;
  env.start(boards(2));
  board_ptr h = open_board("AL1");
  ASSERT_TRUE(h);
  ravnsim::board_files &card = env.files(1);
  BOARD_HANDLE b = h.get();

  ASSERT_EQ(BoardDOWrite(b, 0x0000A5C3), 0);
  ASSERT_EQ(BoardPWMOutput(b, 3, 1000, 25), 0);
  ASSERT_EQ(BoardPulseConfig(b, 1, 0x11, 1, 0x22, 2000, 10), 0);
  ASSERT_EQ(BoardPulseOutput(b, 1, 500), 0);
  ASSERT_EQ(BoardLatchPortSel(b, 2), 0);
  ASSERT_EQ(BoardSeqLatchCfg(b, 100), 0);
  ASSERT_EQ(BoardSeqLatchRun(b, 17), 0);
  // Period and high time are counts of a 125 MHz clock, and a PWM count is split over two 16-bit
  // registers. 1000 Hz gives 125000, stored as 1 * 65536 + 59464; 25 percent of it is 31250, which
  // fits the low half. The 2000 Hz pulse gives 62500, with 10 percent, 6250, high. Pulse 1 is bit
  // 1 of the polarity and start words, so both read 0x2.
  const struct {
    uint32_t offset, value;
  } expect[] = {
      {BAR1_IO_DO, 0xA5C3},
      {bar1_pwm(3, BAR1_PWM_PERIOD_LO), 59464},
      {bar1_pwm(3, BAR1_PWM_PERIOD_HI), 1},
      {bar1_pwm(3, BAR1_PWM_HIGH_LO), 31250},
      {bar1_pwm(3, BAR1_PWM_HIGH_HI), 0},
      {BAR1_IO_OUTPUT_ENABLE, 0x3000 | 0x8},
      {bar1_pulse(1, BAR1_PULSE_FIRST), 0x11},
      {bar1_pulse(1, BAR1_PULSE_SECOND), 0x22},
      {bar1_pulse(1, BAR1_PULSE_PERIOD), 62500},
      {bar1_pulse(1, BAR1_PULSE_HIGH), 6250},
      {BAR1_PULSE_POLARITY, 0x2},
      {bar1_pulse_count(1), 500},
      {BAR1_PULSE_START, 0x2},
      {BAR1_LATCH_PORT_SELECT, 2},
      {BAR1_LATCH_CONFIG, 100},
      {BAR1_SEQ_LATCH_COUNT, 17},
      {BAR1_LATCH_RUN, 1},
  };
  for (const auto &e : expect)
    EXPECT_EQ(card.read_bar1(e.offset), e.value) << "offset " << e.offset;
  // Board 0 saw none of it.
  EXPECT_EQ(env.files(0).read_bar1(BAR1_IO_DO), 0u);

  // The reset clears the output side in the card's memory.
  ASSERT_EQ(__BoardIOModuleReset(b), 0);
  for (const auto &e : expect)
    EXPECT_EQ(card.read_bar1(e.offset), 0u) << "offset " << e.offset;
  // These two are left at 1 by the reset, so they stay out of the table of registers that must
  // read zero.
  EXPECT_EQ(card.read_bar1(BAR1_LATCH_CLEAR), 1u);
  EXPECT_EQ(card.read_bar1(BAR1_LATCH_COUNTER_RESET), 1u);
  // The unit's reset leaves the identity registers alone.
  EXPECT_EQ(card.read_bar1(BAR1_ROTARY_SWITCH), ~1u & 0xF);
}

TEST(BoardIoCard, InputsSeededByTheCardReadBack) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  ravnsim::board_files &card = env.files(0);
  BOARD_HANDLE b = h.get();

  card.write_bar1(BAR1_IO_DI, 0x00F0F00F);
  // One bit per latch: 0b0100 sets latch 2 only, so below latch 2 reads 1 and latch 1 reads 0.
  card.write_bar1(BAR1_LATCH_STATE, 0b0100);
  // A latched value is 64 bits, low word first and high word four bytes on. The halves differ so
  // that a swap would show.
  card.write_bar1(bar1_latch_value(2), 0x89ABCDEF);
  card.write_bar1(bar1_latch_value(2) + 4, 0x01234567);
  card.write_bar1(bar1_seq_latch_value(1), 7);
  card.write_bar1(bar1_seq_latch_value(1) + 4, 8);
  // Division binds tighter than the mask and the shift. 125000000 / 50 is 2500000, split into 9632
  // low and 38 high; a quarter of it, 625000, splits into 35176 and 9. The API must turn these
  // back into 50 Hz and 25 percent.
  card.write_bar1(bar1_pwm(0, BAR1_PWM_PERIOD_LO), 125000000 / 50 & 0xFFFF);
  card.write_bar1(bar1_pwm(0, BAR1_PWM_PERIOD_HI), 125000000 / 50 >> 16);
  card.write_bar1(bar1_pwm(0, BAR1_PWM_HIGH_LO), 125000000 / 50 / 4 & 0xFFFF);
  card.write_bar1(bar1_pwm(0, BAR1_PWM_HIGH_HI), 125000000 / 50 / 4 >> 16);

  uint32_t v = 0, lo = 0, hi = 0, f = 0, d = 0;
  ASSERT_EQ(BoardDIRead(b, &v), 0);
  EXPECT_EQ(v, 0x00F0F00Fu);
  ASSERT_EQ(BoardLatchState(b, 2, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(BoardLatchState(b, 1, &v), 0);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(BoardLatchOnRead(b, 2, &lo, &hi), 0);
  EXPECT_EQ(lo, 0x89ABCDEFu);
  EXPECT_EQ(hi, 0x01234567u);
  // The index 55 must reach this latch's select register. The seeded words do not depend on it
  // here, so 7 and 8 come back.
  ASSERT_EQ(BoardSeqLatchOnRead(b, 1, 55, &lo, &hi), 0);
  EXPECT_EQ(card.read_bar1(bar1_seq_latch_select(1)), 55u);
  EXPECT_EQ(lo, 7u);
  EXPECT_EQ(hi, 8u);
  ASSERT_EQ(BoardPWMGetConfig(b, 0, &f, &d), 0);
  EXPECT_EQ(f, 50u);
  EXPECT_EQ(d, 25u);
  ASSERT_EQ(BoardBAR1Read(b, BAR1_FPGA_VERSION, &v), 0);
  EXPECT_EQ(v, 0x00010000u);
}

TEST(BoardIoCard, RawAccessStaysInsideTheWindow) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  // Accesses are four bytes wide, so size - 4 is the last offset that fits and size the first one
  // refused. BAR1_IO_DO + 1 lies inside the window but is refused as unaligned.
  const uint32_t size = ravnsim::SIM_BAR1_SIZE;
  uint32_t v = 0;
  ASSERT_EQ(BoardBAR1Write(h.get(), size - 4, 0xCAFE), 0);
  EXPECT_EQ(env.files(0).read_bar1(size - 4), 0xCAFEu);
  EXPECT_EQ(BoardBAR1Write(h.get(), size, 1), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardBAR1Read(h.get(), size, &v), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(BoardBAR1Write(h.get(), BAR1_IO_DO + 1, 1), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(env.files(0).read_bar1(BAR1_IO_DO), 0u);
}

}  // namespace board_io_itest
}  // namespace
