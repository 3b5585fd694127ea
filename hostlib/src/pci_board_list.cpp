// The process-wide board list on every platform: building it once, BAR pointers of its
// entries, board selection (ID, AL, serial), board and driver information. The platform
// layer behind it reaches the driver (board_list.h).
#include "board_list.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pci_print.h"
#include "ravn/layout/bar.h"
#include "ravn/layout/segments.h"
#include "ravn/pci_if.h"

namespace {

constexpr int RESULT_GENERAL_ERROR = 32771;
// Returned by getBoardInfoByIndex for a position outside the list, so a caller can count up from 0
// until it appears.
constexpr int RESULT_NO_MORE_BOARDS = 80019;
constexpr int BAR_SLOTS = static_cast<int>(sizeof(board_node::vBarPtr) / sizeof(void *));

// Set once a build has been tried and cleared by closeDevice. The release store pairs with the
// acquire load in initDevice, so a thread that sees true also sees the finished list.
std::atomic<bool> init_flag{false};
// Head of the list, guarded by board_list_mutex. The list owns its nodes: they are allocated in
// InitBoardHandleNode and freed in closeDevice.
board_node *board_handle_header = nullptr;

board_node *node_by_fd(int fd) {
  for (board_node *n = board_handle_header; n; n = n->next)
    if (n->fd == fd) return n;
  return nullptr;
}

board_node *node_at(int index) {
  board_node *n = board_handle_header;
  for (int i = 0; n && i < index; ++i) n = n->next;
  // A negative index skips the loop and leaves n at the head, so it has to be turned into null
  // here.
  return index < 0 ? nullptr : n;
}

bool board_is_numbered(int board_no) {
  for (board_node *n = board_handle_header; n; n = n->next)
    if (n->board_no == board_no) return true;
  return false;
}

uint32_t load_u32(const void *base, size_t offset) {
  auto *word = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(const_cast<void *>(base)) + offset);
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
}

}  // namespace

