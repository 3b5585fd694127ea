// Helpers shared by the OS layer's sources.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct tagEcatDriver;

namespace ravn::osal {

constexpr uint64_t kNsPerSec = 1'000'000'000ull;

// CLOCK_MONOTONIC now + ns, normalised. False when the clock cannot be read.
inline bool monotonic_deadline(uint64_t ns, timespec* deadline) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return false;
    }
    uint64_t nsec = static_cast<uint64_t>(now.tv_nsec) + ns % kNsPerSec;
    deadline->tv_sec = now.tv_sec + static_cast<time_t>(ns / kNsPerSec + nsec / kNsPerSec);
    deadline->tv_nsec = static_cast<long>(nsec % kNsPerSec);
    return true;
}

// Repeats a call that reports failure through errno while a signal interrupts it.
template <typename F>
int retry_eintr(F&& call) {
    int rc;
    do {
        rc = call();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// ThreadSanitizer does not intercept sem_clockwait; tell it the wait
// acquired what sem_post released.
inline void after_clockwait(sem_t* sem) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(sem);
#else
    (void)sem;
#endif
}

// The system-time clock steered towards `target` against the synchronisation
// time `now` the caller read: a caller that derived the target from its own
// read must not have the cycle's next wake-up slip in between.
void adjust_system_time_clock(tagEcatDriver* clock, uint64_t reference, uint64_t target, uint8_t smooth,
                              uint64_t now);

}  // namespace ravn::osal
