// The card side on plain memory, one step at a time, with the host's words set
// by hand: which slot the card writes or reads, how its words and counters
// move, the queues, the shadow and the per-cycle duties.
#include <ravnsim/pi_engine.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <stdexcept>
#include <vector>

namespace {
namespace pi_engine_test {

using ravnsim::pi::engine;
using ravnsim::pi::engine_config;
using ravnsim::pi::engine_hooks;

struct counters {
  int irq = 0;
  int outputs = 0;
};

struct fixture {
  explicit fixture(uint32_t version, uint32_t out = 64, uint32_t in = 32)
      : block(std::make_unique<pdo_module>()), card(block.get(), sizeof(pdo_module), hooks()) {
    engine_config config;
    config.compatible_version = version;
    config.output_size = out;
    config.input_size = in;
    config.heartbeat = &heartbeat;
    EXPECT_TRUE(card.configure(config));
  }
  engine_hooks hooks() {
    engine_hooks h;
    h.user = &seen;
    h.raise_irq = [](void *u) { ++static_cast<counters *>(u)->irq; };
    h.write_outputs = [](void *u, const uint8_t *, uint32_t, uint64_t) {
      ++static_cast<counters *>(u)->outputs;
    };
    return h;
  }
  void inputs(uint8_t fill) {
    std::vector<uint8_t> v(card.config().input_size, fill);
    card.set_inputs(v.data(), v.size());
  }
  std::vector<uint8_t> outputs_filled(uint8_t fill) const {
    return std::vector<uint8_t>(card.config().output_size, fill);
  }
  uint32_t &w(uint32_t pdo_module::*field) { return block.get()->*field; }

  std::unique_ptr<pdo_module> block;
  uint32_t heartbeat = 0;
  counters seen;
  engine card;
};

bool uniform(const uint8_t *p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

TEST(PiEngine, RefusesBadBlocksAndConfigurations) {
  auto block = std::make_unique<pdo_module>();
  EXPECT_THROW(engine(block.get(), sizeof(pdo_module) - 1), std::invalid_argument);
  EXPECT_THROW(engine(reinterpret_cast<uint8_t *>(block.get()) + 1, sizeof(pdo_module)),
               std::invalid_argument);
  engine card(block.get(), sizeof(pdo_module));
  EXPECT_FALSE(card.configure({PDO_COMPATIBLE_VERSION_6, 4097, 0}));
  EXPECT_FALSE(card.configure({PDO_COMPATIBLE_VERSION_6, 0, 4097}));
  EXPECT_FALSE(card.configure({0x05000000, 8, 8}));
  EXPECT_TRUE(card.configure({PDO_COMPATIBLE_VERSION_3, 4096, 4096}));
  EXPECT_FALSE(card.start(std::chrono::microseconds(999)));
}

TEST(PiEngine, ConfigureWritesTheCardWords) {
  auto block = std::make_unique<pdo_module>();
  block->input_queue_read = 77;
  block->output_queue_write = 300;
  block->input_host_word = 0x1234A5;  // counter 0x1234, echo 0xA4, slot 1
  block->output_host_word = 0x702;
  engine card(block.get(), sizeof(pdo_module));
  ASSERT_TRUE(card.configure({PDO_COMPATIBLE_VERSION_6, 100, 200}));
  EXPECT_EQ(block->version, PDO_VERSION_WORD_6);
  EXPECT_EQ(block->output_size, 100u);
  EXPECT_EQ(block->input_size, 200u);
  EXPECT_EQ(block->input_queue_write, 77u);
  EXPECT_EQ(block->output_queue_read, 300u);
  // The host sees no new input until the first publish, and its last output
  // publish is not taken again.
  EXPECT_EQ(block->input_card_word, 0x1234A5u);
  EXPECT_EQ(block->output_card_word, 0u);
  EXPECT_EQ(block->output_workcnt % 2, 0u);

  ASSERT_TRUE(card.configure({PDO_COMPATIBLE_VERSION_3, 8, 8}));
  EXPECT_EQ(block->version, PDO_VERSION_WORD_3);
  EXPECT_EQ(block->input_card_word, 0u);  // host word out of range
  EXPECT_EQ(block->output_card_word, 0u);
}

TEST(PiEngine, Version3OutputTakesTheSlotTheHostPublished) {
  fixture f(PDO_COMPATIBLE_VERSION_3);
  f.card.step();
  EXPECT_EQ(f.card.stats().fast_outputs, 0u);  // H == K: nothing new

  std::memset(f.block->output_slot[2], 0x5A, 64);
  f.w(&pdo_module::output_host_word) = 2;
  f.card.step();
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(0x5A));
  EXPECT_EQ(f.block->output_card_word, 2u);
  EXPECT_EQ(f.card.stats().fast_outputs, 1u);

  // No new publish: the outputs hold.
  std::memset(f.block->output_slot[2], 0x11, 64);
  f.card.step();
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(0x5A));
  EXPECT_EQ(f.card.stats().fast_outputs, 1u);

