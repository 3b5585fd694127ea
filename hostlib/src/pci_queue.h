// Access to a mailbox ring shared with the card: the index words go through
// std::atomic_ref (the card is another core), slots are found by index & mask.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ravn/pci_mailbox.h"

namespace ravn::ring {

inline uint32_t load_acquire(uint32_t *word) {
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
}
inline void store_release(uint32_t *word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_release);
}

inline uint32_t *read_word(const mail_ring &r) { return &r.index[0]; }
inline uint32_t *write_word(const mail_ring &r) { return &r.index[1]; }

inline uint8_t *slot(const mail_ring &r, uint32_t index) {
  return r.entries + static_cast<size_t>(index & r.mask) * r.unit;
}

// Free-running indices: full when more than mask entries wait.
inline bool full(uint32_t read, uint32_t write, uint32_t mask) { return write - read > mask; }

// Payload room of one slot.
inline uint32_t payload_room(const mail_ring &r) { return r.unit - MAIL_ENTRY_HEADER_SIZE; }

inline MAIL_ENTRY_HEADER read_header(const uint8_t *slot_ptr) {
  MAIL_ENTRY_HEADER h;
  std::memcpy(&h, slot_ptr, sizeof h);
  return h;
}

}  // namespace ravn::ring
