// The Linux form of the shared segments: System V keys and permissions, and the lock
// space, a segment of robust process-shared pthread mutexes whose byte layout every
// process of the machine that uses the card must agree on.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "ravn/layout/segments.h"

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
