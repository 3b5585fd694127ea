// Board list, board information, interrupt waits and DMA requests through the card's
// kernel driver (reached only through the OS-call table).
#include "ravn/pci_if.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os_calls.h"
#include "pci_print.h"
#include "ravn/layout/bar.h"
#include "ravn/layout/driver.h"
#include "ravn/layout/segments.h"

// Callers of the Linux library hold copies of board nodes: the record keeps its layout.
#if defined(__x86_64__)
static_assert(sizeof(board_node) == 128);
static_assert(offsetof(board_node, fd) == 112);
static_assert(offsetof(board_node, board_no) == 116);
static_assert(offsetof(board_node, next) == 120);
#endif

namespace {

constexpr int RESULT_GENERAL_ERROR = 32771;
constexpr int RESULT_NO_MORE_BOARDS = 80019;

// Guards building, mapping and tearing down the list; recursive because the exported
// steps of the build call each other.
std::recursive_mutex list_mutex;
std::atomic<bool> init_flag{false};
board_node *board_handle_header = nullptr;
driver_info_req driver_info{};
int boardManageFD = -1;

void perror_path(const char *fmt, const char *path) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, path);
  std::perror(text);
}

// Bounded copy of a text that comes from the driver or card memory.
void copy_text(char *dst, size_t cap, const char *src, size_t src_cap) {
  size_t n = strnlen(src, src_cap);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Board number from the trailing decimal of the device name; -1 unless 0-15. The locks
// and shared regions of a board are indexed by it, so nothing else may pass.
int board_number(const char *path) {
  size_t len = std::strlen(path), i = len;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(path[i - 1]))) --i;
  if (i == len || len - i > 2) return -1;
  int n = std::atoi(path + i);
  return n < static_cast<int>(RAVN_MAX_BOARDS) ? n : -1;
}

board_node *node_by_fd(int fd) {
  for (board_node *n = board_handle_header; n; n = n->next)
    if (n->fd == fd) return n;
  return nullptr;
}

board_node *node_at(int index) {
  board_node *n = board_handle_header;
  for (int i = 0; n && i < index; ++i) n = n->next;
  return index < 0 ? nullptr : n;
}

uint32_t load_u32(const void *base, size_t offset) {
  auto *word = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(const_cast<void *>(base)) + offset);
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
}

bool board_is_numbered(int board_no) {
  for (board_node *n = board_handle_header; n; n = n->next)
    if (n->board_no == board_no) return true;
  return false;
}

}  // namespace

