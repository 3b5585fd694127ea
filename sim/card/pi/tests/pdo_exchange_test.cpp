// The host library's buffer schemes against the card's engine on plain
// memory, one card cycle at a time, for PDO versions 3 and 6: outputs reach
// the card's output image the next cycle, inputs reach SHADOW_INPUT,
// SHADOW_OUTPUT mirrors the card's outputs (in logical layout with a map),
// and card cycles run in the middle of a host copy never hand out a torn
// image.
#include <ravnsim/pi_engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "pdo_fixture.h"
#include "ravn/api_status.h"

namespace {
namespace pdo_exchange_test {

using pdo_test::channel;
using ravnsim::pi::engine;

constexpr uint32_t kOut = 64;
constexpr uint32_t kIn = 48;

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

bool uniform(const uint8_t *p, size_t n) {
  for (size_t i = 1; i < n; ++i)
    if (p[i] != p[0]) return false;
  return true;
}

class PdoExchange : public ::testing::TestWithParam<uint32_t> {
 protected:
  PdoExchange() : ch(GetParam()), card(ch.card.get(), sizeof(pdo_module)) {}

  void run_bus(uint32_t out = kOut, uint32_t in = kIn) {
    ASSERT_TRUE(card.configure({GetParam(), out, in}));
    ASSERT_EQ(ch.load(), 0);
  }
  std::vector<uint8_t> read(uint32_t area, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(ch.read(area, 0, v), 0);
    return v;
  }
  void inputs(const std::vector<uint8_t> &v) { card.set_inputs(v.data(), v.size()); }

  channel ch;
  engine card;
};

TEST_P(PdoExchange, DirectAccessBothWays) {
  ch.sizes(kOut, kIn);
  run_bus();
  for (uint8_t round = 1; round <= 5; ++round) {
    ASSERT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(kOut, round)), 0);
    inputs(filled(kIn, static_cast<uint8_t>(0x80 + round)));
    card.step();
    EXPECT_EQ(card.outputs(), filled(kOut, round)) << "outputs reach the card the next cycle";
    EXPECT_EQ(read(PI_AREA_SHADOW_OUTPUT, kOut), filled(kOut, round));
    EXPECT_EQ(read(PI_AREA_SHADOW_INPUT, kIn), filled(kIn, static_cast<uint8_t>(0x80 + round)));
  }
  // Several writes between two cycles: the card takes the newest.
  for (uint8_t v : {0x21, 0x22, 0x23}) ASSERT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(kOut, v)), 0);
  card.step();
  EXPECT_EQ(card.outputs(), filled(kOut, 0x23));
  // Several cycles between two reads: the host gets the newest.
  for (uint8_t v : {0x31, 0x32, 0x33, 0x34}) {
    inputs(filled(kIn, v));
    card.step();
  }
  EXPECT_EQ(read(PI_AREA_SHADOW_INPUT, kIn), filled(kIn, 0x34));
}

TEST_P(PdoExchange, ReadingEveryThirdCycleStillSeesNewInputs) {
  ch.sizes(kOut, kIn);
  run_bus();
  for (uint8_t v = 1; v < 30; ++v) {
    inputs(filled(kIn, v));
    card.step();
    if (v % 3 == 0) {
      EXPECT_EQ(read(PI_AREA_SHADOW_INPUT, kIn), filled(kIn, v));
    }
  }
}

// The swap thread's part in cycle access: on each interrupt it pushes the
// pending output and takes the newest input; the application's writes and
// reads touch the host images only.
TEST_P(PdoExchange, CycleAccessExchangesOnTransitionsOnly) {
  ch.sizes(kOut, kIn);
  run_bus();
  ch.cycle_access(true, GetParam());
  ASSERT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(kOut, 0x44)), 0);
  inputs(filled(kIn, 0x55));
  card.step();
  EXPECT_EQ(card.outputs(), filled(kOut, 0)) << "not pushed yet";
  EXPECT_EQ(read(PI_AREA_SHADOW_INPUT, kIn), filled(kIn, 0)) << "not taken yet";
  EXPECT_EQ(ch.transition(PI_AREA_FAST_OUTPUT), 0);
  EXPECT_EQ(ch.transition(PI_AREA_SHADOW_INPUT), 0);
  EXPECT_EQ(read(PI_AREA_SHADOW_INPUT, kIn), filled(kIn, 0x55));
  card.step();
  EXPECT_EQ(card.outputs(), filled(kOut, 0x44));
}

