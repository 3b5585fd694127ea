#include "ravn/rpc/EcatClient.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

using Guard = std::lock_guard<std::recursive_mutex>;

namespace {
uint64_t now_ms() { return ravn::rpc::system_clock().monotonic_ms(); }

std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

// Sleeps while the word still holds seen, for at most ms; a bump or a wake
// in between ends it at once.
void wait_word(uint32_t& w, uint32_t seen, uint64_t ms) {
    const timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    (void)syscall(SYS_futex, &w, FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}

void wake_word(uint32_t& w) { (void)syscall(SYS_futex, &w, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
}  // namespace

CEcatClient::CEcatClient() = default;

CEcatClient::~CEcatClient() { Stop(); }

int CEcatClient::Start(const char* host, uint16_t port) {
    if (host == nullptr) return -1;
    auto thread = std::make_unique<CFSocketThread>();
    thread->SetTimeOut(kIdleMs);
    thread->SetNotificationHandler(this);
    const int started = thread->Start();
    if (started != 0) return started;
    Guard guard(m_lock);
    m_thread = std::move(thread);
    m_host = host;
    m_port = port;
    return 0;
}

int CEcatClient::Connect() {
    Guard guard(m_lock);
    if (m_thread == nullptr) return -1;
    if (m_pipe == nullptr) m_pipe = std::make_unique<CEcatPipe>(CEcatPipe::kNoChannel);
    if (m_pipe->GetConnectionState() != 0) return 0;
    m_pipe->SetConnectionState(1);
    uint32_t id = 0;
    if (m_thread->Connect(m_host.c_str(), m_port, id) != 0) {
        OnCloseChannel(m_pipe->GetChannel(), false);
        return -1;
    }
    m_pipe->SetChannel(id);
    m_pipe->SetSocketThread(m_thread.get());
    return 0;
}

void CEcatClient::RemoveChannel() {
    if (m_pipe == nullptr) return;
    OnCloseChannel(m_pipe->GetChannel(), true);
    m_pipe->SetSocketThread(nullptr);
    m_pipe.reset();
}

void CEcatClient::Stop() {
    std::unique_ptr<CFSocketThread> thread;
    {
        Guard guard(m_lock);
        RemoveChannel();
        thread = std::move(m_thread);
    }
    // Joined outside the client mutex, which the worker's notifications take.
    if (thread != nullptr) thread->Stop();
    Guard guard(m_lock);
    m_host.clear();
    fail_all();
}

uint32_t CEcatClient::GetState() {
    Guard guard(m_lock);
    return m_pipe != nullptr ? m_pipe->GetConnectionState() : 0;
}

bool CEcatClient::HasPipe() {
    Guard guard(m_lock);
    return m_pipe != nullptr;
}

void CEcatClient::SetAnswerCallback(AnswerCallback callback) {
    Guard guard(m_lock);
    m_callback = callback;
}

bool CEcatClient::HasCallback() {
    Guard guard(m_lock);
    return m_callback != nullptr;
}

bool CEcatClient::SendCommand(CRPCCommand* command, bool owned) {
    // The worker is woken once the client mutex is free, which its OnWrite takes.
    FCSPostBatch batch;
    Guard guard(m_lock);
    if (m_pipe == nullptr || command == nullptr || !command->SendSet().SerializeData()) return false;
    command->SetSendTime(now_ms());
    m_pending.push_back({command, owned});
    // Sent while connecting, it waits in the pipe's queue until the connection is made.
    m_pipe->SendData(command->SendSet().GetBlob(), command->GetId(), false);
    return true;
}

bool CEcatClient::IsResultReady(CRPCCommand* command) {
    Guard guard(m_lock);
    return command->RcvSet().GetSize() != 0;
}

void CEcatClient::RemoveCommand(CRPCCommand* command) {
    Guard guard(m_lock);
    for (size_t i = 0; i < m_pending.size(); ++i) {
        if (m_pending[i].command == command) {
            m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

bool CEcatClient::WaitResult(CRPCCommand* command, uint32_t poll_ms) {
    const uint64_t deadline = command->GetSendTime() + m_timeoutMs.load();
    for (;;) {
        const uint32_t seen = word(m_doneSeq).load();
        uint64_t now;
        {
            Guard guard(m_lock);
            if (command->RcvSet().GetSize() != 0) return true;
            // The caller keeps its own deadline: a lost answer cannot hang it.
            now = now_ms();
            if (now >= deadline) {
                RemoveCommand(command);
                command->SetFailed();
                return false;
            }
        }
        // Woken when any command gets its result; the poll bounds the wait.
        word(m_doneWaiters).fetch_add(1);
        wait_word(m_doneSeq, seen, std::min<uint64_t>(poll_ms, deadline - now));
        word(m_doneWaiters).fetch_sub(1);
    }
}

// A waiter counts itself before it sleeps and the bump comes before the
// count is read, so a waiter either sees the bump or is woken.
void CEcatClient::wake_waiters() {
    word(m_doneSeq).fetch_add(1);
    if (word(m_doneWaiters).load() != 0) wake_word(m_doneSeq);
}

// A command with a result leaves the pending list: nothing else touches it,
// and a late answer finds no match and is dropped.
void CEcatClient::finish(size_t index, bool wake) {
    const tagPending entry = m_pending[index];
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
    if (wake) wake_waiters();
    if (m_callback != nullptr && entry.owned) {
        m_callback(entry.command);
        delete entry.command;
    }
}

void CEcatClient::fail_all() {
    while (!m_pending.empty()) {
        m_pending.front().command->SetFailed();
        finish(0);
    }
}

void CEcatClient::CheckCommandAlive() {
    Guard guard(m_lock);
    const uint64_t now = now_ms();
    for (size_t i = 0; i < m_pending.size();) {
        CRPCCommand* command = m_pending[i].command;
        if (command->RcvSet().GetSize() == 0 && now - command->GetSendTime() > m_timeoutMs.load()) {
            command->SetFailed();
            finish(i);
        } else {
            ++i;
        }
    }
}

bool CEcatClient::ProcessResponse() {
    bool answered = false;
    auto& input = m_pipe->InputList();
    for (CEcatPipe::tagIData& entry : input) {
        for (size_t i = 0; i < m_pending.size(); ++i) {
            CRPCCommand* command = m_pending[i].command;
            if (command->GetId() != entry.unUserData) continue;
            command->SetRcvData(*entry.blob);
            command->RcvSet().DeSerializeData();
            finish(i, false);
            answered = true;
            break;
        }
        delete entry.blob;
    }
    input.clear();
    return answered;
}

void CEcatClient::OnConnect(uint32_t id) {
    Guard guard(m_lock);
    if (m_pipe == nullptr) return;
    const uint32_t channel = m_pipe->GetChannel();
    if (m_pipe->GetConnectionState() != 1 && id != channel && channel != CEcatPipe::kNoChannel) {
        OnCloseChannel(id, true);
        return;
    }
    m_pipe->SetConnectionState(2);
    m_pipe->SetChannel(id);
    m_pipe->SendData(false);
}

void CEcatClient::OnRead(uint32_t id, uint64_t buffered) {
    bool answered = false;
    {
        Guard guard(m_lock);
        if (m_pipe == nullptr || m_pipe->GetChannel() != id) return;
        m_pipe->ProcessInputData(buffered);
        if (!m_pipe->InputList().empty()) answered = ProcessResponse();
    }
    // Once the client mutex is free: a woken caller takes it at once.
    if (answered) wake_waiters();
}

void CEcatClient::OnWrite(uint32_t id, uint64_t) {
    Guard guard(m_lock);
    if (m_pipe != nullptr && m_pipe->GetChannel() == id) m_pipe->SendData(false);
}

void CEcatClient::OnFail(uint32_t id, int) {
    Guard guard(m_lock);
    if (id == 0) {
        // The worker ends: nothing will answer any more.
        if (m_pipe != nullptr) m_pipe->SetConnectionState(0);
        fail_all();
        return;
    }
    if (m_pipe != nullptr && id == m_pipe->GetChannel()) OnCloseChannel(id, false);
}

void CEcatClient::OnIdle(uint32_t) { CheckCommandAlive(); }

void CEcatClient::OnCloseChannel(uint32_t id, bool) {
    Guard guard(m_lock);
    if (m_pipe != nullptr && (id == m_pipe->GetChannel() || m_pipe->GetChannel() == CEcatPipe::kNoChannel)) {
        m_pipe->SetConnectionState(0);
        fail_all();
    }
    if (m_thread != nullptr && id != CEcatPipe::kNoChannel) m_thread->CloseChannel(id);
}
