// The framework's wait on Linux: poll(), woken early through an eventfd.
#include <sys/eventfd.h>
#include <unistd.h>

#include "ravn/rpc/socket_fc.h"

CFSocketThread::CFSocketThread(ravn::rpc::Clock& clock) : CFSocketThreadBase(clock) {
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CFSocketThread::~CFSocketThread() {
    // The worker calls this object's SocketSelect: end it while it exists.
    Stop();
    if (m_wake >= 0) ::close(m_wake);
}

int CFSocketThread::SocketSelect(pollfd* fds, nfds_t count, int timeout_ms) {
    m_fds.assign(fds, fds + count);
    if (m_wake >= 0) m_fds.push_back({m_wake, POLLIN, 0});
    const int ready = ::poll(m_fds.data(), m_fds.size(), timeout_ms);
    if (ready <= 0) return ready;
    int sockets_ready = ready;
    if (m_wake >= 0 && (m_fds.back().revents & POLLIN)) {
        uint64_t drained = 0;
        (void)::read(m_wake, &drained, sizeof drained);
        // A break that found the flag still set wrote nothing; this pass sees
        // its data all the same, as it looks at the channels only after this.
        m_wakePending.store(false);
        --sockets_ready;
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = m_fds[i].revents;
    return sockets_ready;
}

void CFSocketThread::SocketSelectBreak() {
    if (m_wake < 0 || m_wakePending.exchange(true)) return;
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
}
