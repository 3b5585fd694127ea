// The host half of the process-image buffer schemes on plain memory: slot
// choice, the triple-buffer handshakes with the card's moves injected into the
// slot copy, the masked write, the five schemes, the copy functions and their
// bounds, and loading the copy information.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pdo_fixture.h"
#include "ravn/api_status.h"

namespace {
namespace pdo_ops_test {

using pdo_test::channel;

// Builds the constant payloads and the expected read-back images used throughout the tests below.
std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// An empty range counts as a match, because the loop finds nothing that differs.
bool all(const uint8_t *p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// ---- slot choice ------------------------------------------------------------------

TEST(PdoSelect, TablesKeepOffTheLastPublishAndTheCardsSlot) {
  // The table is a flattened 3 by 3 grid, indexed by last published slot times 3 plus card slot.
  // When both are the same, two slots are free; the test accepts either one and only asks that
  // pi_tb_output_slot3 returns what the table holds.
  for (uint32_t h = 0; h < 3; ++h) {
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t s = __buff3p_select[h * 3 + k];
      EXPECT_NE(s, h);
      EXPECT_NE(s, k);
      EXPECT_EQ(pi_tb_output_slot3(h, k), s);
    }
    // The row is 8 wide because k carries the card's slot in its low two bits and a busy mark in
    // bit 4. With h = 0 and k = 5 the card is busy on slot 1, so only slot 2 is left. With h = 0
    // and k = 1 the mark is clear, so the answer is slot 1 even though the low bits name it.
    for (uint32_t k = 0; k < 7; ++k) {  // k = 7 would name slot 3
      const uint32_t s = select6[h * 8 + k];
      EXPECT_LT(s, 3u);
      EXPECT_NE(s, h) << "h=" << h << " k=" << k;
      if (k & 4) EXPECT_NE(s, k & 3) << "h=" << h << " k=" << k;
      else EXPECT_EQ(s, (h + 1) % 3) << "an idle card: the next slot in turn";
    }
  }
}

// Both words live in memory shared with the card, so the choice has to cope with values that name
// no slot. For the six-version a busy card must still be avoided: k = 6 is the busy mark plus slot
// 2, so 2 may not come back even when h is 0xFFFFFFFF.
TEST(PdoSelect, WordsFromNowhereStillGiveASlotTheCardIsNotReading) {
  struct row {
    uint32_t h, k, not_slot;
  };
  for (row r : {row{3, 4 | 1, 1}, row{3, 4 | 0, 0}, row{0xFFFFFFFF, 6, 2}})
    EXPECT_NE(pi_tb_output_slot6(r.h, r.k), r.not_slot);
  // One word out of range at a time, then both. The first two have a fixed answer that avoids the
  // one valid word; with neither valid, the result only has to stay below 3 so that it can index
  // the slots.
  EXPECT_EQ(pi_tb_output_slot3(5, 1), 0u);
  EXPECT_EQ(pi_tb_output_slot3(0, 9), 1u);
  EXPECT_LT(pi_tb_output_slot3(7, 8), 3u);
}

// ---- output handshakes ------------------------------------------------------------

struct put_probe {
  // Points at the three handshake words of the test. Word 0 is the counter, word 1 belongs to the
  // side that publishes and word 2 to the side that reads, so for outputs the host word is word 1.
  uint32_t *words;
  std::vector<uint32_t> slots;
  std::vector<uint32_t> host_word_during_copy;
};

// Stands in for the slot copy. It runs at the moment the handshake would move data, so the host
// word it records shows what the card could see while the slot is being filled.
void probe_put(void *user, uint32_t slot) {
  auto *p = static_cast<put_probe *>(user);
  p->slots.push_back(slot);
  p->host_word_during_copy.push_back(p->words[1]);
}

// The host last published slot 0 (0x300) and the card is busy on slot 1 (5), which leaves slot 2.
// The host word gains 0x100 before the copy, giving 0x400, and 0x100 again after it. The final
// 0x506 carries slot 2 in its low bits and the 4 taken from the card word.
TEST(PdoOutputHandshake, Version6MarksTheCopyAndEchoesTheCardWord) {
  uint32_t w[3] = {7, 0x300, 0x005};  // counter, H, K
  put_probe p{w, {}, {}};
  pi_tb_output_publish6(w, probe_put, &p);
  ASSERT_EQ(p.slots, std::vector<uint32_t>{2});
  EXPECT_EQ(p.host_word_during_copy[0], 0x400u);
  EXPECT_EQ(w[1], 0x506u);
  EXPECT_EQ(w[0], 8u);
}

// With host slot 0 and card slot 1 the copy goes to slot 2. The host word must still read 0 during
// the copy: storing 2 earlier would point the card at a slot that is only partly written.
TEST(PdoOutputHandshake, Version3StoresTheSlotAfterTheCopy) {
  uint32_t w[3] = {0, 0, 1};
  put_probe p{w, {}, {}};
  pi_tb_output_publish3(w, probe_put, &p);
  ASSERT_EQ(p.slots, std::vector<uint32_t>{2});
  EXPECT_EQ(p.host_word_during_copy[0], 0u);
  EXPECT_EQ(w[1], 2u);
  EXPECT_EQ(w[0], 1u);
}

// ---- input handshakes -------------------------------------------------------------

struct take_probe {
  // The same three words as for outputs, with the roles swapped: word 1 is now the card's, since
  // the card publishes inputs, and word 2 is the host's.
  uint32_t *words;
  // Because 0 stands for unchanged, a card word of 0 cannot be injected through this list. Copies
  // beyond its end leave the card word alone too.
  std::vector<uint32_t> moves;  // card word after the n-th copy (0: unchanged)
  std::vector<uint32_t> slots;
  bool bump_count = false;      // the card publishes during every copy
};

void probe_take(void *user, uint32_t slot) {
  auto *p = static_cast<take_probe *>(user);
  // Taken before the push, so the first copy has index 0 and uses the first entry of moves.
  const size_t n = p->slots.size();
  p->slots.push_back(slot);
  // The card word changes only after the slot was recorded, as if the card had moved on while the
  // host was still copying. The handshake has to notice this when it looks at the word again after
  // the copy.
  if (n < p->moves.size() && p->moves[n]) p->words[1] = p->moves[n];
  if (p->bump_count) {
    ++p->words[0];
    // Steps to the next slot as a bare number from 0 to 2, which suits the version 3 word; the
    // version 6 cases use moves instead.
    p->words[1] = (p->words[1] + 1) % 3;
  }
}

// Each row gives the host word R, the card word W, the value W takes during the first copy, and
// the result. The slot to copy is the low two bits of W, and the distance between the upper parts
// of the two W values tells how far the card moved. A distance that is too large means the copied
// slot may have been rewritten, so nothing is delivered.
TEST(PdoInputHandshake, Version6Cases) {
  struct row {
    const char *what;
    uint32_t r, w, w_after;
    bool delivered;
    uint32_t r_after;
    std::vector<uint32_t> slots;
  };
  // In the second row W goes from 0x209 to 0x50A, a movement of 0x300, and slot 1 is delivered. In
  // the third it reaches 0x60A, a movement of 0x400, so the take fails and R asks for a hold. In
  // the row with slots 0 and 2, the first copy is overtaken and the second takes slot 2, the slot
  // R = 0x416 names in its low bits.
  const row rows[] = {
      {"example: slot 1 taken and accepted", 0x102, 0x201, 0, true, 0x201, {1}},
      {"echoed: 0x300 of movement still holds", 0x108, 0x209, 0x50A, true, 0x209, {1}},
      {"echoed: 0x400 asks for a hold", 0x108, 0x209, 0x60A, false, 0x616, {1}},
      {"not echoed: 0x100 holds", 0x108, 0x20D, 0x30E, true, 0x209, {1}},
      {"not echoed: 0x200 asks for a hold", 0x108, 0x20D, 0x40D, false, 0x415, {1}},
      {"hold set: 0x100 holds and ends the hold", 0x416, 0x614, 0x714, true, 0x610, {0}},
      {"hold set, not yet echoed: wait", 0x416, 0x608, 0x808, false, 0x416, {0}},
      {"hold echoed: the held slot is delivered", 0x416, 0x614, 0x815, true, 0x81D, {0, 2}},
      {"nothing new", 0x209, 0x209, 0, false, 0x209, {}},
      {"same slot three publishes later is new", 0x209, 0x809, 0, true, 0x809, {1}},
      {"slot 3 names nothing", 0x100, 0x203, 0, false, 0x100, {}},
  };
  for (const row &c : rows) {
    // The card word goes in the middle and the host word last, the reverse of the order in the
    // row, so take care when adding cases.
    uint32_t w[3] = {0, c.w, c.r};
    take_probe p{w, {c.w_after}, {}};
    EXPECT_EQ(pi_tb_input_take6(w, probe_take, &p), c.delivered) << c.what;
    // A take that fails may still change R, as in the hold requests, so R is checked in the
    // undelivered rows as well. The hexadecimal output makes it comparable with the table.
    EXPECT_EQ(w[2], c.r_after) << c.what << std::hex << " got 0x" << w[2];
    EXPECT_EQ(p.slots, c.slots) << c.what;
  }
}

// Version 3 words are plain slot numbers, so equality of W and R is the only sign that nothing is
// new. The refused takes must not run the copy at all, which is why the number of recorded slots
// stays 1.
TEST(PdoInputHandshake, Version3TakesTheCardsSlot) {
  uint32_t w[3] = {5, 1, 0};
  take_probe p{w, {}, {}};
  EXPECT_TRUE(pi_tb_input_take3(w, probe_take, &p));
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(p.slots, std::vector<uint32_t>{1});
  EXPECT_FALSE(pi_tb_input_take3(w, probe_take, &p)) << "W == R: nothing new";
  w[1] = 5;
  EXPECT_FALSE(pi_tb_input_take3(w, probe_take, &p)) << "no such slot";
  EXPECT_EQ(p.slots.size(), 1u);
}

// The host word is stored before the copy, so a card that publishes during
// the copy keeps off the slot: the take still delivers.
TEST(PdoInputHandshake, Version3CardPublishingDuringTheCopyIsHarmless) {
  uint32_t w[3] = {0, 1, 0};
  take_probe p{w, {}, {}};
  p.bump_count = true;
  // The card moves from slot 1 to slot 2 during the copy. The host still delivers slot 1 and makes
  // no second copy, and R stays 1, so the next take would see W = 2 as new.
  EXPECT_TRUE(pi_tb_input_take3(w, probe_take, &p));
  EXPECT_EQ(p.slots, std::vector<uint32_t>{1});
  EXPECT_EQ(w[2], 1u);
}

// ---- masked write -----------------------------------------------------------------

TEST(PdoMaskedWrite, MergesByMask) {
  // Set mask bits take the data bit and clear ones keep the image bit; a null mask writes
  // everything. For mask 0x0F the low half of 0x55 gives 0x05 and the high half of 0xAA gives
  // 0xA0, together 0xA5.
  struct row {
    const uint8_t *mask;
    uint8_t expected;
  };
  const uint8_t ff = 0xFF, zero = 0, low = 0x0F, high = 0xF0;
  for (row r : {row{nullptr, 0x55}, row{&ff, 0x55}, row{&zero, 0xAA}, row{&low, 0xA5},
                row{&high, 0x5A}}) {
    uint8_t image = 0xAA;
    const uint8_t data = 0x55;
    pi_masked_write(&image, &data, r.mask, 1);
    EXPECT_EQ(image, r.expected);
  }
}

// Many bytes at a time inside: lengths off the step size keep every other bit.
TEST(PdoMaskedWrite, LongWritesMatchTheBytewiseMerge) {
  // The lengths lie on both sides of 16 so that a short tail, no tail and a tail after full steps
  // all occur.
  for (const uint32_t length : {1u, 15u, 16u, 17u, 33u, 100u}) {
    std::vector<uint8_t> image(length), data(length), mask(length), expected(length);
    for (uint32_t i = 0; i < length; ++i) {
      image[i] = static_cast<uint8_t>(i * 31 + 7);
      data[i] = static_cast<uint8_t>(i * 13 + length);
      mask[i] = static_cast<uint8_t>(i * 57 + 3);
      // Worked out before the call, since pi_masked_write changes the image in place and the old
      // bits would be gone afterwards.
      expected[i] = static_cast<uint8_t>((data[i] & mask[i]) | (image[i] & ~mask[i]));
    }
    pi_masked_write(image.data(), data.data(), mask.data(), length);
    EXPECT_EQ(image, expected) << "length " << length;
  }
}

// ---- normal scheme ------------------------------------------------------------------

TEST(PdoNormal, WritesReadsAndClearsTheHostImageWithinBounds) {
  channel ch;
  ASSERT_EQ(ch.init_status, 0);
  ch.sizes(16, 8);
  ASSERT_EQ(ch.load(), 0);
  // The host image has 8192 bytes, so only two of these ten fit. The write is cut to them and
  // still reports success; an access is refused only when it starts at or beyond the end, as the
  // write at 8192 shows.
  EXPECT_EQ(ch.write(PI_AREA_LOCAL_OUTPUT, 8190, filled(10, 0x7E)), 0);
  EXPECT_EQ(ch.normal_cache_out[8189], 0);
  EXPECT_EQ(ch.normal_cache_out[8190], 0x7E);
  EXPECT_EQ(ch.normal_cache_out[8191], 0x7E);
  EXPECT_EQ(ch.write(PI_AREA_LOCAL_OUTPUT, 8192, filled(1, 1)), PCI_ECAT_REGION_OUT_OF_PI);
  std::vector<uint8_t> back(4);
  EXPECT_EQ(ch.read(PI_AREA_LOCAL_OUTPUT, 8190, back), 0);
  // The read is cut in the same way: two bytes come from the image and the other two stay 0.
  EXPECT_EQ(back, (std::vector<uint8_t>{0x7E, 0x7E, 0, 0}));

  EXPECT_EQ(ch.write(PI_AREA_LOCAL_OUTPUT, 0, filled(32, 0xFF)), 0);
  // PI_CLEAR_COPY_SIZE clears just the configured output size of 16 bytes, so the second half of
  // the 32 bytes written before must survive.
  EXPECT_EQ(ch.clear(PI_AREA_LOCAL_OUTPUT, 0, PI_CLEAR_COPY_SIZE), 0);
  EXPECT_TRUE(all(ch.normal_cache_out.data(), 16, 0));
  EXPECT_TRUE(all(ch.normal_cache_out.data() + 16, 16, 0xFF));

  // Without a map the transition leaves the physical buffer alone.
  EXPECT_EQ(ch.transition(PI_AREA_LOCAL_OUTPUT), 0);
  EXPECT_TRUE(all(ch.normal_buff_out.data(), 16, 0));
}

// Output map: slave 0 (8 bits) at physical 0 / logical 16, slave 1 (4 bits)
// at physical 8 / logical 0.
void output_map(channel &ch) {
  // Twelve physical bits round up to 2 bytes. On the logical side slave 0 ends at bit 24, which
  // makes 3 bytes and leaves bits 4 to 15 belonging to no slave. The order of the slaves differs
  // between the layouts, so a plain byte copy cannot pass.
  ch.info->slave_count = 2;
  ch.info->output.byte_size = 2;
  channel::slave(ch.info->output, 0, 0, 8, 16);
  channel::slave(ch.info->output, 1, 8, 4, 0);
  ch.info->output.laddr.mapping = 1;
  ch.info->output.laddr.byte_size = 3;
}

TEST(PdoNormal, TransitionConvertsBetweenLayoutsWithAMap) {
  channel ch;
  output_map(ch);
  ch.info->input = ch.info->output;
  ASSERT_EQ(ch.load(), 0);
  // Slave 0 is logical byte 2, so 0x3C lands in physical byte 0. Slave 1 is the low half of
  // logical byte 0, so the A of 0xFA lands in the low half of physical byte 1.
  EXPECT_EQ(ch.write(PI_AREA_LOCAL_OUTPUT, 0, {0xFA, 0x00, 0x3C}), 0);
  EXPECT_EQ(ch.transition(PI_AREA_LOCAL_OUTPUT), 0);
  EXPECT_EQ(ch.normal_buff_out[0], 0x3C);
  // Only four bits of this byte are mapped, so the upper half is left out of the check.
  EXPECT_EQ(ch.normal_buff_out[1] & 0x0F, 0x0A);

  ch.normal_buff_in[0] = 0x81;
  ch.normal_buff_in[1] = 0x05;
  EXPECT_EQ(ch.transition(PI_AREA_LOCAL_INPUT), 0);
  EXPECT_EQ(ch.normal_cache_in[0], 0x05);
  EXPECT_EQ(ch.normal_cache_in[2], 0x81);
}

// ---- write-first scheme (SHADOW_OUTPUT) ---------------------------------------------

TEST(PdoShadowOutput, RefusesWritesAndNeedsItsCounter) {
  channel ch;
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  EXPECT_EQ(ch.write(PI_AREA_SHADOW_OUTPUT, 0, filled(1, 1)), PCI_ECAT_NOT_SUPPORTED);
  EXPECT_EQ(ch.clear(PI_AREA_SHADOW_OUTPUT, 0, 8), PCI_ECAT_NOT_SUPPORTED);
  EXPECT_EQ(ch.transition(PI_AREA_SHADOW_OUTPUT), PCI_ECAT_NOT_SUPPORTED);
  // Without the counter the read cannot tell whether the card has finished writing, so it returns
  // an error and does not fall back to a plain copy.
  ch.buffs->shadow_output.workcnt = nullptr;
  std::vector<uint8_t> out(8);
  EXPECT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), PCI_ECAT_GENERAL_ERROR);
}

