// Records the host library fills for its callers and the per-board node of the
// driver's board list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DRIVER_INFO {
  char driver_version[32];  // kernel driver version text
  char api_version[32];     // library version text
  uint32_t board_count;
} DRIVER_INFO;

typedef struct BOARD_INFO {
  char name[32];
  char version[32];  // card firmware version "x.y.z"
  char serial[32];
  int32_t alias;     // rotary switch, 0-15
  int32_t channel_count;
  uint32_t fpga_version;
} BOARD_INFO;

// One entry of the process-wide board list; BoardOpen keeps a copy (next cleared).
// The platform layer fills it: on Linux path is "/dev/" + the node name and fd the open
// board node; on Windows path is "ravnbus<n>" and fd the board's slot in the layer's
// table of open devices. Either way fd is only handed back to the platform layer.
typedef struct board_node {
  char path[40];
  uint32_t bar_size[6];
  void *vBarPtr[6];       // mapped BARs, null when not mapped
  int fd;                 // the platform's handle of the open board, -1 when none
  int board_no;           // 0-15: selects the board's locks and shared regions
  struct board_node *next;
} board_node;

// A channel handle: opaque, made by EcatOpenEx and freed by EcatClose.
typedef struct ecat_handle *ECAT_HANDLE;

#ifdef __cplusplus
}  // extern "C"
#endif

RAVN_STATIC_ASSERT(sizeof(DRIVER_INFO) == 68);
RAVN_STATIC_ASSERT(sizeof(BOARD_INFO) == 108);
RAVN_STATIC_ASSERT(offsetof(BOARD_INFO, alias) == 96);
// Pointer-sized members follow the fixed ones, so the record holds on 32-bit and 64-bit
// targets alike; the Linux layer asserts its x86-64 layout of 128 bytes.
RAVN_STATIC_ASSERT(offsetof(board_node, bar_size) == 40);
RAVN_STATIC_ASSERT(offsetof(board_node, vBarPtr) == 64);
RAVN_STATIC_ASSERT(offsetof(board_node, fd) == 64 + 6 * sizeof(void *));
RAVN_STATIC_ASSERT(offsetof(board_node, board_no) == offsetof(board_node, fd) + sizeof(int));
RAVN_STATIC_ASSERT(offsetof(board_node, next) ==
              (offsetof(board_node, board_no) + sizeof(int) + RAVN_ALIGNOF(void *) - 1) /
                  RAVN_ALIGNOF(void *) * RAVN_ALIGNOF(void *));
RAVN_STATIC_ASSERT(sizeof(board_node) == offsetof(board_node, next) + sizeof(void *));
