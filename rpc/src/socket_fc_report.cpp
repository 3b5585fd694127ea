/*
 * Keeps the process-wide error code and error text, and turns IPv4 socket addresses into
 * "host:port" text. The code is stored and loaded atomically while the text is written under a
 * mutex, so the two are updated independently. Both socket-name calls go through one helper, which
 * ends in the same formatter as direct callers use.
 */
#include "socket_fc_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ravn/rpc/rpc_types.h"

extern "C" {
RAVN_RPC_EXPORT uint32_t socketerror = 0;
RAVN_RPC_EXPORT char szError[FCS_ERROR_TEXT_SIZE] = {};
}

namespace ravn::rpc {

namespace {
// Built on first use, so a report made during static initialisation still finds a constructed
// mutex.
std::mutex& error_text_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

// Relaxed order suffices for the bare number; it publishes no other data, szError included.
void set_socket_error(uint32_t error) { std::atomic_ref<uint32_t>(socketerror).store(error, std::memory_order_relaxed); }

uint32_t socket_error() { return std::atomic_ref<uint32_t>(socketerror).load(std::memory_order_relaxed); }

void report_error(const char* format, ...) {
    std::lock_guard<std::mutex> guard(error_text_lock());
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit and still ends in a null.
    std::vsnprintf(szError, sizeof szError, format, args);
    va_end(args);
}

}  // namespace ravn::rpc

namespace {
void write_unknown(char* szAddr, unsigned size) {
    if (szAddr != nullptr && size != 0) std::snprintf(szAddr, size, "<unknown>");
}

using name_query = int (*)(int, sockaddr*, socklen_t*);

char* query_name(name_query query, int sock, char* szAddr, unsigned size) {
    assert(szAddr && "szAddr");
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The kernel writes the real address length to len, so an IPv6 socket fails here, as does an
    // unconnected one asked for its peer.
    if (query(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len != sizeof addr || addr.sin_family != AF_INET) {
        write_unknown(szAddr, size);
        return szAddr;
    }
    return FCSAddrToString(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, szAddr, size);
}
}  // namespace

extern "C" {

RAVN_RPC_EXPORT char* FCSAddrToString(const sockaddr* addr, int addrlen, char* szAddr, unsigned size) {
    assert(addrlen == sizeof(sockaddr_in) && "addrlen == sizeof(SOCKADDR_IN)");
    assert(addr && szAddr && "addr && szAddr");
    // With NDEBUG the asserts vanish and this check takes over.
    if (addr == nullptr || addrlen != static_cast<int>(sizeof(sockaddr_in))) {
        write_unknown(szAddr, size);
        return szAddr;
    }
    if (szAddr == nullptr || size == 0) return szAddr;
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    char dotted[INET_ADDRSTRLEN];
    const char* host = inet_ntop(AF_INET, &in.sin_addr, dotted, sizeof dotted);
    std::snprintf(szAddr, size, "%s:%u", host != nullptr ? host : "<unknown>", static_cast<unsigned>(ntohs(in.sin_port)));
    return szAddr;
}

RAVN_RPC_EXPORT char* FCSGetSockName(int sock, char* szAddr, unsigned size) {
    return query_name(getsockname, sock, szAddr, size);
}

RAVN_RPC_EXPORT char* FCSGetPeerName(int sock, char* szAddr, unsigned size) {
    return query_name(getpeername, sock, szAddr, size);
}

}  // extern "C"
