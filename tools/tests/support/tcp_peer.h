// A plain blocking TCP client on 127.0.0.1 for byte-exact checks, and a
// listening endpoint a test accepts on itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// rcvbuf > 0 sets a small receive buffer before connecting (a slow peer).
inline int tcp_connect(uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (rcvbuf > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on 127.0.0.1 (port 0: any); the descriptor, and the port in *port.
inline int tcp_listen(uint16_t *port, uint16_t want = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_address(want);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  if (port)
    *port = ntohs(a.sin_port);
  return fd;
}

inline bool send_all(int fd, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t k = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// Reads n bytes or until the deadline or the end; what came.
inline std::vector<uint8_t> recv_bytes(int fd, size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                                       size_t chunk = 65536, std::chrono::microseconds pause = {}) {
  std::vector<uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(chunk);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      break;
    const ssize_t k = ::recv(fd, buf.data(), std::min(chunk, n - out.size()), 0);
    if (k <= 0)
      break;
    out.insert(out.end(), buf.begin(), buf.begin() + k);
    if (pause.count())
      std::this_thread::sleep_for(pause);
  }
  return out;
}

// True when the peer ends the connection (orderly or by reset) within the limit.
inline bool ends_within(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0)
      return true;
  }
}

}  // namespace tooltest
