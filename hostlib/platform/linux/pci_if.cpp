// Board list, interrupt waits and DMA requests through the card's kernel driver
// (reached only through the OS-call table). The list itself is the portable code's.
#include "ravn/pci_if.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board_list.h"
#include "os_calls.h"
#include "pci_print.h"
#include "ravn/layout/driver.h"

// Callers of the Linux library hold copies of board nodes: the record keeps its layout.
#if defined(__x86_64__)
static_assert(sizeof(board_node) == 128);
// Each offset follows from the field before it: fd takes 4 bytes, so 112 + 4 = 116 for board_no,
// 116 + 4 = 120 for next, and the 8-byte pointer ends the record at 128. A field added or resized
// stops the build.
static_assert(offsetof(board_node, fd) == 112);
static_assert(offsetof(board_node, board_no) == 116);
static_assert(offsetof(board_node, next) == 120);
#endif

using ravn::board_list_mutex;
using ravn::copy_text;

namespace {

// Both under board_list_mutex().
driver_info_req driver_info{};
// -1 means not open. GetBoardCount opens it and leaves it open for later lookups; close_driver
// resets it.
int boardManageFD = -1;

// fmt must hold exactly one %s, which takes the path; text beyond 127 characters is cut.
void perror_path(const char *fmt, const char *path) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, path);
  std::perror(text);
}

}  // namespace

namespace ravn::board_platform {

// Needs the fd and bar_size that InitBoardNodeDataByIndex stores. The offset selects the BAR, so
// index 2 maps at 2 * RAVN_BAR_MMAP_STRIDE; the cast comes first so that the product is computed
// as off_t.
void *map_bar(board_node *entry, int index) {
  void *p = ravn::os().mmap(nullptr, entry->bar_size[index], PROT_READ | PROT_WRITE, MAP_SHARED,
                            entry->fd, static_cast<off_t>(index) * RAVN_BAR_MMAP_STRIDE);
  // mmap reports failure as MAP_FAILED, which is not null, while close_node takes any non-null
  // pointer for a live mapping.
  return p == MAP_FAILED ? nullptr : p;
}

// vBarPtr keeps its old value here, so the caller must clear it before close_node could unmap the
// same range again.
void unmap_bar(board_node *entry, int index) {
  ravn::os().munmap(entry->vBarPtr[index], entry->bar_size[index]);
}

// Leaves the pointers and fd in the node as they were: the node must not be used or closed again
// afterwards.
void close_node(board_node *node) {
  for (unsigned bar = 0; bar < RAVN_BAR_COUNT; ++bar)
    if (node->vBarPtr[bar]) ravn::os().munmap(node->vBarPtr[bar], node->bar_size[bar]);
  if (node->fd >= 0) ravn::os().close(node->fd);
}

void close_driver() {
  if (boardManageFD >= 0) ravn::os().close(boardManageFD);
  boardManageFD = -1;
  // Zeroing the record brings board_count() back to 0 and leaves CDMA_IsEnable no version to
  // parse.
  driver_info = driver_info_req{};
}

// Reads the record of the last successful GetBoardCount without locking; the caller holds
// board_list_mutex().
uint32_t board_count() { return driver_info.board_count; }

void driver_version(char *out, size_t cap) {
  copy_text(out, cap, driver_info.driver_version, sizeof driver_info.driver_version);
}

}  // namespace ravn::board_platform

