// A thread holder: one thread per object running the object's job, started
// and joined under a lock of its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class CEcatThread {
public:
    CEcatThread() = default;
    virtual ~CEcatThread();
    CEcatThread(const CEcatThread&) = delete;
    CEcatThread& operator=(const CEcatThread&) = delete;

    // The thread's work; its result becomes the thread's result.
    virtual uint32_t DoThreadJob() = 0;
    virtual void AtThreadBegin() {}
    virtual void AtThreadEnd() {}

    // The entry point; arg is the object's CEcatThread part.
    static void* ThreadFunc(void* arg);

protected:
    // Creates the thread unless one runs, under the thread lock. The running
    // flag is up before the thread exists, so a stop right after the start
    // still joins it. priority < 0 leaves the scheduling inherited; otherwise
    // the thread runs SCHED_FIFO at that priority (within the policy's
    // range). False when the thread could not be created.
    bool StartThread(size_t stackBytes, int priority);
    // Raises the stop flag.
    void RequestThreadStop() { m_stop.store(1); }
    bool ThreadStopRequested() const { return m_stop.load() != 0; }
    // Joins the thread if one was created.
    void JoinThread();

    std::recursive_mutex m_threadLock;
    pthread_t m_thread{};
    std::atomic<uint8_t> m_running{0};
    std::atomic<uint8_t> m_finished{1};
    std::atomic<uint8_t> m_stop{0};

private:
    bool m_joinable = false;  // under m_threadLock
};
