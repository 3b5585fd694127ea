// The device-memory copy of the R5 driver: the widest access both addresses
// allow, the rest byte by byte, and overlapping ranges copied as memmove does.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "osal/r5_internal.h"

namespace {
namespace r5_memmove_test {

struct Case {
  const char* what;
  size_t destination;  // offsets into one 64-byte area
  size_t source;
  size_t length;
};

TEST(R5Memmove, CopiesEveryAlignmentAndOverlapAsMemmove) {
  const Case cases[] = {
      {"both 4-aligned, whole words", 32, 0, 16},
      {"both 4-aligned, words and a remainder", 32, 4, 11},
      {"both 2-aligned", 34, 2, 13},
      {"one odd address", 33, 2, 9},
      {"both odd", 35, 1, 7},
      {"shorter than a word", 40, 0, 3},
      {"nothing", 40, 0, 0},
      {"overlap, destination above, 4-aligned", 8, 0, 23},
      {"overlap, destination above, 2-aligned", 6, 2, 21},
      {"overlap, destination above, bytes", 5, 2, 20},
      {"overlap, destination below, 4-aligned", 0, 8, 23},
      {"overlap, destination below, bytes", 1, 4, 20},
      {"same range", 8, 8, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) uint8_t area[64];
    alignas(8) uint8_t expected[64];
    std::iota(area, area + 64, uint8_t{1});
    std::memcpy(expected, area, sizeof area);
    std::memmove(expected + c.destination, expected + c.source, c.length);
    ecat_dev_memmove(area + c.destination, area + c.source, c.length);
    EXPECT_EQ(std::memcmp(area, expected, sizeof area), 0);
  }
}

}  // namespace r5_memmove_test
}  // namespace
