// A bare protocol client on the socket framework and a pipe, for server
// tests; plus a port the system just handed out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/socket_fc.h"
#include "requests.h"

namespace rpctest {

// Speaks the RPC protocol to a server on loopback and collects the decoded answers. connect starts
// the worker and ties the pipe to the channel; after that the callbacks drive the traffic, with
// OnConnect and OnWrite prompting the pipe to send and OnRead decoding what arrived. The answers
// and the connection flags are shared with the test under one lock, and each change wakes the wait
// methods. HeldPort and fresh_port supply port numbers for such tests.
struct Answer {
    uint32_t tag;
    uint32_t ret;
    uint32_t result;
    std::map<uint32_t, _ECAT_VALUE> custom;  // scalars
};

// A listening socket on 127.0.0.1 and a port the system chose; close it to
// leave the port free (likely to stay so for a moment).
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is still 0 here, which lets the system choose; getsockname then writes the
        // chosen one into a. If a step fails, port_ stays 0.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~HeldPort() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        // Lets the destructor follow an explicit release without closing a descriptor number that
        // may have been reused.
        fd_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline uint16_t fresh_port() {
    HeldPort held;
    // The number is copied before held is destroyed, so the port is already released when the
    // caller gets it, and another process could take it.
    return held.port();
}

// Whether something accepts connections on the loopback port.
inline bool connects(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Succeeds once the system has completed the handshake for a listening socket, even if the
    // program behind it has not called accept yet.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class WireClient : public CSocketThreadNotify {
public:
    // The worker calls back into this object, so it is stopped before the pipe, lock and condition
    // variable are destroyed.
    ~WireClient() override { thread_.Stop(); }
    bool connect(uint16_t port) {
        thread_.SetNotificationHandler(this);
        uint32_t id = 0;
        // True from connect means only that the attempt has begun; wait_connected tells whether it
        // succeeded.
        if (thread_.Start() != 0 || thread_.Connect("127.0.0.1", port, id) != 0) return false;
        pipe_.SetChannel(id);
        pipe_.SetSocketThread(&thread_);
        return true;
    }
    void send(uint32_t tag, const std::vector<_ECAT_VALUE>& values, const char* name = "Cmd") {
        std::vector<const _ECAT_VALUE*> params;
        for (const _ECAT_VALUE& v : values) params.push_back(&v);
        CEcatBlob* blob = request_blob(name, tag, params);
        pipe_.SendData(*blob, tag, false);
        // request_blob allocates with new and leaves the blob to its caller; in send_bytes it
        // stays with the test instead.
        delete blob;
    }
    void send_bytes(uint32_t tag, CEcatBlob& blob) { pipe_.SendData(blob, tag, false); }
    bool wait_answers(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        // n is a total since construction, as answers_ is not emptied: after two answers, waiting
        // for one more takes n = 3.
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return answers_.size() >= n; });
    }
    bool wait_closed(int ms = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed_; });
    }
    bool wait_connected(int ms = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        // A close also ends the wait, so a refused connection returns false without using up the
        // time. A connection that came up and then closed still gives true.
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return connected_ || closed_; }) && connected_;
    }
    std::vector<Answer> answers() {
        std::lock_guard<std::mutex> guard(lock_);
        return answers_;
    }
    bool closed() {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }

    // A failure counts as a close, so that waiting tests wake up.
    void OnFail(uint32_t, int) override { mark_closed(); }
    void OnIdle(uint32_t) override {}
    void OnOperation(uint32_t, uint64_t) override {}
    void OnAccept(uint16_t, uint32_t, const sockaddr_in&) override {}
    void OnConnect(uint32_t) override {
        {
            // Changing the flag under the lock keeps a waiter from missing the wake-up between its
            // check and its sleep.
            std::lock_guard<std::mutex> guard(lock_);
            connected_ = true;
        }
        cv_.notify_all();
        pipe_.SendData(false);
    }
    void OnRead(uint32_t, uint64_t buffered) override {
        pipe_.ProcessInputData(buffered);
        auto& input = pipe_.InputList();
        std::vector<Answer> got;
        for (auto& entry : input) {
            CSerialize set;
            set.SetSerializedData(*entry.blob);
            set.DeSerializeData();
            // The 0xDEADBEEF presets remain when the response lacks the value, which tells a
            // missing result from a real 0.
            Answer a{entry.unUserData, 0xDEADBEEFu, 0xDEADBEEFu, {}};
            for (unsigned i = 0; i < set.GetSize(); ++i) {
                const _ECAT_VALUE_EX* v = set.GetValue(i);
                if (v->id == EcatRPCValueRetValue) a.ret = v->value.value;
                if (v->id >= EcatRPCValueCustom && v->id != EcatRPCValueExecTimeout)
                    a.custom[v->id - EcatRPCValueCustom] = v->value;
            }
            // Keys count from the first custom id: 0 is the command code and 1 the result slot, as
            // standard() lays them out.
            if (a.custom.count(1)) a.result = a.custom[1].value;
            got.push_back(a);
            // The list holds plain pointers, so each blob is freed here and the list is cleared
            // straight after the loop.
            delete entry.blob;
        }
        input.clear();
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Decoding ran without the lock; only this append holds it, so a test sees either none
            // or all of the batch.
            answers_.insert(answers_.end(), got.begin(), got.end());
        }
        cv_.notify_all();
    }
    void OnWrite(uint32_t, uint64_t) override { pipe_.SendData(false); }
    void OnCloseChannel(uint32_t, bool) override { mark_closed(); }

private:
    void mark_closed() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    CFSocketThread thread_;
    CEcatPipe pipe_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
    bool closed_ = false;
    bool connected_ = false;
};

}  // namespace rpctest
