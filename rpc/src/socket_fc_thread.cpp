// The framework's worker thread, its message queue and the owner's operations.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "memlock.h"
#include "ravn/rpc/socket_fc.h"
#include "socket_fc_report.h"

namespace {

#ifdef RAVN_RPC_HOST_BUILD
constexpr size_t kHostWorkerStack = 1u << 20;
#endif

using Guard = std::lock_guard<std::recursive_mutex>;

// The instance whose worker runs on this thread: posts there need no wake,
// and telling so takes no lock.
thread_local const CFSocketThreadBase* t_worker = nullptr;

// Open post batches of this thread and the wakes they owe.
thread_local int t_batches = 0;
thread_local std::vector<FCSWakerRef> t_owed;

}  // namespace

CFSocketThreadBase::CFSocketThreadBase(ravn::rpc::Clock& clock) : m_clock(clock) {}

CFSocketThreadBase::~CFSocketThreadBase() { Stop(); }

bool CFSocketThreadBase::running() const {
    Guard guard(m_lock);
    return m_threadValid;
}

// Both builds refuse to start without a handler. The host tools' build gives
// the worker a 1 MiB stack and locks memory first.
int CFSocketThreadBase::Start() {
    Guard guard(m_lock);
    if (m_pINotify == nullptr || m_threadValid) return -1;
#ifdef RAVN_RPC_HOST_BUILD
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    const bool ok = pthread_attr_setstacksize(&attr, kHostWorkerStack) == 0 &&
                    pthread_create(&m_thread, &attr, &CFSocketThreadBase::worker_entry, this) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return -1;
#else
    if (pthread_create(&m_thread, nullptr, &CFSocketThreadBase::worker_entry, this) != 0) return -1;
#endif
    m_threadValid = true;
    return 0;
}

void CFSocketThreadBase::Stop() {
    bool joined = false;
    pthread_t thread{};
    {
        Guard guard(m_lock);
        if (m_threadValid) {
            queue(MsgStop, 0);
            thread = m_thread;
            joined = true;
        }
    }
    if (joined) {
        SocketSelectBreak();
        pthread_join(thread, nullptr);
        Guard guard(m_lock);
        m_threadValid = false;
    }
    // Objects still waiting in the queue are owned here; no notifications.
    {
        Guard guard(m_lock);
        std::vector<tag_Message> left;
        left.swap(m_queue);
        for (const tag_Message& message : left) {
            if (message.code == MsgAddPort) AddPort(reinterpret_cast<CFSPort*>(static_cast<uintptr_t>(message.data)));
            if (message.code == MsgAddChannel)
                AddChannel(reinterpret_cast<CFSChannel*>(static_cast<uintptr_t>(message.data)));
        }
    }
    RemoveAllPorts();
    RemoveAllChannels();
}

int CFSocketThreadBase::PostOperation(uint32_t code, uint64_t data) {
    queue(code, data);
    return 0;
}

void CFSocketThreadBase::queue(uint32_t code, uint64_t data) {
    Guard guard(m_lock);
    m_queue.push_back({code, data});
    m_queued.store(true, std::memory_order_release);
}

CFSChannel* CFSocketThreadBase::find_channel(uint32_t id) const {
    const auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second;
}

uint32_t CFSocketThreadBase::next_id() {
    Guard guard(m_lock);
    return ++m_lastId;
}

int CFSocketThreadBase::OpenPort(uint16_t& port, const char* bind_address) {
    Guard guard(m_lock);
    auto* created = new CFSPort();
    if (created->Create(port, bind_address) != 0) {
        port = 0;
        created->close_handle();
        delete created;
        return -1;
    }
    port = created->port();
    queue(MsgAddPort, reinterpret_cast<uintptr_t>(created));
    return 0;
}

int CFSocketThreadBase::ClosePort(uint16_t port) { return PostOperation(MsgRemovePort, port); }