  // A host word that names no slot is ignored.
  f.w(&pdo_module::output_host_word) = 7;
  f.card.step();
  EXPECT_EQ(f.card.stats().fast_outputs, 1u);
}

TEST(PiEngine, Version6OutputFollowsTheHostCounter) {
  fixture f(PDO_COMPATIBLE_VERSION_6);
  auto &H = f.w(&pdo_module::output_host_word);
  auto &K = f.w(&pdo_module::output_card_word);

  // A copy that started but has not ended is not new.
  H = 0x100;
  f.card.step();
  EXPECT_EQ(f.card.stats().fast_outputs, 0u);

  // The copy ends in slot 1.
  std::memset(f.block->output_slot[1], 0x21, 64);
  H = 0x201;
  f.card.step();
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(0x21));
  EXPECT_EQ(K & 7u, 1u) << "busy bit cleared after the copy, slot kept";
  EXPECT_EQ((K >> 3) & 0x1F, 1u);

  // Same word again: nothing; next publish into slot 2 (the host avoided 1).
  f.card.step();
  EXPECT_EQ(f.card.stats().fast_outputs, 1u);
  std::memset(f.block->output_slot[2], 0x22, 64);
  H = 0x402 | (K & PDO_TB_ECHO_MASK);
  f.card.step();
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(0x22));
  EXPECT_EQ(K & 7u, 2u);
  EXPECT_EQ((K >> 3) & 0x1F, 2u);

  // Slot bits 3 name no slot: nothing taken, the card word is not left busy.
  H = 0x603;
  f.card.step();
  EXPECT_EQ(f.card.stats().fast_outputs, 2u);
  EXPECT_EQ(K & PDO_TB_CARD_BUSY, 0u);
}

TEST(PiEngine, Version3InputAvoidsBothWords) {
  fixture f(PDO_COMPATIBLE_VERSION_3);
  auto &W = f.w(&pdo_module::input_card_word);
  auto &R = f.w(&pdo_module::input_host_word);
  struct row {
    uint32_t w, r, slot;
  };
  for (row c : {row{0, 0, 1}, row{0, 1, 2}, row{2, 1, 0}, row{1, 1, 0}, row{2, 9, 0}}) {
    W = c.w;
    R = c.r;
    const uint32_t before = f.block->input_workcnt;
    f.inputs(static_cast<uint8_t>(0x40 + c.slot));
    f.card.step();
    EXPECT_EQ(W, c.slot) << "W=" << c.w << " R=" << c.r;
    EXPECT_TRUE(uniform(f.block->input_slot[c.slot], 32, static_cast<uint8_t>(0x40 + c.slot)));
    EXPECT_EQ(f.block->input_workcnt, before + 1);
  }
}

TEST(PiEngine, Version6InputRotatesEchoesAndHonoursTheHold) {
  fixture f(PDO_COMPATIBLE_VERSION_6);
  auto &W = f.w(&pdo_module::input_card_word);
  auto &R = f.w(&pdo_module::input_host_word);
  W = 0x1000;  // counter 0x10, slot 0
  R = 0x10 << 3 & 0xF8;

  // Strict rotation without a hold; counter +0x200 per publish; echo of R.
  uint32_t counter = 0x1000;
  for (uint32_t expected : {1u, 2u, 0u, 1u}) {
    f.card.step();
    counter += 0x200;
    EXPECT_EQ(W & 3, expected);
    EXPECT_EQ(W & PDO_TB_COUNTER_MASK, counter);
    EXPECT_EQ(W & PDO_TB_ECHO_MASK, R & PDO_TB_ECHO_MASK);
  }
  // Hold on slot 2 (W is at slot 1): the card alternates between 0 and 1.
  R = 0x12300 | 0x18 | PDO_TB_HOST_RETRY | 2;
  for (uint32_t expected : {0u, 1u, 0u, 1u}) {
    f.card.step();
    EXPECT_EQ(W & 3, expected);
    EXPECT_EQ(W & PDO_TB_ECHO_MASK, 0x1Cu) << "retry flag and count echoed";
  }
  // Hold on the slot the card published last: plain rotation still avoids it.
  R = (R & ~3u) | (W & 3);
  f.card.step();
  EXPECT_EQ(W & 3, 2u);
}