TEST(PdoShadowOutput, CopiesOncePerCounterValue) {
  channel ch;
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  std::memset(ch.card->output_shadow, 0x11, 8);
  // The counter is even while the shadow is complete and odd while the card writes it, so tests
  // that expect data use 2 and 4.
  ch.card->output_workcnt = 2;
  std::vector<uint8_t> out(8);
  ASSERT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), 0);
  EXPECT_EQ(out, filled(8, 0x11));
  // New bytes under an old counter value must not show up. The reader trusts the counter alone, so
  // the card has to advance it with each new image.
  std::memset(ch.card->output_shadow, 0x22, 8);
  ASSERT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), 0);
  EXPECT_EQ(out, filled(8, 0x11)) << "counter unchanged: no second copy";
  ch.card->output_workcnt = 4;
  ASSERT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), 0);
  EXPECT_EQ(out, filled(8, 0x22));
}

TEST(PdoShadowOutput, ACardStoppedMidWriteCostsTheTimeoutNotForever) {
  channel ch;
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  ch.timeout_ms = 5;
  // An odd value that never changes looks like a write that never ends. The read has to give up
  // after the timeout and leave the caller's buffer as it was.
  ch.card->output_workcnt = 3;
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(out, filled(8, 0xEE)) << "nothing delivered";
  ch.card->output_workcnt = 4;
  EXPECT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), 0);
}