template <class Channel, class... Args>
int CFSocketThreadBase::open_channel(uint32_t& id, Args&&... args) {
    Guard guard(m_lock);
    auto* channel = new Channel(next_id(), m_clock);
    if (channel->Create(std::forward<Args>(args)...) != 0) {
        channel->close_handle();
        delete channel;
        return -1;
    }
    id = channel->id();
    queue(MsgAddChannel, reinterpret_cast<uintptr_t>(static_cast<CFSChannel*>(channel)));
    return 0;
}

int CFSocketThreadBase::Connect(const char* host, uint16_t port, uint32_t& id) {
    return open_channel<CFSConnectChannel>(id, host, port);
}

int CFSocketThreadBase::OpenUDPPort(uint16_t port, uint32_t& id) {
    return open_channel<CFSUDPChannel>(id, static_cast<const char*>(nullptr), port);
}

int CFSocketThreadBase::JoinMulticastGroup(const char* group, uint16_t port, uint32_t& id) {
    return open_channel<CFSMulticastChannel>(id, group, port);
}

int CFSocketThreadBase::CloseChannel(uint32_t id) { return PostOperation(MsgRemoveChannel, id); }

int CFSocketThreadBase::PostData(uint32_t id, const void* bytes, uint64_t n) { return PostDataHint(id, bytes, n, 0); }

int CFSocketThreadBase::PostDataHint(uint32_t id, const void* bytes, uint64_t n, unsigned hints) {
    int result;
    const bool worker = on_worker();
    bool done = false;  // nothing left for the worker
    {
        // Held while posting: the channel cannot be removed under the post.
        std::unique_lock<std::recursive_mutex> guard(m_lock, std::defer_lock);
        if (!worker) guard.lock();
        CFSChannel* channel = find_channel(id);
        if (channel == nullptr) return FCS_UNKNOWN_CHANNEL;
        if (n > channel->max_io()) return FCS_TOO_LARGE;
        // A message complete with this post leaves from the poster's thread:
        // waking the worker to send it costs a wake, its pass and two more
        // system calls per message, a round trip's largest share. Inside a
        // post batch too: the worker is not woken by it. A notification
        // still owed wakes the worker as before.
        if ((hints & ~unsigned{FCS_QUEUE_EMPTY}) == 0 && !worker) {
            const bool owed = (hints & FCS_QUEUE_EMPTY) == 0;
            bool sent = false;
            result = channel->PostDataNow(bytes, n, owed, sent);
            done = sent && !owed;
        } else {
            result = channel->PostData(bytes, n, (hints & FCS_MORE) != 0);
        }
    }
    // The worker itself sees the posted bytes in its next pass; others wake
    // it, once the post that follows at once is in: woken between the two,
    // it would send the first alone and meet the poster at the channel.
    if (result == 0 && !done && (hints & FCS_NEXT_AT_ONCE) == 0 && !worker) wake_worker();
    return result;
}

void CFSocketThreadBase::wake_worker() {
    if (t_batches > 0) {
        if (FCSWakerRef waker = SelectBreaker()) {
            const auto same = [&](const FCSWakerRef& owed) { return owed.get() == waker.get(); };
            if (std::find_if(t_owed.begin(), t_owed.end(), same) == t_owed.end()) t_owed.push_back(std::move(waker));
            return;
        }
    }
    SocketSelectBreak();
}

FCSPostBatch::FCSPostBatch() { ++t_batches; }

FCSPostBatch::~FCSPostBatch() {
    if (--t_batches != 0) return;
    std::vector<FCSWakerRef> owed;
    owed.swap(t_owed);
    for (const auto& waker : owed) waker->Wake();
}

bool CFSocketThreadBase::on_worker() const { return t_worker == this; }

int CFSocketThreadBase::GetData(uint32_t id, void* buffer, uint64_t n) {
    const bool worker = on_worker();
    std::unique_lock<std::recursive_mutex> guard(m_lock, std::defer_lock);
    if (!worker) guard.lock();
    CFSChannel* channel = find_channel(id);
    if (channel == nullptr) return FCS_UNKNOWN_CHANNEL;
    if (n > channel->max_io()) return FCS_TOO_LARGE;
    const int result = channel->GetData(buffer, n);
    // Room again: the worker reads the socket from its next pass on.
    if (result == 0 && n != 0 && !worker) SocketSelectBreak();
    return result;
}

