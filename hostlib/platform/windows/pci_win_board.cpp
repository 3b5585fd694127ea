// The process-wide board list on Windows, board information and selection, interrupt
// waits and DMA copies. A board node's descriptor is its position in the table of open
// EtherCAT objects.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "pci_win_if.h"
#include "ravn/layout/bar.h"
#include "win_internal.h"

namespace {

constexpr int RESULT_GENERAL_ERROR = 32771;
constexpr int RESULT_NOT_SUPPORTED = 32782;
constexpr int RESULT_NO_MORE_BOARDS = 80019;

// Guards building, mapping and tearing down the list; recursive because the exported
// steps of the build call each other.
std::recursive_mutex list_mutex;
std::atomic<bool> init_flag{false};
board_node *board_handle_header = nullptr;
char driver_version[32] = "";
uint32_t driver_board_count = 0;
EtherCAT *devices[RAVN_MAX_BOARDS] = {};

void copy_text(char *dst, size_t cap, const char *src, size_t src_cap) {
  size_t n = strnlen(src, src_cap);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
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

// What can be reached from a mapped address: the driver reports no BAR sizes, but the
// mapping it made can be measured, and bounds checks must never pass its end.
uint32_t mapped_size(const void *address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT)
    return 0;
  const uint64_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  const uint64_t size = end - reinterpret_cast<uintptr_t>(address);
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

int take_device_slot(EtherCAT *device) {
  for (int i = 0; i < static_cast<int>(RAVN_MAX_BOARDS); ++i)
    if (devices[i] == nullptr) {
      devices[i] = device;
      return i;
    }
  return -1;
}

}  // namespace

namespace ravn::win {

int board_number(const char *name) {
  if (name == nullptr) return -1;
  size_t len = std::strlen(name), i = len;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == len || len - i > 2) return -1;
  int n = std::atoi(name + i);
  return n < static_cast<int>(RAVN_MAX_BOARDS) ? n : -1;
}

EtherCAT *device_of(int fd) {
  return fd >= 0 && fd < static_cast<int>(RAVN_MAX_BOARDS) ? devices[fd] : nullptr;
}

}  // namespace ravn::win

