// What every process of the host library shares, on every platform: the lock counts
// (boards, channels, slots) and the process-image segment. How the locks themselves are
// kept is the platform's: the Linux lock space of robust mutexes is laid out in
// platform/linux/lock_space.h, Windows names one mutex per lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

#define RAVN_MAX_BOARDS 16u
#define RAVN_MAX_CHANNELS 2u
#define RAVN_MAILBOX_SLOTS 2u  // 0 high, 1 low
#define RAVN_SOCK_SLOTS 2u     // 0 post (host to card), 1 get
#define RAVN_PI_AREAS 5u       // LOCAL_OUTPUT .. SHADOW_INPUT

#define PI_SHARED_MEMORY_VERSION UINT32_C(0x1597A579)
// Words in this range are versions of the segment; anything else is laid out afresh.
#define PI_SHARED_MEMORY_VERSION_MIN UINT32_C(0x1597A570)
#define PI_SHARED_MEMORY_VERSION_MAX UINT32_C(0x1597A958)
#define PI_SHARED_MEMORY_LAYOUT UINT32_C(3)

#define PI_IMAGE_SIZE ((size_t)8192)
#define PI_INFO_SIZE ((size_t)156728)
#define PI_NORMAL_BUFF_SIZE ((size_t)4096)
#define PI_CHANNELS ((unsigned)(RAVN_MAX_BOARDS * RAVN_MAX_CHANNELS))  // n = 2b + c
#define PI_SHARED_MEMORY_SIZE ((size_t)0xA00000)

typedef struct pi_channel_ctl {
  uint32_t reinit_mode_global;  // AUTO 0, ALL 1, EXCEPT_ASYNC 2, EXCEPT_SYNC 3
  uint32_t bus_ctrl_work_cnt;   // bumped by every bus run, stop, channel and board reset
  uint8_t unused[248];
} pi_channel_ctl;
RAVN_STATIC_ASSERT(sizeof(pi_channel_ctl) == 256);
RAVN_STATIC_ASSERT(offsetof(pi_channel_ctl, bus_ctrl_work_cnt) == 4);

#define PI_CHANNEL_CTL_END ((size_t)(0x608708 + PI_CHANNELS * sizeof(pi_channel_ctl)))

typedef struct pi_shared_memory {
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
} pi_shared_memory;
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, layout) == 4);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, pishadowinput) == 8);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, pifast) == 0x40008);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, piinfo) == 0x80008);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, piNormalBuffOutput) == 0x548708);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, piNormalBuffInput) == 0x568708);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, piNormalCacheOutput) == 0x588708);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, piNormalCacheInput) == 0x5C8708);
RAVN_STATIC_ASSERT(offsetof(pi_shared_memory, channel_ctl) == 0x608708);
RAVN_STATIC_ASSERT(sizeof(pi_shared_memory) == PI_SHARED_MEMORY_SIZE);
