// The raw-socket endpoint on a veth pair inside a network namespace of this
// process alone: it vanishes with the process, so nothing is left behind.
#include "ravnsim/segment/raw_socket.h"

#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

using ravnsim::segment::raw_socket;

namespace {
namespace raw_socket_test {

// Builds a frame from the six destination bytes, a fixed source address and EtherType 0x88A4, 14
// bytes in all, then fills up to length. A length under 14 would cut into the header.
std::vector<uint8_t> frame_to(const std::vector<uint8_t> &destination, size_t length, uint8_t fill) {
  std::vector<uint8_t> f(destination);
  f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x01, 0x88, 0xA4});
  f.resize(length, fill);
  return f;
}

// The interface's promiscuity count as the kernel keeps it (the flags an
// ioctl reads show only what a user set).
int promiscuity(const char *name) {
  // Runs the ip tool and searches its text. The child process inherits the network namespace, so
  // it sees the test's own interfaces. -1 means that the tool could not be started or printed no
  // count.
  FILE *p = popen((std::string("ip -d link show ") + name).c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  const size_t at = out.find("promiscuity ");
  // 12 is the length of "promiscuity " with its space, so atoi starts at the first digit and stops
  // after the number.
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 12);
}

// Every test enters a new network namespace, which is why each can create va and vb afresh. Both
// interfaces start down, and a test brings up those it needs.
class RawSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without the rights the tests are
    // reported as skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces: not root";
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "needs root and network namespaces: " << std::strerror(errno);
    ASSERT_EQ(std::system("ip link add va type veth peer name vb"), 0)
        << "ip (iproute2) could not create a veth pair";
  }
  static void up(const char *name) {
    ASSERT_EQ(std::system((std::string("ip link set ") + name + " up").c_str()), 0);
  }
};

// Nothing is brought up here, since the last case needs va to exist but be down. The long name has
// 16 characters, one over the limit.
TEST_F(RawSocket, RefusesWithAClearReason) {
  struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"nosuch0", "no network interface \"nosuch0\""},
      {"", "interface name \"\" is not 1 to 15 characters"},
      {"sixteen_chars_xx", "interface name \"sixteen_chars_xx\" is not 1 to 15 characters"},
      {"va", "interface \"va\" is down"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(raw_socket::open(c.name, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(RawSocket, WithoutCapNetRawSaysWhatItNeeds) {
  // The interface has to be up, or the open would report that it is down instead of the lacking
  // right.
  up("va");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Root is given up in a child process, because the test process could not get it back and the
  // later tests need it. The child leaves through _exit, so it does not go on to run the rest of
  // the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // This text comes through the pipe if setuid fails, so the comparison fails with a telling
    // message.
    std::string error = "still root";
    if (::setuid(65534) == 0) raw_socket::open("va", &error);
    const ssize_t ignored = ::write(pipe_fds[1], error.data(), error.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[256];
  // Reads until the pipe reports its end, which requires every write end to be closed. The parent
  // has closed its own above; otherwise this loop would never finish.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, "a raw socket on \"va\" needs root or CAP_NET_RAW");
}

TEST_F(RawSocket, ExchangesWholeFramesToAnyDestinationAndSkipsItsOwn) {
  up("va");
  up("vb");
  std::string error;
  auto a = raw_socket::open("va", &error);
  ASSERT_TRUE(a) << error;
  auto b = raw_socket::open("vb", &error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(promiscuity("va"), 1);

  // Short (unpadded), broadcast, a foreign unicast address, and a full-size frame.
  const std::vector<std::vector<uint8_t>> sent = {
      frame_to({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 30, 0x11),
      frame_to({0x00, 0x1B, 0x21, 0x12, 0x34, 0x56}, 60, 0x22),
      frame_to({0x02, 0x00, 0x00, 0x00, 0x00, 0x07}, 1514, 0x33),
  };
  // All frames are sent before the first is received, so b must also keep them queued and in
  // order.
  for (const auto &f : sent) ASSERT_TRUE(a->send(f.data(), f.size(), &error)) << error;
  for (const auto &f : sent) {
    std::vector<uint8_t> got;
    ASSERT_EQ(b->receive(got, 2000, &error), raw_socket::status::frame) << error;
    // Compared byte for byte, length included: the 30-byte frame must arrive without padding.
    EXPECT_EQ(got, f);
  }
  std::vector<uint8_t> got;
  EXPECT_EQ(b->receive(got, 20), raw_socket::status::timeout);
  EXPECT_EQ(a->receive(got, 20), raw_socket::status::timeout) << "the sender saw its own frame";

  // The answer goes back the same way.
  const auto answer = frame_to({0x02, 0, 0, 0, 0, 0x01}, 60, 0x44);
  ASSERT_TRUE(b->send(answer.data(), answer.size(), &error)) << error;
  ASSERT_EQ(a->receive(got, 2000, &error), raw_socket::status::frame) << error;
  EXPECT_EQ(got, answer);

  // Destroying the endpoints must take back the promiscuous mode that opening them switched on.
  a.reset();
  b.reset();
  EXPECT_EQ(promiscuity("va"), 0) << "promiscuous mode outlived the socket";
}

TEST_F(RawSocket, SendRefusesWhatIsNoEthernetFrame) {
  up("va");
  std::string error;
  auto a = raw_socket::open("va", &error);
  ASSERT_TRUE(a) << error;
  // One byte too many and one too few: 1514 is the largest frame, and 14 bytes are the bare
  // Ethernet header.
  const std::vector<uint8_t> big(1515, 0), tiny(13, 0);
  EXPECT_FALSE(a->send(big.data(), big.size(), &error));
  EXPECT_EQ(error, "a frame of 1515 bytes is not 14 to 1514");
  EXPECT_FALSE(a->send(tiny.data(), tiny.size(), &error));
  EXPECT_EQ(error, "a frame of 13 bytes is not 14 to 1514");
}

TEST_F(RawSocket, ForeignEtherTypesAndOversizedFramesDoNotArrive) {
  up("va");
  up("vb");
  // With the usual MTU of 1500 the 2000-byte frame could not be sent at all, so it would prove
  // nothing about the receiver.
  ASSERT_EQ(std::system("ip link set va mtu 3000 && ip link set vb mtu 3000"), 0);
  std::string error;
  auto b = raw_socket::open("vb", &error);
  ASSERT_TRUE(b) << error;
  // A second, unfiltered sender: IPv4 EtherType, then an oversized EtherCAT frame.
  const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(fd, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex("va"));
  to.sll_halen = 6;
  auto ip = frame_to({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60, 0);
  // Bytes 12 and 13 hold the EtherType; 0x0800 is IPv4.
  ip[12] = 0x08;
  ip[13] = 0x00;
  const auto huge = frame_to({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2000, 0);
  const auto fine = frame_to({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60, 0x5A);
  // The cast on the first pointer is needed because ip is not const and the other two are: a
  // braced list in a range-based for must have elements of one type.
  for (const std::vector<uint8_t> *f : {static_cast<const std::vector<uint8_t> *>(&ip), &huge, &fine})
    ASSERT_EQ(::sendto(fd, f->data(), f->size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(f->size()))
        << std::strerror(errno);
  ::close(fd);
  std::vector<uint8_t> got;
  ASSERT_EQ(b->receive(got, 2000, &error), raw_socket::status::frame) << error;
  // The good frame was sent last, so had either of the others been let through, it would have been
  // received first and the comparison would fail.
  EXPECT_EQ(got, fine);
}

}  // namespace raw_socket_test
}  // namespace
