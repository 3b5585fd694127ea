// Raw packet socket for EtherCAT frames on one interface.
#include "ravnsim/segment/raw_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ravnsim::segment {

namespace {

constexpr uint16_t kEtherCat = 0x88A4;
constexpr size_t kMaxFrame = 1514;  // without FCS

// Returns false so that a caller can report and return in one statement; error may be null.
bool fail(std::string *error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

}  // namespace

// Takes ownership of fd, which the destructor closes.
raw_socket::raw_socket(int fd, std::string interface, int index)
    : fd_(fd), interface_(std::move(interface)), index_(index) {}

raw_socket::~raw_socket() { ::close(fd_); }

// Opens, checks and binds a socket for one interface. On failure the result is null, the reason
// goes to error, and a descriptor already opened is closed.
std::unique_ptr<raw_socket> raw_socket::open(const std::string &interface, std::string *error) {
  // IFNAMSIZ counts the terminator, so this limit also lets the later copy of size() + 1 bytes fit
  // ifr_name.
  if (interface.empty() || interface.size() >= IFNAMSIZ) {
    fail(error, "interface name " + quoted(interface) + " is not 1 to " +
                    std::to_string(IFNAMSIZ - 1) + " characters");
    return nullptr;
  }
  const unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) {
    fail(error, "no network interface " + quoted(interface));
    return nullptr;
  }
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherCat));
  if (fd < 0) {
    // Saved first, because building the message could change errno.
    const int e = errno;
    fail(error, e == EPERM || e == EACCES
                    ? "a raw socket on " + quoted(interface) + " needs root or CAP_NET_RAW"
                    : "cannot open a raw socket: " + std::string(std::strerror(e)));
    return nullptr;
  }
  // The message is a finished argument before close runs, so the strerror(errno) in it still
  // describes the call that failed.
  auto closing = [fd](std::string *err, std::string why) {
    ::close(fd);
    return fail(err, std::move(why));
  };
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, interface.c_str(), interface.size() + 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    closing(error, "cannot read the flags of " + quoted(interface) + ": " + std::strerror(errno));
    return nullptr;
  }
  // IFF_UP tells that the interface is enabled, not that a cable is connected.
  if (!(ifr.ifr_flags & IFF_UP)) {
    closing(error, "interface " + quoted(interface) + " is down");
    return nullptr;
  }
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(kEtherCat);
  at.sll_ifindex = static_cast<int>(index);
  // Until bound, a packet socket takes matching frames from every interface; this limits it to
  // one.
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) < 0) {
    closing(error, "cannot bind to " + quoted(interface) + ": " + std::strerror(errno));
    return nullptr;
  }
  // A master may address any unicast destination, not only this interface.
  packet_mreq promisc{};
  promisc.mr_ifindex = static_cast<int>(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  // The membership belongs to the socket, so the kernel drops it when the descriptor is closed.
  if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) < 0) {
    closing(error, "cannot make " + quoted(interface) + " promiscuous: " + std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<raw_socket>(new raw_socket(fd, interface, static_cast<int>(index)));
}

// Waits for one frame of acceptable size that came from outside. A negative timeout waits without
// limit, and 0 takes only what is already queued. frame is changed only when the result is
// status::frame.
raw_socket::status raw_socket::receive(std::vector<uint8_t> &frame, int timeout_ms,
                                       std::string *error) {
  uint8_t buffer[kMaxFrame + 1];
  using clock = std::chrono::steady_clock;
  // One deadline for the whole call, so that skipped frames don't restart the wait: with a 10 ms
  // timeout and a frame discarded after 4 ms, the next poll gets about 6 ms.
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      // Rounded up, so that 0.3 ms left becomes a 1 ms wait instead of a poll that returns at once
      // and ends the call early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      // Clamped at 0, since poll would take a negative value as no limit.
      wait_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) return status::timeout;  // a signal: let the caller look
    if (ready < 0) {
      fail(error, "cannot wait on " + quoted(interface_) + ": " + std::strerror(errno));
      return status::error;
    }
    if (ready == 0) return status::timeout;
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC returns the real length even when the buffer is shorter, so a 2000-byte frame
    // gives 2000 and is recognised as oversized. MSG_DONTWAIT keeps the call from blocking past
    // the deadline if the frame poll announced is gone.
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &from_length);
    // Nothing was taken, so wait again for whatever time is left.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      fail(error, "cannot receive on " + quoted(interface_) + ": " + std::strerror(errno));
      return status::error;
    }
    // Our own frames come back as outgoing copies; oversized ones are no EtherCAT.
    if (from.sll_pkttype == PACKET_OUTGOING || static_cast<size_t>(n) > kMaxFrame) continue;
    frame.assign(buffer, buffer + n);
    return status::frame;
  }
}

bool raw_socket::send(const uint8_t *frame, size_t length, std::string *error) {
  // The lower limit also guarantees the six destination bytes that are copied from the frame
  // below.
  if (length < ETH_HLEN || length > kMaxFrame)
    return fail(error, "a frame of " + std::to_string(length) + " bytes is not 14 to 1514");
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(kEtherCat);
  to.sll_ifindex = index_;
  to.sll_halen = ETH_ALEN;
  // The frame already carries its Ethernet header and goes out as given; the address repeats its
  // destination.
  std::memcpy(to.sll_addr, frame, ETH_ALEN);
  for (;;) {
    const ssize_t n = ::sendto(fd_, frame, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    // Interrupted before anything was sent, so repeating can't send the frame twice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(error, "cannot send on " + quoted(interface_) + ": " + std::strerror(errno));
    if (static_cast<size_t>(n) != length)
      return fail(error, "sent " + std::to_string(n) + " of " + std::to_string(length) +
                             " bytes on " + quoted(interface_));
    return true;
  }
}

}  // namespace ravnsim::segment
