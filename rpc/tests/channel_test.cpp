// Channel buffers, ports, address helpers and the error reports, without a worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ravn/rpc/socket_fc.h"

namespace {
namespace channel_test {

// Channels built here are given this clock instead of a real one. No test moves it, so none of
// them depends on channel time passing.
ravn::rpc::ManualClock g_clock;

// Lets a test write the base class's receive buffer and socket handle directly, so most cases need
// no network at all.
class TestChannel : public CFSChannel {
public:
    // The default maximum of 64 bytes is small enough for a test to reach the limit with a single
    // post or arrival.
    explicit TestChannel(uint64_t m = 64) : CFSChannel(1, m, g_clock) {}
    // Fills the receive buffer as a socket read would.
    void arrive(const std::vector<uint8_t>& bytes) {
        // Appends behind the bytes already held, without checking the room: a test must keep the
        // total within the maximum given to the constructor.
        std::memcpy(m_recvBuffer.get() + m_recvCount, bytes.data(), bytes.size());
        m_recvCount += bytes.size();
    }
    // Takes over a connected stream socket.
    void adopt(int fd) {
        // The handle has to be in place before the options are set. From here on the channel
        // closes the descriptor through close_handle(), so the test must not close it as well.
        m_hSocket = fd;
        // A failed ASSERT returns from this helper alone: StartCommunication() is skipped, but the
        // calling test goes on.
        ASSERT_EQ(SetOptions(), 0);
        StartCommunication();
    }
};

TEST(Channel, PostDataFitsExactlyTheMaximum) {
    TestChannel channel;
    std::vector<uint8_t> bytes(64, 1);
    EXPECT_FALSE(channel.write_pending());
    EXPECT_EQ(channel.PostData(bytes.data(), 64), 0);
    EXPECT_TRUE(channel.write_pending());
    // A post is taken whole or refused: with 64 of 64 bytes used, one more byte gets FCS_NO_ROOM
    // and the queue stays at 64.
    EXPECT_EQ(channel.PostData(bytes.data(), 1), FCS_NO_ROOM);
    EXPECT_EQ(channel.send_size(), 64u);
    // Drops that many queued bytes, so 64 - 10 leaves 54. A count of 0 does not mean "none" but
    // drops whatever is left.
    EXPECT_EQ(channel.ResetSendData(10), 0);
    EXPECT_EQ(channel.send_size(), 54u);
    EXPECT_EQ(channel.ResetSendData(0), 0);
    EXPECT_EQ(channel.send_size(), 0u);
    // Not connected: a send pass clears the flag and sends nothing.
    EXPECT_EQ(channel.PostData(bytes.data(), 3), 0);
    uint64_t pending = 0;
    // The argument comes back with the bytes still queued: 3 of 3, although the pass itself
    // returns 0.
    EXPECT_EQ(channel.OnSendComplete(pending), 0);
    EXPECT_EQ(pending, 3u);
    EXPECT_FALSE(channel.write_pending());
}

// A post marked more may wait in the socket for the next piece; when the
// owner posts nothing after it, the flush sends it on at once.
TEST(Channel, BytesHeldBackForMoreLeaveAtTheFlush) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was bound as 0, so the kernel chose one. This call writes it into addr, which the
    // connect below then uses.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel finishes the handshake through the listener's backlog, so connect returns before
    // accept is called and one thread is enough.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    TestChannel channel(65536);
    channel.adopt(fd);
    ASSERT_EQ(channel.PostData("tail", 4, true), 0);
    uint64_t pending = 0;
    ASSERT_EQ(channel.OnSendComplete(pending), 0);
    // An empty channel queue says only that the socket accepted the bytes; they may still be
    // waiting in the kernel.
    EXPECT_EQ(channel.send_size(), 0u);
    EXPECT_TRUE(channel.send_ready());  // the socket took it all
    channel.flush_held_back();
    int unsent = -1;
    // Asks for the bytes the socket has not sent yet, right after the flush. The poll below waits
    // up to 5000 ms and would also accept bytes that left late.
    ASSERT_EQ(::ioctl(fd, SIOCOUTQNSD, &unsent), 0);
    EXPECT_EQ(unsent, 0);
    pollfd wait{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 5000), 1);
    char got[4] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "tail");
    channel.close_handle();
    ::close(peer);
    ::close(listener);
}

