// Torn-image stress: the card engine runs every millisecond on its own
// thread, publishing input images whose every word is its cycle number and
// checking every output image it takes; host threads write FAST_OUTPUT images
// whose every word is a rising sequence number and read SHADOW_INPUT and
// SHADOW_OUTPUT as fast as they can, until the card has run kCycles cycles
// (about two seconds when the machine is idle). Every image either
// side sees must be uniform, and the numbers must never go backwards. The
// card copies in pieces, as slowly as over a bus, so that a handshake that
// lets the two sides share a slot does overlap. Runs for
// PDO versions 3 and 6, in direct access and in cycle access (a swap thread
// exchanging on the card's interrupt).
#include <ravnsim/pi_engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "pdo_fixture.h"
#include "ravn/layout/shadow_copy.h"

namespace {
namespace pdo_stress_itest {

using namespace std::chrono_literals;
using pdo_test::channel;
using ravnsim::pi::engine;

constexpr uint32_t kBytes = PDO_SLOT_SIZE;
// The run ends by the card's cycle count, or at the cap: on a loaded machine
// (sanitizers, two cores, tests in parallel) a cycle whose copies yield 16
// times per slot can take a hundred milliseconds, so the checks ask only for
// a floor of cycles that still exercises every handshake many times.
constexpr uint64_t kCycles = 2000;
constexpr auto kRunCap = 60s;
constexpr uint64_t kMinCycles = 200;
// Different images each side must have seen.
constexpr uint64_t kDistinct = kCycles / 20;

// Counts images that are not uniform (torn) or older than the one before.
struct checker {
  std::atomic<uint64_t> torn{0}, backwards{0}, distinct{0};
  uint32_t last = 0;  // used by one thread only
  void see(const uint8_t *image, uint32_t bytes) {
    uint32_t first;
    std::memcpy(&first, image, 4);
    for (uint32_t i = 4; i < bytes; i += 4) {
      uint32_t v;
      std::memcpy(&v, image + i, 4);
      if (v != first) {
        ++torn;
        return;
      }
    }
    if (first < last) ++backwards;
    if (first != last) ++distinct;
    last = first;
  }
};

void fill_words(uint8_t *image, uint32_t bytes, uint32_t value) {
  for (uint32_t i = 0; i < bytes; i += 4) std::memcpy(image + i, &value, 4);
}

struct card_side {
  checker outputs;
  std::mutex m;
  std::condition_variable irq;
  uint64_t irqs = 0;
};

class PdoStress : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(PdoStress, NoTornOrOlderImageInEitherDirection) {
  const uint32_t version = std::get<0>(GetParam());
  const bool cycle = std::get<1>(GetParam());
  channel ch(version);
  ch.sizes(kBytes, kBytes);

  card_side side;
  ravnsim::pi::engine_hooks hooks;
  hooks.user = &side;
  hooks.read_inputs = [](void *, uint8_t *image, uint32_t size, uint64_t n) {
    fill_words(image, size, static_cast<uint32_t>(n + 1));
  };
  hooks.write_outputs = [](void *u, const uint8_t *image, uint32_t size, uint64_t) {
    static_cast<card_side *>(u)->outputs.see(image, size);
  };
  // The card's copies take a while, as over a real bus: in small pieces with
  // a pause between, so a broken handshake overlaps the other side's copy.
  // Word copies, as the shadow's must be: the host reads it meanwhile.
  hooks.copy = [](void *, void *dst, const void *src, size_t n) {
    for (size_t at = 0; at < n; at += 256) {
      ravn::layout::shadow_copy(static_cast<uint8_t *>(dst) + at, static_cast<const uint8_t *>(src) + at,
                                std::min<size_t>(256, n - at));
      std::this_thread::yield();
    }
  };
  hooks.raise_irq = [](void *u) {
    auto *s = static_cast<card_side *>(u);
    {
      std::lock_guard lock(s->m);
      ++s->irqs;
    }
    s->irq.notify_all();
  };
  engine card(ch.card.get(), sizeof(pdo_module), hooks);
  ASSERT_TRUE(card.configure({version, kBytes, kBytes}));
  ASSERT_EQ(ch.load(), 0);
  if (cycle) ch.cycle_access(true, version);

