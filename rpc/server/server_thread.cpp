#include "server_thread.h"

#include <sched.h>

#include <algorithm>

CEcatThread::~CEcatThread() {
    // A deriving class joins while its job is still whole; this is the
    // last chance for a thread nobody joined.
    JoinThread();
}

void* CEcatThread::ThreadFunc(void* arg) {
    auto* self = static_cast<CEcatThread*>(arg);
    if (self == nullptr) return nullptr;
    self->m_running.store(1);
    self->m_finished.store(0);
    self->AtThreadBegin();
    const uint32_t result = self->DoThreadJob();
    self->AtThreadEnd();
    self->m_finished.store(1);
    self->m_running.store(0);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

bool CEcatThread::StartThread(size_t stackBytes, int priority) {
    std::lock_guard<std::recursive_mutex> guard(m_threadLock);
    if (m_running.load() != 0) return true;
    // A thread that left its job on its own is reaped before the next one.
    JoinThread();
    // A stop that found no thread to end must not end the new one.
    m_stop.store(0);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stackBytes);
    if (priority >= 0) {
        sched_param param{};
        const int low = sched_get_priority_min(SCHED_FIFO);
        const int high = sched_get_priority_max(SCHED_FIFO);
        param.sched_priority = std::clamp(priority, low, high);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
    }
    m_running.store(1);
    const int failure = pthread_create(&m_thread, &attr, &CEcatThread::ThreadFunc, this);
    pthread_attr_destroy(&attr);
    if (failure != 0) {
        m_running.store(0);
        return false;
    }
    m_joinable = true;
    return true;
}

void CEcatThread::JoinThread() {
    std::lock_guard<std::recursive_mutex> guard(m_threadLock);
    if (!m_joinable) return;
    pthread_join(m_thread, nullptr);
    m_joinable = false;
    m_running.store(0);
}
