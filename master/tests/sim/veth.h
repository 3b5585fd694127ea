// A veth pair in a network namespace of the test process's own: it vanishes
// with the process, so nothing is sent on an interface the test did not make.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ravn::test {

enum class VethOutcome { made, skip, failed };

// Makes the pair `a` - `b` and brings both ends up; `why` says why not.
inline VethOutcome make_veth_pair(const std::string& a, const std::string& b, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root and network namespaces: not root";
    return VethOutcome::skip;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("needs root and network namespaces: ") + std::strerror(errno);
    return VethOutcome::skip;
  }
  if (std::system(("ip link add " + a + " type veth peer name " + b).c_str()) != 0) {
    *why = "ip (iproute2) made no veth pair";
    return VethOutcome::failed;
  }
  if (std::system(("ip link set " + a + " up && ip link set " + b + " up").c_str()) != 0) {
    *why = "the veth pair did not come up";
    return VethOutcome::failed;
  }
  return VethOutcome::made;
}

}  // namespace ravn::test
