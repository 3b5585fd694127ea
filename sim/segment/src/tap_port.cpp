// TAP interface through /dev/net/tun.
#include "ravnsim/segment/tap_port.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ravnsim::segment {

namespace {

// Attaches to a TAP device and carries whole Ethernet frames between it and the caller. open gets
// a descriptor, binds it to an interface name and hands it to a tap_port, whose destructor closes
// it. receive waits and takes one frame a call, send writes one. Failures come back as a status,
// false or null, with the reason in an optional string.
constexpr const char *kTun = "/dev/net/tun";
// The largest frame a read may bring: a TAP's MTU can be raised to 64 KiB.
constexpr size_t kReadBuffer = 65536 + ETH_HLEN;

// Returns false so that a bool method can report and leave in one statement. A null error drops
// the text.
bool fail(std::string *error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

std::string denied(const char *what) { return std::string(what) + " needs root or CAP_NET_ADMIN"; }

}  // namespace

tap_port::tap_port(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

tap_port::~tap_port() { ::close(fd_); }

std::unique_ptr<tap_port> tap_port::open(const std::string &name, std::string *error) {
  // IFNAMSIZ counts the closing zero. The check also keeps the copy into ifr_name within its
  // array.
  if (name.size() >= IFNAMSIZ) {
    fail(error, "interface name " + quoted(name) + " is longer than " + std::to_string(IFNAMSIZ - 1) +
                    " characters");
    return nullptr;
  }
  const int fd = ::open(kTun, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, because building the message may change errno.
    const int e = errno;
    if (e == ENOENT || e == ENODEV || e == ENXIO)
      fail(error, std::string("no ") + kTun + ": the kernel offers no TAP interfaces here");
    else if (e == EPERM || e == EACCES)
      fail(error, denied((std::string("opening ") + kTun).c_str()));
    else
      fail(error, std::string("cannot open ") + kTun + ": " + std::strerror(e));
    return nullptr;
  }
  // Zeroed, so the name copied without its terminator still ends in a zero.
  ifreq ifr{};
  // Without IFF_NO_PI each frame would have four bytes of packet information in front of the
  // Ethernet header.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Kept before close, which can overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EPERM || e == EACCES)
      fail(error, denied("a TAP interface"));
    else if (e == EBUSY || e == EINVAL)
      fail(error, "cannot make TAP interface " + quoted(name) + ": the name is taken (" + std::strerror(e) + ")");
    else
      fail(error, "cannot make a TAP interface: " + std::string(std::strerror(e)));
    return nullptr;
  }
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  // The name comes from ifr, where the kernel writes the one it gave; for an empty request it
  // picks one itself.
  return std::unique_ptr<tap_port>(new tap_port(fd, ifr.ifr_name));
}

// A negative timeout waits without limit, zero only looks. frame is changed only when the result
// is status::frame.
tap_port::status tap_port::receive(std::vector<uint8_t> &frame, int timeout_ms, std::string *error) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0 && errno != EINTR) {
    fail(error, "cannot wait on " + quoted(name_) + ": " + std::strerror(errno));
    return status::error;
  }
  if (ready <= 0) return status::timeout;  // or a signal: let the caller look
  std::vector<uint8_t> buffer(kReadBuffer);
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  // The descriptor does not block, so a wakeup without a frame ends as a timeout.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return status::timeout;
  if (n < 0) {
    fail(error, "cannot read " + quoted(name_) + ": " + std::strerror(errno));
    return status::error;
  }
  frame.assign(buffer.begin(), buffer.begin() + n);
  return status::frame;
}

// Takes 14 to 65550 bytes, Ethernet header included.
bool tap_port::send(const uint8_t *frame, size_t length, std::string *error) {
  if (frame == nullptr || length < ETH_HLEN || length > kReadBuffer)
    return fail(error, "a frame of " + std::to_string(length) + " bytes is not 14 to " +
                           std::to_string(kReadBuffer));
  for (;;) {
    const ssize_t n = ::write(fd_, frame, length);
    // An interrupted write has sent nothing, so the whole frame can go again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(error, "cannot write to " + quoted(name_) +
                             (errno == EIO ? ": the interface is down" : ": " + std::string(std::strerror(errno))));
    if (static_cast<size_t>(n) != length)
      return fail(error, "wrote " + std::to_string(n) + " of " + std::to_string(length) + " bytes to " +
                             quoted(name_));
    return true;
  }
}

std::array<uint8_t, 6> tap_port::mac() const {
  std::array<uint8_t, 6> mac{};
  // The TAP's own descriptor answers for its device, whatever namespace
  // the caller is in.
  ifreq ifr{};
  // If the ioctl fails, the address stays all zeros and no error is reported.
  if (::ioctl(fd_, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
  return mac;
}

}  // namespace ravnsim::segment
