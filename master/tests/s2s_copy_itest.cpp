// The copy against connections changed under it: one thread copies as the
// cycle does, another adds and deletes connections and a third lists them.
// Every pass copies a connection whole or not at all, and nothing the copy
// walks is freed under it (ASan, ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ravn/master/master.h"
#include "ravn/master/process_image.h"
#include "ravn/master/s2s.h"
#include "tests/master_record_support.h"

namespace {
namespace s2s_copy_itest {

constexpr uint32_t kBytes = 16;

uint16_t word_at(const uint8_t* image, uint32_t byte) { return static_cast<uint16_t>(image[byte] | image[byte + 1] << 8); }

TEST(S2SCopyUnderLoad, EveryPassCopiesAConnectionWholeOrNotAtAll) {
  auto master = ravn::test::make_master();
  tagEcatProcessImage& image = master->processImage;
  ASSERT_EQ(EcatProcessImageCreateProcessImage(&image, kBytes, kBytes), 1);
  // A connection that stays, so the copy always has work; the others come and go.
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 0, 0, 16), ECAT_S_OK);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> changes{0};
  std::thread changer([&] {
    while (!stop) {
      for (uint32_t d = 1; d < 6; ++d) EXPECT_EQ(EcatS2SSetConnection(master.get(), 32, d * 16, 16), ECAT_S_OK);
      EXPECT_EQ(EcatS2SSetConnection(master.get(), 64, 112, 8), ECAT_S_OK);
      for (uint32_t d = 5; d > 0; --d) EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 32, d * 16, 16), ECAT_S_OK);
      EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 64, 112, 8), ECAT_S_OK);
      ++changes;
    }
  });
  std::thread lister([&] {
    std::vector<uint32_t> s(16), d(16), z(16);
    while (!stop) {
      uint32_t count = 16;
      EXPECT_EQ(EcatS2SGetS2SConnections(master.get(), 0, s.data(), d.data(), z.data(), &count), ECAT_S_OK);
      EXPECT_GE(count, 1u);
      uint16_t sources[8];
      uint16_t n = 8;
      EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), sources, &n), ECAT_S_OK);
    }
  });

  // The cycle: new inputs, the copy, then every destination word holds the
  // new source word or its old value, never a mix of the two.
  uint32_t passes = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    const uint16_t value = static_cast<uint16_t>(passes % 2 == 0 ? 0xFFFF : 0x0000);
    std::vector<uint16_t> before;
    for (uint32_t d = 1; d < 6; ++d) before.push_back(word_at(image.outputCycle, d * 2));
    image.inputCycle[4] = image.inputCycle[5] = static_cast<uint8_t>(value);
    image.inputCycle[0] = image.inputCycle[1] = static_cast<uint8_t>(value);
    EXPECT_EQ(EcatS2SMapInputsToOutputs(master.get()), ECAT_S_OK);
    ASSERT_EQ(word_at(image.outputCycle, 0), value);
    ASSERT_EQ(word_at(image.outputUser, 0), value);
    for (uint32_t d = 1; d < 6; ++d) {
      const uint16_t now = word_at(image.outputCycle, d * 2);
      ASSERT_TRUE(now == value || now == before[d - 1]) << std::hex << now << " at word " << d;
    }
    ++passes;
  }
  stop = true;
  changer.join();
  lister.join();
  EXPECT_GT(passes, 100u);
  EXPECT_GT(changes.load(), 10u);
}

}  // namespace s2s_copy_itest
}  // namespace
