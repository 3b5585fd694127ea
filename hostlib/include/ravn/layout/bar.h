// Card registers and the configuration block the host reads at open: BAR1 words and
// the start of BAR2 (bar2_config). Shared by the host library and the card stand-in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

// BAR1 (register window)
#define BAR1_FPGA_VERSION UINT32_C(0)   // u32
#define BAR1_ROTARY_SWITCH UINT32_C(24) // u32, low 4 bits = ~alias
#define BAR1_ROTARY_MASK UINT32_C(0xF)
#define BAR1_MIN_SIZE UINT32_C(0x1E8)

// BAR2 (card memory): the library reaches up to the second channel's blocks.
#define BAR2_MIN_SIZE UINT32_C(0x3CC170)

// Written last by the card firmware when its configuration block is valid. The value
// is ours: the card stand-in writes the same constant.
#define BAR_CONFIG_DONE_MAGIC UINT32_C(0x52564E43)  // "CNVR" little-endian

#define BAR2_TEXT_LEN ((size_t)32)

// Start of BAR2. Fields the host does not read yet are kept as reserved words; later
// users name them in place.
typedef struct bar2_config {
  uint32_t magic;                  // BAR_CONFIG_DONE_MAGIC when ready
  uint32_t reserved_4;
  char version[BAR2_TEXT_LEN];     // firmware version text "x.y.z"
  uint32_t reserved_40;
  uint32_t channel_count;
  uint32_t reserved_48[6];
  char name[BAR2_TEXT_LEN];
  char serial[BAR2_TEXT_LEN];
} bar2_config;
RAVN_STATIC_ASSERT(offsetof(bar2_config, magic) == 0);
RAVN_STATIC_ASSERT(offsetof(bar2_config, version) == 8);
RAVN_STATIC_ASSERT(offsetof(bar2_config, channel_count) == 44);
RAVN_STATIC_ASSERT(offsetof(bar2_config, name) == 72);
RAVN_STATIC_ASSERT(offsetof(bar2_config, serial) == 104);
RAVN_STATIC_ASSERT(sizeof(bar2_config) == 136);