  std::atomic<bool> done{false};
  checker inputs, shadow;
  std::atomic<uint64_t> errors{0};

  std::vector<std::thread> host;
  host.emplace_back([&] {  // FAST_OUTPUT writer
    std::vector<uint8_t> image(kBytes);
    for (uint32_t seq = 1; !done.load(std::memory_order_relaxed); ++seq) {
      fill_words(image.data(), kBytes, seq);
      if (ch.write(PI_AREA_FAST_OUTPUT, 0, image)) ++errors;
      std::this_thread::yield();
    }
  });
  host.emplace_back([&] {  // SHADOW_INPUT reader
    std::vector<uint8_t> image(kBytes);
    while (!done.load(std::memory_order_relaxed)) {
      if (ch.read(PI_AREA_SHADOW_INPUT, 0, image)) ++errors;
      inputs.see(image.data(), kBytes);
      std::this_thread::yield();
    }
  });
  host.emplace_back([&] {  // SHADOW_OUTPUT reader
    std::vector<uint8_t> image(kBytes);
    while (!done.load(std::memory_order_relaxed)) {
      if (ch.read(PI_AREA_SHADOW_OUTPUT, 0, image)) ++errors;
      shadow.see(image.data(), kBytes);
      std::this_thread::yield();
    }
  });
  if (cycle) {
    host.emplace_back([&] {  // the swap thread: exchange on each interrupt
      uint64_t seen = 0;
      while (!done.load(std::memory_order_relaxed)) {
        {
          std::unique_lock lock(side.m);
          if (!side.irq.wait_for(lock, 2ms, [&] { return side.irqs != seen; })) continue;
          seen = side.irqs;
        }
        if (ch.transition(PI_AREA_FAST_OUTPUT)) ++errors;
        if (ch.transition(PI_AREA_SHADOW_INPUT)) ++errors;
      }
    });
  }

  ASSERT_TRUE(card.start(1ms));
  const auto cap = std::chrono::steady_clock::now() + kRunCap;
  // Each side must see many different images for the checks to mean
  // something; a loaded machine may starve a reader for a while, so the run
  // goes on until each has (within the cap) rather than judging a share.
  auto least_distinct = [&] {
    return std::min({side.outputs.distinct.load(), inputs.distinct.load(), shadow.distinct.load()});
  };
  while ((card.stats().cycles < kCycles || least_distinct() < kDistinct) && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(10ms);
  done = true;
  for (auto &t : host) t.join();
  card.stop();

  const auto stats = card.stats();
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_EQ(side.outputs.torn.load(), 0u) << "card took a torn output image";
  EXPECT_EQ(side.outputs.backwards.load(), 0u);
  EXPECT_EQ(inputs.torn.load(), 0u) << "host delivered a torn input image";
  EXPECT_EQ(inputs.backwards.load(), 0u);
  EXPECT_EQ(shadow.torn.load(), 0u) << "host read a torn output shadow";
  EXPECT_EQ(shadow.backwards.load(), 0u);
  // Enough traffic that the checks meant something.
  EXPECT_GE(stats.cycles, kMinCycles);
  EXPECT_GE(side.outputs.distinct.load(), kDistinct);
  EXPECT_GE(inputs.distinct.load(), kDistinct);
  EXPECT_GE(shadow.distinct.load(), kDistinct);
  RecordProperty("cycles", static_cast<int>(stats.cycles));
  RecordProperty("take_retries", static_cast<int>(stats.take_retries));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PdoStress,
    ::testing::Combine(::testing::Values(PDO_COMPATIBLE_VERSION_3, PDO_COMPATIBLE_VERSION_6),
                       ::testing::Bool()),
    [](const auto &info) {
      return std::string(std::get<0>(info.param) == PDO_COMPATIBLE_VERSION_3 ? "v3" : "v6") +
             (std::get<1>(info.param) ? "_cycle" : "_direct");
    });

}  // namespace pdo_stress_itest
}  // namespace
