// Puts the test process into a network and a mount namespace of its own: a
// private tmpfs on /tmp and the loopback interface up. The bridge's ports and
// its lock file "/tmp/linkbridge.pid" are fixed names, so this keeps a test
// from touching the machine's. Call it before any thread starts and before
// the card folder is made; programs the test starts inherit both namespaces.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tooltest {

inline bool enter_private_net_and_tmp(std::string *why) {
  if (::geteuid() != 0) {
    *why = "needs root for private network and mount namespaces (CI runs as root)";
    return false;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    *why = std::string("private /tmp: ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0 &&
                  (r.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &r) == 0);
  if (fd >= 0)
    ::close(fd);
  if (!up)
    *why = std::string("loopback up: ") + std::strerror(errno);
  return up;
}

}  // namespace tooltest

// Skips the test with the reason when the namespaces cannot be had.
#define TOOLTEST_PRIVATE_NET()                                \
  do {                                                        \
    std::string why_;                                         \
    if (!tooltest::enter_private_net_and_tmp(&why_))          \
      GTEST_SKIP() << "skipped: " << why_;                    \
  } while (0)
