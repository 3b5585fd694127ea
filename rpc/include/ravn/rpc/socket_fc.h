// Socket framework: one worker thread per instance owns listening ports and
// buffered TCP/UDP channels, moves bytes between sockets and channel buffers
// and reports every event to one handler. Owners talk to it by channel id and
// never touch a socket. IPv4 only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ravn/rpc/clock.h"
#include "ravn/rpc/rpc_types.h"

// Results of the framework's operations.
enum : int {
    FCS_OK = 0,
    FCS_FAILED = -1,
    FCS_TOO_LARGE = -2,      // larger than the channel's maximum I/O size
    FCS_UNKNOWN_CHANNEL = -3,
    FCS_NO_ROOM = -4,        // buffer full, or fewer bytes buffered than asked for
};

// Hints of a post about what follows it (PostDataHint).
enum : unsigned {
    // The owner posts the rest of its message at its next write
    // notification: the socket may hold these bytes back until then.
    FCS_MORE = 1,
    // The owner posts again at once: that post wakes the worker.
    FCS_NEXT_AT_ONCE = 2,
    // The owner has nothing more queued: once this post is sent in full, it
    // wants no write notification for it.
    FCS_QUEUE_EMPTY = 4,
};

constexpr int INVALID_SOCKET = -1;

// Holder of one socket.
class CFSHandleContext {
public:
    enum State : uint32_t { Closed = 1, Listening = 2, Connecting = 3, Connected = 4 };
    enum Type : uint32_t { Stream = 1, Datagram = 2 };

    CFSHandleContext() = default;
    CFSHandleContext(const CFSHandleContext&) = delete;
    CFSHandleContext& operator=(const CFSHandleContext&) = delete;
    virtual ~CFSHandleContext();
    // Shuts down and closes the socket and reports into szError; the handle
    // is INVALID_SOCKET afterwards in any case.
    virtual void close_handle();

    int create_handle(int type, int protocol, unsigned flags = 0);
    int socket() const { return m_hSocket; }
    uint32_t state() const { return m_state; }
    uint32_t type() const { return m_type; }

protected:
    int m_hSocket = INVALID_SOCKET;
    // The worker changes it; a poster on another thread reads it before it
    // sends in place of the worker.
    std::atomic<uint32_t> m_state{Closed};
    uint32_t m_type = Stream;
};

// A buffered channel: up to m bytes wait to be sent, up to 2 m received
// bytes wait for the owner.
class CFSChannel : public CFSHandleContext {
public:
    struct buffer_desc {
        uint64_t length;
        uint8_t* data;
    };

    CFSChannel(uint32_t id, uint64_t max_io, ravn::rpc::Clock& clock);
    ~CFSChannel() override;

    virtual const sockaddr_in* ContextConnect() const { return nullptr; }
    // Socket I/O of one buffer: bytes moved, 0 when the socket cannot take or
    // give any now, -1 on failure (socketerror set).
    virtual int64_t send(const buffer_desc& buf);
    virtual int64_t receive(const buffer_desc& buf);

    int SetOptions();
    int StartCommunication();
    void StopCommunication() { close_handle(); }

    int Send();
    // 0, -1 on failure, or kSendBusy while a poster holds the buffer.
    int OnSendComplete(uint64_t& pending);
    static constexpr int kSendBusy = 1;
    int64_t Receive();
    int64_t OnReceiveComplete(int64_t& got);

    // more: the owner posts the rest of its message at the next write
    // notification, so the socket may hold these bytes back until then.
    int PostData(const void* bytes, uint64_t n, bool more = false);
    // The last post of a message by a thread other than the worker: what the
    // buffer holds goes to a connected stream socket at once, sparing the
    // worker's wake and pass. `sent`: nothing is left to send. `owed`: the
    // owner still wants a write notification once all is sent.
    int PostDataNow(const void* bytes, uint64_t n, bool owed, bool& sent);
    int GetData(void* buffer, uint64_t n);
    int PeekData(void* buffer, uint64_t& n);
    int ResetRecvData(uint64_t n);
    int ResetSendData(uint64_t n);

