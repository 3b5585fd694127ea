// Named recursive locks without priority inheritance, with an ignore flag,
// and plain (non-recursive, uncounted) ones for locks never taken twice.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "osal/critical_section_internal.h"
#include "ravn/master/osal.h"

namespace {

bool ignored(tagEcatCriticalSection* section) {
    return (std::atomic_ref<uint32_t>(section->ignore).load(std::memory_order_acquire) & 0xFFu) == 1u;
}

void report_null(const char* function) {
    printf("%s() error: Not initialized - pointer to critical section is NULL!\n", function);
}

// Sections whose delete found them still held. Their memory is never given
// back, because the holder's later leave (or a thread still queued on the
// mutex) would touch it; keeping them listed also keeps them reachable.
std::mutex g_retired_lock;
std::vector<tagEcatCriticalSection*>* g_retired = nullptr;

void retire(tagEcatCriticalSection* section) {
    std::lock_guard<std::mutex> guard(g_retired_lock);
    if (g_retired == nullptr) {
        g_retired = new std::vector<tagEcatCriticalSection*>();
    }
    g_retired->push_back(section);
}

bool plain(const tagEcatCriticalSection* section) { return section->plain != 0; }

// The held count and its owner change only in the thread that holds the
// mutex, so plain stores suffice: the count costs no locked instruction
// besides the mutex's own. Other threads only read them.
uintptr_t self_id() { return static_cast<uintptr_t>(pthread_self()); }

void count_entry(tagEcatCriticalSection* section) {
    std::atomic_ref<uint32_t> held(section->held);
    const uint32_t levels = held.load(std::memory_order_relaxed);
    if (levels == 0) {
        std::atomic_ref<uintptr_t>(section->owner).store(self_id(), std::memory_order_relaxed);
    }
    held.store(levels + 1, std::memory_order_release);
}

// False when the calling thread does not hold the section.
bool count_exit(tagEcatCriticalSection* section) {
    std::atomic_ref<uintptr_t> owner(section->owner);
    if (owner.load(std::memory_order_relaxed) != self_id()) {
        return false;
    }
    std::atomic_ref<uint32_t> held(section->held);
    const uint32_t levels = held.load(std::memory_order_relaxed) - 1;
    if (levels == 0) {
        owner.store(0, std::memory_order_relaxed);
    }
    held.store(levels, std::memory_order_release);
    return true;
}

void initialize(tagEcatCriticalSection** section, const char* name, bool plainKind) {
    static const char* const kFn = "EcatInitializeCriticalSection";
    if (section == nullptr) {
        printf("%s() error: Pointer to pointer to critical section is NULL!\n", kFn);
        return;
    }
    if (*section != nullptr) {
        // The old section is the caller's to delete; it may still be in use.
        printf("%s(): WARNING! Attempt to reinitialize while it may be already initialized!\n", kFn);
    }
    auto* cs = static_cast<tagEcatCriticalSection*>(calloc(1, sizeof(tagEcatCriticalSection)));
    if (cs == nullptr) {
        printf("%s() error: Can't allocate memory!\n", kFn);
        *section = nullptr;
        return;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
    if (int rc = pthread_mutexattr_settype(&attr, plainKind ? PTHREAD_MUTEX_NORMAL : PTHREAD_MUTEX_RECURSIVE);
        rc != 0) {
        errno = rc;
        perror("EcatInitializeCriticalSection: Can't use recursive mutexes!\n");
    }
    if (int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE); rc != 0) {
        errno = rc;
        perror("EcatInitializeCriticalSection: pthread_mutexattr_setprotocol:\n");
        pthread_mutexattr_destroy(&attr);
        free(cs);
        *section = nullptr;
        return;
    }
    if (int rc = pthread_mutex_init(&cs->mutex, &attr); rc != 0) {
        printf("%s():%d error: pthread_mutex_init() failed (%d)!\n", kFn, 139, rc);
        pthread_mutexattr_destroy(&attr);
        free(cs);
        *section = nullptr;
        return;
    }
    pthread_mutexattr_destroy(&attr);
    cs->ignore = 0;
    cs->name = name;
    cs->plain = plainKind ? 1 : 0;
    *section = cs;
}

}  // namespace

namespace ravn::osal {

void initialize_plain_section(tagEcatCriticalSection** section, const char* name) {
    initialize(section, name, true);
}

}  // namespace ravn::osal

extern "C" {

void EcatInitializeCriticalSection(tagEcatCriticalSection** section, const char* name) {
    initialize(section, name, false);
}

void EcatDeleteCriticalSection(tagEcatCriticalSection* section) {
    static const char* const kFn = "EcatDeleteCriticalSection";
    if (section == nullptr) {
        report_null(kFn);
        return;
    }
    // Never destroy a held mutex: the holder's leave would unlock freed memory.
    if (std::atomic_ref<uint32_t>(section->held).load(std::memory_order_acquire) != 0 ||
        pthread_mutex_destroy(&section->mutex) != 0) {
        printf("%s() error: pthread_mutex_destroy() failed!\n", kFn);
        retire(section);
        return;
    }
    free(section);
}

void EcatEnterCriticalSection(tagEcatCriticalSection* section) {
    if (section == nullptr) {
        report_null("EcatEnterCriticalSection");
        return;
    }
    if (ignored(section)) {
        return;
    }
    if (int rc = pthread_mutex_lock(&section->mutex); rc != 0) {
        printf("%s() error: pthread_mutex_lock() failed. Error str: %s\n", "EcatEnterCriticalSection",
               strerror(rc));
        return;
    }
    if (!plain(section)) {
        count_entry(section);
    }
}

void EcatLeaveCriticalSection(tagEcatCriticalSection* section) {
    if (section == nullptr) {
        report_null("EcatLeaveCriticalSection");
        return;
    }
    if (ignored(section)) {
        return;
    }
    // Counted down first: once unlocked, another thread may delete the section.
    // A plain section keeps no count; its delete asks the mutex alone. A thread
    // that does not hold the section leaves the count alone.
    const bool counted = !plain(section) && count_exit(section);
    if (int rc = pthread_mutex_unlock(&section->mutex); rc != 0) {
        if (counted) {
            count_entry(section);  // not ours to leave
        }
        printf("%s() error: pthread_mutex_unlock() failed. Error str: %s\n", "EcatLeaveCriticalSection",
               strerror(rc));
    }
}

uint8_t EcatTryEnterCriticalSection(tagEcatCriticalSection* section) {
    if (section == nullptr) {
        report_null("EcatTryEnterCriticalSection");
        return 0;
    }
    if (ignored(section)) {
        return 1;
    }
    if (int rc = pthread_mutex_trylock(&section->mutex); rc != 0) {
        printf("%s() error: pthread_mutex_trylock() failed. Error str: %s\n", "EcatTryEnterCriticalSection",
               strerror(rc));
        return 0;
    }
    if (!plain(section)) {
        count_entry(section);
    }
    return 1;
}

void EcatIgnoreCriticalSection(tagEcatCriticalSection* section, uint8_t flag) {
    if (section == nullptr) {
        report_null("EcatIgnoreCriticalSection");
        return;
    }
    // Only the low byte is ever written.
    std::atomic_ref<uint32_t>(section->ignore).store(flag, std::memory_order_release);
}

}  // extern "C"
