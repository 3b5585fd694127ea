/*
 * Accepts client connections on a socket thread and keeps one pipe per channel id. Accepting
 * creates the pipe, reading feeds it and hands it to the executor when its input list changes, and
 * replies go back through the same pipe, continued on write events. Failure, closing or a missed
 * keep-alive removes it. Callers and the socket thread share the channel map under one recursive
 * lock, which must be free while the worker is joined. A port must be set before starting.
 */
#include "ravn/rpc/EcatServer.h"

#include <vector>

using Guard = std::lock_guard<std::recursive_mutex>;

CEcatServer::CEcatServer() = default;

CEcatServer::~CEcatServer() { Stop(); }

uint32_t CEcatServer::Start() {
    CFSocketThread* thread = nullptr;
    {
        Guard guard(m_lock);
        // Refuses a missing port and a second start; the thread pointer stays set until Stop.
        if (m_port == 0 || m_thread != nullptr) return 0xFFFFFFFFu;
        m_thread = thread = new CFSocketThread();
        thread->SetTimeOut(1000);
        // Set before the thread starts, so that no event goes unhandled.
        thread->SetNotificationHandler(this);
        if (m_executor != nullptr) {
            m_executor->SetQueueLimit(m_settings.queuedPerConnection);
            m_executor->SetResponseLimit(m_settings.maxMessageSize);
        }
    }
    const int started = thread->Start();
    // The thread object stays in m_thread, so Stop has to run before another attempt.
    if (started != 0) return static_cast<uint32_t>(started);
    const char* bind = m_settings.bindAddress.empty() ? nullptr : m_settings.bindAddress.c_str();
    uint16_t port = m_port;
    int failure = 0;
    // Any failure moves on to the next port, and 65535 is followed by 1 because 0 is not usable:
    // from 65534 the order is 65534, 65535, 1.
    for (unsigned tried = 0; tried < kPortsTried; ++tried) {
        uint16_t candidate = port;
        failure = thread->OpenPort(candidate, bind);
        if (failure == 0) {
            // Keeps the port really opened, which may differ from the one asked for.
            m_port = candidate;
            return 0;
        }
        port = port == 65535 ? 1 : static_cast<uint16_t>(port + 1);
    }
    // Start refuses port 0, so Restart with a port is needed after this.
    m_port = 0;
    return static_cast<uint32_t>(failure);
}

void CEcatServer::Stop() {
    CFSocketThread* thread;
    {
        Guard guard(m_lock);
        thread = m_thread;
    }
    // The worker ends first, so no notification meets a pipe being removed;
    // it is joined without the server lock, which its notifications take.
    if (thread != nullptr) thread->Stop();
    Guard guard(m_lock);
    // Comes before the thread is deleted, since removing a channel closes it through m_thread.
    RemoveAllChannels();
    delete m_thread;
    m_thread = nullptr;
}

uint32_t CEcatServer::Restart(uint16_t port) {
    Stop();
    m_port = port;
    return Start();
}

void CEcatServer::SetExecutor(CRPCExecutor* executor) {
    Guard guard(m_lock);
    m_executor = executor;
    // Start applies the same limits, so the executor may be set before or after it.
    if (executor != nullptr) {
        executor->SetQueueLimit(m_settings.queuedPerConnection);
        executor->SetResponseLimit(m_settings.maxMessageSize);
    }
}

size_t CEcatServer::ChannelCount() {
    Guard guard(m_lock);
    return m_channels.size();
}

// The worker is woken once the server lock is free again: woken earlier, it
// would send and then wait for that lock in OnWrite.
bool CEcatServer::SendCommand(unsigned channel, CRPCCommand& command) {
    // Declared before the guard and so destroyed after it, which releases the lock first.
    FCSPostBatch batch;
    Guard guard(m_lock);
    CEcatPipe* pipe = GetPipe(channel);
    if (pipe == nullptr || !command.SendSet().SerializeData()) return false;
    pipe->SendData(command.SendSet().GetBlob(), command.GetId(), false);
    return true;
}

