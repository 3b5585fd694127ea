/*
 * Drives the bus over one outgoing TCP connection. The maker tries to connect once; after that the
 * message loop owns the link, connecting again when it is down and feeding received bytes to the
 * bus connection. Sender threads see only the atomic socket and the linked flag, which the loop
 * sets after a new socket is ready. A lost link ends the loop call, and calling it again
 * reconnects.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "clock.h"
#include "tcp_socket.h"
#include "tulp/driver_tcp.h"

namespace {

constexpr int32_t unlinked_error = 10;
constexpr uint32_t reconnect_pause_us = 100000;

struct tulp_driver_tcp_client : tulp_driver_basic {
  const tulp_driver_event_vtrable* events;
  void* user;
  std::atomic<int> sock;
  sockaddr_in server;
  std::atomic<uint8_t> linked;
  std::atomic<uint8_t> running;
};

tulp_driver_tcp_client* as_client(tulp_driver_basic* d) {
  return static_cast<tulp_driver_tcp_client*>(d);
}

// A fresh socket per attempt: a socket whose connect failed is not reused.
bool connect_new_socket(tulp_driver_tcp_client* self) {
  // The exchange leaves -1 behind, so a failed attempt does not lead to the old descriptor being
  // closed twice.
  const int old = self->sock.exchange(-1);
  if (old >= 0) close(old);
  const int fd = tulp::tcp::open_socket();
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&self->server), sizeof self->server) != 0) {
    close(fd);
    return false;
  }
  // Only after connect has succeeded, because a non-blocking connect can return before the link is
  // up.
  tulp::tcp::set_nonblocking(fd);
  tulp::tcp::set_nodelay(fd);
  self->sock = fd;
  return true;
}

void client_destroy(tulp_driver_basic* d) {
  auto* self = as_client(d);
  if (self->sock >= 0) close(self->sock);
  delete self;
}

bool client_is_linkup(tulp_driver_basic* d) { return as_client(d)->linked != 0; }

void client_stop(tulp_driver_basic* d) { as_client(d)->running = 0; }

// A frame cut off halfway leaves the peer's stream out of step, so the connection is ended in that
// case; if nothing was written it stays usable. Either way the caller gets `failed`.
int32_t client_write(int fd, dearray_t* frame, uint32_t time_limit_us, int32_t failed) {
  const auto w = tulp::tcp::send_frame(fd, frame, time_limit_us, 118);
  if (w == tulp::tcp::written::all) return 0;
  if (w == tulp::tcp::written::partial) tulp::tcp::end_after_partial(fd);
  return failed;
}

int32_t client_send(tulp_driver_basic* d, uint32_t, dearray_t* frame, uint32_t time_limit_us) {
  auto* self = as_client(d);
  if (!self->linked) return unlinked_error;
  return client_write(self->sock, frame, time_limit_us, unlinked_error);
}

// Replies go to the socket stored in the record's first four bytes, not to self->sock. Returns 10
// without a link and 1 for a short record or a failed write.
int32_t client_response(tulp_driver_basic* d, const tulp_protocol_request* record,
                        dearray_t* frame, uint32_t time_limit_us) {
  auto* self = as_client(d);
  if (!self->linked) return unlinked_error;
  if (record->data.length < 4) return 1;
  int fd;
  std::memcpy(&fd, record->data.data, sizeof fd);
  return client_write(fd, frame, time_limit_us, 1);
}

int32_t client_message_loop(tulp_driver_basic* d, tulp_connect* c) {
  auto* self = as_client(d);
  // The maker may have connected already, but it had no connection to report; the event is made up
  // for here.
  if (self->linked) tulp::tcp::notify(self->events, self->user, true, c);
  // client_stop only clears the flag, so it takes effect between two receive passes or after a
  // reconnect pause.
  while (self->running) {
    if (!self->linked) {
      if (!connect_new_socket(self)) {
        tulp::clock::sleep_us(reconnect_pause_us);
        continue;
      }
      std::printf("[INFO]: reconnect success.\r\n");
      std::fflush(stdout);
      self->linked = 1;
      tulp::tcp::notify(self->events, self->user, true, c);
    }
    // The connection is reset so that half a frame from the old link does not precede the next
    // one's bytes. The socket number stays in self->sock until connect_new_socket or
    // client_destroy closes it.
    if (tulp::tcp::receive_pass(self->sock, c) == tulp::tcp::pass::closed) {
      tulp_connect_reset(c);
      tulp::tcp::print_close(self->server);
      self->linked = 0;
      tulp::tcp::notify(self->events, self->user, false, c);
      return 0;
    }
  }
  if (self->linked) {
    tulp::tcp::notify(self->events, self->user, false, c);
    self->linked = 0;
  }
  return 0;
}

const tulp_driver_ops client_ops = {client_destroy, client_is_linkup, client_stop,
                                    client_send,    client_response,  client_message_loop};

}  // namespace

// Returns null for an unreadable address or when no socket can be made. A refused connect is no
// failure: the driver comes back with linked at 0 and the loop tries again.
tulp_driver_basic* tulp_driver_create_tcp_client(const char* address, uint16_t port,
                                                 const tulp_driver_event_vtrable* events,
                                                 void* user) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (inet_pton(AF_INET, address != nullptr ? address : "0.0.0.0", &server.sin_addr) != 1)
    return nullptr;
  auto* self = new (std::nothrow) tulp_driver_tcp_client;
  if (self == nullptr) return nullptr;
  self->ops = &client_ops;
  self->events = events;
  self->user = user;
  self->server = server;
  self->linked = 0;
  self->running = 1;
  // A socket must exist; the host program goes on when it cannot (the maker answers null).
  const int fd = tulp::tcp::open_socket();
  if (fd < 0) {
    std::printf("[ERR@%s(%d)]: socket_cli_init err.\r\n", "tulp_driver_tcp_client", 73);
    std::fflush(stdout);
    delete self;
    return nullptr;
  }
  self->sock = fd;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    tulp::tcp::set_nonblocking(fd);
    tulp::tcp::set_nodelay(fd);
    self->linked = 1;
  }
  return self;
}
