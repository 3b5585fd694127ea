/*
 * Supplies a process-wide millisecond clock that changes of the wall time cannot move; callers
 * share one stateless instance, created on first use.
 */
#include "ravn/rpc/clock.h"

#include <time.h>

namespace ravn::rpc {

namespace {
class MonotonicClock final : public Clock {
public:
    uint64_t monotonic_ms() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
    }
};
}  // namespace

Clock& system_clock() {
    static MonotonicClock clock;
    return clock;
}

}  // namespace ravn::rpc