TEST(PdoShadowOutput, ReturnsTheLogicalLayoutWithAMap) {
  channel ch;
  output_map(ch);
  ASSERT_EQ(ch.load(), 0);
  // The card's shadow holds the physical layout, so the read converts: physical byte 0 becomes
  // logical byte 2, and the four bits of slave 1 go to logical byte 0.
  ch.card->output_shadow[0] = 0x3C;
  ch.card->output_shadow[1] = 0x0A;
  ch.card->output_workcnt = 2;
  std::vector<uint8_t> out(3);
  ASSERT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0x00, 0x3C}));
}

// ---- 3p master scheme (FAST_OUTPUT) --------------------------------------------------

TEST(PdoFastOutput, Version3DirectWriteReachesTheSlotAtOnce) {
  channel ch(PDO_COMPATIBLE_VERSION_3);
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  // With the card on slot 1 and the host word still 0, slot 2 is the only one left, which makes
  // the target of the write predictable.
  ch.card->output_card_word = 1;
  EXPECT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(8, 0x42)), 0);
  EXPECT_TRUE(all(ch.card->output_slot[2], 8, 0x42));
  EXPECT_EQ(ch.card->output_host_word, 2u);
  EXPECT_EQ(ch.card->output_fast_workcnt, 1u);
  EXPECT_EQ(ch.info->fast_output_pending, 0u);
  // The direct write already published and cleared the pending mark, so this transition must find
  // nothing to do.
  EXPECT_EQ(ch.transition(PI_AREA_FAST_OUTPUT), 0);
  EXPECT_EQ(ch.card->output_fast_workcnt, 1u) << "nothing pending, nothing sent";
}

