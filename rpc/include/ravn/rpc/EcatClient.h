// The client side of the master RPC protocol: one connection, the commands
// sent on it waiting for their answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/Serialize.h"
#include "ravn/rpc/socket_fc.h"

class CEcatClient : public CSocketThreadNotify {
public:
    using AnswerCallback = void (*)(void*);
    static constexpr uint64_t kDefaultCommandTimeoutMs = 12000;
    static constexpr uint32_t kIdleMs = 100;

    CEcatClient();
    ~CEcatClient() override;
    CEcatClient(const CEcatClient&) = delete;
    CEcatClient& operator=(const CEcatClient&) = delete;

    // Starts the worker; host and port are kept only when it runs.
    int Start(const char* host, uint16_t port);
    // Opens the connection unless one is open or under way: 0, or -1.
    int Connect();
    void Stop();

    // Queues the request; the command waits in the pending list until its
    // answer, a failure of the connection or its time-out gives it a result.
    // With owned set the client deletes it after the answer callback.
    bool SendCommand(CRPCCommand* command, bool owned = false);
    // Waits until the command has a result or its deadline (send time +
    // command time-out) passes; then the command is the caller's alone.
    // False on time-out, the command then marked failed.
    bool WaitResult(CRPCCommand* command, uint32_t poll_ms);
    bool IsResultReady(CRPCCommand* command);
    void RemoveCommand(CRPCCommand* command);
    void CheckCommandAlive();

    // 0 none, 1 connecting, 2 connected.
    uint32_t GetState();
    bool HasPipe();
    void SetCommandTimeout(uint64_t ms) { m_timeoutMs.store(ms); }
    uint64_t GetCommandTimeout() const { return m_timeoutMs.load(); }
    void SetAnswerCallback(AnswerCallback callback);
    bool HasCallback();

    void OnFail(uint32_t id, int error) override;
    void OnIdle(uint32_t id) override;
    void OnOperation(uint32_t, uint64_t) override {}
    void OnAccept(uint16_t, uint32_t, const sockaddr_in&) override {}
    void OnConnect(uint32_t id) override;
    void OnRead(uint32_t id, uint64_t buffered) override;
    void OnWrite(uint32_t id, uint64_t pending_before) override;
    void OnCloseChannel(uint32_t id, bool by_peer) override;

    // Shared ownership between the call API's registry and running calls.
    void AddRef() { m_refs.fetch_add(1); }
    void Release() {
        if (m_refs.fetch_sub(1) == 1) delete this;
    }

private:
    struct tagPending {
        CRPCCommand* command;
        bool owned;
    };
    bool ProcessResponse();  // true when a waiting command got its answer
    void RemoveChannel();
    void fail_all();
    void finish(size_t index, bool wake = true);
    void wake_waiters();

    std::vector<tagPending> m_pending;
    std::unique_ptr<CEcatPipe> m_pipe;
    std::unique_ptr<CFSocketThread> m_thread;
    std::atomic<uint64_t> m_timeoutMs{kDefaultCommandTimeoutMs};
    std::recursive_mutex m_lock;
    // Bumped whenever a command gets its result; callers wait on the word
    // itself (a futex), counted in m_doneWaiters so that a bump with nobody
    // waiting costs no system call.
    uint32_t m_doneSeq = 0;
    uint32_t m_doneWaiters = 0;
    std::string m_host;
    uint16_t m_port = 0;
    AnswerCallback m_callback = nullptr;
    std::atomic<int> m_refs{1};
};
