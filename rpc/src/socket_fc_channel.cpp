// Sockets, buffered channels and listening ports of the framework.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "ravn/rpc/socket_fc.h"
#include "socket_fc_report.h"

using ravn::rpc::report_error;
using ravn::rpc::set_socket_error;

namespace {

// Limits one send or receive and sizes the send buffer; the receive buffer is twice as large, so a
// stream channel can queue 65536 bytes and hold up to 131072 unread ones.
constexpr uint64_t kStreamMaxIO = 65536;
constexpr uint64_t kMulticastMaxIO = 1024;

// A non-blocking socket that cannot move bytes now answers one of these;
// none of them is a failure of the channel.
bool no_bytes_now(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

int set_nonblocking(int fd) {
    // The current flags are read first because F_SETFL replaces the whole set; the others must
    // survive.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Closing resets the connection at once; a failure is recorded and ignored.
void set_abortive_close(int fd) {
    // Linger on with a timeout of zero makes close() discard bytes still queued in the socket
    // instead of delivering them in the background.
    const linger value{1, 0};
    if (fd != INVALID_SOCKET && setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        set_socket_error(static_cast<uint32_t>(errno));
}

int fail_with_errno() {
    set_socket_error(static_cast<uint32_t>(errno));
    return -1;
}

sockaddr_in any_address(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
}

// Dotted address or host name to an IPv4 address (first one of the name).
bool resolve_ipv4(const char* host, in_addr& out) {
    if (host == nullptr) return false;
    // Dotted addresses are settled here without a lookup; other names go to getaddrinfo, which can
    // block the calling thread until the resolver answers.
    if (inet_pton(AF_INET, host, &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

// ---- CFSHandleContext ----

CFSHandleContext::~CFSHandleContext() { assert(m_hSocket == INVALID_SOCKET && "m_hSocket == INVALID_SOCKET"); }

// The new socket is blocking until set_nonblocking is applied. Call this only while no socket is
// open, because m_hSocket is overwritten.
int CFSHandleContext::create_handle(int type, int /*protocol*/, unsigned /*flags*/) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved first, since the calls that record and report the error may change errno.
        const int error = errno;
        set_socket_error(static_cast<uint32_t>(error));
        report_error("Create socket failed [%d]", error);
        return -1;
    }
    m_hSocket = fd;
    m_type = type == SOCK_DGRAM ? Datagram : Stream;
    return 0;
}

// A second call does nothing, as the handle is already INVALID_SOCKET. The derived TCP channels
// set the abortive close before they come here.
void CFSHandleContext::close_handle() {
    if (m_hSocket != INVALID_SOCKET) {
        ::shutdown(m_hSocket, SHUT_RDWR);
        if (::close(m_hSocket) == 0) {
            report_error("socket %04u: closed", static_cast<unsigned>(m_hSocket));
            set_socket_error(0);
            errno = 0;
        } else {
            const int error = errno;
            report_error("socket %04u: closed with error [%d]", static_cast<unsigned>(m_hSocket), error);
            set_socket_error(static_cast<uint32_t>(error));
        }
        m_state = Closed;
    }
    // Forgotten even when close() fails: Linux has released the number by then and may give it to
    // another thread, so a retry could close a foreign descriptor. The destructor's assert relies
    // on this too.
    m_hSocket = INVALID_SOCKET;
}

// ---- CFSChannel ----

CFSChannel::CFSChannel(uint32_t id, uint64_t max_io, ravn::rpc::Clock& clock)
    : m_sizeMaxIO(max_io),
      m_id(id),
      m_lastActivity(clock.monotonic_ms()),
      m_recvBuffer(new uint8_t[2 * max_io]),
      m_sendBuffer(new uint8_t[max_io]) {}

// Frees the buffers but does not close the socket; close_handle must have run before, or the
// assert in the base destructor fires.
CFSChannel::~CFSChannel() = default;

// For TCP only: TCP_NODELAY fails on a datagram socket, so the UDP and multicast channels set
// their own options. On failure the socket stays open for close_handle.
int CFSChannel::SetOptions() {
    set_abortive_close(m_hSocket);
    const int on = 1;
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return fail_with_errno();
    // Without this the kernel could delay a small message until earlier ones are acknowledged.
    // Holding back is chosen per send with MSG_MORE instead.
    if (setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail_with_errno();
    if (set_nonblocking(m_hSocket) != 0) return fail_with_errno();
    return 0;
}

// Asks for kernel buffers of ten times the I/O limit: 655360 bytes for a stream, 10240 for
// multicast. A refusal is recorded but does not stop the channel. Datagram channels become
// Connected too, because Send and Receive do nothing in other states.
int CFSChannel::StartCommunication() {
    const int size = static_cast<int>(10 * m_sizeMaxIO);
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) set_socket_error(static_cast<uint32_t>(errno));
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) set_socket_error(static_cast<uint32_t>(errno));
    m_state = Connected;
    return 0;
}

int64_t CFSChannel::send(const buffer_desc& buf) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    const int flags = MSG_NOSIGNAL | (m_sendMore ? MSG_MORE : 0);
    const ssize_t n = ::send(m_hSocket, buf.data, std::min(buf.length, m_sizeMaxIO), flags);
    // Remembers whether the bytes just taken may still be waiting in the kernel for more, which
    // flush_held_back later resolves. A send that moved nothing leaves the mark as it was.
    if (n > 0) m_heldBack = m_sendMore;
    if (n >= 0) return n;
    if (no_bytes_now(errno)) return 0;
    return fail_with_errno();
}

int64_t CFSChannel::receive(const buffer_desc& buf) {
    const ssize_t n = ::recv(m_hSocket, buf.data, buf.length, 0);
    if (n > 0) {
        m_recvCount += static_cast<uint64_t>(n);
        return n;
    }
    if (n == 0) {
        // recv() also returns 0 when asked for 0 bytes, so only a non-empty request proves that
        // the peer has closed.
        if (buf.length != 0) m_peerClosed = true;
        return 0;
    }
    if (no_bytes_now(errno)) return 0;
    return fail_with_errno();
}

int CFSChannel::Send() {
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    m_sendShort = false;
    if (m_state != Connected || m_sendCount == 0) {
        m_writePending = false;
        return 0;
    }
    const int64_t sent = send({m_sendCount, m_sendBuffer.get()});
    if (sent < 0) {
        // After a failure everything queued is discarded, so nothing is retried on this channel.
        m_sendCount = 0;
        return -1;
    }
    // With 1000 bytes queued and 600 taken, the last 400 move to the front and m_sendShort is set,
    // which keeps PostDataNow from sending until the worker has tried again.
    const uint64_t drop = std::min<uint64_t>(static_cast<uint64_t>(sent), m_sendCount);
    std::memmove(m_sendBuffer.get(), m_sendBuffer.get() + drop, m_sendCount - drop);
    m_sendCount -= drop;
    m_sendShort = m_sendCount != 0;
    // Stays set even if the buffer has just emptied; the next Send finds nothing queued and clears
    // it.
    m_writePending = true;
    return 0;
}

// Queues the bytes, then tries to send on the poster's own thread. sent becomes true only if the
// whole buffer left, earlier bytes included; a result of 0 with sent false leaves the rest to the
// worker.
int CFSChannel::PostDataNow(const void* bytes, uint64_t n, bool owed, bool& sent) {
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    sent = false;
    // Compared with the room left, because m_sendCount + n could overflow for a huge n; the count
    // stays within m_sizeMaxIO, so the subtraction cannot wrap. With 60000 of 65536 bytes queued,
    // 5536 fit and 5537 are refused, leaving the buffer unchanged.
    if (n > m_sizeMaxIO - m_sendCount) return FCS_NO_ROOM;
    if (n != 0) std::memcpy(m_sendBuffer.get() + m_sendCount, bytes, n);
    m_sendCount += n;
    m_sendMore = false;
    // A short send waits for the worker's poll; bytes held back by a send
    // marked more, and their flush, stay the worker's.
    if (m_state == Connected && !is_datagram() && !m_heldBack && !m_sendShort.load()) {
        const uint64_t count = m_sendCount;
        const ssize_t put = ::send(m_hSocket, m_sendBuffer.get(), std::min(count, m_sizeMaxIO), MSG_NOSIGNAL);
        // A failure is the worker's to find and report, as for its own sends.
        if (put > 0) {
            const uint64_t moved = std::min<uint64_t>(static_cast<uint64_t>(put), count);
            std::memmove(m_sendBuffer.get(), m_sendBuffer.get() + moved, count - moved);
            m_sendCount -= moved;
            sent = m_sendCount == 0;
        }
    }
    // Left marked (the message's header marked it) only when the worker has
    // something to do: otherwise it would poll for a write it need not make.
    m_writePending = !sent || owed;
    return 0;
}

int CFSChannel::OnSendComplete(uint64_t& pending) {
    // A poster in the buffer sends what it posted itself or wakes the worker
    // afterwards: waiting for it here would only stall the worker's pass.
    std::unique_lock<std::recursive_mutex> guard(m_sendLock, std::try_to_lock);
    if (!guard.owns_lock()) return kSendBusy;
    // The amount queued before this send, not what remains after it; it is left untouched when
    // kSendBusy is returned.
    pending = m_sendCount;
    // Send takes m_sendLock again on this thread, which works only because the mutex is recursive.
    return Send();
}

// Does not lock: the caller holds m_recvLock, as OnReceiveComplete does. A result of 0 means no
// bytes were read; a closed peer shows in m_peerClosed instead.
int64_t CFSChannel::Receive() {
    // Stopping at m_sizeMaxIO unread bytes keeps the next read inside the double-sized buffer:
    // 65535 unread plus 65536 new end at 131071 of 131072. Further data waits in the socket until
    // the reader catches up.
    if (m_state != Connected || m_recvCount >= m_sizeMaxIO) return 0;
    return receive({m_sizeMaxIO, m_recvBuffer.get() + m_recvCount});
}

// Two counts come back: got is what this pass read, the return value is everything unread, older
// bytes included. For UDP the latter also counts the record headers.
int64_t CFSChannel::OnReceiveComplete(int64_t& got) {
    std::lock_guard<std::recursive_mutex> guard(m_recvLock);
    got = Receive();
    if (got < 0) return -1;
    assert(recv_size() <= m_sizeMaxIO * 2 && "recv_size() <= m_sizeMaxIO * 2");
    return static_cast<int64_t>(m_recvCount);
}

int CFSChannel::PostData(const void* bytes, uint64_t n, bool more) {
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    if (n > m_sizeMaxIO - m_sendCount) return FCS_NO_ROOM;
    if (n != 0) std::memcpy(m_sendBuffer.get() + m_sendCount, bytes, n);
    m_sendCount += n;
    // The latest post decides for all that is queued: a final part posted with more false lets the
    // earlier parts go out with it.
    m_sendMore = more;
    m_writePending = true;
    return 0;
}

// All or nothing: with fewer than n bytes unread it consumes none and returns FCS_NO_ROOM, so the
// caller can ask again after the next receive.
int CFSChannel::GetData(void* buffer, uint64_t n) {
    std::lock_guard<std::recursive_mutex> guard(m_recvLock);
    if (m_recvCount < n) return FCS_NO_ROOM;
    if (n != 0) std::memcpy(buffer, m_recvBuffer.get(), n);
    std::memmove(m_recvBuffer.get(), m_recvBuffer.get() + n, m_recvCount - n);
    m_recvCount -= n;
    return 0;
}

// Consumes nothing. A null buffer only asks for the unread count. Asking for 100 bytes when 40 are
// unread copies 40, sets n to 40 and returns FCS_NO_ROOM.
int CFSChannel::PeekData(void* buffer, uint64_t& n) {
    std::lock_guard<std::recursive_mutex> guard(m_recvLock);
    if (buffer == nullptr) {
        n = m_recvCount;
        return 0;
    }
    int result = 0;
    if (n > m_recvCount) {
        n = m_recvCount;
        result = FCS_NO_ROOM;
    }
    if (n != 0) std::memcpy(buffer, m_recvBuffer.get(), n);
    return result;
}

int CFSChannel::ResetRecvData(uint64_t n) {
    std::lock_guard<std::recursive_mutex> guard(m_recvLock);
    // Zero means everything, and so does a count beyond what is unread; dropping 10 of 50 bytes
    // moves the other 40 to the front.
    if (n == 0 || n > m_recvCount) n = m_recvCount;
    std::memmove(m_recvBuffer.get(), m_recvBuffer.get() + n, m_recvCount - n);
    m_recvCount -= n;
    return 0;
}

int CFSChannel::ResetSendData(uint64_t n) {
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    assert(n <= send_size() && "size <= send_size()");
    // Zero empties the buffer. The write mark is left alone; the next Send clears it if nothing is
    // queued.
    if (n == 0 || n > m_sendCount) n = m_sendCount;
    std::memmove(m_sendBuffer.get(), m_sendBuffer.get() + n, m_sendCount - n);
    m_sendCount -= n;
    return 0;
}

uint64_t CFSChannel::send_size() const {
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    return m_sendCount;
}

void CFSChannel::flush_held_back() {
    // Only the worker sends, so only it sets the mark: no lock to look at it,
    // nor at bytes posted since.
    if (!m_heldBack || m_sendCount.load(std::memory_order_relaxed) != 0) return;
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    // Checked again under the lock, since a post may have arrived in between; the send of those
    // bytes then settles the mark.
    if (m_sendCount != 0) return;
    m_heldBack = false;
    m_sendMore = false;
    // Setting the option again pushes what the socket holds.
    const int on = 1;
    if (m_hSocket != INVALID_SOCKET) (void)setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ---- accepted and outgoing TCP ----

CFSAcceptChannel::CFSAcceptChannel(uint32_t id, ravn::rpc::Clock& clock) : CFSChannel(id, kStreamMaxIO, clock) {}

// Sets the reset on close again, so it does not depend on SetOptions having run. An invalid handle
// is skipped, which lets this be called twice.
void CFSAcceptChannel::close_handle() {
    set_abortive_close(m_hSocket);
    CFSChannel::close_handle();
}

// Takes one waiting connection. If the peer has gone meanwhile, the non-blocking listener yields
// an error here instead of waiting.
int CFSAcceptChannel::Create(int listening_socket) {
    m_peerLength = sizeof m_peer;
    const int fd = ::accept4(listening_socket, reinterpret_cast<sockaddr*>(&m_peer), &m_peerLength, SOCK_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    m_hSocket = fd;
    m_type = Stream;
    // Needed for non-blocking mode as well: on Linux an accepted socket does not inherit it from
    // the listener. After a failure the descriptor is still held and close_handle must release it.
    if (SetOptions() != 0) return -1;
    return StartCommunication();
}

CFSConnectChannel::CFSConnectChannel(uint32_t id, ravn::rpc::Clock& clock) : CFSChannel(id, kStreamMaxIO, clock) {
    m_context.sin_family = AF_INET;
}

void CFSConnectChannel::close_handle() {
    set_abortive_close(m_hSocket);
    CFSChannel::close_handle();
}

// Success means only that the connect has begun; Send and Receive stay idle until the state
// becomes Connected. The options come first because connect() would otherwise block.
int CFSConnectChannel::Create(const char* host, uint16_t port) {
    if (create_handle(SOCK_STREAM, 0) != 0) return -1;
    if (SetOptions() != 0) return -1;
    m_target = any_address(port);
    m_targetLength = sizeof m_target;
    if (!resolve_ipv4(host, m_target.sin_addr)) {
        // The resolver reports its own codes rather than errno values, so one fixed errno stands
        // for each failed lookup.
        set_socket_error(static_cast<uint32_t>(EHOSTUNREACH));
        return -1;
    }
    return AsyncConnect();
}

int CFSConnectChannel::AsyncConnect() {
    if (::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&m_target), m_targetLength) != 0 && errno != EINPROGRESS)
        return fail_with_errno();
    // Set even when connect() succeeds at once, so both outcomes continue from the same state.
    m_state = Connecting;
    return 0;
}

// ---- UDP ----

CFSUDPChannel::CFSUDPChannel(uint32_t id, ravn::rpc::Clock& clock) : CFSChannel(id, kStreamMaxIO, clock) {}

// The address is ignored and the socket is bound on all interfaces.
int CFSUDPChannel::Create(const char* /*address*/, uint16_t port) {
    if (create_handle(SOCK_DGRAM, 0) != 0) return -1;
    const sockaddr_in addr = any_address(port);
    if (::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_with_errno();
    if (set_nonblocking(m_hSocket) != 0) return fail_with_errno();
    StartCommunication();
    // Clears what StartCommunication may have recorded about buffer sizes, which does not count as
    // a failure of Create.
    set_socket_error(0);
    return 0;
}

// Sends the first record; answers the bytes the caller drops: the whole
// record once it has left, or failed (socketerror set), else 0.
int64_t CFSUDPChannel::send(const buffer_desc& buf) {
    FCSUdpRecord record;
    if (buf.length < sizeof record) return FCS_TOO_LARGE;
    std::memcpy(&record, buf.data, sizeof record);
    // Widened to 64 bits so that a length near 0xFFFFFFFF cannot wrap the sum and slip past the
    // check below.
    const uint64_t whole = sizeof record + uint64_t{record.length};
    if (whole > buf.length || record.sent > record.length) {
        // A record that does not fit what was posted cannot be sent; drop it all.
        set_socket_error(static_cast<uint32_t>(EMSGSIZE));
        return static_cast<int64_t>(buf.length);
    }
    const uint64_t rest = std::min<uint64_t>(record.length - record.sent, m_sizeMaxIO);
    const ssize_t n = ::sendto(m_hSocket, buf.data + sizeof record + record.sent, rest, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&record.address), sizeof record.address);
    if (n < 0) {
        if (no_bytes_now(errno)) return 0;
        set_socket_error(static_cast<uint32_t>(errno));
        // Returning -1 would make Send discard the later records too; this drops only the one that
        // failed.
        return static_cast<int64_t>(whole);
    }
    record.sent += static_cast<uint32_t>(n);
    // Progress is kept in the queued header, copied bytewise because records need not be aligned.
    // While the record is incomplete, 0 keeps it in the buffer and the next call resumes at
    // record.sent.
    std::memcpy(buf.data, &record, sizeof record);
    return record.sent >= record.length ? static_cast<int64_t>(whole) : 0;
}

// Reads one datagram behind a record header. One that does not fit the space
// left is read and dropped (socketerror EMSGSIZE).
int64_t CFSUDPChannel::receive(const buffer_desc& /*buf*/) {
    FCSUdpRecord record{};
    const uint64_t space = 2 * m_sizeMaxIO - m_recvCount;
    if (space <= sizeof record) return 0;
    uint8_t* data = m_recvBuffer.get() + m_recvCount + sizeof record;
    const uint64_t room = space - sizeof record;
    socklen_t length = sizeof record.address;
    // MSG_TRUNC returns the datagram's real length even when it was cut. With room for 500 bytes,
    // one of 800 gives 800 and is refused; m_recvCount has not moved, so the next read overwrites
    // the fragment.
    const ssize_t n = ::recvfrom(m_hSocket, data, room, MSG_TRUNC, reinterpret_cast<sockaddr*>(&record.address), &length);
    if (n < 0) {
        // Errors are recorded but not returned as -1, so one bad receive does not make
        // OnReceiveComplete fail.
        if (!no_bytes_now(errno)) set_socket_error(static_cast<uint32_t>(errno));
        return 0;
    }
    if (static_cast<uint64_t>(n) > room) {
        set_socket_error(static_cast<uint32_t>(EMSGSIZE));
        return 0;
    }
    record.length = static_cast<uint32_t>(n);
    // The header is written last because the length is known only now; the payload already lies in
    // its place behind it.
    std::memcpy(m_recvBuffer.get() + m_recvCount, &record, sizeof record);
    m_recvCount += sizeof record + record.length;
    // An empty datagram returns 0 yet adds a bare header, so the unread count, not this value,
    // shows that something arrived.
    return n;
}

// ---- multicast ----

CFSMulticastChannel::CFSMulticastChannel(uint32_t id, ravn::rpc::Clock& clock) : CFSChannel(id, kMulticastMaxIO, clock) {}

int CFSMulticastChannel::Create(const char* group, uint16_t port) {
    if (create_handle(SOCK_DGRAM, 0) != 0) return -1;
    const unsigned char loop = 1;
    // Lets members of the group on this same host receive what is sent here.
    if (setsockopt(m_hSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return fail_with_errno();
    const int on = 1;
    // Must precede bind(), so that several sockets on this host can share the group's port.
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_with_errno();
    m_address = any_address(port);
    if (group == nullptr || inet_pton(AF_INET, group, &m_address.sin_addr) != 1) {
        set_socket_error(static_cast<uint32_t>(EINVAL));
        return -1;
    }
    // Bound to any address, while m_address keeps the group as the destination for send.
    const sockaddr_in local = any_address(port);
    if (::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail_with_errno();
    ip_mreq membership{};
    membership.imr_multiaddr = m_address.sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(m_hSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return fail_with_errno();
    StartCommunication();
    set_socket_error(0);
    return 0;
}

int64_t CFSMulticastChannel::send(const buffer_desc& buf) {
    // One call makes one datagram of at most 1024 bytes, so posts that were queued together travel
    // merged.
    const ssize_t n = ::sendto(m_hSocket, buf.data, std::min(buf.length, m_sizeMaxIO), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address);
    if (n >= 0) return n;
    if (no_bytes_now(errno)) return 0;
    return fail_with_errno();
}

int64_t CFSMulticastChannel::receive(const buffer_desc& buf) {
    socklen_t length = sizeof m_address;
    const ssize_t n = ::recvfrom(m_hSocket, buf.data, buf.length, 0, reinterpret_cast<sockaddr*>(&m_address), &length);
    // Zero is an empty datagram here, not the end of a connection, so m_peerClosed is not touched.
    if (n >= 0) {
        m_recvCount += static_cast<uint64_t>(n);
        return n;
    }
    if (no_bytes_now(errno)) return 0;
    return fail_with_errno();
}

// ---- CFSPort ----

int CFSPort::Create(uint16_t port, const char* bind_address) {
    if (create_handle(SOCK_STREAM, 0) != 0) return -1;
    // A server that closed its connections first leaves them in TIME_WAIT on
    // its port for a minute: started again, it must still get that port.
    // Another listener on it is refused all the same.
    const int on = 1;
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_with_errno();
    sockaddr_in addr = any_address(port);
    // A null address listens on all interfaces; otherwise it must be in dotted form, as names are
    // not looked up.
    if (bind_address != nullptr && inet_pton(AF_INET, bind_address, &addr.sin_addr) != 1) {
        set_socket_error(static_cast<uint32_t>(EINVAL));
        return -1;
    }
    if (::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_with_errno();
    // With port 0 the kernel picks a free port at bind(); it is read back into addr so that m_port
    // holds the real number.
    if (port == 0) {
        socklen_t length = sizeof addr;
        if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return fail_with_errno();
    }
    // Non-blocking, so a connection reset between poll() and accept() cannot
    // stall the worker.
    if (set_nonblocking(m_hSocket) != 0) return fail_with_errno();
    if (::listen(m_hSocket, 128) != 0) return fail_with_errno();
    m_port = ntohs(addr.sin_port);
    m_state = Listening;
    set_socket_error(0);
    return 0;
}

// Clears the port number as well, which close_handle does not do.
void CFSPort::StopListen() {
    close_handle();
    m_port = 0;
}