TEST(PiEngine, ShadowCounterIsEvenBetweenCyclesAndMirrorsTheOutputs) {
  fixture f(PDO_COMPATIBLE_VERSION_6);
  const uint32_t before = f.block->output_workcnt;
  std::memset(f.block->output_slot[1], 0x77, 64);
  f.w(&pdo_module::output_host_word) = 0x201;
  f.card.step();
  EXPECT_EQ(f.block->output_workcnt, before + 2);
  EXPECT_TRUE(uniform(f.block->output_shadow, 64, 0x77));
  // A counter left odd (a card restarted mid-write) comes back even.
  f.block->output_workcnt = 5;
  f.card.step();
  EXPECT_EQ(f.block->output_workcnt, 8u);
}

TEST(PiEngine, OutputQueueTakesOneEntryPerCycleAndHonoursTheClearFlag) {
  fixture f(PDO_COMPATIBLE_VERSION_6);
  auto push = [&](uint8_t fill, bool clear) {
    uint32_t &wr = f.w(&pdo_module::output_queue_write);
    uint8_t *e = f.block->output_queue[wr % PDO_QUEUE_DEPTH];
    std::memset(e, fill, 64);
    e[PDO_QUEUE_CLEAR_FLAG_OFFSET] = clear;
    ++wr;
  };
  push(1, false);
  push(2, false);
  f.card.step();
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(1));
  push(3, false);
  push(4, true);
  push(5, false);
  f.card.step();  // 2 and 3 are dropped, 4 is applied
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(4));
  EXPECT_EQ(f.block->output_drop_cnt, 2u);
  f.card.step();
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(5));
  f.card.step();  // empty: outputs hold
  EXPECT_EQ(f.card.outputs(), f.outputs_filled(5));
  EXPECT_EQ(f.block->output_queue_read, f.block->output_queue_write);

  // A write index far ahead of the ring keeps only the newest 128.
  for (auto &e : f.block->output_queue) e[PDO_QUEUE_CLEAR_FLAG_OFFSET] = 0;
  f.block->output_queue_write += 200;
  f.card.step();
  EXPECT_EQ(f.block->output_drop_cnt, 2u + 72u);
  EXPECT_EQ(f.block->output_queue_write - f.block->output_queue_read, 127u);
}

TEST(PiEngine, InputQueueFillsThenCountsDrops) {
  fixture f(PDO_COMPATIBLE_VERSION_3);
  f.inputs(0x33);
  for (int i = 0; i < 130; ++i) f.card.step();
  EXPECT_EQ(f.block->input_queue_write - f.block->input_queue_read, 128u);
  EXPECT_EQ(f.block->input_drop_cnt, 2u);
  EXPECT_TRUE(uniform(f.block->input_queue[5], 32, 0x33));
  f.block->input_queue_read += 10;  // host pops ten
  f.card.step();
  EXPECT_EQ(f.block->input_queue_write - f.block->input_queue_read, 119u);
}

TEST(PiEngine, EveryCycleWritesReadyBitsHeartbeatAndRaisesTheLine) {
  fixture f(PDO_COMPATIBLE_VERSION_6);
  f.card.set_ready_count(35);
  f.card.set_slave_ready(100, true);
  f.card.set_slave_ready(3, false);
  f.card.set_slave_ready(5000, true);  // out of range: ignored
  for (int i = 0; i < 3; ++i) f.card.step();
  EXPECT_EQ(f.block->slave_ready[0], 0xFFFFFFF7u);
  EXPECT_EQ(f.block->slave_ready[1], 0x7u);
  EXPECT_EQ(f.block->slave_ready[3], 1u << 4);
  EXPECT_EQ(f.heartbeat, 3u);
  EXPECT_EQ(f.seen.irq, 3);
  EXPECT_EQ(f.seen.outputs, 3);
  EXPECT_EQ(f.card.stats().cycles, 3u);
}

// A cycle thread that cannot run for a while (here: a slave side that takes
// 30 ms once) counts the periods it missed and goes on, instead of stalling.
TEST(PiEngine, ThreadCountsMissedCyclesAndGoesOn) {
  struct stall {
    std::atomic<int> cycles{0};
  } state;
  engine_hooks hooks;
  hooks.user = &state;
  hooks.write_outputs = [](void *u, const uint8_t *, uint32_t, uint64_t) {
    if (++static_cast<stall *>(u)->cycles == 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  auto block = std::make_unique<pdo_module>();
  engine card(block.get(), sizeof(pdo_module), hooks);
  engine_config config;
  config.output_size = 8;
  config.input_size = 8;
  ASSERT_TRUE(card.configure(config));
  ASSERT_TRUE(card.start(std::chrono::milliseconds(1)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state.cycles < 10 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  card.stop();
  EXPECT_GE(state.cycles.load(), 10);
  // At least the 30 ms less the periods the stalled cycle itself covers.
  EXPECT_GE(card.stats().missed_cycles, 20u);
}

}  // namespace pi_engine_test
}  // namespace
