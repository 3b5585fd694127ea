// Records of the card's Linux kernel driver: the management node answers the driver
// information and board lookup requests, each board node the interrupt wait and the
// DMA requests. Shared by the host library and the simulated driver.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/ioctl.h>
#endif

inline constexpr char RAVN_MANAGEMENT_NODE[] = "/dev/ravnbus";
inline constexpr char RAVN_DEVICE_DIR[] = "/dev/";

// BAR n of a board is mapped with the file offset n * RAVN_BAR_MMAP_STRIDE.
inline constexpr uint32_t RAVN_BAR_MMAP_STRIDE = 4096;
inline constexpr unsigned RAVN_BAR_COUNT = 6;

// Interrupt lines of a board: line + 4 * channel.
inline constexpr unsigned RAVN_IRQ_LINES = 8;
inline constexpr unsigned RAVN_IRQ_HIGH_MAILBOX = 0;
inline constexpr unsigned RAVN_IRQ_LOW_MAILBOX = 1;  // also the board mailbox
inline constexpr unsigned RAVN_IRQ_PROCESS_DATA = 2;
inline constexpr unsigned RAVN_IRQ_SOCKET = 3;
inline constexpr unsigned RAVN_IRQ_CHANNEL_STRIDE = 4;

// Management node: driver version text ("%d.%d.%d") and board count.
struct driver_info_req {
  char driver_version[32];
  uint32_t board_count;
};
static_assert(sizeof(driver_info_req) == 36);
static_assert(offsetof(driver_info_req, board_count) == 32);

// Management node: look up board "ID%d" (0-based list position).
inline constexpr size_t RAVN_BOARD_KEY_LEN = 30;
inline constexpr size_t RAVN_BOARD_NAME_LEN = 30;
struct board_lookup_req {
  char key[RAVN_BOARD_KEY_LEN];    // in
  char name[RAVN_BOARD_NAME_LEN];  // out: node name without "/dev/", not always terminated
  uint32_t bar_size[RAVN_BAR_COUNT];
};
static_assert(sizeof(board_lookup_req) == 84);
static_assert(offsetof(board_lookup_req, name) == 30);
static_assert(offsetof(board_lookup_req, bar_size) == 60);

// Board node: wait for one interrupt line.
struct irq_wait_req {
  uint8_t irq;  // in, 0-7
  uint8_t reserved0[7];
  uint64_t timeout_ms;  // in
  uint8_t timed_out;    // out: 0 = the interrupt came
  uint8_t reserved1[7];
};
static_assert(sizeof(irq_wait_req) == 24);
static_assert(offsetof(irq_wait_req, timeout_ms) == 8);
static_assert(offsetof(irq_wait_req, timed_out) == 16);

// Board node: DMA copy between host memory and BAR2.
inline constexpr uint32_t RAVN_DMA_CARD_TO_HOST = 0;
inline constexpr uint32_t RAVN_DMA_HOST_TO_CARD = 1;
struct dma_copy_req {
  uint64_t card_offset;  // a 32-bit value
  uint64_t buffer;       // host address
  uint32_t length;
  uint32_t timeout;
  uint32_t direction;
  uint32_t reserved;
};
static_assert(sizeof(dma_copy_req) == 32);
static_assert(offsetof(dma_copy_req, buffer) == 8);
static_assert(offsetof(dma_copy_req, length) == 16);
static_assert(offsetof(dma_copy_req, timeout) == 20);
static_assert(offsetof(dma_copy_req, direction) == 24);

// Board node: DMA information, passed through as the driver fills it.
struct dma_info_req {
  uint8_t raw[24];
};
static_assert(sizeof(dma_info_req) == 24);

// Request codes: _IOWR('d', nr, record size).
inline constexpr unsigned long IOCTL_DRIVER_INFO = 0xC0246404;
inline constexpr unsigned long IOCTL_BOARD_LOOKUP = 0xC0546405;
inline constexpr unsigned long IOCTL_WAIT_IRQ = 0xC0186406;
inline constexpr unsigned long IOCTL_CDMA_INFO = 0xC018640B;
inline constexpr unsigned long IOCTL_CTRL_COPY = 0xC020640C;

#if defined(__linux__)
static_assert(IOCTL_DRIVER_INFO == _IOWR('d', 4, driver_info_req));
static_assert(IOCTL_BOARD_LOOKUP == _IOWR('d', 5, board_lookup_req));
static_assert(IOCTL_WAIT_IRQ == _IOWR('d', 6, irq_wait_req));
static_assert(IOCTL_CDMA_INFO == _IOWR('d', 11, dma_info_req));
static_assert(IOCTL_CTRL_COPY == _IOWR('d', 12, dma_copy_req));
#endif
