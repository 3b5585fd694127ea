// What the two TCP drivers share: sockets, the frame send routine and one receive pass.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "tulp/bus.h"

namespace tulp::tcp {

// A new TCP socket, or -1 after printing the socket error line.
int open_socket();
// Non-blocking mode; failures are printed and otherwise ignored.
void set_nonblocking(int fd);
// Every frame is sent at once, never held back for an acknowledgement.
void set_nodelay(int fd);

// Keep-alive probes after a minute of silence, so a vanished peer is noticed.
void set_keepalive(int fd);
// "a.b.c.d" of the address.
std::string dotted(const sockaddr_in& a);

enum class written { all, none, partial };
// Writes the whole frame within `time_limit_us`; `warn_line` is the source line the
// "send again." warning shows.
written send_frame(int fd, const dearray_t* frame, uint32_t time_limit_us, int warn_line);
// After a frame was cut off the peer's stream is out of step for good: end the connection
// (its message loop then takes the close path).
void end_after_partial(int fd);

enum class pass { data, closed, idle };
// One receive pass of a message loop: wait up to 500 ms, hand what comes to the connection,
// clear it after an overflow and report the idle poll to its user data.
pass receive_pass(int fd, tulp_connect* connection);

// Tells the driver's user that a peer came or went.
inline void notify(const tulp_driver_event_vtrable* events, void* user, bool open,
                   tulp_connect* connection) {
  if (events == nullptr) return;
  auto cb = open ? events->on_open : events->on_close;
  if (cb != nullptr) cb(user, connection);
}

// "communicate a.b.c.d[port] close."
void print_close(const sockaddr_in& peer);

}  // namespace tulp::tcp
