// Time stamps, sleeps and the steering of the master's system-time clock.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "osal/osal_internal.h"
#include "ravn/master/osal.h"
#include "osal/osal_clock.h"
#include "ravn/master/osal_drv.h"

namespace ravn::osal {
namespace {

class SystemClock final : public Clock {
public:
    uint64_t monotonic_ns() override {
        timespec ts{};
        if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
            perror("EcatTimerGetClockTime");
            return 0;
        }
        return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
    }

    // An absolute deadline on CLOCK_MONOTONIC: a step of the wall clock (the
    // host sets the card's time) neither stretches nor cuts the sleep, and a
    // signal only resumes the same wait.
    void sleep_ns(uint64_t ns) override {
        timespec deadline{};
        if (!monotonic_deadline(ns, &deadline)) {
            perror("EcatTimerNsSleep");
            return;
        }
        int rc;
        do {
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        } while (rc == EINTR);
    }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};

}  // namespace

Clock& system_clock() { return g_system_clock; }
Clock& active_clock() { return *g_clock.load(std::memory_order_acquire); }
void set_clock(Clock* c) { g_clock.store(c != nullptr ? c : &g_system_clock, std::memory_order_release); }

}  // namespace ravn::osal

using ravn::osal::active_clock;

namespace ravn::osal {

void adjust_system_time_clock(tagEcatDriver* clk, uint64_t reference, uint64_t target, uint8_t smooth,
                              uint64_t now) {
    int64_t difference;
    if (target > 0xFFFFFFFFull) {
        difference = static_cast<int64_t>(now - target);
    } else {
        // Targets that fit in 32 bits come from 32-bit DC registers: compare
        // in wrap-around arithmetic and take the shorter way round.
        const uint32_t forward = static_cast<uint32_t>(now - target);
        const uint32_t backward = static_cast<uint32_t>(target - now);
        difference = forward < backward ? static_cast<int64_t>(forward) : -static_cast<int64_t>(backward);
    }
    if (difference == 0) {
        return;
    }
    EcatTimerUpdateClock(clk, reference, -difference, smooth, 1);
}

}  // namespace ravn::osal

extern "C" {

uint8_t EcatTimerNsGetCurTimeStamp(uint64_t* ns) {
    if (ns == nullptr) {
        return 0;
    }
    *ns = active_clock().monotonic_ns();
    return *ns != 0 ? 1 : 0;
}

uint64_t EcatTimerNsGetCurTimeStampEx(void) { return active_clock().monotonic_ns(); }

void EcatTimerNsSleep(uint64_t ns) { active_clock().sleep_ns(ns); }

uint8_t EcatTimerGetMinClockResolution(uint64_t* resolution) {
    if (resolution == nullptr) {
        return 0;
    }
    *resolution = 1;
    return 1;
}

void EcatAdjustSystemTimeClock(tagEcatDriver* clk, uint64_t reference, uint64_t target, uint8_t smooth) {
    if (clk == nullptr) {
        return;
    }
    ravn::osal::adjust_system_time_clock(clk, reference, target, smooth,
                                         static_cast<uint64_t>(EcatGetTimeForSynchronization(clk)));
}

void EcatSetDefaultSystemTimeClockData(void) {}

}  // extern "C"
