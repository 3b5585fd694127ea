// Puts the test process into a network and a mount namespace of its own: a
// private tmpfs on /tmp and the loopback interface up. The bridge's ports and
// its lock file "/tmp/linkbridge.pid" are fixed names, so this keeps a test
// from touching the machine's. A build or source tree under /tmp stays
// visible in the private /tmp (bound in again), so the programs and
// fixtures are found wherever the tree was built. Call it before any thread
// starts and before the card folder is made; programs the test starts
// inherit both namespaces.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tooltest {

// The first names under /tmp of the paths the tests use: the test program's
// own, the programs it starts and the source tree's files.
inline std::vector<std::string> tree_entries_in_tmp() {
  std::vector<std::string> paths;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0)
    paths.emplace_back(exe, static_cast<size_t>(n));
#ifdef FIXTURES_DIR
  paths.emplace_back(FIXTURES_DIR);
#endif
#ifdef LINKBRIDGE_PATH
  paths.emplace_back(LINKBRIDGE_PATH);
#endif
#ifdef RPC_ECHO_PEER_PATH
  paths.emplace_back(RPC_ECHO_PEER_PATH);
#endif
#ifdef BRIDGE_CLIENT_PY
  paths.emplace_back(BRIDGE_CLIENT_PY);
#endif
  std::vector<std::string> entries;
  const std::string tmp = "/tmp/";
  for (const std::string &p : paths) {
    if (p.compare(0, tmp.size(), tmp) != 0)
      continue;
    const std::string entry = p.substr(tmp.size(), p.find('/', tmp.size()) - tmp.size());
    if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end())
      entries.push_back(entry);
  }
  return entries;
}

inline bool enter_private_net_and_tmp(std::string *why) {
  if (::geteuid() != 0) {
    *why = "needs root for private network and mount namespaces (CI runs as root)";
    return false;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // The machine's /tmp stays reachable through this descriptor once the
  // private one covers it.
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    *why = std::string("private /tmp: ") + std::strerror(errno);
    if (old_tmp >= 0)
      ::close(old_tmp);
    return false;
  }
  for (const std::string &entry : tree_entries_in_tmp()) {
    const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + entry;
    const std::string to = "/tmp/" + entry;
    struct stat st {};
    bool made = ::stat(from.c_str(), &st) == 0;
    if (made && S_ISDIR(st.st_mode)) {
      made = ::mkdir(to.c_str(), 0755) == 0;
    } else if (made) {
      const int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      made = fd >= 0 && ::close(fd) == 0;
    }
    if (!made || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      *why = "the tree at " + to + " in the private /tmp: " + std::strerror(errno);
      ::close(old_tmp);
      return false;
    }
  }
  ::close(old_tmp);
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
