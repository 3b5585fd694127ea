#include "ravn/layout/shadow_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {
namespace shadow_copy_test {

// Every offset of either side within a word, lengths around the word and
// block sizes, both copies (either side shared, only the source shared): the
// copy equals memcpy's and touches nothing around the destination (the
// buffers end where the copy does, so a byte too far is the sanitizer's).
TEST(ShadowCopy, EveryOffsetOfEitherSideCopiesExactlyTheBlock) {
  for (auto copy : {&ravn::layout::shadow_copy, &ravn::layout::shadow_copy_from})
    for (size_t from = 0; from < 8; ++from)
      for (size_t to = 0; to < 8; ++to)
        for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 71u, 72u, 100u, 135u, 136u, 200u}) {
          SCOPED_TRACE(testing::Message() << (copy == &ravn::layout::shadow_copy ? "shadow_copy" : "shadow_copy_from")
                                          << ", from " << from << ", to " << to << ", " << n << " bytes");
          auto source = std::make_unique<uint8_t[]>(from + n);
          auto target = std::make_unique<uint8_t[]>(to + n + 1);
          for (size_t i = 0; i < from + n; ++i) source[i] = static_cast<uint8_t>(i * 37 + 11);
          std::memset(target.get(), 0xEE, to + n + 1);
          copy(target.get() + to, source.get() + from, n);
          EXPECT_EQ(std::memcmp(target.get() + to, source.get() + from, n), 0);
          for (size_t i = 0; i < to; ++i) ASSERT_EQ(target[i], 0xEE) << "before, at " << i;
          EXPECT_EQ(target[to + n], 0xEE) << "after";
        }
}

}  // namespace shadow_copy_test
}  // namespace
