/*
 * Bridges a core and a raw socket: send runs on the core's thread, while a receiver thread,
 * started by the constructor and joined by the destructor, feeds core::receive.
 */
#include "ravnsim/r5/iface_link.h"

#include <cstdio>
#include <vector>

namespace ravnsim::r5 {

namespace {
// How long the receiver waits before it looks at its stop request.
constexpr int kReceivePollMs = 50;
}  // namespace

std::unique_ptr<iface_link> iface_link::open(core &r5, const std::string &interface, std::string *error) {
  std::unique_ptr<segment::raw_socket> socket = segment::raw_socket::open(interface, error);
  if (!socket) return nullptr;
  return std::unique_ptr<iface_link>(new iface_link(r5, std::move(socket)));
}

iface_link::iface_link(core &r5, std::unique_ptr<segment::raw_socket> socket)
    : r5_(r5), socket_(std::move(socket)) {
  // Frames can reach the receive ring before open returns, even before core::start.
  receiver_ = std::thread([this] { receive_loop(); });
}

iface_link::~iface_link() {
  // The join keeps the socket alive until the loop has left it; an idle receiver notices the flag
  // within about 50 ms.
  stop_.store(true);
  if (receiver_.joinable()) receiver_.join();
}

void iface_link::send(const uint8_t *frame, size_t length, uint64_t /*time_ns*/) {
  std::string error;
  // No retry: the core has already advanced the ring's consumer, so a failed frame is lost.
  if (!socket_->send(frame, length, &error))
    std::fprintf(stderr, "r5sim: send on %s: %s\n", socket_->interface().c_str(), error.c_str());
}

void iface_link::receive_loop() {
  std::vector<uint8_t> frame;
  std::string error;
  while (!stop_.load()) {
    switch (socket_->receive(frame, kReceivePollMs, &error)) {
      case segment::raw_socket::status::frame:
        r5_.receive(frame.data(), frame.size());
        break;
      case segment::raw_socket::status::timeout:
        break;
      case segment::raw_socket::status::error:
        std::fprintf(stderr, "r5sim: receive on %s: %s\n", socket_->interface().c_str(), error.c_str());
        return;
    }
  }
}

}  // namespace ravnsim::r5
