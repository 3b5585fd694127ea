// The one way the host reads a compatible-version word of the card (Config,
// board mailbox, process-data block): every check goes through here.
#pragma once

#include <cstdint>

namespace ravn {

// Bits 8-23 zero: a card that predates the word; it is taken as the value the
// library expects. Low byte non-zero: bits 8-23 are the version. Low byte zero:
// bits 8-23 are major.minor and land at the top (0xMMmm0000).
constexpr uint32_t read_version_word(uint32_t raw, uint32_t expected) {
  const uint32_t bits = (raw >> 8) & 0xFFFF;
  if (bits == 0)
    return expected;
  if ((raw & 0xFF) != 0)
    return bits;
  return bits << 16;
}

static_assert(read_version_word(0x00060000, 0x06000000) == 0x06000000);
static_assert(read_version_word(0x07060000, 0x06000000) == 0x06000000);
static_assert(read_version_word(0x00000103, 1) == 1);

}  // namespace ravn
