// The channel mailbox block as the card writes it before the host opens it.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ravnsim/card.h"

namespace ravnsim::card {

namespace {

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
constexpr uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

bool valid(const ring_geometry &g, const char *name, std::string *error) {
  // Widened before the addition, so a mask of 0xFFFFFFFF counts 2^32 slots and does not wrap to 0.
  // Mask 7 gives 8 & 7 = 0 and passes; mask 5 gives 6 & 5 = 4 and is refused, because ring_io
  // picks a slot with `i & mask`.
  const uint64_t slots = uint64_t{g.mask} + 1;
  if (g.unit < MAIL_ENTRY_HEADER_SIZE || (slots & (slots - 1)) != 0) {
    if (error)
      *error = std::string(name) + ": unit below 16 or slot count not a power of two";
    return false;
  }
  return true;
}

// Equal read and write indices mean an empty ring, whatever the start value. Relaxed order is
// enough, as the release store of the version word publishes them.
void set_indices(uint8_t *pair, uint32_t start) {
  auto *words = reinterpret_cast<uint32_t *>(pair);
  std::atomic_ref<uint32_t>(words[0]).store(start, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(words[1]).store(start, std::memory_order_relaxed);
}

}  // namespace

// When this returns false, the indices of an earlier pair may already be in the block, but no
// descriptor and no version word is.
bool layout_block(uint8_t *block, size_t span, const channel_geometry &g, std::string *error) {
  struct pair {
    const ring_geometry &first, &second;
    uint32_t first_desc, second_desc;
    const char *name;
  };
  // Request before answer, as the real card orders them.
  const pair pairs[] = {
      {g.high_request, g.high_answer, MAIL_DESC_HIGH_REQUEST, MAIL_DESC_HIGH_ANSWER, "high"},
      {g.low_request, g.low_answer, MAIL_DESC_LOW_REQUEST, MAIL_DESC_LOW_ANSWER, "low"},
      {g.sock_card_to_host, g.sock_host_to_card, MAIL_DESC_SOCK_CARD_TO_HOST,
       MAIL_DESC_SOCK_HOST_TO_CARD, "socket"},
  };
  const uint64_t limit = std::min<uint64_t>(span, MAILBOX_BLOCK_LIMIT);
  uint64_t at = MAIL_INDEX_HIGH_REQUEST;
  MAIL_RING_DESC desc[6] = {};
  for (const pair &p : pairs) {
    if (!valid(p.first, p.name, error) || !valid(p.second, p.name, error))
      return false;
    const uint64_t first_index = at, second_index = at + sizeof(MAIL_RING_INDEX);
    const uint64_t first_area = second_index + sizeof(MAIL_RING_INDEX);
    // A slot area may end off a 4-byte boundary: one 18-byte slot at 100 ends at 118, so the next
    // area starts at 120.
    const uint64_t second_area = align4(first_area + (uint64_t{p.first.mask} + 1) * p.first.unit);
    at = align4(second_area + (uint64_t{p.second.mask} + 1) * p.second.unit);
    if (at > limit) {
      if (error)
        *error = std::string(p.name) + " rings do not fit the mailbox block";
      return false;
    }
    // Descriptor offsets start at 4 and are 16 apart, so offset 20 gives element 1. The array is
    // therefore in offset order, not in the order of `pairs`, and can be copied in one piece.
    desc[(p.first_desc - 4) / 16] = {static_cast<uint32_t>(first_index),
                                     static_cast<uint32_t>(first_area), p.first.unit,
                                     p.first.mask};
    desc[(p.second_desc - 4) / 16] = {static_cast<uint32_t>(second_index),
                                      static_cast<uint32_t>(second_area), p.second.unit,
                                      p.second.mask};
    set_indices(block + first_index, p.first.start);
    set_indices(block + second_index, p.second.start);
  }
  std::memcpy(block + MAIL_DESC_HIGH_ANSWER, desc, sizeof desc);
  std::memcpy(block + MAILBOX_CHANNEL_RESET_OFFSET, "\0\0\0\0", 4);
  // The version word goes last: a host that sees it sees the descriptors.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(block))
      .store(MAILBOX_COMPATIBLE_VERSION, std::memory_order_release);
  return true;
}

}  // namespace ravnsim::card