    uint32_t id() const { return m_id; }
    uint64_t max_io() const { return m_sizeMaxIO; }
    uint64_t recv_size() const { return m_recvCount.load(std::memory_order_acquire); }
    uint64_t send_size() const;
    bool write_pending() const { return m_writePending.load(std::memory_order_acquire); }
    // Connected, with bytes posted or a send notification owed, and the
    // socket took all it was last given: it can take more without a wait.
    bool send_ready() const {
        return m_state == Connected && write_pending() && !m_sendShort.load(std::memory_order_acquire);
    }
    // Bytes held back by a send marked more, with nothing posted behind them,
    // go out now.
    void flush_held_back();
    // The buffer holds m bytes or more: the socket is not read until the
    // owner takes some.
    bool receive_full() const { return recv_size() >= m_sizeMaxIO; }
    // recv answered 0: the peer has closed its side.
    bool peer_closed() const { return m_peerClosed; }
    bool is_datagram() const { return m_type == Datagram; }
    uint64_t last_activity() const { return m_lastActivity; }
    void set_last_activity(uint64_t ms) { m_lastActivity = ms; }

protected:
    // The worker reads the flags and the receive count of every channel on
    // every pass without the buffer locks; they change under those locks.
    std::atomic<bool> m_writePending{false};
    uint64_t m_sizeMaxIO;
    uint32_t m_id;
    uint64_t m_lastActivity;
    bool m_peerClosed = false;
    mutable std::recursive_mutex m_recvLock;
    std::atomic<uint64_t> m_recvCount{0};
    std::unique_ptr<uint8_t[]> m_recvBuffer;
    mutable std::recursive_mutex m_sendLock;
    std::atomic<uint64_t> m_sendCount{0};
    std::unique_ptr<uint8_t[]> m_sendBuffer;
    // The last send left bytes behind: only the wait tells when it can go on.
    std::atomic<bool> m_sendShort{false};
    // The last post said more follows; a send of it may be held back by the
    // socket (held) until a send without the mark or a flush.
    bool m_sendMore = false;
    bool m_heldBack = false;
};

// A connection accepted on a port.
class CFSAcceptChannel final : public CFSChannel {
public:
    CFSAcceptChannel(uint32_t id, ravn::rpc::Clock& clock);
    void close_handle() override;
    int Create(int listening_socket);
    const sockaddr_in& peer() const { return m_peer; }

private:
    sockaddr_in m_peer{};
    socklen_t m_peerLength = sizeof(sockaddr_in);
};

// An outgoing connection.
class CFSConnectChannel final : public CFSChannel {
public:
    CFSConnectChannel(uint32_t id, ravn::rpc::Clock& clock);
    void close_handle() override;
    const sockaddr_in* ContextConnect() const override { return &m_context; }
    int Create(const char* host, uint16_t port);
    int AsyncConnect();
    int OnConnectCompleted() { return StartCommunication(); }

private:
    sockaddr_in m_context{};
    sockaddr_in m_target{};
    socklen_t m_targetLength = sizeof(sockaddr_in);
};

// Datagram record in a UDP channel's buffers, followed by its data.
struct FCSUdpRecord {
    sockaddr_in address;
    uint32_t length;
    uint32_t sent;  // send side only
};
static_assert(sizeof(FCSUdpRecord) == 24, "UDP record header is 24 bytes");

class CFSUDPChannel final : public CFSChannel {
public:
    CFSUDPChannel(uint32_t id, ravn::rpc::Clock& clock);
    // address is not used: the channel binds to any address.
    int Create(const char* address, uint16_t port);
    int64_t send(const buffer_desc& buf) override;
    int64_t receive(const buffer_desc& buf) override;
};

class CFSMulticastChannel final : public CFSChannel {
public:
    CFSMulticastChannel(uint32_t id, ravn::rpc::Clock& clock);
    int Create(const char* group, uint16_t port);
    int64_t send(const buffer_desc& buf) override;
    int64_t receive(const buffer_desc& buf) override;

private:
    sockaddr_in m_address{};
};

// A listening TCP port.
class CFSPort final : public CFSHandleContext {
public:
    // bind_address: dotted IPv4 address, null for any.
    int Create(uint16_t port, const char* bind_address = nullptr);
    void StopListen();
    uint16_t port() const { return m_port; }

private:
    uint16_t m_port = 0;
};

class CSocketThreadNotify {
public:
    virtual ~CSocketThreadNotify() = default;
    virtual void OnFail(uint32_t id, int error) = 0;
    virtual void OnIdle(uint32_t id) = 0;  // 0: the whole framework
    virtual void OnOperation(uint32_t code, uint64_t data) = 0;
    virtual void OnAccept(uint16_t port, uint32_t id, const sockaddr_in& peer) = 0;
    virtual void OnConnect(uint32_t id) = 0;
    virtual void OnRead(uint32_t id, uint64_t buffered) = 0;
    virtual void OnWrite(uint32_t id, uint64_t pending_before) = 0;
    virtual void OnCloseChannel(uint32_t id, bool by_peer) = 0;
};

