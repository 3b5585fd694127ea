// Records of the card's Linux kernel driver: the management node answers the driver
// information and board lookup requests, each board node the interrupt wait and the
// DMA requests. Shared by the host library and the simulated driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

#if defined(__linux__)
#include <sys/ioctl.h>
#endif

#define RAVN_MANAGEMENT_NODE "/dev/ravnbus"
#define RAVN_DEVICE_DIR "/dev/"

// BAR n of a board is mapped with the file offset n * RAVN_BAR_MMAP_STRIDE.
#define RAVN_BAR_MMAP_STRIDE UINT32_C(4096)
#define RAVN_BAR_COUNT 6u

// Interrupt lines of a board: line + 4 * channel.
#define RAVN_IRQ_LINES 8u
#define RAVN_IRQ_HIGH_MAILBOX 0u
#define RAVN_IRQ_LOW_MAILBOX 1u  // also the board mailbox
#define RAVN_IRQ_PROCESS_DATA 2u
#define RAVN_IRQ_SOCKET 3u
#define RAVN_IRQ_CHANNEL_STRIDE 4u

// Management node: driver version text ("%d.%d.%d") and board count.
typedef struct driver_info_req {
  char driver_version[32];
  uint32_t board_count;
} driver_info_req;
RAVN_STATIC_ASSERT(sizeof(driver_info_req) == 36);
RAVN_STATIC_ASSERT(offsetof(driver_info_req, board_count) == 32);

// Management node: look up board "ID%d" (0-based list position).
#define RAVN_BOARD_KEY_LEN ((size_t)30)
#define RAVN_BOARD_NAME_LEN ((size_t)30)
typedef struct board_lookup_req {
  char key[RAVN_BOARD_KEY_LEN];    // in
  char name[RAVN_BOARD_NAME_LEN];  // out: node name without "/dev/", not always terminated
  uint32_t bar_size[RAVN_BAR_COUNT];
} board_lookup_req;
RAVN_STATIC_ASSERT(sizeof(board_lookup_req) == 84);
RAVN_STATIC_ASSERT(offsetof(board_lookup_req, name) == 30);
RAVN_STATIC_ASSERT(offsetof(board_lookup_req, bar_size) == 60);

// Board node: wait for one interrupt line.
typedef struct irq_wait_req {
  uint8_t irq;  // in, 0-7
  uint8_t reserved0[7];
  uint64_t timeout_ms;  // in
  uint8_t timed_out;    // out: 0 = the interrupt came
  uint8_t reserved1[7];
} irq_wait_req;
RAVN_STATIC_ASSERT(sizeof(irq_wait_req) == 24);
RAVN_STATIC_ASSERT(offsetof(irq_wait_req, timeout_ms) == 8);
RAVN_STATIC_ASSERT(offsetof(irq_wait_req, timed_out) == 16);

// Board node: DMA copy between host memory and BAR2.
#define RAVN_DMA_CARD_TO_HOST UINT32_C(0)
#define RAVN_DMA_HOST_TO_CARD UINT32_C(1)
typedef struct dma_copy_req {
  uint64_t card_offset;  // a 32-bit value
  uint64_t buffer;       // host address
  uint32_t length;
  uint32_t timeout;
  uint32_t direction;
  uint32_t reserved;
} dma_copy_req;
RAVN_STATIC_ASSERT(sizeof(dma_copy_req) == 32);
RAVN_STATIC_ASSERT(offsetof(dma_copy_req, buffer) == 8);
RAVN_STATIC_ASSERT(offsetof(dma_copy_req, length) == 16);
RAVN_STATIC_ASSERT(offsetof(dma_copy_req, timeout) == 20);
RAVN_STATIC_ASSERT(offsetof(dma_copy_req, direction) == 24);

// Board node: DMA information, passed through as the driver fills it.
typedef struct dma_info_req {
  uint8_t raw[24];
} dma_info_req;
RAVN_STATIC_ASSERT(sizeof(dma_info_req) == 24);

// Request codes: _IOWR('d', nr, record size).
#define IOCTL_DRIVER_INFO 0xC0246404UL
#define IOCTL_BOARD_LOOKUP 0xC0546405UL
#define IOCTL_WAIT_IRQ 0xC0186406UL
#define IOCTL_CDMA_INFO 0xC018640BUL
#define IOCTL_CTRL_COPY 0xC020640CUL

#if defined(__linux__)
RAVN_STATIC_ASSERT(IOCTL_DRIVER_INFO == _IOWR('d', 4, driver_info_req));
RAVN_STATIC_ASSERT(IOCTL_BOARD_LOOKUP == _IOWR('d', 5, board_lookup_req));
RAVN_STATIC_ASSERT(IOCTL_WAIT_IRQ == _IOWR('d', 6, irq_wait_req));
RAVN_STATIC_ASSERT(IOCTL_CDMA_INFO == _IOWR('d', 11, dma_info_req));
RAVN_STATIC_ASSERT(IOCTL_CTRL_COPY == _IOWR('d', 12, dma_copy_req));
#endif
