// The OS layer's time source (internal: the library and its tests). Time stamps and relative sleeps of the card
// library go through it, so a test can install a ManualClock and run
// time-dependent logic without sleeping. Kernel-timed waits (events, queue
// receives) keep measuring on the real CLOCK_MONOTONIC.
#pragma once

#include <atomic>
#include <cstdint>

namespace ravn::osal {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time in ns.
    virtual uint64_t monotonic_ns() = 0;
    // Relative sleep; returns early only if the clock cannot be read.
    virtual void sleep_ns(uint64_t ns) = 0;
};

// CLOCK_MONOTONIC and clock_nanosleep.
Clock& system_clock();
// The clock in use.
Clock& active_clock();
// Installs a clock (nullptr restores the system clock). The clock must outlive its use.
void set_clock(Clock* clock);

// A clock that only moves when told to; sleeping advances it at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}
    uint64_t monotonic_ns() override { return now_.load(std::memory_order_acquire); }
    void sleep_ns(uint64_t ns) override { advance(ns); }
    void advance(uint64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }
    void set(uint64_t ns) { now_.store(ns, std::memory_order_release); }

private:
    std::atomic<uint64_t> now_;
};

// Installs a clock for one scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { set_clock(&c); }
    ~ScopedClock() { set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace ravn::osal