TEST(Channel, GetPeekAndResetOfReceivedBytes) {
    TestChannel channel;
    channel.arrive({1, 2, 3, 4, 5});
    uint8_t out[8] = {};
    // Asking for 6 of 5 bytes is refused and consumes nothing.
    EXPECT_EQ(channel.GetData(out, 6), FCS_NO_ROOM);
    EXPECT_EQ(channel.recv_size(), 5u);
    uint64_t n = 0;
    // With a null buffer the peek is a size query: n becomes 5.
    EXPECT_EQ(channel.PeekData(nullptr, n), 0);
    EXPECT_EQ(n, 5u);
    n = 7;
    // Unlike GetData, a peek for too much still copies what is there: n goes from 7 to 5 and out
    // holds the five bytes, but the result is FCS_NO_ROOM.
    EXPECT_EQ(channel.PeekData(out, n), FCS_NO_ROOM);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(channel.GetData(out, 2), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(channel.recv_size(), 3u);
    // After two bytes were read, 3, 4 and 5 remain. Dropping one makes 4 the next byte out.
    EXPECT_EQ(channel.ResetRecvData(1), 0);
    EXPECT_EQ(channel.GetData(out, 1), 0);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(channel.ResetRecvData(50), 0);  // more than held drops all
    EXPECT_EQ(channel.recv_size(), 0u);
    EXPECT_FALSE(channel.receive_full());
    channel.arrive(std::vector<uint8_t>(64, 0));
    EXPECT_TRUE(channel.receive_full());
}

TEST(Port, PortZeroYieldsTheChosenPortAndClosingReports) {
    CFSPort port;
    ASSERT_EQ(port.Create(0, "127.0.0.1"), 0);
    EXPECT_NE(port.port(), 0);
    EXPECT_EQ(port.state(), CFSHandleContext::Listening);
    EXPECT_EQ(socketerror, 0u);
    char text[32];
    EXPECT_EQ(std::string(FCSGetSockName(port.socket(), text, sizeof text)), "127.0.0.1:" + std::to_string(port.port()));
    // A listening socket has no peer, so the lookup fails and the placeholder text is returned.
    EXPECT_EQ(std::string(FCSGetPeerName(port.socket(), text, sizeof text)), "<unknown>");
    // Saved now because socket() gives INVALID_SOCKET after StopListen(), while the expected
    // message still needs the number, padded to four digits: 7 becomes "socket 0007: closed".
    const int fd = port.socket();
    char expected[64];
    std::snprintf(expected, sizeof expected, "socket %04u: closed", static_cast<unsigned>(fd));
    port.StopListen();
    EXPECT_STREQ(szError, expected);
    EXPECT_EQ(port.port(), 0);
    EXPECT_EQ(port.socket(), INVALID_SOCKET);
    EXPECT_EQ(port.state(), CFSHandleContext::Closed);

    CFSPort bad;
    EXPECT_EQ(bad.Create(0, "not an address"), -1);
    bad.close_handle();
}

TEST(Port, ATakenPortFails) {
    CFSPort first;
    ASSERT_EQ(first.Create(0, "127.0.0.1"), 0);
    CFSPort second;
    // Whatever lets a port in TIME_WAIT be taken, as the next test needs, must not let two live
    // listeners share one.
    EXPECT_EQ(second.Create(first.port(), "127.0.0.1"), -1);
    EXPECT_EQ(socketerror, static_cast<uint32_t>(EADDRINUSE));
    second.close_handle();
    first.StopListen();
}

// The server closes its side first, so its end of the connection waits in
// TIME_WAIT on the port; a server started again must get the port at once.
TEST(Port, APortWhoseServerClosedFirstIsTakenAgainAtOnce) {
    CFSPort first;
    ASSERT_EQ(first.Create(0, "127.0.0.1"), 0);
    const uint16_t taken = first.port();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(taken);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    pollfd ready{first.socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const int served = ::accept(first.socket(), nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);
    // The client waits for the end of the stream before it closes. Closing earlier could put
    // TIME_WAIT on the client's end, and the port would not be tested.
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);  // the server's FIN
    ::close(client);
    first.StopListen();

    CFSPort again;
    EXPECT_EQ(again.Create(taken, "127.0.0.1"), 0) << "error " << socketerror;
    EXPECT_EQ(again.port(), taken);
    again.StopListen();
}

TEST(Address, TextIsBoundedByTheBuffer) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5000);
    inet_pton(AF_INET, "192.168.100.200", &addr.sin_addr);
    const auto* any = reinterpret_cast<const sockaddr*>(&addr);
    char text[64];
    EXPECT_STREQ(FCSAddrToString(any, sizeof addr, text, sizeof text), "192.168.100.200:5000");
    char small[8];
    // The fill makes a missing terminator visible: 8 bytes hold the 7 characters of "192.168" and
    // the final zero.
    std::memset(small, 'x', sizeof small);
    FCSAddrToString(any, sizeof addr, small, sizeof small);  // ASan reports a write past it
    EXPECT_STREQ(small, "192.168");
}

TEST(Connect, AnUnresolvableNameFailsAtCreation) {
    CFSConnectChannel channel(1, g_clock);
    // The failure is the return value of Create itself, so there is no later connect event to wait
    // for.
    EXPECT_EQ(channel.Create("", 5000), -1);
    channel.close_handle();
}

}  // namespace channel_test
}  // namespace