extern "C" {

// Returns 0 on success and 1 on failure. *count is cleared first, so a failed call leaves 0 there;
// a null count just refreshes the stored driver record.
int GetBoardCount(uint32_t *count) {
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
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
  // Filled locally and copied over only on success, so a failed request keeps the previous
  // driver_info. The descriptor stays open then, and the next call retries on it.
  driver_info_req rec{};
  if (ravn::os().ioctl(boardManageFD, IOCTL_DRIVER_INFO, &rec) != 0) {
    perror_path("ioctl %s failed! please check pci.", RAVN_MANAGEMENT_NODE);
    return 1;
  }
  driver_info = rec;
  if (count) *count = rec.board_count;
  return 0;
}

// Fills path, BAR sizes, board number and fd, but maps nothing. The lookup goes through the
// management descriptor, so GetBoardCount must have succeeded before.
int InitBoardNodeDataByIndex(int index, board_node *node) {
  if (node == nullptr) return 1;
  std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
  board_lookup_req rec{};
  // The driver looks boards up by a text key: index 3 asks for "ID3".
  std::snprintf(rec.key, sizeof rec.key, "ID%d", index);
  if (ravn::os().ioctl(boardManageFD, IOCTL_BOARD_LOOKUP, &rec) != 0) return 1;

  char name[RAVN_BOARD_NAME_LEN + 1];
  copy_text(name, sizeof name, rec.name, sizeof rec.name);
  std::snprintf(node->path, sizeof node->path, "%s%s", RAVN_DEVICE_DIR, name);
  std::memcpy(node->bar_size, rec.bar_size, sizeof node->bar_size);
  // Set before the checks below, so that a node rejected there holds no descriptor for close_node
  // to close.
  node->fd = -1;
  node->board_no = ravn::board_number(node->path);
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

// Returns 0 for an interrupt, 1 for a time-out or failure, and RAVN_WAIT_BOARD_GONE when waiting
// again is pointless. This function takes no lock around the request, which may block for the
// whole time-out.
uint8_t waitInterrupt(const board_node *node, uint8_t irq, uint64_t timeout_ms) {
  if (initDevice() != 0 || node == nullptr) return 1;
  irq_wait_req rec{};
  rec.irq = irq;
  rec.timeout_ms = timeout_ms;
  // A failed request is a time-out, the record says nothing then; unless the
  // board went away, which no later wait brings back.
  if (ravn::os().ioctl(node->fd, IOCTL_WAIT_IRQ, &rec) != 0) return errno == ENODEV ? RAVN_WAIT_BOARD_GONE : 1;
  return rec.timed_out;
}

static int dma_copy(int fd, uint32_t card_offset, const void *buffer, uint32_t length,
                    uint32_t timeout, uint32_t direction) {
  // Nothing to copy counts as success here, without asking the driver; the Windows layer returns
  // an error for length 0.
  if (length == 0) return 0;
  dma_copy_req rec{};
  rec.card_offset = card_offset;
  rec.buffer = reinterpret_cast<uintptr_t>(buffer);
  rec.length = length;
  rec.timeout = timeout;
  rec.direction = direction;
  if (ravn::os().ioctl(fd, IOCTL_CTRL_COPY, &rec) == 0) return 0;
  // Saved before printf, which may change errno. The fallback -1 keeps a failed request from being
  // returned as 0.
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

// Hands back the plain ioctl result, not errno as dma_copy does. The record must be large enough
// for what IOCTL_CDMA_INFO writes.
int CDMA_ReadConfigure(int fd, void *record) {
  int r = ravn::os().ioctl(fd, IOCTL_CDMA_INFO, record);
  if (r != 0) std::printf("IOCTL_CDMA_INFO fail.[%d]\r\n", r);
  return r;
}

int CDMA_IsEnable(void) {
  initDevice();
  char version[sizeof driver_info.driver_version + 1];
  {
    // Copied under the lock because GetBoardCount and close_driver rewrite the record; the parsing
    // then works on the private copy.
    std::lock_guard<std::recursive_mutex> lock(board_list_mutex());
    copy_text(version, sizeof version, driver_info.driver_version, sizeof driver_info.driver_version);
  }
  int x = 0, y = 0, z = 0;
  if (std::sscanf(version, "%d.%d.%d", &x, &y, &z) != 3) return 0;
  // True for versions above 1.1: 1.1.9 gives 0x10001 and fails, 1.2.0 gives 0x10002 and passes,
  // 2.0.0 gives 0x20000 and passes. The third number must be present but does not count.
  return (static_cast<long>(x) << 16) + y > 0x10001 ? 1 : 0;
}

}  // extern "C"