int CFSocketThreadBase::PeekData(uint32_t id, void* buffer, uint64_t& n) {
    Guard guard(m_lock);
    const auto it = m_channels.find(id);
    if (it == m_channels.end()) return FCS_UNKNOWN_CHANNEL;
    return it->second->PeekData(buffer, n);
}

int CFSocketThreadBase::ResetData(uint32_t id, uint64_t n) {
    Guard guard(m_lock);
    const auto it = m_channels.find(id);
    if (it == m_channels.end()) return FCS_UNKNOWN_CHANNEL;
    const int result = it->second->ResetRecvData(n);
    SocketSelectBreak();
    return result;
}

void CFSocketThreadBase::RemoveChannel(uint32_t id) {
    Guard guard(m_lock);
    const auto it = m_channels.find(id);
    if (it == m_channels.end()) return;
    CFSChannel* channel = it->second;
    channel->StopCommunication();
    m_channels.erase(it);
    m_setsVersion.fetch_add(1, std::memory_order_release);
    delete channel;
}

void CFSocketThreadBase::RemovePort(uint16_t port) {
    Guard guard(m_lock);
    const auto it = std::find_if(m_ports.begin(), m_ports.end(), [port](CFSPort* p) { return p->port() == port; });
    if (it == m_ports.end()) return;
    CFSPort* found = *it;
    found->StopListen();
    m_ports.erase(it);
    m_setsVersion.fetch_add(1, std::memory_order_release);
    delete found;
}

void CFSocketThreadBase::AddPort(CFSPort* port) {
    Guard guard(m_lock);
    m_ports.push_back(port);
    m_setsVersion.fetch_add(1, std::memory_order_release);
}

void CFSocketThreadBase::AddChannel(CFSChannel* channel) {
    Guard guard(m_lock);
    m_setsVersion.fetch_add(1, std::memory_order_release);
    const auto it = m_channels.find(channel->id());
    if (it == m_channels.end()) {
        m_channels.insert({channel->id(), channel});
        return;
    }
    if (it->second != channel) {
        it->second->StopCommunication();
        delete it->second;
        it->second = channel;
    }
}

void CFSocketThreadBase::RemoveAllPorts() {
    Guard guard(m_lock);
    while (!m_ports.empty()) RemovePort(m_ports.front()->port());
}

void CFSocketThreadBase::RemoveAllChannels() {
    Guard guard(m_lock);
    while (!m_channels.empty()) RemoveChannel(m_channels.begin()->first);
    m_channels.clear();
}

// ---- worker ----

void* CFSocketThreadBase::worker_entry(void* self) {
#ifdef RAVN_RPC_HOST_BUILD
    ravn::rpc::lock_process_memory();
#endif
    t_worker = static_cast<CFSocketThreadBase*>(self);
    static_cast<CFSocketThreadBase*>(self)->worker();
    t_worker = nullptr;
    return nullptr;
}

void CFSocketThreadBase::worker() {
    while (run_pass()) {
    }
    errno = 0;
}

bool CFSocketThreadBase::known(const CFSChannel* channel) {
    if (std::find(m_dropped.begin(), m_dropped.end(), channel->id()) != m_dropped.end()) return false;
    // The pass's copy is the map itself while no channel came or went.
    if (m_setsVersion.load(std::memory_order_acquire) == m_passVersion) return true;
    Guard guard(m_lock);
    const auto it = m_channels.find(channel->id());
    return it != m_channels.end() && it->second == channel;
}