namespace ravn {

// Recursive because holders call functions that lock again: initDevice calls InitBoardHandleNode,
// which calls getBarPtr.
std::recursive_mutex &board_list_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

int board_number(const char *name) {
  if (name == nullptr) return -1;
  size_t len = std::strlen(name), i = len;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  // Takes one or two trailing digits: "board7" gives 7, while "board" and "board123" give -1. The
  // digit limit also keeps atoi from overflowing.
  if (i == len || len - i > 2) return -1;
  int n = std::atoi(name + i);
  return n < static_cast<int>(RAVN_MAX_BOARDS) ? n : -1;
}

// The source needs no terminator within src_cap, and the result is always terminated. An 8-byte
// source without a terminator, copied into 8 bytes, keeps 7 characters. The capacity must be at
// least 1, or cap - 1 wraps.
void copy_text(char *dst, size_t cap, const char *src, size_t src_cap) {
  size_t n = strnlen(src, src_cap);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace ravn

using ravn::board_list_mutex;
using ravn::copy_text;
namespace platform = ravn::board_platform;

extern "C" {

int InitBoardHandleNode(void) {
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  // tail points at the link to fill in, so an empty list needs no special case.
  board_node **tail = &board_handle_header;
  while (*tail) tail = &(*tail)->next;
  const uint32_t count = platform::board_count();
  for (uint32_t i = 0; i < count; ++i) {
    // Zeroed memory matters: a null BAR pointer means not mapped yet, and a null next ends the
    // list.
    auto *node = static_cast<board_node *>(std::calloc(1, sizeof(board_node)));
    if (node == nullptr) return 1;
    int r = InitBoardNodeDataByIndex(static_cast<int>(i), node);
    // The node is not linked yet, so it can simply be freed. Boards added in earlier rounds stay
    // in the list.
    if (r != 0) {
      std::free(node);
      return r;
    }
    if (board_is_numbered(node->board_no)) {
      ravn_print_red("%s(%d): %s: board number %d is taken by another board.\n", __func__,
                     __LINE__, node->path, node->board_no);
      platform::close_node(node);
      std::free(node);
      return 1;
    }
    *tail = node;
    tail = &node->next;
    // The node must be linked before this, since getBarPtr looks it up in the list by fd. A BAR
    // that cannot be mapped leaves a null pointer and does not fail the build.
    for (int bar = 0; bar < 3; ++bar) getBarPtr(bar, node);
  }
  return 0;
}

int initDevice(void) {
  if (init_flag.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  // Another thread may have built the list while this one waited for the lock. The mutex already
  // gives the ordering, so a relaxed load is enough.
  if (init_flag.load(std::memory_order_relaxed)) return 0;
  // Without the driver nothing is built and the next call tries again.
  if (GetBoardCount(nullptr) != 0) return 1;
  int result = InitBoardHandleNode();
  // Set whatever the result: the first caller gets the error, and later calls return 0 and work
  // with the boards linked so far.
  init_flag.store(true, std::memory_order_release);
  return result;
}

void closeDevice(void) {
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  board_node *n = board_handle_header;
  while (n) {
    platform::close_node(n);
    // The link has to be read before the node is freed.
    board_node *next = n->next;
    std::free(n);
    n = next;
  }
  board_handle_header = nullptr;
  platform::close_driver();
  init_flag.store(false, std::memory_order_release);
}

void *getBarPtr(int index, board_node *node) {
  if (node == nullptr || index < 0 || index >= BAR_SLOTS) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  // The caller may hold a copy from getBoardHandle, so the list entry is found by fd. The mapping
  // is stored in that entry, not in the copy.
  board_node *entry = node_by_fd(node->fd);
  if (entry == nullptr) {
    std::printf("INF: %s<%d>: type err: %d dev:%s\n", __func__, 114, 2, node->path);
    return nullptr;
  }
  if (entry->vBarPtr[index]) return entry->vBarPtr[index];
  void *p = platform::map_bar(entry, index);
  // A failed mapping stores null, so the next call tries again.
  entry->vBarPtr[index] = p;
  if (p == nullptr)
    ravn_print_yellow("%s(%d): mmap %s:bar%d failed! please check params.(%d)\n", __func__,
                      __LINE__, entry->path, index, static_cast<int>(entry->bar_size[index]));
  return p;
}

// Returns 2 for an unknown board and 1 for a BAR that is out of range or not mapped. There is no
// use count: one release ends the mapping for every holder of the pointer, including copies of the
// node.
int releaBarPtr(board_node *node, int index) {
  if (node == nullptr) return 2;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  board_node *entry = board_handle_header;
  while (entry && std::strncmp(entry->path, node->path, sizeof entry->path) != 0)
    entry = entry->next;
  if (entry == nullptr) return 2;
  if (index < 0 || index >= BAR_SLOTS || !entry->vBarPtr[index]) return 1;
  platform::unmap_bar(entry, index);
  entry->vBarPtr[index] = nullptr;
  return 0;
}

int getBoardInfoByBoardHandle(const board_node *node, BOARD_INFO *info) {
  if (node == nullptr || info == nullptr) return RESULT_GENERAL_ERROR;
  const void *bar1 = node->vBarPtr[1];
  const void *bar2 = node->vBarPtr[2];
  if (bar1 == nullptr || bar2 == nullptr) {
    ravn_print_red("%s(%d): vBarPtr[1],vBarPtr[1] is nul.\n", __func__, __LINE__);
    return RESULT_GENERAL_ERROR;
  }
  // The sizes are checked before the loads below, which would otherwise reach past a short BAR.
  if (node->bar_size[1] < BAR1_ROTARY_SWITCH + 4 || node->bar_size[2] < sizeof(bar2_config)) {
    ravn_print_red("%s(%d): %s: BAR1/BAR2 too small (%u/%u).\n", __func__, __LINE__, node->path,
                   node->bar_size[1], node->bar_size[2]);
    return RESULT_GENERAL_ERROR;
  }
  // The marker is tested before the block is copied, and info is left untouched if it is missing.
  if (load_u32(bar2, offsetof(bar2_config, magic)) != BAR_CONFIG_DONE_MAGIC) {
    ravn_print_yellow("%s(%d): bar2->config.magic != BAR_CONFIG_DONE_MAGIC\n", __func__, __LINE__);
    return RESULT_GENERAL_ERROR;
  }
  bar2_config cfg;
  memcpy_fast(&cfg, bar2, sizeof cfg);
  std::memset(info, 0, sizeof *info);
  copy_text(info->name, sizeof info->name, cfg.name, sizeof cfg.name);
  copy_text(info->version, sizeof info->version, cfg.version, sizeof cfg.version);
  copy_text(info->serial, sizeof info->serial, cfg.serial, sizeof cfg.serial);
  // The switch reads inverted. With a mask of 0xF, a raw value of 0xD would give alias 2.
  info->alias = static_cast<int32_t>(~load_u32(bar1, BAR1_ROTARY_SWITCH) & BAR1_ROTARY_MASK);
  info->channel_count = static_cast<int32_t>(cfg.channel_count);
  info->fpga_version = load_u32(bar1, BAR1_FPGA_VERSION);
  return 0;
}

int getBoardInfoByIndex(int index, BOARD_INFO *info) {
  if (initDevice() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  board_node *node = node_at(index);
  if (node == nullptr) return RESULT_NO_MORE_BOARDS;
  return getBoardInfoByBoardHandle(node, info);
}

// Needs BAR1 only, so it also works for a board whose configuration block is not marked ready.
// Returns -1 without BAR1.
int getBoardAliasByBoardHandle(const board_node *node) {
  if (node == nullptr || node->vBarPtr[1] == nullptr) return -1;
  return static_cast<int>(~load_u32(node->vBarPtr[1], BAR1_ROTARY_SWITCH) & BAR1_ROTARY_MASK);
}

int getBoardHandle(const char *selector, board_node *out) {
  if (selector == nullptr || out == nullptr) return RESULT_GENERAL_ERROR;
  if (initDevice() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  board_node *found = nullptr;
  int n = 0;
  // "ID2" means the third board in the list, whatever its board number. Text after the number is
  // ignored, and a serial that begins like this cannot be selected as a serial.
  if (std::sscanf(selector, "ID%d", &n) == 1) {
    found = node_at(n);
  } else {
    // A board whose configuration block is not marked ready has no information, so it
    // is reachable by position only.
    bool by_alias = std::sscanf(selector, "AL%d", &n) == 1;
    int matches = 0;
    for (board_node *node = board_handle_header; node; node = node->next) {
      BOARD_INFO info;
      if (getBoardInfoByBoardHandle(node, &info) != 0) continue;
      bool match = by_alias ? info.alias == n : std::strcmp(info.serial, selector) == 0;
      if (match) {
        found = node;
        ++matches;
      }
    }
    if (matches != 1) found = nullptr;  // none, or ambiguous
  }
  if (found == nullptr) return RESULT_GENERAL_ERROR;
  *out = *found;
  // The copy is cut off from the list, but its fd and BAR pointers are still those of the list
  // entry and are not valid beyond closeDevice.
  out->next = nullptr;
  return 0;
}

int getDriverInfo(DRIVER_INFO *info) {
  if (info == nullptr) return 1;
  if (initDevice() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  platform::driver_version(info->driver_version, sizeof info->driver_version);
  // Asked from the platform layer again, so it can differ from the number of boards in the list.
  info->board_count = platform::board_count();
  return 0;
}

}  // extern "C"
