// The cycle synchronisation object behind tagQELSync: the layer's create and
// destroy and the sample helpers' set, reset and wait share this record.
#ifndef RAVN_MASTER_QEL_QEL_SYNC_H
#define RAVN_MASTER_QEL_QEL_SYNC_H

#include <pthread.h>

#include <cstdint>

#include "ravn/master/qel.h"

struct tagQELSync {
  pthread_mutex_t lock;
  pthread_cond_t condition;  // CLOCK_REALTIME, the waits' deadlines are on it
  uint32_t signalled;        // under lock
  char name[68];
};

#endif
