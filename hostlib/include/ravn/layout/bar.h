// Card registers and the configuration block the host reads at open: BAR1 words and
// the start of BAR2 (bar2_config). Shared by the host library and the card stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

// BAR1 (register window)
inline constexpr uint32_t BAR1_FPGA_VERSION = 0;   // u32
inline constexpr uint32_t BAR1_ROTARY_SWITCH = 24; // u32, low 4 bits = ~alias
inline constexpr uint32_t BAR1_ROTARY_MASK = 0xF;
inline constexpr uint32_t BAR1_MIN_SIZE = 0x1E8;

// BAR2 (card memory): the library reaches up to the second channel's blocks.
inline constexpr uint32_t BAR2_MIN_SIZE = 0x3CC170;

// Written last by the card firmware when its configuration block is valid. The value
// is ours: the card stand-in writes the same constant.
inline constexpr uint32_t BAR_CONFIG_DONE_MAGIC = 0x52564E43;  // "CNVR" little-endian

inline constexpr size_t BAR2_TEXT_LEN = 32;

// Start of BAR2. Fields the host does not read yet are kept as reserved words; later
// users name them in place.
struct bar2_config {
  uint32_t magic;                  // BAR_CONFIG_DONE_MAGIC when ready
  uint32_t reserved_4;
  char version[BAR2_TEXT_LEN];     // firmware version text "x.y.z"
  uint32_t reserved_40;
  uint32_t channel_count;
  uint32_t reserved_48[6];
  char name[BAR2_TEXT_LEN];
  char serial[BAR2_TEXT_LEN];
};
static_assert(offsetof(bar2_config, magic) == 0);
static_assert(offsetof(bar2_config, version) == 8);
static_assert(offsetof(bar2_config, channel_count) == 44);
static_assert(offsetof(bar2_config, name) == 72);
static_assert(offsetof(bar2_config, serial) == 104);
static_assert(sizeof(bar2_config) == 136);