TEST(PdoFastOutput, CycleWriteOnlyMarksPendingButClearPublishesInEveryMode) {
  channel ch;
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  ch.cycle_access(true, PDO_COMPATIBLE_VERSION_6);
  EXPECT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(8, 0x42)), 0);
  EXPECT_EQ(ch.info->fast_output_pending, 1u);
  EXPECT_EQ(ch.card->output_fast_workcnt, 0u);
  // The cycle write reached only the host copy; this call publishes it. The idle card gets the
  // next slot after 0, and the host word grows by 0x100 before and after the copy, giving 0x201
  // with slot 1 in its low bits.
  EXPECT_EQ(ch.transition(PI_AREA_FAST_OUTPUT), 0);
  EXPECT_EQ(ch.card->output_fast_workcnt, 1u);
  EXPECT_TRUE(all(ch.card->output_slot[1], 8, 0x42));
  EXPECT_EQ(ch.card->output_host_word, 0x201u);

  // Unlike the write, the clear raises the counter at once, although cycle access is still on.
  // Slot 2 follows slot 1 in turn.
  EXPECT_EQ(ch.clear(PI_AREA_FAST_OUTPUT, 0, PI_CLEAR_COPY_SIZE), 0);
  EXPECT_EQ(ch.card->output_fast_workcnt, 2u);
  EXPECT_TRUE(all(ch.card->output_slot[2], 8, 0));

  // Marks the area pending without a write, so the next transition sends the unchanged host copy
  // once more.
  _pi_buff_3p_master_force_update(&ch.buffs->fast_output);
  EXPECT_EQ(ch.transition(PI_AREA_FAST_OUTPUT), 0);
  EXPECT_EQ(ch.card->output_fast_workcnt, 3u);
}

