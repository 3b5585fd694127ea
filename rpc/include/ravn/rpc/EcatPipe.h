// The message pipe of one socket channel: cuts outgoing messages into pieces
// and reassembles incoming ones. Wire records first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ravn/rpc/EcatBlob.h"
#include "ravn/rpc/clock.h"
#include "ravn/rpc/rpc_types.h"

class CSocketThread;

// Item of a payload: this header, then size - 20 data bytes. Items stand back
// to back without alignment; fields are in the sender's byte order.
struct _BLOBITEMHDR {
    uint32_t id;
    uint32_t evt;  // the value's type with bits 12-15 cleared
    uint32_t iot;
    uint32_t endian;
    uint32_t size;  // 20 + data bytes
};
static_assert(sizeof(_BLOBITEMHDR) == 20, "item header is 20 bytes on the wire");

class CEcatPipe {
public:
    // Message header, 16 bytes, in the sender's byte order.
    struct tagHeader {
        uint32_t endian;
        uint32_t ttlg;  // 1 data, 2 keep-alive (size 0)
        uint32_t unUserData;  // the command id, in requests and responses
        uint32_t size;  // payload bytes that follow
    };
    static constexpr uint32_t kData = 1;
    static constexpr uint32_t kKeepAlive = 2;
    static constexpr uint32_t kPiece = 1440;
    static constexpr uint32_t kDefaultMaxMessage = 32u << 20;
    static constexpr uint32_t kNoChannel = 0xFFFFFFFFu;

    struct tagIData {
        uint32_t unUserData;
        CEcatBlob* blob;  // owned by the entry; its consumer releases and deletes it
    };
    struct tagOData {
        bool headerPending = true;
        uint32_t sent = 0;
        tagHeader header{};
        CEcatBlob blob;
    };

    explicit CEcatPipe(uint32_t channel = kNoChannel, ravn::rpc::Clock& clock = ravn::rpc::system_clock());
    ~CEcatPipe();
    CEcatPipe(const CEcatPipe&) = delete;
    CEcatPipe& operator=(const CEcatPipe&) = delete;

    // Queues one data message and runs a sending step; the caller's blob is
    // empty afterwards. Returns 1.
    int SendData(CEcatBlob& blob, uint32_t userData, bool all);
    // One sending step: the header and at most one 1440-byte piece (the whole
    // rest when all) of the oldest message.
    void SendData(bool all);
    // Queues a keep-alive between messages.
    void SendDummy();
    // Consumes up to available bytes of the channel; completed messages join
    // the input list. True when bytes were consumed.
    bool ProcessInputData(uint64_t available);
    void ReleaseAll();
    void ResetData() { ReleaseAll(); }

    void SetSocketThread(CSocketThread* thread) { m_pSocketThread = thread; }
    CSocketThread* GetSocketThread() const { return m_pSocketThread; }
    void SetChannel(uint32_t channel) { m_channel = channel; }
    uint32_t GetChannel() const { return m_channel; }
    // Largest payload a header may announce; a larger one closes the channel.
    void SetMaxMessageSize(uint32_t bytes) { m_maxMessage = bytes; }
    uint32_t GetMaxMessageSize() const { return m_maxMessage; }
    uint32_t GetConnectionState() const { return m_connectionState; }
    void SetConnectionState(uint32_t state) { m_connectionState = state; }
    uint64_t GetLastActivity() const { return m_lastActivity; }
    // Completed messages in arrival order; owners read it under their own lock.
    std::vector<tagIData>& InputList() { return m_input; }
    size_t OutputQueued() const;

private:
    void send_step(bool all);
    unsigned last_hint() const;
    bool ensure_buffer(uint32_t bytes);
    void free_buffer();
    void close_channel();

    uint8_t m_receiveState = 1;  // 1 header expected, 0 payload
    CSocketThread* m_pSocketThread = nullptr;
    std::vector<tagIData> m_input;
    std::vector<std::unique_ptr<tagOData>> m_output;
    uint64_t m_lastActivity;
    uint32_t m_channel;
    uint32_t m_received = 0;
    uint32_t m_payloadSize = 0;
    // The payload being received; a completed one is handed to its input
    // entry as it is, not copied.
    CEcatBlob m_assembly;
    uint32_t m_connectionState = 0;
    uint32_t m_currentUserData = 0;
    uint32_t m_endian = 0;
    uint32_t m_maxMessage = kDefaultMaxMessage;
    mutable std::recursive_mutex m_lock;
    ravn::rpc::Clock& m_clock;
};
static_assert(sizeof(CEcatPipe::tagHeader) == 16, "message header is 16 bytes on the wire");