bool CEcatServer::SendCommandAsBlob(unsigned channel, CEcatBlob& blob, unsigned userData) {
    FCSPostBatch batch;
    Guard guard(m_lock);
    CEcatPipe* pipe = GetPipe(channel);
    if (pipe == nullptr) return false;
    pipe->SendData(blob, userData, false);
    return true;
}

void CEcatServer::CheckChannelAlive(unsigned channel) {
    Guard guard(m_lock);
    std::vector<uint32_t> expired;
    const uint64_t now = ravn::rpc::system_clock().monotonic_ms();
    for (auto& [id, pipe] : m_channels) {
        // Channel 0 stands for all channels.
        if (channel != 0 && id != channel) continue;
        // The signed difference keeps activity stamped just after now from looking very old: 5000
        // - 5001 is -1, not a huge number.
        if (static_cast<int64_t>(now - pipe->GetLastActivity()) > m_keepAlive) {
            expired.push_back(id);
        } else {
            pipe->SendDummy();
        }
    }
    // Done after the loop, as removal erases from the map being walked.
    for (uint32_t id : expired) RemoveChannel(id);
}

// The pointer stays valid only while the caller holds the lock itself.
CEcatPipe* CEcatServer::GetPipe(unsigned channel) {
    Guard guard(m_lock);
    const auto it = m_channels.find(channel);
    return it == m_channels.end() ? nullptr : it->second.get();
}

void CEcatServer::AddChannel(unsigned channel) {
    auto pipe = std::make_unique<CEcatPipe>(channel);
    pipe->SetSocketThread(m_thread);
    pipe->SetMaxMessageSize(m_settings.maxMessageSize);
    const auto it = m_channels.find(channel);
    if (it != m_channels.end()) {
        it->second = std::move(pipe);  // an old pipe of the id goes first
    } else {
        m_channels.insert({channel, std::move(pipe)});
    }
}

void CEcatServer::RemoveChannel(unsigned channel) {
    const auto it = m_channels.find(channel);
    // An unknown id is ignored, so a failure followed by a close event does no harm.
    if (it == m_channels.end()) return;
    if (m_thread != nullptr) m_thread->CloseChannel(channel);
    it->second->SetSocketThread(nullptr);
    m_channels.erase(it);
}

void CEcatServer::RemoveAllChannels() {
    while (!m_channels.empty()) RemoveChannel(m_channels.begin()->first);
}

void CEcatServer::OnAccept(uint16_t, uint32_t id, const sockaddr_in&) {
    Guard guard(m_lock);
    // Each connection costs buffers in the framework and the kernel: one
    // over the limit is closed at once, without a pipe.
    if (m_channels.size() >= m_settings.maxConnections) {
        if (m_thread != nullptr) m_thread->CloseChannel(id);
        return;
    }
    AddChannel(id);
}

void CEcatServer::OnRead(uint32_t id, uint64_t buffered) {
    Guard guard(m_lock);
    CEcatPipe* pipe = GetPipe(id);
    if (pipe == nullptr) return;
    const size_t before = pipe->InputList().size();
    pipe->ProcessInputData(buffered);
    // A message that is still incomplete leaves the list unchanged, and the executor is not
    // called.
    if (pipe->InputList().size() != before && m_executor != nullptr) m_executor->AddRPCCommand(*pipe);
}

void CEcatServer::OnWrite(uint32_t id, uint64_t) {
    Guard guard(m_lock);
    if (CEcatPipe* pipe = GetPipe(id)) pipe->SendData(false);
}

void CEcatServer::OnFail(uint32_t id, int) {
    Guard guard(m_lock);
    RemoveChannel(id);
}

void CEcatServer::OnCloseChannel(uint32_t id, bool) {
    Guard guard(m_lock);
    RemoveChannel(id);
}

void CEcatServer::OnIdle(uint32_t) { Guard guard(m_lock); }
void CEcatServer::OnOperation(uint32_t, uint64_t) {}
void CEcatServer::OnConnect(uint32_t) {}