TEST(PdoFastOutput, WritesThePhysicalLayoutWithAMap) {
  channel ch;
  output_map(ch);
  ASSERT_EQ(ch.load(), 0);
  EXPECT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, {0xFA, 0x00, 0x3C}), 0);
  EXPECT_EQ(ch.card->output_slot[1][0], 0x3C);
  EXPECT_EQ(ch.card->output_slot[1][1] & 0x0F, 0x0A);
}

TEST(PdoFastOutput, NothingMovesBeforeTheCopyInformationIsLoaded) {
  channel ch;
  EXPECT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(8, 1)), PCI_ECAT_NOT_IMPLEMENTED);
  // The handshake must not even begin: a host word raised before the copy would tell the card
  // about a slot that never gets filled.
  EXPECT_EQ(ch.card->output_host_word, 0u);
  EXPECT_EQ(ch.card->output_fast_workcnt, 0u);
  EXPECT_EQ(ch.info->fast_output_pending, 1u) << "still pending for when it is loaded";
  std::vector<uint8_t> out(8);
  EXPECT_EQ(ch.read(PI_AREA_SHADOW_INPUT, 0, out), PCI_ECAT_NOT_IMPLEMENTED);
  // A new, even counter value gives the shadow read something to copy, so it gets as far as the
  // copy function and returns its error.
  ch.card->output_workcnt = 2;
  EXPECT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, out), PCI_ECAT_NOT_IMPLEMENTED);
}