extern "C" {

int GetBoardCount(uint32_t *count) {
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  driver_board_count = EtherCATGetCount();
  const std::string version = ravn::win::driver_version_text(EtherCATGetDriverVersion());
  copy_text(driver_version, sizeof driver_version, version.c_str(), version.size());
  if (count) *count = driver_board_count;
  return 0;
}

int InitBoardNodeDataByIndex(int index, board_node *node) {
  if (node == nullptr || index < 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  std::snprintf(node->path, sizeof node->path, "ravnbus%d", index);
  node->fd = -1;
  node->board_no = -1;
  if (!EtherCATVerifyDriverVersion()) {
    const std::string current = ravn::win::driver_version_text(EtherCATGetDriverVersion());
    ravn_print_red(
        "%s(%d): EtherCAT verify driver version failed!\r\nCurrent: %s\r\nSupport: "
        "%d.%d.%d.%d\r\nplease check pci driver.\n",
        __func__, __LINE__, current.c_str(), 1, 0, 0, 1);
    char text[160];
    std::snprintf(text, sizeof text,
                  "EtherCAT verify driver version failed!\r\nCurrent: %s\r\nSupport: "
                  "%d.%d.%d.%d\r\nplease check pci driver.",
                  current.c_str(), 1, 0, 0, 1);
    ravn::win::print_last_error(text);
    return RESULT_NOT_SUPPORTED;
  }
  // The board number picks the board's locks and shared regions: nothing outside 0-15
  // may reach them.
  node->board_no = ravn::win::board_number(node->path);
  if (node->board_no < 0) {
    ravn_print_red("%s(%d): %s: the device name must end in a board number 0-15.\n", __func__,
                   __LINE__, node->path);
    return 1;
  }
  EtherCAT *device = EtherCATOpen(static_cast<DWORD>(index));
  int slot = device ? take_device_slot(device) : -1;
  if (slot < 0) {
    EtherCATClose(device);
    ravn_print_red("%s(%d): open %s failed! please check pci.\n", __func__, __LINE__, node->path);
    char text[96];
    std::snprintf(text, sizeof text, "open %s failed! please check pci.", node->path);
    ravn::win::print_last_error(text);
    return 1;
  }
  node->fd = slot;
  return 0;
}

int InitBoardHandleNode(void) {
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node **tail = &board_handle_header;
  while (*tail) tail = &(*tail)->next;
  for (uint32_t i = 0; i < driver_board_count; ++i) {
    auto *node = static_cast<board_node *>(std::calloc(1, sizeof(board_node)));
    if (node == nullptr) return 1;
    int r = InitBoardNodeDataByIndex(static_cast<int>(i), node);
    if (r != 0) {
      std::free(node);
      return r;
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
  GetBoardCount(nullptr);
  int result = InitBoardHandleNode();
  init_flag.store(true, std::memory_order_release);
  return result;
}

void closeDevice(void) {
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *n = board_handle_header;
  while (n) {
    board_node *next = n->next;
    std::free(n);
    n = next;
  }
  board_handle_header = nullptr;
  // Each object unmaps its BARs and cancels its waits as it goes.
  for (EtherCAT *&device : devices) {
    EtherCATClose(device);
    device = nullptr;
  }
  driver_version[0] = '\0';
  driver_board_count = 0;
  init_flag.store(false, std::memory_order_release);
}

void *getBarPtr(int index, board_node *node) {
  if (node == nullptr || index < 0 || index >= static_cast<int>(RAVN_WIN_BARS)) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *entry = node_by_fd(node->fd);
  EtherCAT *device = entry ? ravn::win::device_of(entry->fd) : nullptr;
  if (device == nullptr) {
    std::printf("INF: %s<%d>: type err: %d dev:%s\n", __func__, 114, 2, node->path);
    return nullptr;
  }
  if (entry->vBarPtr[index]) return entry->vBarPtr[index];
  void *p = device->MapBarAddress(static_cast<unsigned>(index));
  uint32_t size = p ? mapped_size(p) : 0;
  if (p == nullptr || size == 0) {
    if (p) device->UnmapBarAddress(p);
    entry->vBarPtr[index] = nullptr;
    entry->bar_size[index] = 0;
    ravn_print_yellow("%s(%d): mmap %s:bar%d failed! please check params.(%d)\n", __func__,
                      __LINE__, entry->path, index, 0);
    return nullptr;
  }
  entry->vBarPtr[index] = p;
  entry->bar_size[index] = size;
  return p;
}

int releaBarPtr(board_node *node, int index) {
  if (node == nullptr) return 2;
  std::lock_guard<std::recursive_mutex> lock(list_mutex);
  board_node *entry = board_handle_header;
  while (entry && std::strncmp(entry->path, node->path, sizeof entry->path) != 0)
    entry = entry->next;
  if (entry == nullptr) return 2;
  if (index < 0 || index >= static_cast<int>(RAVN_WIN_BARS) || !entry->vBarPtr[index]) return 1;
  if (EtherCAT *device = ravn::win::device_of(entry->fd))
    device->UnmapBarAddress(entry->vBarPtr[index]);
  entry->vBarPtr[index] = nullptr;
  entry->bar_size[index] = 0;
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
  copy_text(info->driver_version, sizeof info->driver_version, driver_version,
            sizeof driver_version);
  info->board_count = driver_board_count;
  return 0;
}

uint8_t waitInterrupt(const board_node *node, uint8_t irq, uint64_t timeout_ms) {
  if (initDevice() != 0 || node == nullptr) return 1;
  EtherCAT *device = ravn::win::device_of(node->fd);
  if (device == nullptr) return 1;
  // INFINITE is not a time-out the callers mean; the longest finite wait stands in.
  const DWORD timeout = timeout_ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeout_ms);
  return device->WaitForInterrupt(irq, timeout) == 0 ? 0 : 1;
}

static int dma_copy(int fd, uint32_t card_offset, void *buffer, uint32_t length, uint32_t timeout,
                    bool write) {
  EtherCAT *device = ravn::win::device_of(fd);
  if (device == nullptr || buffer == nullptr || length == 0) return RESULT_GENERAL_ERROR;
  auto *bytes = static_cast<uint8_t *>(buffer);
  uint32_t done = 0;
  while (done < length) {
    DWORD n = write ? device->DmaWrite(card_offset + uint64_t{done}, bytes + done, length - done,
                                       timeout)
                    : device->DmaRead(card_offset + uint64_t{done}, bytes + done, length - done,
                                      timeout);
    if (n == 0 || n > length - done) return RESULT_GENERAL_ERROR;
    done += n;
  }
  return 0;
}

int CDMA_ReadDataFromDevice(int fd, uint32_t card_offset, void *buffer, uint32_t length,
                            uint32_t timeout) {
  return dma_copy(fd, card_offset, buffer, length, timeout, false);
}

int CDMA_WriteDataToDevice(int fd, uint32_t card_offset, const void *buffer, uint32_t length,
                           uint32_t timeout) {
  return dma_copy(fd, card_offset, const_cast<void *>(buffer), length, timeout, true);
}

// The Windows driver has no DMA information control.
int CDMA_ReadConfigure(int, void *) {
  std::printf("IOCTL_CDMA_INFO fail.[%d]\r\n", RESULT_NOT_SUPPORTED);
  return RESULT_NOT_SUPPORTED;
}

int CDMA_IsEnable(void) {
  return ravn::win::driver_version_has_dma(EtherCATGetDriverVersion()) ? 1 : 0;
}

}  // extern "C"
