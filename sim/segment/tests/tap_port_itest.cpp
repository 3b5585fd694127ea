// The TAP port inside network namespaces of this process alone: the
// interfaces vanish with the process, and nothing is sent elsewhere.
#include "ravnsim/segment/tap_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using ravnsim::segment::tap_port;

namespace {
namespace tap_port_itest {

using Bytes = std::vector<uint8_t>;

// Opens TAP ports in a private network namespace and uses the kernel's own network stack as the
// other end. The fixture moves the test thread into a new namespace before a test body runs, so
// interface names and shell commands act there and not on the host. Frames built by hand go in
// through the port, and the kernel's answers are read back from it. Steps that would change the
// process for good, such as giving up root or hiding a device, run in a forked child that returns
// its result as text.
const std::array<uint8_t, 6> kTapMac{0x02, 0x00, 0x00, 0x00, 0x77, 0x01};
// The first byte, 0x02, marks a locally administered address, so neither address belongs to a
// hardware maker.
const std::array<uint8_t, 6> kPeerMac{0x02, 0x00, 0x00, 0x00, 0x77, 0x02};

// The shell inherits the network namespace of the calling thread. In a chain joined with && the
// first failing step makes the result false.
bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// What `body` returns, computed in a child process (fork of this one).
std::string in_child(const std::function<std::string()> &body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = body();
    // The returned text is all that reaches the parent; a failed expectation inside the child
    // would go unseen. The child leaves with _exit so that it does not run the exit handlers and
    // static destructors it copied from the test program.
    const ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // The read ends when no write end is open any more, which is why the parent closes its own copy
  // first. Reading comes before waitpid because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

// An ARP request from the peer for `target` (10.77.1.x).
Bytes arp_request(uint8_t target) {
  // 14 bytes of Ethernet header and 28 of ARP. The target's hardware address at bytes 32-37 stays
  // zero, as it is what the request asks for.
  Bytes f(42, 0);
  std::fill(f.begin(), f.begin() + 6, 0xFF);
  std::copy(kPeerMac.begin(), kPeerMac.end(), f.begin() + 6);
  // Bytes 12-21: the ARP EtherType, Ethernet and IPv4 as address types, their sizes 6 and 4, and
  // operation 1, a request.
  const uint8_t rest[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::copy(std::begin(rest), std::end(rest), f.begin() + 12);
  std::copy(kPeerMac.begin(), kPeerMac.end(), f.begin() + 22);
  const uint8_t sender[] = {10, 77, 1, 2}, wanted[] = {10, 77, 1, target};
  std::copy(std::begin(sender), std::end(sender), f.begin() + 28);
  std::copy(std::begin(wanted), std::end(wanted), f.begin() + 38);
  return f;
}

class TapPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun: not root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun: " << std::strerror(errno);
    // Moves the calling thread into an empty network namespace, a new one for each test. A skip in
    // SetUp keeps the test body from running.
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun: " << std::strerror(errno);
    // Interfaces made from now on send no router solicitations.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
  }
};

TEST_F(TapPort, IsNamedAsAskedOrByTheKernelAndGoesWithThePort) {
  std::string error;
  auto named = tap_port::open("rt0", &error);
  ASSERT_TRUE(named) << error;
  EXPECT_EQ(named->name(), "rt0");
  EXPECT_NE(if_nametoindex("rt0"), 0u);
  auto picked = tap_port::open({}, &error);
  ASSERT_TRUE(picked) << error;
  EXPECT_THAT(picked->name(), ::testing::StartsWith("tap"));

  EXPECT_EQ(tap_port::open("rt0", &error), nullptr);
  EXPECT_EQ(error, "cannot make TAP interface \"rt0\": the name is taken (Device or resource busy)");
  EXPECT_EQ(tap_port::open("sixteen_chars_xx", &error), nullptr);
  EXPECT_EQ(error, "interface name \"sixteen_chars_xx\" is longer than 15 characters");

  // Copied because the port that holds the name is gone before the last check.
  const std::string name = picked->name();
  named.reset();
  picked.reset();
  EXPECT_EQ(if_nametoindex("rt0"), 0u) << "the interface outlived its port";
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << "the interface outlived its port";
}

TEST_F(TapPort, ExchangesWholeFramesWithTheKernelAndReadsTheMacItHasNow) {
  std::string error;
  auto tap = tap_port::open("rt0", &error);
  ASSERT_TRUE(tap) << error;
  ASSERT_TRUE(run("ip link set dev rt0 address 02:00:00:00:77:01 && ip addr add 10.77.1.1/24 dev rt0"));
  // The address was changed after the port was opened, so a value remembered from then would fail
  // here.
  EXPECT_EQ(tap->mac(), kTapMac);

  const Bytes request = arp_request(1);
  EXPECT_FALSE(tap->send(request.data(), request.size(), &error));
  EXPECT_EQ(error, "cannot write to \"rt0\": the interface is down");
  ASSERT_TRUE(run("ip link set rt0 up"));

  // The kernel answers the ARP request itself: 42 bytes, no padding.
  ASSERT_TRUE(tap->send(request.data(), request.size(), &error)) << error;
  Bytes reply;
  // The wait of 5000 ms is an upper limit. With IPv6 off for new interfaces, no router
  // solicitation gets in ahead of the ARP reply.
  ASSERT_EQ(tap->receive(reply, 5000, &error), tap_port::status::frame) << error;
  ASSERT_EQ(reply.size(), 42u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(kPeerMac.begin(), kPeerMac.end()));
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12), Bytes(kTapMac.begin(), kTapMac.end()));
  EXPECT_EQ(reply[21], 2) << "an ARP reply";
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), (Bytes{10, 77, 1, 1}));

  // Nothing for an address that is not the interface's.
  const Bytes other = arp_request(9);
  ASSERT_TRUE(tap->send(other.data(), other.size(), &error)) << error;
  // The earlier reply has already been taken out, so a frame arriving here could only be an
  // unwanted answer.
  EXPECT_EQ(tap->receive(reply, 200), tap_port::status::timeout);

  const Bytes tiny(13, 0);
  EXPECT_FALSE(tap->send(tiny.data(), tiny.size(), &error));
  EXPECT_THAT(error, ::testing::StartsWith("a frame of 13 bytes is not 14 to "));
}