// Output map: slave 0 has 12 bits at physical 0 and logical 20; slave 1 has
// 8 bits at physical 12 and logical 0. Input map: slave 0 has 16 bits at
// physical 0 and logical 8; slave 1 has 4 bits at physical 16 and logical 0.
TEST_P(PdoExchange, LogicalMapBothWays) {
  PI_INFO &info = *ch.info;
  info.slave_count = 2;
  info.output.byte_size = 3;
  channel::slave(info.output, 0, 0, 12, 20);
  channel::slave(info.output, 1, 12, 8, 0);
  info.output.laddr.mapping = 1;
  info.output.laddr.byte_size = 4;
  info.input.byte_size = 3;
  channel::slave(info.input, 0, 0, 16, 8);
  channel::slave(info.input, 1, 16, 4, 0);
  info.input.laddr.mapping = 1;
  info.input.laddr.byte_size = 3;
  run_bus(3, 3);

  // Logical: slave 1 = 0xC5 in byte 0, slave 0 = 0xABC in bits 20-31.
  const std::vector<uint8_t> logical_out = {0xC5, 0x00, 0xC0, 0xAB};
  ASSERT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, logical_out), 0);
  card.step();
  EXPECT_EQ(card.outputs(), (std::vector<uint8_t>{0xBC, 0x5A, 0x0C}));
  EXPECT_EQ(read(PI_AREA_SHADOW_OUTPUT, 4), logical_out) << "shadow in logical layout";

  inputs({0x34, 0x12, 0x09});  // slave 0 = 0x1234, slave 1 = 0x9
  card.step();
  EXPECT_EQ(read(PI_AREA_SHADOW_INPUT, 3), (std::vector<uint8_t>{0x09, 0x34, 0x12}));
}

// ---- card cycles in the middle of a host copy ----------------------------------------

struct interleave {
  engine *card;
  uint8_t *slot0;
  uint8_t *staging;
  uint32_t size;
  int steps;          // card cycles run halfway through the copy
  uint8_t value = 0;  // output: the value written
  bool torn_output = false;
};

void put_halves(void *user, uint32_t slot) {
  auto *p = static_cast<interleave *>(user);
  uint8_t *s = p->slot0 + slot * PDO_SLOT_SIZE;
  std::memset(s, p->value, p->size / 2);
  for (int i = 0; i < p->steps; ++i) {
    p->card->step();
    const auto out = p->card->outputs();
    if (!uniform(out.data(), out.size())) p->torn_output = true;
  }
  std::memset(s + p->size / 2, p->value, p->size - p->size / 2);
}

void take_halves(void *user, uint32_t slot) {
  auto *p = static_cast<interleave *>(user);
  const uint8_t *s = p->slot0 + slot * PDO_SLOT_SIZE;
  std::memcpy(p->staging, s, p->size / 2);
  for (int i = 0; i < p->steps; ++i) p->card->step();
  std::memcpy(p->staging + p->size / 2, s + p->size / 2, p->size - p->size / 2);
}

TEST_P(PdoExchange, CardCyclesDuringAHostOutputCopyNeverSendHalfAnImage) {
  ch.sizes(kOut, kIn);
  run_bus();
  const bool v3 = GetParam() == PDO_COMPATIBLE_VERSION_3;
  for (int steps : {1, 2, 3, 5}) {
    interleave p{&card, ch.card->output_slot[0], nullptr, kOut, steps};
    for (uint8_t v = 1; v <= 6; ++v) {
      p.value = static_cast<uint8_t>(steps * 16 + v);
      (v3 ? pi_tb_output_publish3 : pi_tb_output_publish6)(&ch.card->output_fast_workcnt,
                                                           put_halves, &p);
      card.step();
      EXPECT_EQ(card.outputs(), filled(kOut, p.value)) << "steps=" << steps;
    }
    EXPECT_FALSE(p.torn_output) << "steps=" << steps;
  }
}

TEST_P(PdoExchange, CardCyclesDuringAHostInputCopyNeverDeliverHalfAnImage) {
  ch.sizes(kOut, kIn);
  uint64_t cycle_value = 0;
  ravnsim::pi::engine_hooks hooks;
  hooks.user = &cycle_value;
  hooks.read_inputs = [](void *u, uint8_t *image, uint32_t size, uint64_t) {
    std::memset(image, static_cast<int>(++*static_cast<uint64_t *>(u) & 0xFF), size);
  };
  engine counting(ch.card.get(), sizeof(pdo_module), hooks);
  ASSERT_TRUE(counting.configure({GetParam(), kOut, kIn}));
  ASSERT_EQ(ch.load(), 0);
  const bool v3 = GetParam() == PDO_COMPATIBLE_VERSION_3;
  std::vector<uint8_t> staging(PDO_SLOT_SIZE);
  int delivered = 0;
  uint8_t last = 0;
  for (int steps : {0, 1, 2, 3, 4, 7}) {
    interleave p{&counting, ch.card->input_slot[0], staging.data(), kIn, steps};
    for (int round = 0; round < 8; ++round) {
      counting.step();
      if ((v3 ? pi_tb_input_take3 : pi_tb_input_take6)(&ch.card->input_workcnt, take_halves, &p)) {
        ++delivered;
        ASSERT_TRUE(uniform(staging.data(), kIn)) << "steps=" << steps << " round=" << round;
        EXPECT_LT(static_cast<uint8_t>(staging[0] - last), 128) << "never older";
        last = staging[0];
      }
    }
  }
  EXPECT_GT(delivered, 20);
}