class CSocketThread {
public:
    virtual ~CSocketThread() = default;
    virtual int Start() = 0;
    virtual void Stop() = 0;
    virtual int PostOperation(uint32_t code, uint64_t data) = 0;
    virtual void SetTimeOut(uint32_t ms) = 0;
    virtual void SetNotificationHandler(CSocketThreadNotify* handler) = 0;
    virtual int OpenPort(uint16_t& port, const char* bind_address = nullptr) = 0;
    virtual int ClosePort(uint16_t port) = 0;
    virtual int JoinMulticastGroup(const char* group, uint16_t port, uint32_t& id) = 0;
    virtual int OpenUDPPort(uint16_t port, uint32_t& id) = 0;
    virtual int Connect(const char* host, uint16_t port, uint32_t& id) = 0;
    virtual int CloseChannel(uint32_t id) = 0;
    virtual int PostData(uint32_t id, const void* bytes, uint64_t n) = 0;
    virtual int GetData(uint32_t id, void* buffer, uint64_t n) = 0;
    virtual int PeekData(uint32_t id, void* buffer, uint64_t& n) = 0;
    virtual int ResetData(uint32_t id, uint64_t n) = 0;
    virtual void RemoveChannel(uint32_t id) = 0;
    virtual void RemovePort(uint16_t port) = 0;
    virtual void AddPort(CFSPort* port) = 0;
    virtual void AddChannel(CFSChannel* channel) = 0;
    // PostData with the FCS_* hints on what follows; hints never change
    // which bytes leave or in what order.
    virtual int PostDataHint(uint32_t id, const void* bytes, uint64_t n, unsigned /*hints*/) {
        return PostData(id, bytes, n);
    }
};

// Wakes one framework's worker; counted, so a post batch can still wake it
// after the framework itself is gone. Counted by hand rather than through
// std::shared_ptr, whose instantiations would leave the card library as
// exported symbols.
class FCSWaker {
public:
    FCSWaker(const FCSWaker&) = delete;
    FCSWaker& operator=(const FCSWaker&) = delete;
    virtual void Wake() = 0;
    void Retain() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    FCSWaker() = default;
    virtual ~FCSWaker() = default;

private:
    std::atomic<uint32_t> m_refs{1};  // the creator's
};

// One counted reference to a waker.
class FCSWakerRef {
public:
    FCSWakerRef() = default;
    // Takes over a reference the caller holds.
    explicit FCSWakerRef(FCSWaker* adopted) : m_waker(adopted) {}
    FCSWakerRef(const FCSWakerRef& other) : m_waker(other.m_waker) {
        if (m_waker) m_waker->Retain();
    }
    FCSWakerRef(FCSWakerRef&& other) noexcept : m_waker(std::exchange(other.m_waker, nullptr)) {}
    FCSWakerRef& operator=(FCSWakerRef other) noexcept {
        std::swap(m_waker, other.m_waker);
        return *this;
    }
    ~FCSWakerRef() {
        if (m_waker) m_waker->Release();
    }
    FCSWaker* get() const { return m_waker; }
    FCSWaker* operator->() const { return m_waker; }
    explicit operator bool() const { return m_waker != nullptr; }

private:
    FCSWaker* m_waker = nullptr;
};

// While one is open on a thread, the posts that thread makes wake their
// workers when the outermost one closes instead of at once. An owner opens it
// before it takes the lock that its worker's notifications take, so a worker
// woken by the post does not run into that lock.
class FCSPostBatch {
public:
    FCSPostBatch();
    ~FCSPostBatch();
    FCSPostBatch(const FCSPostBatch&) = delete;
    FCSPostBatch& operator=(const FCSPostBatch&) = delete;
};

// The operating-system wait. Sockets wait with poll(): socket numbers of 1024
// and above need no special care.
class ISocketOsal {
public:
    virtual ~ISocketOsal() = default;
    // Result as poll().
    virtual int SocketSelect(pollfd* fds, nfds_t count, int timeout_ms) = 0;
    // Wakes a waiting SocketSelect, so posted data leaves at once.
    virtual void SocketSelectBreak() {}
    // The same wake as an object a post batch can keep; none: posts inside
    // a batch wake at once.
    virtual FCSWakerRef SelectBreaker() { return {}; }
};

class CFSocketThreadBase : public CSocketThread, public ISocketOsal {
public:
    // Message codes of the worker's queue; other codes belong to the owner.
    enum : uint32_t {
        MsgRemoveChannel = 0xFFFFFFFFu,  // -1, data: channel id
        MsgRemovePort = 0xFFFFFFFEu,     // -2, data: port number
        MsgNone = 0xFFFFFFFDu,           // -3
        MsgAddPort = 0xFFFFFFFCu,        // -4, data: CFSPort*
        MsgAddChannel = 0xFFFFFFFBu,     // -5, data: CFSChannel*
        MsgStop = 0xFFFFFFFAu,           // -6
    };
    struct tag_Message {
        uint32_t code;
        uint64_t data;
    };
    static constexpr uint32_t kDefaultIdleMs = 1000;
    static constexpr int kWaitMs = 5;
    // Passes in a row that may skip the wait while sockets take all they are
    // given; then one pass waits, so reads and accepts are seen.
    static constexpr uint32_t kBackToBackPasses = 64;