bool CFSocketThreadBase::run_pass() {
    // Only this thread adds and removes ports and channels (in run_messages),
    // so the sets stay valid without the worker mutex.
    std::vector<pollfd>& fds = m_passFds;
    std::vector<CFSPort*>& ports = m_passPorts;
    std::vector<CFSChannel*>& channels = m_passChannels;
    fds.clear();
    const uint64_t now = m_clock.monotonic_ms();
    m_dropped.clear();
    if (m_setsVersion.load(std::memory_order_acquire) != m_passVersion) {
        Guard guard(m_lock);
        m_passVersion = m_setsVersion.load(std::memory_order_acquire);
        ports = m_ports;
        channels.clear();
        for (const auto& [id, channel] : m_channels) channels.push_back(channel);
    }
    for (CFSPort* port : ports) fds.push_back({port->socket(), POLLIN, 0});
    for (CFSChannel* channel : channels) {
        short events = POLLPRI;
        // A full buffer is not read until the owner takes bytes: the peer is
        // not taken as gone while a consumer lags.
        if (!channel->receive_full()) events |= POLLIN;
        if (!(channel->state() == CFSHandleContext::Connected && !channel->write_pending())) events |= POLLOUT;
        if ((events & (POLLIN | POLLOUT)) == 0) events = 0;
        // A socket left without interest is left out; poll() would still
        // report a hang-up for it on every pass.
        fds.push_back({events == 0 ? -1 : channel->socket(), events, 0});
        if (now - channel->last_activity() > m_idleInterval) {
            if (m_pINotify != nullptr) m_pINotify->OnIdle(channel->id());
            channel->set_last_activity(m_clock.monotonic_ms());
        }
    }

    if (fds.empty()) {
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    } else {
        // A socket that took all it was last given takes the next piece
        // without a wait: a long message leaves in back-to-back passes, one
        // piece each, and a finished send needs no wait to learn that the
        // socket is writable. Every few passes one waits all the same.
        bool posted = false;
        int ready = 0;
        // Activity is stamped once per pass, after its wait.
        uint64_t stamp = now;
        if (m_backToBack < kBackToBackPasses) {
            for (size_t i = 0; i < channels.size(); ++i) {
                if (!channels[i]->send_ready()) continue;
                fds[ports.size() + i].revents = POLLOUT;
                posted = true;
            }
        }
        if (posted) {
            ++m_backToBack;
        } else {
            m_backToBack = 0;
            ready = SocketSelect(fds.data(), fds.size(), kWaitMs);
            stamp = m_clock.monotonic_ms();
            // Data posted during the wait leaves in this pass: its post ended
            // the wait, and a connected socket nearly always takes it, so a
            // second poll only to learn that would cost a pass per message.
            for (size_t i = 0; ready >= 0 && i < channels.size(); ++i) {
                pollfd& entry = fds[ports.size() + i];
                if ((entry.events & POLLOUT) == 0 && channels[i]->state() == CFSHandleContext::Connected &&
                    channels[i]->write_pending()) {
                    entry.revents |= POLLOUT;
                    posted = true;
                }
            }
        }
        if (ready > 0 || posted) {
            for (size_t i = 0; i < ports.size(); ++i)
                if (fds[i].revents & POLLIN) AcceptComplete(ports[i]);
            for (size_t i = 0; i < channels.size(); ++i) {
                CFSChannel* channel = channels[i];
                const short revents = fds[ports.size() + i].revents;
                const bool connecting = channel->state() == CFSHandleContext::Connecting;
                if (!connecting && (revents & (POLLIN | POLLERR | POLLHUP)) && known(channel)) {
                    channel->set_last_activity(stamp);
                    ReceiveComplete(channel);
                }
                if ((revents & (POLLOUT | (connecting ? POLLERR | POLLHUP : 0))) && known(channel)) {
                    channel->set_last_activity(stamp);
                    if (connecting)
                        ConnectComplete(channel);
                    else if (channel->state() == CFSHandleContext::Connected)
                        SendComplete(channel);
                }
                if ((revents & POLLPRI) && known(channel)) {
                    channel->set_last_activity(stamp);
                    OnCloseChannel(channel, false);
                }
            }
        } else if (ready == 0) {
            if (now - m_lastIdleReport > m_idleInterval) {
                if (m_pINotify != nullptr) m_pINotify->OnIdle(0);
                m_lastIdleReport = now;
            }
        } else if (errno != EINTR) {
            // A signal only interrupts the wait; anything else ends the worker.
            const int error = errno;
            if (m_pINotify != nullptr) m_pINotify->OnFail(0, error);
            return false;
        }
    }
    return run_messages();
}

