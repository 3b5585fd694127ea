// Windows build only, ahead of hostlib/include on the include path.
//
// The shared layout header also describes the Linux lock space, whose slots are glibc
// pthread mutexes of 40 bytes and assert that size. Windows keeps its locks as named
// mutexes and never builds that record, but the portable sources include the header for
// the process-image segment. Until the lock space is kept to Linux in the shared header,
// its slots are given a stand-in type of that size here; nothing on Windows uses them.
#pragma once

#include <pthread.h>

struct ravn_linux_mutex_slot {
  unsigned char bytes[40];
};

#define pthread_mutex_t ravn_linux_mutex_slot
#include "../../../../../include/ravn/layout/segments.h"
#undef pthread_mutex_t
