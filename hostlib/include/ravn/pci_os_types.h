/* The operating system's types that the portable host library names: the lock of a
 * mailbox, socket channel or process-image area, and a thread's id. Each platform layer
 * hands them out and is the only code that looks inside. */
#ifndef RAVN_PCI_OS_TYPES_H
#define RAVN_PCI_OS_TYPES_H

#include <stdint.h>

#if defined(_WIN32)
typedef void *ravn_lock_t;          /* the HANDLE of a named mutex */
typedef uintptr_t ravn_thread_id_t; /* the id _beginthreadex reports */
#else
#include <pthread.h>
typedef pthread_mutex_t ravn_lock_t;  /* robust, process-shared, in the lock space */
typedef pthread_t ravn_thread_id_t;
#endif

#endif /* RAVN_PCI_OS_TYPES_H */