bool CFSocketThreadBase::run_messages() {
    bool stop = false;
    if (!m_queued.load(std::memory_order_acquire)) return true;
    {
        Guard guard(m_lock);
        m_queued.store(false, std::memory_order_relaxed);
        std::vector<tag_Message> messages;
        messages.swap(m_queue);
        for (const tag_Message& message : messages) {
            bool notify = true;
            switch (message.code) {
            case MsgRemoveChannel:
                RemoveChannel(static_cast<uint32_t>(message.data));
                notify = false;
                break;
            case MsgRemovePort:
                RemovePort(static_cast<uint16_t>(message.data));
                notify = false;
                break;
            case MsgNone:
                notify = false;
                break;
            case MsgAddPort:
                AddPort(reinterpret_cast<CFSPort*>(static_cast<uintptr_t>(message.data)));
                break;
            case MsgAddChannel:
                AddChannel(reinterpret_cast<CFSChannel*>(static_cast<uintptr_t>(message.data)));
                break;
            case MsgStop:
                stop = true;
                break;
            default:
                break;
            }
            if (notify && m_pINotify != nullptr) m_pINotify->OnOperation(message.code, message.data);
        }
    }
    return !stop;
}

void CFSocketThreadBase::AcceptComplete(CFSPort* port) {
    const uint32_t id = next_id();
    auto* channel = new CFSAcceptChannel(id, m_clock);
    if (channel->Create(port->socket()) != 0) {
        channel->close_handle();
        delete channel;
        return;
    }
    const sockaddr_in peer = channel->peer();
    PostOperation(MsgAddChannel, reinterpret_cast<uintptr_t>(static_cast<CFSChannel*>(channel)));
    if (m_pINotify != nullptr) m_pINotify->OnAccept(port->port(), id, peer);
}

void CFSocketThreadBase::ReceiveComplete(CFSChannel* channel) {
    int64_t got = 0;
    const int64_t buffered = channel->OnReceiveComplete(got);
    if (buffered < 0) {
        OnFailChannel(channel, static_cast<int>(ravn::rpc::socket_error()));
    } else if (got > 0) {
        if (m_pINotify != nullptr) m_pINotify->OnRead(channel->id(), static_cast<uint64_t>(buffered));
    } else if (!channel->is_datagram() && channel->peer_closed()) {
        // Only recv() answering 0 means the peer closed.
        OnCloseChannel(channel, true);
    }
}

void CFSocketThreadBase::SendComplete(CFSChannel* channel) {
    uint64_t pending = 0;
    const int result = channel->OnSendComplete(pending);
    if (result == CFSChannel::kSendBusy) return;
    if (result != 0) {
        OnFailChannel(channel, static_cast<int>(ravn::rpc::socket_error()));
        return;
    }
    if (m_pINotify != nullptr) m_pINotify->OnWrite(channel->id(), pending);
    // An owner that promised more and posted nothing must not leave its
    // last bytes waiting in the socket.
    channel->flush_held_back();
}

// A connect that failed under way is a failed channel, never a connection.
void CFSocketThreadBase::ConnectComplete(CFSChannel* channel) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(channel->socket(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0 && (channel->StartCommunication() != 0)) error = static_cast<int>(ravn::rpc::socket_error());
    if (error != 0) {
        ravn::rpc::set_socket_error(static_cast<uint32_t>(error));
        OnFailChannel(channel, error);
        return;
    }
    if (m_pINotify != nullptr) m_pINotify->OnConnect(channel->id());
}

void CFSocketThreadBase::OnFailChannel(CFSChannel* channel, int error) {
    errno = error;
    if (!known(channel)) return;
    m_dropped.push_back(channel->id());
    PostOperation(MsgRemoveChannel, channel->id());
    if (m_pINotify != nullptr) m_pINotify->OnFail(channel->id(), error);
}

void CFSocketThreadBase::OnCloseChannel(CFSChannel* channel, bool by_peer) {
    errno = 0;
    if (!known(channel)) return;
    m_dropped.push_back(channel->id());
    PostOperation(MsgRemoveChannel, channel->id());
    if (m_pINotify != nullptr) m_pINotify->OnCloseChannel(channel->id(), by_peer);
}
