// Auto-reset events: a flag under a mutex with a condition variable.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "osal/osal_internal.h"
#include "ravn/master/osal.h"

using ravn::osal::monotonic_deadline;

extern "C" {

tagEcatSyncEvent* EcatSyncCreateEvent(void) {
    auto* ev = static_cast<tagEcatSyncEvent*>(calloc(1, sizeof(tagEcatSyncEvent)));
    if (ev == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&ev->mutex, nullptr) != 0) {
        free(ev);
        return nullptr;
    }
    // Deadlines on CLOCK_MONOTONIC, so setting the card's wall clock does not
    // stretch or cut a wait short.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(&ev->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&ev->mutex);
        free(ev);
        return nullptr;
    }
    return ev;
}

EcatResult EcatSyncDestroyEvent(tagEcatSyncEvent* ev) {
    if (ev == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    // glibc's condition variables do not report waiters, so the event counts
    // them itself; an event with a waiter or a held mutex is kept.
    if (pthread_mutex_trylock(&ev->mutex) != 0) {
        return ECAT_E_BUSY;
    }
    const bool in_use = ev->waiters != 0;
    pthread_mutex_unlock(&ev->mutex);
    if (in_use || pthread_cond_destroy(&ev->cond) != 0) {
        return ECAT_E_BUSY;
    }
    if (pthread_mutex_destroy(&ev->mutex) != 0) {
        return ECAT_E_BUSY;
    }
    free(ev);
    return ECAT_S_OK;
}

EcatResult EcatSyncSetEvent(tagEcatSyncEvent* ev) {
    if (ev == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = 1;
    pthread_cond_broadcast(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
    return ECAT_S_OK;
}

EcatResult EcatSyncResetEvent(tagEcatSyncEvent* ev) {
    if (ev == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = 0;
    pthread_mutex_unlock(&ev->mutex);
    return ECAT_S_OK;
}

// The wait only ever blocks inside the condition wait, which releases the
// mutex, so a setter is never held up by a waiter.
EcatResult EcatSyncWaitEvent(tagEcatSyncEvent* ev, uint64_t timeout_ns) {
    if (ev == nullptr) {
        return ECAT_E_INVALIDPOINTER;
    }
    timespec deadline{};
    if (timeout_ns != 0 && !monotonic_deadline(timeout_ns, &deadline)) {
        return ECAT_E_FAIL;
    }
    pthread_mutex_lock(&ev->mutex);
    ++ev->waiters;
    EcatResult result = ECAT_S_OK;
    while (ev->signalled == 0) {
        if (timeout_ns == 0) {
            pthread_cond_wait(&ev->cond, &ev->mutex);
            continue;
        }
        const int rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
        if (rc != 0 && ev->signalled == 0) {
            result = rc == ETIMEDOUT ? ECAT_E_TIMEOUT : ECAT_E_FAIL;
            break;
        }
    }
    if (result == ECAT_S_OK) {
        ev->signalled = 0;
    }
    --ev->waiters;
    pthread_mutex_unlock(&ev->mutex);
    return result;
}

}  // extern "C"
