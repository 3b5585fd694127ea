// What a BOARD_HANDLE holds, for the library's own code (the channel handle
// owns one). Callers of the API see an opaque pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "ravn/api_board.h"
#include "ravn/pci_mailbox.h"

struct board_handle {
  board_node node;        // copy of the list entry; next is null
  mail_module mail;       // board mailbox: channel 0's low rings and lock
  uint32_t fw_version;    // major << 24 | minor << 16 | patch << 8; 0 if unreadable
  uint32_t timeout_ms;    // board mailbox exchanges
};

namespace ravn::board {

// Card words: aligned, inside the BAR (BoardOpen checks the sizes), shared with
// the card.
inline uint32_t load(void *bar, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(bar) + offset))
      .load(std::memory_order_acquire);
}
inline void store(void *bar, uint32_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(bar) + offset))
      .store(value, std::memory_order_release);
}

inline void *bar1(const board_handle *h) { return h->node.vBarPtr[1]; }
inline void *bar2(const board_handle *h) { return h->node.vBarPtr[2]; }

// Counts a restart of channel `channel` of the board in the shared segment, so
// that other processes can tell; nothing without the segment.
void bump_bus_ctrl_work_cnt(int board_no, unsigned channel);

}  // namespace ravn::board