// ---- 3p slave scheme (SHADOW_INPUT) ---------------------------------------------

TEST(PdoShadowInput, DirectReadTakesTheNewestCycleReadDoesNot) {
  channel ch;
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  EXPECT_EQ(ch.write(PI_AREA_SHADOW_INPUT, 0, filled(1, 1)), PCI_ECAT_NOT_SUPPORTED);
  EXPECT_EQ(ch.clear(PI_AREA_SHADOW_INPUT, 0, 8), PCI_ECAT_NOT_SUPPORTED);

  std::memset(ch.card->input_slot[1], 0x61, 8);
  // Slot 1 with an upper part that differs from the host word of 0, so a direct read sees it as
  // new. The cycle read before it must leave it untaken.
  ch.card->input_card_word = 0x201;
  ch.cycle_access(true, PDO_COMPATIBLE_VERSION_6);
  std::vector<uint8_t> out(8);
  ASSERT_EQ(ch.read(PI_AREA_SHADOW_INPUT, 0, out), 0);
  EXPECT_EQ(out, filled(8, 0)) << "cycle read: the host copy only";
  ch.cycle_access(false, PDO_COMPATIBLE_VERSION_6);
  ASSERT_EQ(ch.read(PI_AREA_SHADOW_INPUT, 0, out), 0);
  EXPECT_EQ(out, filled(8, 0x61));
  EXPECT_EQ(ch.card->input_host_word, 0x201u);
}

// ---- copy information and bounds ----------------------------------------------------

