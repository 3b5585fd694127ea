#include "tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "clock.h"

namespace tulp::tcp {

namespace {
void print_err(const char* text, const char* function, int line) {
  std::printf("[ERR@%s(%d)]: %s\r\n", function, line, text);
  std::fflush(stdout);
}
}  // namespace

int open_socket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) print_err("socket error.", "socket_init", 67);
  return fd;
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    print_err("fcntl F_GETFL err.", "socket_set_nonblocking", 99);
    return;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    print_err("fcnt F_SETFL, err.", "socket_set_nonblocking", 103);
}

void set_nodelay(int fd) {
  // A message longer than one frame leaves as two writes: without this the
  // second would wait for the peer's (delayed) acknowledgement of the first.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_keepalive(int fd) {
  // A vanished peer would otherwise hold its worker (and its card handle) for good.
  const int one = 1, idle_s = 60, interval_s = 10, probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

written send_frame(int fd, const dearray_t* frame, uint32_t time_limit_us, int warn_line) {
  const uint64_t start = clock::now_us();
  const uint32_t n = frame->length;
  uint32_t done = 0;
  while (done < n) {
    const ssize_t r = send(fd, frame->data + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;  // the connection is gone: waiting out the limit cannot help
    } else if (r < 1) {
      // Wait for room, at most 1 ms at a time.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1);
    } else {
      done += static_cast<uint32_t>(r);
      if (done == n) break;
      std::printf("[WRN@%s(%d)]: send again.\r\n", "__send", warn_line);
      std::fflush(stdout);
    }
    if (clock::now_us() - start > time_limit_us) break;
  }
  if (done == n) return written::all;
  return done == 0 ? written::none : written::partial;
}

void end_after_partial(int fd) { shutdown(fd, SHUT_RDWR); }

pass receive_pass(int fd, tulp_connect* c) {
  uint32_t room = 0;
  uint8_t* at = tulp_connect_rx_getbuff(c, &room);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 500) > 0) {
    const ssize_t n = recv(fd, at, room, 0);
    if (n > 0) {
      tulp_connect_request_prepare(c, static_cast<uint32_t>(fd));
      tulp_connect_rx_join(c, static_cast<uint32_t>(n));
      return pass::data;
    }
    // A reset connection stays readable; treating it as idle would spin on it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return pass::closed;
  }
  if (c->error != 0) tulp_connect_clear(c);
  if (c->user != nullptr) c->user->timeout(c);
  return pass::idle;
}

void print_close(const sockaddr_in& peer) {
  std::printf("communicate %s[%d] close.\r\n", dotted(peer).c_str(), ntohs(peer.sin_port));
  std::fflush(stdout);
}

}  // namespace tulp::tcp