// ---- host calls in the middle of a card copy -----------------------------------------

// Runs one host call halfway through every card copy that touches the given
// card region.
struct host_in_card_copy {
  const uint8_t *begin, *end;  // card region whose copies are split
  std::function<void()> call;
  bool busy = false;
};

void split_copy(void *user, void *dst, const void *src, size_t n) {
  auto *p = static_cast<host_in_card_copy *>(user);
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  const bool touches = (s >= p->begin && s < p->end) || (d >= p->begin && d < p->end);
  std::memcpy(d, s, n / 2);
  if (touches && !p->busy && p->call) {
    p->busy = true;
    p->call();
    p->busy = false;
  }
  std::memcpy(d + n / 2, s + n / 2, n - n / 2);
}

TEST_P(PdoExchange, HostPublishesDuringACardTakeLeaveTheCardsSlotAlone) {
  ch.sizes(kOut, kIn);
  host_in_card_copy p{ch.card->output_slot[0], ch.card->output_slot[0] + sizeof ch.card->output_slot, {}};
  ravnsim::pi::engine_hooks hooks;
  hooks.user = &p;
  hooks.copy = split_copy;
  engine split(ch.card.get(), sizeof(pdo_module), hooks);
  ASSERT_TRUE(split.configure({GetParam(), kOut, kIn}));
  ASSERT_EQ(ch.load(), 0);
  uint8_t value = 1;
  p.call = [&] {  // three publishes (a full turn of the slots) while the card copies its slot
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(kOut, ++value)), 0);
  };
  ASSERT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(kOut, value)), 0);
  for (int round = 0; round < 10; ++round) {
    split.step();
    const auto out = split.outputs();
    ASSERT_TRUE(uniform(out.data(), out.size())) << "round " << round;
  }
  EXPECT_GE(split.stats().fast_outputs, 10u);
}

TEST_P(PdoExchange, HostTakesDuringACardPublishNeverGetHalfAnImage) {
  ch.sizes(kOut, kIn);
  host_in_card_copy p{ch.card->input_slot[0], ch.card->input_slot[0] + sizeof ch.card->input_slot, {}};
  uint8_t value = 0;
  int delivered = 0;
  p.call = [&] {
    std::vector<uint8_t> image(kIn);
    ASSERT_EQ(ch.read(PI_AREA_SHADOW_INPUT, 0, image), 0);
    ASSERT_TRUE(uniform(image.data(), kIn));
    if (image[0] != 0) ++delivered;
  };
  ravnsim::pi::engine_hooks hooks;
  hooks.user = &p;
  hooks.copy = split_copy;
  engine split(ch.card.get(), sizeof(pdo_module), hooks);
  ASSERT_TRUE(split.configure({GetParam(), kOut, kIn}));
  ASSERT_EQ(ch.load(), 0);
  for (int round = 0; round < 10; ++round) {
    const auto v = filled(kIn, ++value);
    split.set_inputs(v.data(), v.size());
    split.step();
  }
  EXPECT_GE(delivered, 8);
}

TEST_P(PdoExchange, ShadowReadDuringTheCardsWriteWaitsAndTimesOut) {
  ch.sizes(kOut, kIn);
  ch.timeout_ms = 2;
  host_in_card_copy p{ch.card->output_shadow, ch.card->output_shadow + PDO_SLOT_SIZE, {}};
  int calls = 0;
  p.call = [&] {
    ++calls;
    std::vector<uint8_t> image(kOut);
    const int st = ch.read(PI_AREA_SHADOW_OUTPUT, 0, image);
    // The card stands still mid-write: the host must not take half of it.
    EXPECT_EQ(st, PCI_ERR_RECV_TIMEOUT);
  };
  ravnsim::pi::engine_hooks hooks;
  hooks.user = &p;
  hooks.copy = split_copy;
  engine split(ch.card.get(), sizeof(pdo_module), hooks);
  p.busy = true;  // not during configure
  ASSERT_TRUE(split.configure({GetParam(), kOut, kIn}));
  ASSERT_EQ(ch.load(), 0);
  p.busy = false;
  for (uint8_t v = 1; v <= 3; ++v) {
    ASSERT_EQ(ch.write(PI_AREA_FAST_OUTPUT, 0, filled(kOut, v)), 0);
    split.step();
    std::vector<uint8_t> image(kOut);
    p.busy = true;
    EXPECT_EQ(ch.read(PI_AREA_SHADOW_OUTPUT, 0, image), 0);
    p.busy = false;
    EXPECT_EQ(image, filled(kOut, v));
  }
  EXPECT_EQ(calls, 3);
}

INSTANTIATE_TEST_SUITE_P(Versions, PdoExchange,
                         ::testing::Values(PDO_COMPATIBLE_VERSION_3, PDO_COMPATIBLE_VERSION_6),
                         [](const auto &info) {
                           return info.param == PDO_COMPATIBLE_VERSION_3 ? "v3" : "v6";
                         });

}  // namespace pdo_exchange_test
}  // namespace
