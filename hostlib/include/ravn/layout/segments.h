// The two System V segments every process of the host library shares: the lock space
// (robust process-shared mutexes) and the process-image segment.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr unsigned RAVN_MAX_BOARDS = 16;
inline constexpr unsigned RAVN_MAX_CHANNELS = 2;
inline constexpr unsigned RAVN_MAILBOX_SLOTS = 2;  // 0 high, 1 low
inline constexpr unsigned RAVN_SOCK_SLOTS = 2;     // 0 post (host to card), 1 get
inline constexpr unsigned RAVN_PI_AREAS = 5;       // LOCAL_OUTPUT .. SHADOW_INPUT

// Segment key of a segment of size S: S + SHM_KEY_OFFSET - 1.
inline constexpr uint32_t SHM_KEY_OFFSET = 0x22352FAD;
// Readable and writable by the owner and the group of the card's users only.
inline constexpr int SHM_PERMISSIONS = 0660;

// The layout is that of x86-64 glibc, whose mutex is 40 bytes.
static_assert(sizeof(pthread_mutex_t) == 40, "lock space layout needs a 40-byte pthread_mutex_t");

inline constexpr uint32_t LOCK_SPACE_MAGIC = 0x7FF7A55A;
inline constexpr uint8_t LOCK_SPACE_FILL = 0xA5;
inline constexpr uint32_t LOCK_SPACE_FLAG = 0xA5A5A5A5;

struct process_lock_space {
  uint32_t start_flag;
  uint8_t fill_4[4];
  pthread_mutex_t mailbox[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_MAILBOX_SLOTS];
  pthread_mutex_t pi[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_PI_AREAS];
  pthread_mutex_t sock[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_SOCK_SLOTS];
  uint32_t end_flag;
  uint32_t magic;  // LOCK_SPACE_MAGIC, written last by the initialiser
  uint8_t fill_11536[8];
};
static_assert(offsetof(process_lock_space, mailbox) == 8);
static_assert(offsetof(process_lock_space, pi) == 2568);
static_assert(offsetof(process_lock_space, sock) == 8968);
static_assert(offsetof(process_lock_space, end_flag) == 11528);
static_assert(offsetof(process_lock_space, magic) == 11532);
static_assert(sizeof(process_lock_space) == 11544);
static_assert(offsetof(process_lock_space, mailbox[1][1][1]) == 8 + 160 + 80 + 40);
static_assert(offsetof(process_lock_space, pi[1][1][1]) == 2568 + 400 + 200 + 40);
static_assert(offsetof(process_lock_space, sock[1][1][1]) == 8968 + 160 + 80 + 40);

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