TEST_F(TapPort, IsMadeInTheNamespaceOfTheOpeningThreadAndStaysThere) {
  std::unique_ptr<tap_port> tap;
  std::string error;
  bool seenThere = false;
  // unshare affects the calling thread alone, so the main thread keeps its namespace. The join
  // comes before the shared variables are read, which makes a lock needless.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::strerror(errno);
      return;
    }
    tap = tap_port::open("rt1", &error);
    seenThere = if_nametoindex("rt1") != 0;
  }).join();
  ASSERT_TRUE(tap) << error;
  EXPECT_TRUE(seenThere);
  EXPECT_EQ(if_nametoindex("rt1"), 0u) << "made in the process's namespace, not the thread's";
  // The namespace lives on with the port, and its device answers from here.
  EXPECT_NE(tap->mac(), (std::array<uint8_t, 6>{}));
}

TEST_F(TapPort, SaysWhatItNeeds) {
  EXPECT_THAT(in_child([] {
                std::string error = "still root";
                // If setuid fails, the preset text comes back and does not match. The child drops
                // root because the parent needs it for later tests.
                if (::setuid(65534) == 0) tap_port::open("rt2", &error);
                return error;
              }),
              ::testing::EndsWith("needs root or CAP_NET_ADMIN"));
  const std::string noTun = in_child([] {
    // A mount namespace of the child's own, /dev/net hidden under an empty tmpfs.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) != 0)
      return std::string("skip: ") + std::strerror(errno);
    std::string error;
    tap_port::open("rt2", &error);
    return error;
  });
  // The child cannot skip the parent's test, so it sends the reason behind a 6-character prefix
  // that is cut off here.
  if (noTun.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot hide /dev/net/tun: " << noTun.substr(6);
  EXPECT_EQ(noTun, "no /dev/net/tun: the kernel offers no TAP interfaces here");
}

}  // namespace tap_port_itest
}  // namespace
