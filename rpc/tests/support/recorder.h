// A notification handler that records every event, for tests that wait on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "ravn/rpc/socket_fc.h"

namespace rpctest {

// Turns the socket framework's notifications into a list of events that a test can wait on. The
// callbacks append under a lock and then wake the condition variable; wait and wait_count scan the
// whole list, so an event that arrived before the call counts too. Write notifications are the
// exception: they only raise a counter.
enum class Ev { Fail, Idle, Operation, Accept, Connect, Read, Write, Close };

struct Event {
    Ev kind;
    uint32_t id;
    uint64_t value;  // error, code, port, bytes, or by-peer
    // The peer's IPv4 address in network byte order for Accept, otherwise 0.
    uint64_t extra = 0;
};

class Recorder : public CSocketThreadNotify {
public:
    // The cast extends the sign: error -1 is stored as 0xFFFFFFFFFFFFFFFF, so compare with a value
    // cast the same way.
    void OnFail(uint32_t id, int error) override { add({Ev::Fail, id, static_cast<uint64_t>(error)}); }
    void OnIdle(uint32_t id) override { add({Ev::Idle, id, 0}); }
    void OnOperation(uint32_t code, uint64_t data) override { add({Ev::Operation, code, data}); }
    void OnAccept(uint16_t port, uint32_t id, const sockaddr_in& peer) override {
        add({Ev::Accept, id, port, peer.sin_addr.s_addr});
    }
    void OnConnect(uint32_t id) override { add({Ev::Connect, id, 0}); }
    void OnRead(uint32_t id, uint64_t buffered) override {
        // Runs before the event is stored and without the lock, so the hook may call this
        // recorder, and a test that sees the Read event knows the hook has returned.
        if (on_read) on_read(id, buffered);
        add({Ev::Read, id, buffered});
    }
    void OnWrite(uint32_t id, uint64_t pending) override {
        if (on_write) on_write(id, pending);
        std::lock_guard<std::mutex> guard(m_lock);
        // No event is stored, so waiting for Ev::Write finds nothing; read the counter through
        // writes().
        ++m_writes;
    }
    void OnCloseChannel(uint32_t id, bool by_peer) override { add({Ev::Close, id, by_peer ? 1u : 0u}); }

    // The first event of that kind (and id, unless id is ~0u) within the time.
    bool wait(Ev kind, uint32_t id = ~0u, Event* found = nullptr, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const Event& e : m_events)
                if (e.kind == kind && (id == ~0u || e.id == id)) {
                    // On a time-out *found is left as it was. A match stays in the list, so the
                    // same wait succeeds again until clear is called.
                    if (found) *found = e;
                    return true;
                }
            return false;
        });
    }
    size_t count(Ev kind, uint32_t id = ~0u) {
        std::lock_guard<std::mutex> guard(m_lock);
        return count_locked(kind, id);
    }
    // At least n events of that kind (and id) within the time.
    bool wait_count(Ev kind, uint32_t id, size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count_locked(kind, id) >= n; });
    }
    // Write notifications, of every channel.
    size_t writes() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_writes;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        // The write counter keeps its value.
        m_events.clear();
    }

    std::function<void(uint32_t, uint64_t)> on_read;
    std::function<void(uint32_t, uint64_t)> on_write;

private:
    // The caller must hold m_lock. wait_count needs this form, because calling count from its
    // predicate would lock the same non-recursive mutex twice.
    size_t count_locked(Ev kind, uint32_t id) const {
        size_t n = 0;
        for (const Event& e : m_events) n += e.kind == kind && (id == ~0u || e.id == id);
        return n;
    }
    void add(const Event& e) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back(e);
        }
        // Wakes all waiters, since each may look for a different event, and does so after the lock
        // is released so that they can take it at once.
        m_cv.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
    size_t m_writes = 0;
};

}  // namespace rpctest