    explicit CFSocketThreadBase(ravn::rpc::Clock& clock = ravn::rpc::system_clock());
    ~CFSocketThreadBase() override;

    int Start() override;
    void Stop() override;
    int PostOperation(uint32_t code, uint64_t data) override;
    void SetTimeOut(uint32_t ms) override { m_idleInterval = ms; }
    void SetNotificationHandler(CSocketThreadNotify* handler) override { m_pINotify = handler; }
    int OpenPort(uint16_t& port, const char* bind_address = nullptr) override;
    int ClosePort(uint16_t port) override;
    int JoinMulticastGroup(const char* group, uint16_t port, uint32_t& id) override;
    int OpenUDPPort(uint16_t port, uint32_t& id) override;
    int Connect(const char* host, uint16_t port, uint32_t& id) override;
    int CloseChannel(uint32_t id) override;
    int PostData(uint32_t id, const void* bytes, uint64_t n) override;
    int PostDataHint(uint32_t id, const void* bytes, uint64_t n, unsigned hints) override;
    int GetData(uint32_t id, void* buffer, uint64_t n) override;
    int PeekData(uint32_t id, void* buffer, uint64_t& n) override;
    int ResetData(uint32_t id, uint64_t n) override;
    void RemoveChannel(uint32_t id) override;
    void RemovePort(uint16_t port) override;
    void AddPort(CFSPort* port) override;
    void AddChannel(CFSChannel* channel) override;

    static bool Startup() { return false; }
    static void Cleanup() {}

    ravn::rpc::Clock& clock() const { return m_clock; }
    bool running() const;

private:
    static void* worker_entry(void* self);
    bool on_worker() const;
    void wake_worker();
    void worker();
    bool run_pass();  // false: the worker ends
    bool run_messages();
    template <class Channel, class... Args>
    int open_channel(uint32_t& id, Args&&... args);
    uint32_t next_id();
    void AcceptComplete(CFSPort* port);
    void ReceiveComplete(CFSChannel* channel);
    void SendComplete(CFSChannel* channel);
    void ConnectComplete(CFSChannel* channel);
    void OnFailChannel(CFSChannel* channel, int error);
    void OnCloseChannel(CFSChannel* channel, bool by_peer);
    bool known(const CFSChannel* channel);
    void queue(uint32_t code, uint64_t data);
    // A look-up in the channel map, with the mutex held; the worker, the only
    // thread that changes the map while it runs, may look without it.
    CFSChannel* find_channel(uint32_t id) const;
    void RemoveAllPorts();
    void RemoveAllChannels();

    std::vector<CFSPort*> m_ports;
    std::map<uint32_t, CFSChannel*> m_channels;
    std::vector<tag_Message> m_queue;
    uint32_t m_idleInterval = kDefaultIdleMs;
    uint32_t m_lastId = 0;
    mutable std::recursive_mutex m_lock;
    CSocketThreadNotify* m_pINotify = nullptr;
    pthread_t m_thread{};
    bool m_threadValid = false;
    ravn::rpc::Clock& m_clock;
    uint64_t m_lastIdleReport = 0;
    uint32_t m_backToBack = 0;
    // Channels failed or closed in the current pass; they get no further
    // notification before their removal.
    std::vector<uint32_t> m_dropped;
    // The worker's sets of one pass, kept to spare allocations.
    std::vector<pollfd> m_passFds;
    std::vector<CFSPort*> m_passPorts;
    std::vector<CFSChannel*> m_passChannels;
    // Bumped with every change of the ports or channels: a pass copies the
    // sets only when they changed, and a channel of an unchanged set is known.
    std::atomic<uint32_t> m_setsVersion{1};
    uint32_t m_passVersion = 0;
    // Set with every message queued: a pass with none takes no mutex for them.
    std::atomic<bool> m_queued{false};
};

// The framework on Linux: poll() plus an eventfd for SocketSelectBreak.
class CFSocketThread final : public CFSocketThreadBase {
public:
    explicit CFSocketThread(ravn::rpc::Clock& clock = ravn::rpc::system_clock());
    ~CFSocketThread() override;
    int SocketSelect(pollfd* fds, nfds_t count, int timeout_ms) override;
    void SocketSelectBreak() override;
    FCSWakerRef SelectBreaker() override;

private:
    class EventWaker;
    EventWaker* m_waker;  // one reference, given back at destruction
    std::vector<pollfd> m_fds;
};
