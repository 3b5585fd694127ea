// The framework's worker over loopback TCP and UDP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ravn/rpc/socket_fc.h"
#include "support/loopback.h"
#include "support/recorder.h"

using rpctest::Ev;
using rpctest::Event;
using rpctest::Recorder;

namespace {
namespace socket_thread_itest {

// A listening instance and a connecting instance, connected.
struct Pair {
    explicit Pair(ravn::rpc::Clock& clock = ravn::rpc::system_clock()) : server(clock), client(clock) {
        server.SetNotificationHandler(&server_events);
        client.SetNotificationHandler(&client_events);
    }
    void connect() {
        ASSERT_TRUE(rpctest::start_and_connect(server, client, port, client_id));
        ASSERT_TRUE(client_events.wait(Ev::Connect, client_id));
        Event accepted{};
        ASSERT_TRUE(server_events.wait(Ev::Accept, ~0u, &accepted));
        server_id = accepted.id;
        EXPECT_EQ(accepted.value, port);
        EXPECT_EQ(accepted.extra, htonl(INADDR_LOOPBACK));
        // The accepted channel is usable once the worker has added it.
        ASSERT_TRUE(server_events.wait(Ev::Operation, CFSocketThreadBase::MsgAddChannel));
    }
    // Takes exactly n bytes from the server side, waiting for them.
    std::vector<uint8_t> take(uint64_t n) {
        std::vector<uint8_t> out(n);
        for (int i = 0; i < 5000; ++i) {
            if (server.GetData(server_id, out.data(), n) == 0) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "bytes never arrived";
        return {};
    }
    Recorder server_events, client_events;
    CFSocketThread server, client;
    uint16_t port = 0;
    uint32_t client_id = 0, server_id = 0;
};

// One started instance with its recorder.
struct Single {
    explicit Single(ravn::rpc::Clock& clock = ravn::rpc::system_clock()) : thread(clock) {
        thread.SetNotificationHandler(&events);
        EXPECT_EQ(thread.Start(), 0);
    }
    Recorder events;
    CFSocketThread thread;
};

uint16_t free_port() {
    CFSPort probe;
    EXPECT_EQ(probe.Create(0, "127.0.0.1"), 0);
    const uint16_t port = probe.port();
    probe.StopListen();
    return port;
}

TEST(SocketThread, ConnectExchangeAndPeerClose) {
    Pair pair;
    pair.connect();
    EXPECT_EQ(pair.client_id, 1u);
    EXPECT_EQ(pair.server_id, 1u);
    ASSERT_EQ(pair.client.PostData(pair.client_id, "hello", 5), 0);
    ASSERT_TRUE(pair.server_events.wait(Ev::Read, pair.server_id));
    const auto got = pair.take(5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");

    // Unknown ids and oversized requests.
    char buf[8];
    EXPECT_EQ(pair.client.PostData(99, "x", 1), FCS_UNKNOWN_CHANNEL);
    std::vector<uint8_t> big(65537);
    EXPECT_EQ(pair.client.PostData(pair.client_id, big.data(), big.size()), FCS_TOO_LARGE);
    EXPECT_EQ(pair.server.GetData(pair.server_id, big.data(), big.size()), FCS_TOO_LARGE);
    EXPECT_EQ(pair.server.GetData(pair.server_id, buf, 1), FCS_NO_ROOM);

    // Closing asked for by the owner is not reported to it; the peer sees it.
    EXPECT_EQ(pair.client.CloseChannel(pair.client_id), 0);
    Event closed{};
    ASSERT_TRUE(pair.server_events.wait(Ev::Close, pair.server_id, &closed));
    EXPECT_EQ(closed.value, 1u);  // by the peer
    for (int i = 0; i < 1000 && pair.server.GetData(pair.server_id, buf, 1) != FCS_UNKNOWN_CHANNEL; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pair.server.GetData(pair.server_id, buf, 1), FCS_UNKNOWN_CHANNEL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pair.client_events.count(Ev::Close), 0u);
    EXPECT_EQ(pair.client_events.count(Ev::Fail), 0u);
}

TEST(SocketThread, RefusedConnectFailsTheChannelWithoutOnConnect) {
    Single one;
    Recorder& events = one.events;
    CFSocketThread& thread = one.thread;
    uint32_t id = 0;
    if (thread.Connect("127.0.0.1", free_port(), id) != 0) return;  // refused at once: nothing to watch
    Event failed{};
    ASSERT_TRUE(events.wait(Ev::Fail, id, &failed));
    EXPECT_EQ(failed.value, static_cast<uint64_t>(ECONNREFUSED));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(events.count(Ev::Connect), 0u);
    EXPECT_EQ(events.count(Ev::Close), 0u);
    EXPECT_EQ(thread.PostData(id, "x", 1), FCS_UNKNOWN_CHANNEL);
}

// The receiver does not read for a while: the sender's data piles up in the
// channel and the kernel, and nothing is lost or taken as closed.
TEST(SocketThread, LaggingConsumerKeepsItsConnectionAndEveryByte) {
    Pair pair;
    pair.connect();
    std::vector<uint8_t> data(3 << 20);  // well above what the kernel buffers hold
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::atomic<size_t> posted{0};
    std::thread sender([&] {
        size_t at = 0;
        while (at < data.size()) {
            const size_t n = std::min<size_t>(4096, data.size() - at);
            if (pair.client.PostData(pair.client_id, data.data() + at, n) == 0)
                at += n;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            posted = at;
        }
    });
    ASSERT_TRUE(pair.server_events.wait(Ev::Read, pair.server_id));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(posted.load(), data.size());  // the sender is held up by the full receiver
    EXPECT_EQ(pair.server_events.count(Ev::Close), 0u);
    EXPECT_EQ(pair.server_events.count(Ev::Fail), 0u);
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
        const auto piece = pair.take(std::min<size_t>(16384, data.size() - got.size()));
        if (piece.empty()) break;
        got.insert(got.end(), piece.begin(), piece.end());
    }
    sender.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(pair.server_events.count(Ev::Close), 0u);
}

// Hints never change what leaves: bytes the socket may hold back for more
// leave when nothing follows, and a post announcing another one at once
// leaves with it.
TEST(SocketThread, HintedPostsLeaveWholeAndInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, unsigned>> posts;
    };
    const Case cases[] = {
        {"held back, nothing follows", {{"tail", FCS_MORE}}},
        {"header and piece", {{"head", FCS_MORE | FCS_NEXT_AT_ONCE}, {"body", 0}}},
        {"pieces held back, then the last", {{"one", FCS_MORE}, {"two", FCS_MORE}, {"end", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.connect();
        std::string expected;
        for (const auto& [bytes, hints] : c.posts) {
            ASSERT_EQ(pair.client.PostDataHint(pair.client_id, bytes.data(), bytes.size(), hints), 0);
            expected += bytes;
        }
        const auto got = pair.take(expected.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    }
}

// A last post leaves from the owner's thread; the owner still gets the write
// notification it waits for, and none where its queue was empty.
TEST(SocketThread, APostFromTheOwnersThreadGivesTheWriteNotificationOnlyWhenOwed) {
    Pair pair;
    pair.connect();
    const auto notified_after = [&](size_t before) {
        for (int i = 0; i < 5000 && pair.client_events.writes() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pair.client_events.writes() > before;
    };
    ASSERT_EQ(pair.client.PostDataHint(pair.client_id, "a", 1, 0), 0);
    EXPECT_EQ(pair.take(1), std::vector<uint8_t>{'a'});
    ASSERT_TRUE(notified_after(0));
    const size_t writes = pair.client_events.writes();
    ASSERT_EQ(pair.client.PostDataHint(pair.client_id, "b", 1, FCS_QUEUE_EMPTY), 0);
    EXPECT_EQ(pair.take(1), std::vector<uint8_t>{'b'});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pair.client_events.writes(), writes);
    // The next post that owes one is notified again.
    ASSERT_EQ(pair.client.PostDataHint(pair.client_id, "c", 1, 0), 0);
    EXPECT_EQ(pair.take(1), std::vector<uint8_t>{'c'});
    EXPECT_TRUE(notified_after(writes));
}

// A long message leaves in passes that skip the wait while the socket takes
// every piece; the worker still waits every few passes and reads what came.
TEST(SocketThread, ReadsAreServedWhileALongStreamLeaves) {
    Pair pair;
    pair.connect();
    constexpr uint64_t kPiece = 1440;
    std::vector<uint8_t> piece(kPiece, 0xA5);
    // Both counters live on the server's worker, which streams and reads.
    uint64_t left = 64u << 20;
    uint64_t left_when_read = 0;
    pair.server_events.on_write = [&](uint32_t id, uint64_t) {
        if (left == 0) return;
        if (pair.server.PostDataHint(id, piece.data(), kPiece, left > kPiece ? unsigned{FCS_MORE} : 0u) == 0) left -= kPiece;
    };
    pair.server_events.on_read = [&](uint32_t, uint64_t) {
        if (left_when_read == 0) left_when_read = left;
    };
    // The reader drops what came without copying, so the socket keeps
    // taking every piece.
    pair.client_events.on_read = [&](uint32_t id, uint64_t) { pair.client.ResetData(id, 0); };
    ASSERT_EQ(pair.server.PostDataHint(pair.server_id, piece.data(), kPiece, FCS_MORE), 0);
    ASSERT_TRUE(pair.client_events.wait(Ev::Read, pair.client_id));
    ASSERT_EQ(pair.client.PostData(pair.client_id, "ping", 4), 0);
    ASSERT_TRUE(pair.server_events.wait(Ev::Read, pair.server_id));
    EXPECT_GT(left_when_read, 0u) << "the request was read only after the stream";
    pair.server.Stop();
    pair.client.Stop();
}

TEST(SocketThread, OwnerCodesReachOnOperationNoneDoesNot) {
    Single one;
    Recorder& events = one.events;
    CFSocketThread& thread = one.thread;
    thread.PostOperation(CFSocketThreadBase::MsgNone, 5);
    thread.PostOperation(0x1234, 99);
    Event op{};
    ASSERT_TRUE(events.wait(Ev::Operation, 0x1234, &op));
    EXPECT_EQ(op.value, 99u);
    EXPECT_EQ(events.count(Ev::Operation, CFSocketThreadBase::MsgNone), 0u);
    thread.Stop();
    EXPECT_FALSE(thread.running());
}

TEST(SocketThread, IdleReportsFollowTheClock) {
    ravn::rpc::ManualClock clock;
    Pair pair(clock);
    pair.connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.client_events.clear();
    clock.advance(CFSocketThreadBase::kDefaultIdleMs + 1);
    ASSERT_TRUE(pair.client_events.wait(Ev::Idle, pair.client_id));
    ASSERT_TRUE(pair.client_events.wait(Ev::Idle, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pair.client_events.count(Ev::Idle, pair.client_id), 1u);  // once per interval
    EXPECT_EQ(pair.client_events.count(Ev::Idle, 0), 1u);
    clock.advance(CFSocketThreadBase::kDefaultIdleMs + 1);
    // The thread sees the clock when it next wakes: a loaded machine can delay that.
    EXPECT_TRUE(pair.client_events.wait_count(Ev::Idle, pair.client_id, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pair.client_events.count(Ev::Idle, pair.client_id), 2u);
}

TEST(SocketThread, NoSocketsNoIdle) {
    ravn::rpc::ManualClock clock;
    Single one(clock);
    Recorder& events = one.events;
    for (int i = 0; i < 5; ++i) {
        clock.advance(5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(events.count(Ev::Idle), 0u);
}

TEST(SocketThread, StartNeedsAHandlerAndStopWithoutWorkerClosesEverything) {
    CFSocketThread thread;
    EXPECT_EQ(thread.Start(), -1);
    uint16_t port = 0;
    ASSERT_EQ(thread.OpenPort(port, "127.0.0.1"), 0);
    uint32_t id = 0;
    ASSERT_EQ(thread.Connect("127.0.0.1", port, id), 0);
    thread.Stop();  // LSan: the queued port and channel are freed
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);

    uint16_t taken = port;
    CFSPort holder;
    ASSERT_EQ(holder.Create(0, "127.0.0.1"), 0);
    taken = holder.port();
    EXPECT_EQ(thread.OpenPort(taken, "127.0.0.1"), -1);
    EXPECT_EQ(taken, 0);
    holder.StopListen();
}

void on_signal(int) {}

TEST(SocketThread, SignalsDoNotEndTheWorker) {
    Pair pair;
    pair.connect();
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: the wait is interrupted
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // Only the workers can take the signal now.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    for (int i = 0; i < 200; ++i) {
        kill(getpid(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_EQ(pair.client.PostData(pair.client_id, "still", 5), 0);
    const auto got = pair.take(5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "still");
    EXPECT_EQ(pair.server_events.count(Ev::Fail, 0), 0u);
    EXPECT_EQ(pair.client_events.count(Ev::Fail, 0), 0u);
}

TEST(SocketThread, SocketNumbersAbove1024AreWatched) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2048) GTEST_SKIP() << "cannot raise the file limit";
    std::vector<int> filler;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    {
        Pair pair;
        pair.connect();
        ASSERT_EQ(pair.client.PostData(pair.client_id, "high", 4), 0);
        const auto got = pair.take(4);
        EXPECT_EQ(std::string(got.begin(), got.end()), "high");
    }
    for (int fd : filler) close(fd);
}

TEST(SocketThread, UdpRecordsTravelAndLeaveTheSendBuffer) {
    Single one;
    Recorder& events = one.events;
    CFSocketThread& thread = one.thread;
    const uint16_t to_port = free_port();
    uint32_t sender = 0, receiver = 0;
    ASSERT_EQ(thread.OpenUDPPort(0, sender), 0);
    ASSERT_EQ(thread.OpenUDPPort(to_port, receiver), 0);
    ASSERT_TRUE(events.wait(Ev::Operation, CFSocketThreadBase::MsgAddChannel));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<uint8_t> record(sizeof(FCSUdpRecord) + 3);
    FCSUdpRecord head{};
    head.address.sin_family = AF_INET;
    head.address.sin_port = htons(to_port);
    head.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    head.length = 3;
    std::memcpy(record.data(), &head, sizeof head);
    std::memcpy(record.data() + sizeof head, "udp", 3);
    ASSERT_EQ(thread.PostData(sender, record.data(), record.size()), 0);
    Event read{};
    ASSERT_TRUE(events.wait(Ev::Read, receiver, &read));
    EXPECT_EQ(read.value, record.size());
    std::vector<uint8_t> got(record.size());
    ASSERT_EQ(thread.GetData(receiver, got.data(), got.size()), 0);
    FCSUdpRecord in{};
    std::memcpy(&in, got.data(), sizeof in);
    EXPECT_EQ(in.length, 3u);
    EXPECT_EQ(in.address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(std::memcmp(got.data() + sizeof in, "udp", 3), 0);
}

}  // namespace socket_thread_itest
}  // namespace

namespace {
namespace socket_thread_itest {

// Multicast needs a route for the group; without one the join fails and
// there is nothing to check on this machine.
TEST(SocketThread, MulticastDatagramsComeBackOverTheLoop) {
    Single one;
    Recorder& events = one.events;
    CFSocketThread& thread = one.thread;
    uint32_t id = 0;
    const uint16_t port = free_port();
    if (thread.JoinMulticastGroup("239.255.77.1", port, id) != 0) GTEST_SKIP() << "no multicast route: " << socketerror;
    EXPECT_EQ(socketerror, 0u);
    ASSERT_TRUE(events.wait(Ev::Operation, CFSocketThreadBase::MsgAddChannel));
    std::vector<uint8_t> big(1025);
    EXPECT_EQ(thread.PostData(id, big.data(), big.size()), FCS_TOO_LARGE);  // 1 KiB channels
    ASSERT_EQ(thread.PostData(id, "group", 5), 0);
    Event read{};
    if (!events.wait(Ev::Read, id, &read, 2000)) GTEST_SKIP() << "the group's datagrams do not loop back here";
    char got[5];
    ASSERT_EQ(thread.GetData(id, got, 5), 0);
    EXPECT_EQ(std::string(got, 5), "group");
}

}  // namespace socket_thread_itest
}  // namespace