TEST(PdoCompleteInfo, LoadsEachDirectionIntoItsAreas) {
  channel ch;
  output_map(ch);
  ch.info->input.byte_size = 5;
  ASSERT_EQ(ch.load(), 0);
  // The three output areas share one direction and get the same information. SHADOW_OUTPUT also
  // carries the logical to physical function, although its reads convert the other way.
  for (uint32_t a : {PI_AREA_LOCAL_OUTPUT, PI_AREA_FAST_OUTPUT, PI_AREA_SHADOW_OUTPUT}) {
    const pi_complete_info &i = ch.area(a).info;
    EXPECT_EQ(i.copy, __pi_complete_copy_logic_2_phy);
    EXPECT_EQ(i.phy_size, 2u);
    // The physical size counts bytes on the card and the copy size counts bytes of the host image.
    // They differ only with a map; the unmapped input below has 5 for both.
    EXPECT_EQ(i.copy_size, 3u);
    EXPECT_EQ(i.list_end - i.list_begin, 2);
    EXPECT_EQ(i.logic_mapping, 1);
  }
  for (uint32_t a : {PI_AREA_LOCAL_INPUT, PI_AREA_SHADOW_INPUT}) {
    const pi_complete_info &i = ch.area(a).info;
    EXPECT_EQ(i.copy, __pi_complete_copy_phy_2_cache);
    EXPECT_EQ(i.phy_size, 5u);
    EXPECT_EQ(i.copy_size, 5u);
    EXPECT_EQ(i.logic_mapping, 0);
  }
  // A cleared block (failed bus run) loads sizes 0 and no map.
  *ch.info = PI_INFO{};
  // Loading again has to replace the earlier map as well as the sizes; a leftover list would copy
  // slaves that no longer exist.
  ASSERT_EQ(ch.load(), 0);
  EXPECT_EQ(ch.area(PI_AREA_FAST_OUTPUT).info.copy, __pi_complete_copy_cache_2_phy);
  EXPECT_EQ(ch.area(PI_AREA_FAST_OUTPUT).info.phy_size, 0u);
}

TEST(PdoCompleteInfo, SizesBeyondTheCardSlotOrTheHostImageAreRefused) {
  struct row {
    uint32_t phy, logical;
    bool mapping;
  };
  // The first row is one byte more than a 4096-byte card slot, the second one byte more than the
  // 8192-byte host image. The second needs the mapping flag, because the logical size counts only
  // with a map.
  for (row r : {row{4097, 0, false}, row{100, 8193, true}}) {
    channel ch;
    ch.info->slave_count = 1;
    ch.info->output.byte_size = r.phy;
    ch.info->output.laddr.mapping = r.mapping;
    ch.info->output.laddr.byte_size = r.logical;
    EXPECT_EQ(ch.load(), PCI_ECAT_REGION_OUT_OF_PI);
    // The failed load must keep blocking later writes. Otherwise a caller that ignores the load
    // result would still publish to the card.
    EXPECT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(8, 1)), PCI_ECAT_REGION_OUT_OF_PI);
    EXPECT_EQ(ch.card->output_fast_workcnt, 0u);
    EXPECT_EQ(ch.card->output_host_word, 0u);
  }
  channel ch;
  ch.info->input.byte_size = 4096;  // exactly one slot is fine
  EXPECT_EQ(ch.load(), 0);
}

TEST(PdoCompleteInfo, APairOutsideTheImagesIsSkippedAndReported) {
  channel ch;
  output_map(ch);
  channel::slave(ch.info->output, 2, 12, 8, 40);  // ends at physical bit 20 > 16
  ch.info->slave_count = 3;
  ch.info->output.laddr.byte_size = 6;
  // Loading succeeds because only the total sizes are checked here; single pairs are checked when
  // they are copied.
  ASSERT_EQ(ch.load(), 0);
  std::vector<uint8_t> logical = {0xFA, 0x00, 0x3C, 0, 0, 0xFF};
  std::vector<uint8_t> physical(PDO_SLOT_SIZE, 0);
  EXPECT_EQ(__pi_complete_copy_logic_2_phy(&ch.area(PI_AREA_LOCAL_OUTPUT).info, physical.data(),
                                           logical.data()),
            PCI_ECAT_REGION_OUT_OF_PI);
  EXPECT_EQ(physical[0], 0x3C) << "the good pairs are copied";
  // Slave 2 would put 0xFF on physical bits 12 to 19. A clipped copy would leave 0xFA here and a
  // full one would also set bits in byte 2, so these values show that the whole pair was skipped.
  EXPECT_EQ(physical[1], 0x0A);
  EXPECT_EQ(physical[2], 0x00);
  EXPECT_EQ(__pi_complete_copy_not_init(nullptr, nullptr, nullptr), PCI_ECAT_NOT_IMPLEMENTED);
}

// ---- tables and helpers -------------------------------------------------------------

