/*
 * Runs a CEcatServer on loopback and talks to it through wire clients, checking port choice,
 * routing of answers, the connection limit and restart. A request reaches the server and is
 * answered once the runner thread calls backend.Run, and the answer returns on the connection it
 * came from. Settings and executor are put in place before the server starts. The runner uses both
 * the server and the back-end, so it has to be joined before they are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ravn/rpc/EcatServer.h"
#include "support/fake_backend.h"
#include "support/wire_client.h"

using namespace rpctest;

namespace {
namespace server_itest {

// A server with a fake back-end whose Run thread stands in for the master
// server's; bound to loopback.
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        server.Settings().bindAddress = "127.0.0.1";
        server.SetExecutor(&backend);
        backend.body.GetMasterState = [](void*, uint8_t* s) {
            *s = 8;
            return ECAT_S_OK;
        };
    }
    // Destroying a thread that is still joinable ends the process, so the runner is joined here
    // even after a failed assertion.
    void TearDown() override { stop_runner(); }
    // A failed assertion leaves this helper before the runner exists, but the calling test goes
    // on.
    void start(uint16_t port = fresh_port()) {
        server.SetPort(port);
        ASSERT_EQ(server.Start(), 0u);
        runner = std::thread([this] {
            while (!stopping) {
                backend.Run(server);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Can be called twice, as in the restart test and then TearDown. It leaves stopping set, so a
    // new runner needs it cleared first.
    void stop_runner() {
        stopping = true;
        if (runner.joinable()) runner.join();
    }

    FakeBackend backend;
    CEcatServer server;
    std::thread runner;
    std::atomic<bool> stopping{false};
};

TEST_F(Server, RefusesPortZeroAndASecondStart) {
    server.SetPort(0);
    EXPECT_EQ(server.Start(), 0xFFFFFFFFu);
    start();
    EXPECT_EQ(server.Start(), 0xFFFFFFFFu);
}

TEST_F(Server, ATakenPortMovesTheScanOn) {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    start(held.port());
    EXPECT_NE(server.GetPort(), held.port());
    // A port below the held one fails too: 4999 - 5000 is -1, which becomes a huge unsigned
    // number.
    EXPECT_LT(static_cast<unsigned>(server.GetPort() - held.port()), CEcatServer::kPortsTried);
}

TEST_F(Server, TwoConnectionsGetTheirOwnResponses) {
    start();
    WireClient a, b;
    ASSERT_TRUE(a.connect(server.GetPort()));
    ASSERT_TRUE(b.connect(server.GetPort()));
    a.send(10, standard(8, 0, {out_int()}));
    b.send(20, standard(8, 0, {out_int()}));
    // SetUp fills in GetMasterState alone. This request is still answered, with an error result,
    // and after the one sent before it.
    b.send(21, standard(26, 0, {}));
    ASSERT_TRUE(a.wait_answers(1));
    ASSERT_TRUE(b.wait_answers(2));
    EXPECT_EQ(a.answers()[0].tag, 10u);
    EXPECT_EQ(a.answers()[0].custom.at(3).value, 8u);
    EXPECT_EQ(b.answers()[0].tag, 20u);
    EXPECT_EQ(b.answers()[1].tag, 21u);
    EXPECT_EQ(b.answers()[1].result, ECAT_E_NOTIMPL);
}

TEST_F(Server, WithoutAnExecutorRequestsWait) {
    // Undoes what SetUp did. The runner still calls Run, yet no answer may arrive.
    server.SetExecutor(nullptr);
    start();
    WireClient a;
    ASSERT_TRUE(a.connect(server.GetPort()));
    a.send(1, standard(8, 0, {out_int()}));
    EXPECT_FALSE(a.wait_answers(1, 300));
}

TEST_F(Server, ConnectionsBeyondTheLimitAreClosedAndFreedSlotsReused) {
    server.Settings().maxConnections = 2;
    start();
    auto a = std::make_unique<WireClient>();
    WireClient b, c;
    ASSERT_TRUE(a->connect(server.GetPort()));
    ASSERT_TRUE(b.connect(server.GetPort()));
    a->send(1, standard(8, 0, {out_int()}));
    b.send(1, standard(8, 0, {out_int()}));
    // Both answers show that a and b hold the two slots before c tries to connect.
    ASSERT_TRUE(a->wait_answers(1));
    ASSERT_TRUE(b.wait_answers(1));
    ASSERT_TRUE(c.connect(server.GetPort()));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(server.ChannelCount(), 2u);

    auto d = std::make_unique<WireClient>();
    a.reset();  // its connection closes
    // The server notices the closed connection a little later. Connecting d before the count drops
    // could get it refused, so this waits about a second at most.
    for (int i = 0; i < 500 && server.ChannelCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(d->connect(server.GetPort()));
    d->send(5, standard(8, 0, {out_int()}));
    ASSERT_TRUE(d->wait_answers(1));
    EXPECT_EQ(d->answers()[0].tag, 5u);
}

TEST_F(Server, RestartClosesConnectionsAndListensOnTheNewPort) {
    start();
    WireClient a;
    ASSERT_TRUE(a.connect(server.GetPort()));
    ASSERT_TRUE(a.wait_connected());
    const uint16_t next = fresh_port();
    // Keeps Run from working on the server while it restarts.
    stop_runner();
    ASSERT_EQ(server.Restart(next), 0u);
    EXPECT_EQ(server.GetPort(), next);
    EXPECT_TRUE(a.wait_closed());
    // Without this the new runner would leave its loop at once.
    stopping = false;
    runner = std::thread([this] {
        while (!stopping) {
            backend.Run(server);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    WireClient b;
    ASSERT_TRUE(b.connect(next));
    b.send(3, standard(8, 0, {out_int()}));
    EXPECT_TRUE(b.wait_answers(1));
}

TEST_F(Server, AResponseForAClosedConnectionIsDropped) {
    server.SetPort(fresh_port());
    ASSERT_EQ(server.Start(), 0u);
    CRPCCommand command;
    command.CreateRequest("GetMasterState");
    // No client has connected, so the id 12345 matches no channel and the command is refused.
    EXPECT_FALSE(server.SendCommand(12345, command));
}

}  // namespace server_itest
}  // namespace
