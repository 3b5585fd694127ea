// The board list on Windows (its portable part is pci_board_list.cpp): counting and
// opening boards, BAR mapping, interrupt waits and DMA copies. A board node's descriptor
// is its slot in the table of open EtherCAT objects.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board_list.h"
#include "pci_print.h"
#include "pci_win_if.h"
#include "win_internal.h"

using ravn::board_list_mutex;
using ravn::copy_text;

namespace {

constexpr int RESULT_GENERAL_ERROR = 32771;
constexpr int RESULT_NOT_SUPPORTED = 32782;

// All under board_list_mutex().
char driver_version_seen[32] = "";
uint32_t driver_board_count = 0;
EtherCAT *devices[RAVN_MAX_BOARDS] = {};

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

EtherCAT *device_of(int fd) {
  return fd >= 0 && fd < static_cast<int>(RAVN_MAX_BOARDS) ? devices[fd] : nullptr;
}

}  // namespace ravn::win

namespace ravn::board_platform {

void *map_bar(board_node *entry, int index) {
  EtherCAT *device = ravn::win::device_of(entry->fd);
  void *p = device ? device->MapBarAddress(static_cast<unsigned>(index)) : nullptr;
  const uint32_t size = p ? mapped_size(p) : 0;
  if (p && size == 0) device->UnmapBarAddress(p);
  entry->bar_size[index] = size;
  return size ? p : nullptr;
}

void unmap_bar(board_node *entry, int index) {
  if (EtherCAT *device = ravn::win::device_of(entry->fd))
    device->UnmapBarAddress(entry->vBarPtr[index]);
  entry->bar_size[index] = 0;
}

// The object unmaps its BARs and cancels its waits as it goes.
void close_node(board_node *node) {
  if (EtherCAT *device = ravn::win::device_of(node->fd)) {
    EtherCATClose(device);
    devices[node->fd] = nullptr;
  }
}

void close_driver() {
  // Devices opened for nodes outside the list as well.
  for (EtherCAT *&device : devices) {
    EtherCATClose(device);
    device = nullptr;
  }
  driver_version_seen[0] = '\0';
  driver_board_count = 0;
}

uint32_t board_count() { return driver_board_count; }

void driver_version(char *out, size_t cap) {
  copy_text(out, cap, driver_version_seen, sizeof driver_version_seen);
}

}  // namespace ravn::board_platform

extern "C" {

int GetBoardCount(uint32_t *count) {
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  if (count) *count = 0;
  const DWORD boards = EtherCATGetCount();
  // A listed board whose driver says it is removed (its card has gone) leaves no driver
  // to list with, as the Linux driver's own node refuses then: nothing is built, and
  // the next call looks again.
  for (DWORD n = 0; n < boards; ++n) {
    EtherCAT *device = EtherCATOpen(n);
    const DWORD why = GetLastError();
    EtherCATClose(device);
    if (device != nullptr || !ravn::win::device_gone(why)) continue;
    char path[32];
    std::snprintf(path, sizeof path, "ravnbus%lu", static_cast<unsigned long>(n));
    ravn_print_red("%s(%d): open %s failed! please check pci.\n", __func__, __LINE__, path);
    char text[96];
    std::snprintf(text, sizeof text, "open %s failed! please check pci.", path);
    SetLastError(why);
    ravn::win::print_last_error(text);
    return 1;
  }
  driver_board_count = boards;
  const std::string version = ravn::win::driver_version_text(EtherCATGetDriverVersion());
  copy_text(driver_version_seen, sizeof driver_version_seen, version.c_str(), version.size());
  if (count) *count = driver_board_count;
  return 0;
}

int InitBoardNodeDataByIndex(int index, board_node *node) {
  if (node == nullptr || index < 0) return 1;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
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
  node->board_no = ravn::board_number(node->path);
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

uint8_t waitInterrupt(const board_node *node, uint8_t irq, uint64_t timeout_ms) {
  if (initDevice() != 0 || node == nullptr) return 1;
  EtherCAT *device = ravn::win::device_of(node->fd);
  if (device == nullptr) return 1;
  // INFINITE is not a time-out the callers mean; the longest finite wait stands in.
  const DWORD timeout = timeout_ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeout_ms);
  const DWORD result = device->WaitForInterrupt(irq, timeout);
  if (result == 0) return 0;
  // A failed request is a time-out, unless the device was removed: then every wait fails.
  if (result != WAIT_TIMEOUT && ravn::win::device_gone(GetLastError())) return RAVN_WAIT_BOARD_GONE;
  return 1;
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
