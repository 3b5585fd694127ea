// What every process of the host library shares, on every platform: the lock counts
// (boards, channels, slots) and the process-image segment. How the locks themselves are
// kept is the platform's: the Linux lock space of robust mutexes is laid out in
// platform/linux/lock_space.h, Windows names one mutex per lock.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned RAVN_MAX_BOARDS = 16;
inline constexpr unsigned RAVN_MAX_CHANNELS = 2;
inline constexpr unsigned RAVN_MAILBOX_SLOTS = 2;  // 0 high, 1 low
inline constexpr unsigned RAVN_SOCK_SLOTS = 2;     // 0 post (host to card), 1 get
inline constexpr unsigned RAVN_PI_AREAS = 5;       // LOCAL_OUTPUT .. SHADOW_INPUT

inline constexpr uint32_t PI_SHARED_MEMORY_VERSION = 0x1597A579;
// Words in this range are versions of the segment; anything else is laid out afresh.
inline constexpr uint32_t PI_SHARED_MEMORY_VERSION_MIN = 0x1597A570;
inline constexpr uint32_t PI_SHARED_MEMORY_VERSION_MAX = 0x1597A958;
inline constexpr uint32_t PI_SHARED_MEMORY_LAYOUT = 3;

inline constexpr size_t PI_IMAGE_SIZE = 8192;
inline constexpr size_t PI_INFO_SIZE = 156728;
inline constexpr size_t PI_NORMAL_BUFF_SIZE = 4096;
inline constexpr unsigned PI_CHANNELS = RAVN_MAX_BOARDS * RAVN_MAX_CHANNELS;  // n = 2b + c
inline constexpr size_t PI_SHARED_MEMORY_SIZE = 0xA00000;

struct pi_channel_ctl {
  uint32_t reinit_mode_global;  // AUTO 0, ALL 1, EXCEPT_ASYNC 2, EXCEPT_SYNC 3
  uint32_t bus_ctrl_work_cnt;   // bumped by every bus run, stop, channel and board reset
  uint8_t unused[248];
};
static_assert(sizeof(pi_channel_ctl) == 256);
static_assert(offsetof(pi_channel_ctl, bus_ctrl_work_cnt) == 4);

inline constexpr size_t PI_CHANNEL_CTL_END = 0x608708 + PI_CHANNELS * sizeof(pi_channel_ctl);

struct pi_shared_memory {
  uint32_t version;  // PI_SHARED_MEMORY_VERSION, published after the layout
  uint32_t layout;   // PI_SHARED_MEMORY_LAYOUT
  uint8_t pishadowinput[PI_CHANNELS][PI_IMAGE_SIZE];
  uint8_t pifast[PI_CHANNELS][PI_IMAGE_SIZE];
  uint8_t piinfo[PI_CHANNELS][PI_INFO_SIZE];
  uint8_t piNormalBuffOutput[PI_CHANNELS][PI_NORMAL_BUFF_SIZE];
  uint8_t piNormalBuffInput[PI_CHANNELS][PI_NORMAL_BUFF_SIZE];
  uint8_t piNormalCacheOutput[PI_CHANNELS][PI_IMAGE_SIZE];
  uint8_t piNormalCacheInput[PI_CHANNELS][PI_IMAGE_SIZE];
  pi_channel_ctl channel_ctl[PI_CHANNELS];
  uint8_t unused[PI_SHARED_MEMORY_SIZE - PI_CHANNEL_CTL_END];
};
static_assert(offsetof(pi_shared_memory, layout) == 4);
static_assert(offsetof(pi_shared_memory, pishadowinput) == 8);
static_assert(offsetof(pi_shared_memory, pifast) == 0x40008);
static_assert(offsetof(pi_shared_memory, piinfo) == 0x80008);
static_assert(offsetof(pi_shared_memory, piNormalBuffOutput) == 0x548708);
static_assert(offsetof(pi_shared_memory, piNormalBuffInput) == 0x568708);
static_assert(offsetof(pi_shared_memory, piNormalCacheOutput) == 0x588708);
static_assert(offsetof(pi_shared_memory, piNormalCacheInput) == 0x5C8708);
static_assert(offsetof(pi_shared_memory, channel_ctl) == 0x608708);
static_assert(sizeof(pi_shared_memory) == PI_SHARED_MEMORY_SIZE);
