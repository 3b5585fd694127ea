// What only the Linux layer of the host library has, beside the platform function set
// of ravn/pci_if.h: the attached lock space, its mutex attributes and initialiser, and
// the System V attach. Exported under these names; the Linux layer and its tests
// include this header.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "lock_space.h"
#include "ravn/pci_if.h"

extern "C" {

extern struct process_lock_space *pm;  // attached lock space, null if unavailable
extern pthread_mutexattr_t g_attr;     // process-shared, robust

void *getSharedMemoryPtr(uint32_t size);
int init_mutex(struct process_lock_space *space);

}  // extern "C"
