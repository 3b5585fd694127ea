// The framework's wait on Linux: poll(), woken early through an eventfd.
#include <sys/eventfd.h>
#include <unistd.h>

#include "ravn/rpc/socket_fc.h"

// The eventfd and its pending flag outlive the framework while a post batch
// still owes a wake: writing to it then wakes nobody and harms nobody.
class CFSocketThread::EventWaker final : public FCSWaker {
public:
    EventWaker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~EventWaker() override {
        if (fd >= 0) ::close(fd);
    }
    void Wake() override {
        if (fd < 0 || pending.exchange(true)) return;
        const uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    }
    // After poll() reported it readable.
    void drain() {
        uint64_t drained = 0;
        (void)::read(fd, &drained, sizeof drained);
        // A wake that found the flag still set wrote nothing; this pass sees
        // its data all the same, as it looks at the channels only after this.
        pending.store(false);
    }

    const int fd;
    // Set by the wake that wrote the eventfd, cleared once the worker drained
    // it: wakes in a row cost one write.
    std::atomic<bool> pending{false};
};

CFSocketThread::CFSocketThread(ravn::rpc::Clock& clock) : CFSocketThreadBase(clock), m_waker(new EventWaker()) {}

CFSocketThread::~CFSocketThread() {
    // The worker calls this object's SocketSelect: end it while it exists.
    Stop();
    m_waker->Release();
}

int CFSocketThread::SocketSelect(pollfd* fds, nfds_t count, int timeout_ms) {
    const int wake = m_waker->fd;
    m_fds.assign(fds, fds + count);
    if (wake >= 0) m_fds.push_back({wake, POLLIN, 0});
    const int ready = ::poll(m_fds.data(), m_fds.size(), timeout_ms);
    if (ready <= 0) return ready;
    int sockets_ready = ready;
    if (wake >= 0 && (m_fds.back().revents & POLLIN)) {
        m_waker->drain();
        --sockets_ready;
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = m_fds[i].revents;
    return sockets_ready;
}

void CFSocketThread::SocketSelectBreak() { m_waker->Wake(); }

FCSWakerRef CFSocketThread::SelectBreaker() {
    m_waker->Retain();
    return FCSWakerRef(m_waker);
}