TEST(PdoTables, ChoiceByAreaVersionAndAccessMode) {
  struct row {
    uint32_t area, version;
    bool cycle;
    const pi_buff_ops *table;
  };
  // Normal and write-first areas use one table whatever the version and access mode. For the 3p
  // areas version 3 has its own table, and 0x01000000 shows another version value that selects the
  // version 6 table. An unknown area gives null, which callers must check.
  const row rows[] = {
      {PI_AREA_LOCAL_OUTPUT, PDO_COMPATIBLE_VERSION_6, true, &ops[PI_OPS_NORMAL]},
      {PI_AREA_LOCAL_INPUT, PDO_COMPATIBLE_VERSION_3, false, &ops[PI_OPS_NORMAL]},
      {PI_AREA_SHADOW_OUTPUT, PDO_COMPATIBLE_VERSION_3, true, &ops[PI_OPS_WRITE_FIRST]},
      {PI_AREA_FAST_OUTPUT, PDO_COMPATIBLE_VERSION_3, false, &ops_pdo_compatible_3[PI_OPS_3P_MASTER]},
      {PI_AREA_FAST_OUTPUT, 0x01000000, true, &ops_pdo_compatible_6[PI_OPS_3P_MASTER_CYCLE]},
      {PI_AREA_SHADOW_INPUT, PDO_COMPATIBLE_VERSION_6, false, &ops_pdo_compatible_6[PI_OPS_3P_SLAVE]},
      {PI_AREA_SHADOW_INPUT, PDO_COMPATIBLE_VERSION_3, true, &ops_pdo_compatible_3[PI_OPS_3P_SLAVE_CYCLE]},
      {5, PDO_COMPATIBLE_VERSION_6, false, nullptr},
  };
  for (const row &r : rows) EXPECT_EQ(pi_buff_ops_select(r.area, r.version, r.cycle), r.table);
  EXPECT_EQ(ops_pdo_compatible_3[PI_OPS_3P_MASTER].transition,
            _pi_buff_3p_master_transition_pdo_compatible_3);
  EXPECT_EQ(ops_pdo_compatible_6[PI_OPS_3P_SLAVE_CYCLE].read, _pi_buff_3p_slave_read_cycle);
}

TEST(PdoHelpers, ResetLengthAndLockFailures) {
  channel ch;
  ch.sizes(8, 8);
  ASSERT_EQ(ch.load(), 0);
  ch.fast[100] = 9;
  // Byte 100 lies well beyond the configured 8 bytes, so the reset has to clear more than the copy
  // size.
  EXPECT_EQ(__pi_buff_call_reset(&ch.area(PI_AREA_FAST_OUTPUT)), 0);
  EXPECT_EQ(ch.fast[100], 0);

  // Sets the physical size and the copy size together. The limit is the 4096-byte card slot, so
  // 4097 is refused.
  EXPECT_EQ(pi_buffs_set_area_pdo_len(ch.buffs.get(), PI_AREA_SHADOW_INPUT, 64), 0);
  EXPECT_EQ(ch.area(PI_AREA_SHADOW_INPUT).info.phy_size, 64u);
  EXPECT_EQ(ch.area(PI_AREA_SHADOW_INPUT).info.copy_size, 64u);
  EXPECT_EQ(pi_buffs_set_area_pdo_len(ch.buffs.get(), 5, 64), PCI_ECAT_REGION_OUT_OF_PI);
  EXPECT_EQ(pi_buffs_set_area_pdo_len(ch.buffs.get(), 0, 4097), PCI_ECAT_REGION_OUT_OF_PI);
  EXPECT_EQ(pi_buffs_set_area_pdo_len(nullptr, 0, 8), PCI_ERR_INVALID_HANDLE);

  // A copy of the structure, so dropping the mutex here does not disturb the channel's own area.
  pi_buff unlocked = ch.area(PI_AREA_FAST_OUTPUT);
  unlocked.mutex = nullptr;
  EXPECT_EQ(_pi_buff_call_transition(&unlocked), PCI_ECAT_GENERAL_ERROR);
  EXPECT_EQ(__pi_buff_call_reset(&unlocked), PCI_ECAT_GENERAL_ERROR);

  pi_channel_buffs b{};
  pi_channel_setup s{};
  EXPECT_EQ(pi_channel_buffs_init(&b, &s), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(pi_channel_buffs_init(&b, nullptr), PCI_ECAT_INVALID_ARGUMENT);
}

}  // namespace pdo_ops_test
}  // namespace
