// The process-wide board list, kept by the portable code (pci_board_list.cpp), and what
// each platform layer provides under it. The platform fills a node
// (InitBoardNodeDataByIndex), counts the boards (GetBoardCount), maps and unmaps BARs and
// closes what it opened; selection, board information, the readiness marker and the
// board-number rule are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ravn/pci_types.h"

namespace ravn {

// Guards the list and the platform's driver state; recursive because the exported steps
// of the build call each other.
std::recursive_mutex &board_list_mutex();

// Board number from the trailing decimal digits of a device name; -1 unless 0-15. The
// locks and shared regions of a board are indexed by it, so nothing else may pass.
int board_number(const char *name);

// Bounded copy of a text that comes from the driver or card memory; always terminated.
void copy_text(char *dst, size_t cap, const char *src, size_t src_cap);

// ---- provided by each platform layer; called with board_list_mutex() held ----------
namespace board_platform {

// Maps BAR index of a list entry; null on failure (bar_size[index] then tells the size
// that was asked for, or 0 where the platform learns sizes only from the mapping).
void *map_bar(board_node *entry, int index);
void unmap_bar(board_node *entry, int index);
// Unmaps the node's BARs and closes what InitBoardNodeDataByIndex opened for it.
void close_node(board_node *node);
// Closes the driver itself and forgets what GetBoardCount learnt.
void close_driver();
// What the last GetBoardCount learnt.
uint32_t board_count();
void driver_version(char *out, size_t cap);

}  // namespace board_platform
}  // namespace ravn
