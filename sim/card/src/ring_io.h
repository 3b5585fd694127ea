// The card's side of one mailbox ring: finding it from its descriptor, taking the next
// request, putting an answer. Only shared-memory words and copies, no platform calls:
// the ring servers of cardsim and the Windows tests' small card both use it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ravnsim/card.h"

namespace ravnsim::card::ring_io {

inline uint32_t load_acquire(uint32_t *w) {
  return std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire);
}

inline void store_release(uint32_t *w, uint32_t v) {
  std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_release);
}

inline uint8_t *slot(const card_ring &r, uint32_t i) {
  return r.entries + static_cast<size_t>(i & r.mask) * r.unit;
}

// Payload bytes one slot holds.
inline uint32_t payload_room(const card_ring &r) { return r.unit - MAIL_ENTRY_HEADER_SIZE; }

inline bool empty(card_ring &r) { return load_acquire(&r.index[0]) == load_acquire(&r.index[1]); }

inline bool full(card_ring &r) {
  return load_acquire(&r.index[1]) - load_acquire(&r.index[0]) > r.mask;
}

// The ring that the descriptor at desc_offset of a block describes; false when the
// descriptor places it outside the block's span bytes or is malformed.
inline bool ring_at(uint8_t *block, size_t span, uint32_t desc_offset, card_ring *out) {
  if (uint64_t{desc_offset} + sizeof(MAIL_RING_DESC) > span) return false;
  MAIL_RING_DESC d;
  std::memcpy(&d, block + desc_offset, sizeof d);
  const uint64_t entries_end = uint64_t{d.entry_offset} + (uint64_t{d.mask} + 1) * d.unit;
  if (d.unit < MAIL_ENTRY_HEADER_SIZE || d.index_offset % 4 != 0 ||
      uint64_t{d.index_offset} + sizeof(MAIL_RING_INDEX) > span || entries_end > span)
    return false;
  *out = card_ring{reinterpret_cast<uint32_t *>(block + d.index_offset), block + d.entry_offset,
                   d.unit, d.mask};
  return true;
}

// A request taken off a ring: its header as the host wrote it, its payload cut to the
// slot, and the read index it was taken at.
struct taken {
  MAIL_ENTRY_HEADER header{};
  std::vector<uint8_t> payload;
  uint32_t index = 0;
};

// Takes the next request and frees its slot; false when the ring is empty.
inline bool take(card_ring &r, taken *out) {
  const uint32_t read = load_acquire(&r.index[0]);
  if (read == load_acquire(&r.index[1])) return false;
  const uint8_t *s = slot(r, read);
  std::memcpy(&out->header, s, sizeof out->header);
  const uint8_t *payload = s + MAIL_ENTRY_HEADER_SIZE;
  out->payload.assign(payload, payload + std::min(out->header.length, payload_room(r)));
  out->index = read;
  store_release(&r.index[0], read + 1);
  return true;
}

// Writes an answer into the next slot and publishes it; the caller made sure the ring
// has room and the data fits a slot. Oversized: the header claims a whole slot, which
// no answer may, and no data is copied (a fault the host must refuse).
inline void put(card_ring &r, uint16_t cmd, uint16_t seq, const reply &answer,
                bool oversized = false) {
  const uint32_t write = load_acquire(&r.index[1]);
  uint8_t *s = slot(r, write);
  MAIL_ENTRY_HEADER h;
  std::memcpy(&h, s, sizeof h);  // the reserved words stay as they are
  h.cmd = cmd;
  h.seq = seq;
  h.length = oversized ? r.unit : static_cast<uint32_t>(answer.data.size());
  h.result = answer.result;
  std::memcpy(s, &h, sizeof h);
  if (!oversized && !answer.data.empty())
    std::memcpy(s + MAIL_ENTRY_HEADER_SIZE, answer.data.data(), answer.data.size());
  store_release(&r.index[1], write + 1);
}

}  // namespace ravnsim::card::ring_io