extern "C" {

int GetBoardCount(uint32_t *count) {
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  if (count) *count = 0;
  if (boardManageFD < 0) {
    boardManageFD = ravn::os().open(RAVN_MANAGEMENT_NODE, O_RDWR | O_SYNC);
    if (boardManageFD < 0) {
      ravn_print_red("%s(%d): open %s failed! please check pci.\n", __func__, __LINE__,
                     RAVN_MANAGEMENT_NODE);
      perror_path("open %s failed! please check pci.", RAVN_MANAGEMENT_NODE);
      return 1;
    }
  }
  driver_info_req rec{};
  if (ravn::os().ioctl(boardManageFD, IOCTL_DRIVER_INFO, &rec) != 0) {
    perror_path("ioctl %s failed! please check pci.", RAVN_MANAGEMENT_NODE);
    return 1;
  }
  driver_info = rec;
  if (count) *count = rec.board_count;
  return 0;
}

int InitBoardNodeDataByIndex(int index, board_node *node) {
  if (node == nullptr) return 1;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_lookup_req rec{};
  std::snprintf(rec.key, sizeof rec.key, "ID%d", index);
  if (ravn::os().ioctl(boardManageFD, IOCTL_BOARD_LOOKUP, &rec) != 0) return 1;

  char name[RAVN_BOARD_NAME_LEN + 1];
  copy_text(name, sizeof name, rec.name, sizeof rec.name);
  std::snprintf(node->path, sizeof node->path, "%s%s", RAVN_DEVICE_DIR, name);
  std::memcpy(node->bar_size, rec.bar_size, sizeof node->bar_size);
  node->fd = -1;
  node->board_no = board_number(node->path);
  if (node->board_no < 0) {
    ravn_print_red("%s(%d): %s: the device name must end in a board number 0-15.\n", __func__,
                   __LINE__, node->path);
    return 1;
  }
  node->fd = ravn::os().open(node->path, O_RDWR | O_SYNC);
  if (node->fd < 0) {
    ravn_print_red("%s(%d): open %s failed! please check pci.\n", __func__, __LINE__, node->path);
    perror_path("open %s failed! please check pci.", node->path);
    return 1;
  }
  return 0;
}

int InitBoardHandleNode(void) {
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node **tail = &board_handle_header;
  while (*tail) tail = &(*tail)->next;
  for (uint32_t i = 0; i < driver_info.board_count; ++i) {
    auto *node = static_cast<board_node *>(std::calloc(1, sizeof(board_node)));
    if (node == nullptr) return 1;
    if (InitBoardNodeDataByIndex(static_cast<int>(i), node) != 0) {
      std::free(node);
      return 1;
    }
    if (board_is_numbered(node->board_no)) {
      ravn_print_red("%s(%d): %s: board number %d is taken by another board.\n", __func__,
                     __LINE__, node->path, node->board_no);
      ravn::os().close(node->fd);
      std::free(node);
      return 1;
    }
    *tail = node;
    tail = &node->next;
    for (int bar = 0; bar < 3; ++bar) getBarPtr(bar, node);
  }
  return 0;
}

int initDevice(void) {
  if (init_flag.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  if (init_flag.load(std::memory_order_relaxed)) return 0;
  // Without the management node nothing is built and the next call tries again.
  if (GetBoardCount(nullptr) != 0) return 1;
  int result = InitBoardHandleNode();
  init_flag.store(true, std::memory_order_release);
  return result;
}

void closeDevice(void) {
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *n = board_handle_header;
  while (n) {
    for (unsigned bar = 0; bar < RAVN_BAR_COUNT; ++bar)
      if (n->vBarPtr[bar]) ravn::os().munmap(n->vBarPtr[bar], n->bar_size[bar]);
    if (n->fd >= 0) ravn::os().close(n->fd);
    board_node *next = n->next;
    std::free(n);
    n = next;
  }
  board_handle_header = nullptr;
  if (boardManageFD >= 0) ravn::os().close(boardManageFD);
  boardManageFD = -1;
  driver_info = driver_info_req{};
  init_flag.store(false, std::memory_order_release);
}

void *getBarPtr(int index, board_node *node) {
  if (node == nullptr || index < 0 || index >= static_cast<int>(RAVN_BAR_COUNT)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *entry = node_by_fd(node->fd);
  if (entry == nullptr) {
    std::printf("INF: %s<%d>: type err: %d dev:%s\n", __func__, 114, 2, node->path);
    return nullptr;
  }
  if (entry->vBarPtr[index]) return entry->vBarPtr[index];
  void *p = ravn::os().mmap(nullptr, entry->bar_size[index], PROT_READ | PROT_WRITE, MAP_SHARED,
                            entry->fd, static_cast<off_t>(index) * RAVN_BAR_MMAP_STRIDE);
  if (p == MAP_FAILED) {
    entry->vBarPtr[index] = nullptr;
    ravn_print_yellow("%s(%d): mmap %s:bar%d failed! please check params.(%d)\n", __func__,
                      __LINE__, entry->path, index, static_cast<int>(entry->bar_size[index]));
    return nullptr;
  }
  entry->vBarPtr[index] = p;
  return p;
}

int releaBarPtr(board_node *node, int index) {
  if (node == nullptr) return 2;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *entry = board_handle_header;
  while (entry && std::strncmp(entry->path, node->path, sizeof entry->path) != 0)
    entry = entry->next;
  if (entry == nullptr) return 2;
  if (index < 0 || index >= static_cast<int>(RAVN_BAR_COUNT) || !entry->vBarPtr[index]) return 1;
  ravn::os().munmap(entry->vBarPtr[index], entry->bar_size[index]);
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
  if (node->bar_size[1] < BAR1_ROTARY_SWITCH + 4 || node->bar_size[2] < sizeof(bar2_config)) {
    ravn_print_red("%s(%d): %s: BAR1/BAR2 too small (%u/%u).\n", __func__, __LINE__, node->path,
                   node->bar_size[1], node->bar_size[2]);
    return RESULT_GENERAL_ERROR;
  }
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
  info->alias = static_cast<int32_t>(~load_u32(bar1, BAR1_ROTARY_SWITCH) & BAR1_ROTARY_MASK);
  info->channel_count = static_cast<int32_t>(cfg.channel_count);
  info->fpga_version = load_u32(bar1, BAR1_FPGA_VERSION);
  return 0;
}

int getBoardInfoByIndex(int index, BOARD_INFO *info) {
  if (initDevice() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *node = node_at(index);
  if (node == nullptr) return RESULT_NO_MORE_BOARDS;
  return getBoardInfoByBoardHandle(node, info);
}

int getBoardAliasByBoardHandle(const board_node *node) {
  if (node == nullptr || node->vBarPtr[1] == nullptr) return -1;
  return static_cast<int>(~load_u32(node->vBarPtr[1], BAR1_ROTARY_SWITCH) & BAR1_ROTARY_MASK);
}

int getBoardHandle(const char *selector, board_node *out) {
  if (selector == nullptr || out == nullptr) return RESULT_GENERAL_ERROR;
  if (initDevice() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *found = nullptr;
  int n = 0;
  if (std::sscanf(selector, "ID%d", &n) == 1) {
    found = node_at(n);
  } else {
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
  out->next = nullptr;
  return 0;
}

int getDriverInfo(DRIVER_INFO *info) {
  if (info == nullptr) return 1;
  if (initDevice() != 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  copy_text(info->driver_version, sizeof info->driver_version, driver_info.driver_version,
            sizeof driver_info.driver_version);
  info->board_count = driver_info.board_count;
  return 0;
}

uint8_t waitInterrupt(const board_node *node, uint8_t irq, uint64_t timeout_ms) {
  if (initDevice() != 0 || node == nullptr) return 1;
  irq_wait_req rec{};
  rec.irq = irq;
  rec.timeout_ms = timeout_ms;
  // A failed request is a time-out: the record says nothing then.
  if (ravn::os().ioctl(node->fd, IOCTL_WAIT_IRQ, &rec) != 0) return 1;
  return rec.timed_out;
}

static int dma_copy(int fd, uint32_t card_offset, const void *buffer, uint32_t length,
                    uint32_t timeout, uint32_t direction) {
  if (length == 0) return 0;
  dma_copy_req rec{};
  rec.card_offset = card_offset;
  rec.buffer = reinterpret_cast<uintptr_t>(buffer);
  rec.length = length;
  rec.timeout = timeout;
  rec.direction = direction;
  if (ravn::os().ioctl(fd, IOCTL_CTRL_COPY, &rec) == 0) return 0;
  int err = errno ? errno : -1;
  std::printf("IOCTL_CTRL_COPY fail.[%d]\r\n", err);
  return err;
}

int CDMA_ReadDataFromDevice(int fd, uint32_t card_offset, void *buffer, uint32_t length,
                            uint32_t timeout) {
  return dma_copy(fd, card_offset, buffer, length, timeout, RAVN_DMA_CARD_TO_HOST);
}

int CDMA_WriteDataToDevice(int fd, uint32_t card_offset, const void *buffer, uint32_t length,
                           uint32_t timeout) {
  return dma_copy(fd, card_offset, buffer, length, timeout, RAVN_DMA_HOST_TO_CARD);
}

int CDMA_ReadConfigure(int fd, void *record) {
  int r = ravn::os().ioctl(fd, IOCTL_CDMA_INFO, record);
  if (r != 0) std::printf("IOCTL_CDMA_INFO fail.[%d]\r\n", r);
  return r;
}

int CDMA_IsEnable(void) {
  initDevice();
  char version[sizeof driver_info.driver_version + 1];
  {
    std::lock_guard<std::recursive_mutex> lock(list_mutex);
    copy_text(version, sizeof version, driver_info.driver_version, sizeof driver_info.driver_version);
  }
  int x = 0, y = 0, z = 0;
  if (std::sscanf(version, "%d.%d.%d", &x, &y, &z) != 3) return 0;
  return (static_cast<long>(x) << 16) + y > 0x10001 ? 1 : 0;
}

}  // extern "C"
