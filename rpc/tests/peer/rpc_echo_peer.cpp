// Test program (never installed): listens on 127.0.0.1, prints its port and
// answers each message with its value set decoded and serialised again under
// the same tag. A payload that does not decode is answered with the set
// {id 4, UINT, iot 3, 1}. Ends when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/Serialize.h"
#include "ravn/rpc/socket_fc.h"

namespace {

// Keeps one pipe per accepted connection, keyed by channel id. OnAccept creates it, OnRead answers
// what has arrived, OnWrite continues sending, and a failure or close removes it.
class EchoPeer final : public CSocketThreadNotify {
public:
    explicit EchoPeer(CFSocketThread& thread) : m_thread(thread) {}

    void OnFail(uint32_t id, int) override { drop(id); }
    void OnIdle(uint32_t) override {}
    void OnOperation(uint32_t, uint64_t) override {}
    void OnAccept(uint16_t, uint32_t id, const sockaddr_in&) override {
        auto pipe = std::make_unique<CEcatPipe>(id);
        // Set before the pipe enters the map, so find never returns one without its thread.
        pipe->SetSocketThread(&m_thread);
        std::lock_guard<std::mutex> guard(m_lock);
        m_pipes[id] = std::move(pipe);
    }
    void OnConnect(uint32_t) override {}
    void OnRead(uint32_t id, uint64_t buffered) override {
        CEcatPipe* pipe = find(id);
        if (pipe == nullptr) return;
        pipe->ProcessInputData(buffered);
        auto& input = pipe->InputList();
        // Handles however many messages this read completed, including none.
        while (!input.empty()) {
            // Copied, because erasing the front element would invalidate a reference to it.
            const CEcatPipe::tagIData entry = input.front();
            input.erase(input.begin());
            answer(*pipe, entry);
            // The blob belongs to this loop once taken off the list, and answer has finished
            // reading it.
            delete entry.blob;
        }
    }
    void OnWrite(uint32_t id, uint64_t) override {
        if (CEcatPipe* pipe = find(id)) pipe->SendData(false);
    }
    void OnCloseChannel(uint32_t id, bool) override { drop(id); }

private:
    static void answer(CEcatPipe& pipe, const CEcatPipe::tagIData& entry) {
        CSerialize received;
        received.SetSerializedData(*entry.blob);
        CSerialize reply;
        if (received.DeSerializeData() == CSerialize::kDecodeFailed) {
            _ECAT_VALUE_EX refused{EcatRPCValueErrorValue, {EVT_UINT, EVT_IOT_INOUT, {}}};
            refused.value.array = {0, 0, nullptr};
            refused.value.value = 1;
            reply.AddValue(refused);
        } else {
            for (unsigned i = 0; i < received.GetSize(); ++i) reply.AddValue(*received.GetValue(i));
        }
        // A reply that cannot be serialised is dropped, so the client gets no answer for that tag.
        if (!reply.SerializeData()) return;
        pipe.SendData(reply.GetBlob(), entry.unUserData, false);
    }

    // The lock covers the lookup only; the pointer is good until drop erases the entry.
    CEcatPipe* find(uint32_t id) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_pipes.find(id);
        return it == m_pipes.end() ? nullptr : it->second.get();
    }
    void drop(uint32_t id) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Erasing an unknown id does nothing, so a failure followed by a close is harmless.
        m_pipes.erase(id);
    }

    CFSocketThread& m_thread;
    std::mutex m_lock;
    std::map<uint32_t, std::unique_ptr<CEcatPipe>> m_pipes;
};

}  // namespace

int main() {
    CFSocketThread thread;
    EchoPeer peer(thread);
    thread.SetNotificationHandler(&peer);
    uint16_t port = 0;
    // Port 0 lets the system choose; OpenPort stores the chosen number in port. The handler is
    // already set when the thread starts.
    if (thread.OpenPort(port, "127.0.0.1") != 0 || thread.Start() != 0) {
        std::fprintf(stderr, "rpc_echo_peer: cannot listen (%s)\n", szError);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(port));
    // Into a pipe, stdout is block-buffered, so without the flush the parent would wait for the
    // port.
    std::fflush(stdout);
    char sink[64];
    // Input is discarded; read returns 0 once the parent closes its end.
    while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    // Stopped before peer is destroyed, since the thread's callbacks use it.
    thread.Stop();
    return 0;
}
