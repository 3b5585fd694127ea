// The RPC framework's time source: monotonic milliseconds. Each framework
// instance and pipe is handed one, so tests move a ManualClock instead of
// sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace ravn::rpc {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t monotonic_ms() = 0;
};

// CLOCK_MONOTONIC.
Clock& system_clock();

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t start_ms = 1'000'000) : now_(start_ms) {}
    uint64_t monotonic_ms() override { return now_.load(std::memory_order_acquire); }
    void advance(uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
    void set(uint64_t ms) { now_.store(ms, std::memory_order_release); }

private:
    std::atomic<uint64_t> now_;
};

}  // namespace ravn::rpc
