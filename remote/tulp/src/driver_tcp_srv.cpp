/*
 * Serves the bus over a listening TCP socket with as many clients at once as there are threads in
 * the message loop. Each thread accepts one client, feeds its bytes to its own bus connection
 * until the client leaves, then looks for the next. The threads share the listener and the client
 * set under one lock, which sends also hold. After a stop each loop closes its client, and the
 * first one out closes the listener for all.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "driver_tcp_internal.h"
#include "tcp_socket.h"
#include "tulp/driver_tcp.h"

namespace {

// As a connection id in server_send, addresses every connected client.
constexpr uint32_t all_clients = 0xFFFFFFFF;

struct tulp_driver_tcp_server : tulp_driver_basic {
  const tulp_driver_event_vtrable* events;
  void* user;
  std::mutex lock;  // the listener's polling and the client set
  // -1 once a loop has finished; the other loops read that as the sign to leave.
  int listener;
  std::set<int> clients;
  std::atomic<uint8_t> running;
  sockaddr_in bound;
};

tulp_driver_tcp_server* as_server(tulp_driver_basic* d) {
  return static_cast<tulp_driver_tcp_server*>(d);
}

void print_err(const char* text, const char* function, int line) {
  std::printf("[ERR@%s(%d)]: %s\r\n", function, line, text);
  std::fflush(stdout);
}

void server_destroy(tulp_driver_basic* d) {
  auto* self = as_server(d);
  if (self->listener >= 0) close(self->listener);  // no loop ever finished
  delete self;
}

bool server_is_linkup(tulp_driver_basic* d) {
  auto* self = as_server(d);
  std::lock_guard lock(self->lock);
  return !self->clients.empty();
}

void server_stop(tulp_driver_basic* d) { as_server(d)->running = 0; }

// Ends the connection when only part of a frame went out, since the client could not find the next
// frame's start.
int32_t write_to(int fd, dearray_t* frame, uint32_t time_limit_us) {
  const auto w = tulp::tcp::send_frame(fd, frame, time_limit_us, 107);
  if (w == tulp::tcp::written::all) return 0;
  if (w == tulp::tcp::written::partial) tulp::tcp::end_after_partial(fd);
  return 1;
}

int32_t server_send(tulp_driver_basic* d, uint32_t connection_id, dearray_t* frame,
                    uint32_t time_limit_us) {
  auto* self = as_server(d);
  // Held during the write too: close_client needs the same lock, so the descriptor cannot be
  // closed and its number given to a new client halfway through.
  std::lock_guard lock(self->lock);
  if (connection_id != all_clients) {
    // Only a connected client: the id must never name some other descriptor.
    if (self->clients.count(static_cast<int>(connection_id)) == 0) return 1;
    return write_to(static_cast<int>(connection_id), frame, time_limit_us);
  }
  // Stops at the first client that fails, so 1 can mean that some clients have the frame and
  // others do not. With no clients the result is 0.
  for (const int fd : self->clients)
    if (write_to(fd, frame, time_limit_us) != 0) return 1;
  return 0;
}

int32_t server_response(tulp_driver_basic*, const tulp_protocol_request* record,
                        dearray_t* frame, uint32_t time_limit_us) {
  // The client's socket is read from the first four bytes of the saved data, so a shorter record
  // cannot be answered.
  if (record->data.length < 4) return 1;
  int fd;
  std::memcpy(&fd, record->data.data, sizeof fd);
  return write_to(fd, frame, time_limit_us);
}

// Waits up to 1 ms for a client under the driver lock; -1 when none came.
int accept_client(tulp_driver_tcp_server* self, tulp_connect* c, sockaddr_in* peer) {
  std::lock_guard lock(self->lock);
  if (self->listener < 0) return -1;
  pollfd p{self->listener, POLLIN, 0};
  // The wait is kept to 1 ms because senders and the other threads need the lock held here.
  if (poll(&p, 1, 1) <= 0) return -1;
  socklen_t len = sizeof *peer;
  // Non-blocking, so a client that stops reading cannot hold a worker past the send limit.
  const int fd = accept4(self->listener, reinterpret_cast<sockaddr*>(peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Can happen even after poll reported a client, for instance when it has left again; the loop
  // simply tries once more.
  if (fd < 0) return -1;
  tulp::tcp::set_keepalive(fd);
  tulp::tcp::set_nodelay(fd);
  std::printf("accept %s[%d].\r\n", tulp::tcp::dotted(*peer).c_str(), ntohs(peer->sin_port));
  std::fflush(stdout);
  self->clients.insert(fd);
  // Reported with the driver lock held, so an event handler must not call server_send or
  // server_is_linkup here. The event for a closed client comes after the unlock.
  tulp::tcp::notify(self->events, self->user, true, c);
  return fd;
}

void close_client(tulp_driver_tcp_server* self, int fd, const sockaddr_in& peer, tulp_connect* c) {
  tulp::tcp::print_close(peer);
  {
    std::lock_guard lock(self->lock);
    // Close and erase belong under one lock: the kernel may reuse the number at once, and a later
    // erase would remove the new client's entry.
    close(fd);
    self->clients.erase(fd);
  }
  tulp::tcp::notify(self->events, self->user, false, c);
  // Last, so the event still sees the connection as the client left it, and the next client starts
  // with empty buffers.
  tulp_connect_reset(c);
}

// Runs on each worker thread with its own connection. The return value is 0 however the loop ends.
int32_t server_message_loop(tulp_driver_basic* d, tulp_connect* c) {
  auto* self = as_server(d);
  while (self->running) {
    sockaddr_in peer{};
    const int fd = accept_client(self, c, &peer);
    if (fd < 0) {
      std::lock_guard lock(self->lock);
      // No client within the wait and a closed listener both give -1; only the second ends the
      // loop.
      if (self->listener < 0) break;
      continue;
    }
    // Serve this client until it leaves; on stop it is closed too, not left open.
    while (true) {
      // The flag is read after each pass, so a stop waits for the current pass to return.
      if (tulp::tcp::receive_pass(fd, c) == tulp::tcp::pass::closed || !self->running) {
        close_client(self, fd, peer, c);
        break;
      }
    }
  }
  tulp_connect_reset(c);
  std::lock_guard lock(self->lock);
  // Several loops may arrive here; the first closes the listener and the -1 keeps the others and
  // server_destroy from closing it again.
  if (self->listener >= 0) {
    close(self->listener);
    self->listener = -1;
  }
  return 0;
}

const tulp_driver_ops server_ops = {server_destroy, server_is_linkup, server_stop,
                                    server_send,    server_response,  server_message_loop};

}  // namespace

tulp_driver_basic* tulp_driver_create_tcp_server_at(const char* bind_address, uint16_t port,
                                                    const tulp_driver_event_vtrable* events,
                                                    void* user) {
  const int fd = tulp::tcp::open_socket();
  if (fd < 0) return nullptr;
  const int one = 1;
  // Lets a restarted server bind the port while connections of the previous one are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, bind_address != nullptr ? bind_address : "0.0.0.0", &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    print_err("bind error.", "socket_bind", 129);
    close(fd);
    return nullptr;
  }
  if (listen(fd, 1) != 0) {
    print_err("listen error.", "socket_listen", 140);
    close(fd);
    return nullptr;
  }
  // A client can vanish between poll and accept4; on a blocking listener accept4 would then hang
  // with the driver lock held.
  tulp::tcp::set_nonblocking(fd);
  auto* self = new (std::nothrow) tulp_driver_tcp_server;
  if (self == nullptr) {
    close(fd);
    return nullptr;
  }
  self->ops = &server_ops;
  self->events = events;
  self->user = user;
  self->listener = fd;
  self->running = 1;
  socklen_t len = sizeof self->bound;
  // Asks the kernel for the real address, since a port of 0 is replaced by a free one at bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&self->bound), &len);
  return self;
}

tulp_driver_basic* tulp_driver_create_tcp_server(uint16_t port,
                                                 const tulp_driver_event_vtrable* events,
                                                 void* user) {
  return tulp_driver_create_tcp_server_at("0.0.0.0", port, events, user);
}

// The cast is unchecked, so `d` must come from one of the server makers. Answers false once a
// finished loop has closed the listener.
bool tulp_driver_tcp_server_address(tulp_driver_basic* d, sockaddr_in* out) {
  auto* self = as_server(d);
  std::lock_guard lock(self->lock);
  if (self->listener < 0) return false;
  *out = self->bound;
  return true;
}
