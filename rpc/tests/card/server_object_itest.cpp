// The master server object over the recording back-end: starting and
// stopping the server, its thread and its TCP port, which master it keeps
// and which it frees, and what remote clients get.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <vector>

#include "ravn/rpc/ecatrpc.h"
#include "server_fixture.h"
#include "support/wire_client.h"

using namespace server_test;

using rpctest::connects;

namespace {
namespace server_object_itest {

// Counts the thread's begins and ends and notes its scheduling.
class Observed : public ServerObject {
public:
    using ServerObject::ServerObject;
    // The hooks belong to this part: the thread ends before it goes.
    ~Observed() override { this->StopServer(); }
    void AtThreadBegin() override {
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        this->policy.store(policy);
        this->priority.store(param.sched_priority);
        begins.fetch_add(1);
    }
    void AtThreadEnd() override { ends.fetch_add(1); }
    bool Running() const { return m_running.load() != 0; }
    // The thread's start is the scheduler's affair: waited for, bounded.
    bool await_begins(int n) {
        for (int i = 0; i < 10000 && begins.load() < n; ++i) usleep(1000);
        return begins.load() >= n;
    }

    std::atomic<int> begins{0}, ends{0}, policy{-1}, priority{-1};
};

class ServerObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.install(server);
        port = rpctest::fresh_port();
        ASSERT_NE(port, 0);
        server.Settings().bindAddress = "127.0.0.1";
    }
    void TearDown() override {
        if (client != 0) EcatRPCStopClientEx(client);
    }
    uint16_t connect_client() {
        EXPECT_EQ(EcatRPCStartClientEx("127.0.0.1", port, &client), 0u);
        return client;
    }
    MasterModel model;
    Observed server{0, nullptr, nullptr};
    uint16_t port = 0;
    uint16_t client = 0;
};

TEST_F(ServerObjectTest, NoMasterGivenTheServerCreatesItsOwnAndHandsItToEveryClient) {
    ASSERT_EQ(server.StartServer(port, uint8_t{0}, nullptr, nullptr), ECAT_S_OK);
    EXPECT_TRUE(server.OwnsMaster());
    EXPECT_EQ(server.Master(), model.handle());
    ASSERT_NE(connect_client(), 0);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(EcatRPCCreateMaster(client, &first), ECAT_S_OK);
    ASSERT_EQ(EcatRPCCreateMaster(client, &second), ECAT_S_OK);
    EXPECT_EQ(first, second) << "the same master for both";
    EXPECT_EQ(names(server), (std::vector<std::string>{"CreateMaster"}));
    // A remote free of the own master frees it; the next request makes one.
    EXPECT_EQ(EcatRPCFreeMaster(client, first), ECAT_S_OK);
    EXPECT_EQ(server.Master(), nullptr);
    ASSERT_EQ(EcatRPCCreateMaster(client, &second), ECAT_S_OK);
    EXPECT_EQ(names(server), (std::vector<std::string>{"CreateMaster", "FreeMaster", "CreateMaster"}));
    server.clear_calls();
    EXPECT_EQ(server.StopServer(), ECAT_S_OK);
    EXPECT_EQ(names(server), server_stop_calls());
    EXPECT_EQ(server.Master(), nullptr);
    EXPECT_EQ(server.ends.load(), 1);
}

TEST_F(ServerObjectTest, StartingTwiceIsRefusedAndKeepsTheFirstStart) {
    ASSERT_EQ(server.StartServer(port, uint8_t{0}, model.handle(), nullptr), ECAT_S_OK);
    EXPECT_EQ(server.StartServer(rpctest::fresh_port(), uint8_t{0}, &model.other, nullptr), ECAT_E_ABORTED);
    EXPECT_EQ(server.StartServer(), ECAT_E_ABORTED);
    EXPECT_EQ(server.Master(), model.handle());
    EXPECT_EQ(server.GetPort(), port);
    ASSERT_TRUE(server.await_begins(1));
    EXPECT_EQ(server.begins.load(), 1) << "one thread";
    EXPECT_TRUE(names(server).empty());
}

// The master given is borrowed: its driver replaces the stored one, and a
// stop leaves it connected and in its state.
TEST_F(ServerObjectTest, TheSameMasterIsBorrowedAndSurvivesTheStop) {
    Observed given(port, model.handle(), nullptr);
    model.install(given);
    given.Settings().bindAddress = "127.0.0.1";
    int driver = 0;
    auto* const d = reinterpret_cast<tagEcatDriver*>(&driver);
    ASSERT_EQ(given.StartServer(port, uint32_t{0}, model.handle(), d), ECAT_S_OK);
    EXPECT_FALSE(given.OwnsMaster());
    EXPECT_EQ(given.Driver(), d);
    EXPECT_EQ(given.CreationResult(), ECAT_S_OK);
    EXPECT_TRUE(connects(port));
    EXPECT_EQ(given.StopServer(), ECAT_S_OK);
    EXPECT_TRUE(names(given).empty()) << "the master is not touched";
    EXPECT_EQ(given.Master(), model.handle());
    EXPECT_FALSE(connects(port));
    EXPECT_FALSE(given.ServerStarted());
}

// Another master replaces the stored one, which is stopped first and freed
// only when it was the server's own.
TEST_F(ServerObjectTest, AnotherMasterReplacesTheStoredOne) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the stored master was own" : "the stored master was borrowed");
        MasterModel m;
        Observed object(0, m.handle(), nullptr);
        m.install(object);
        if (!own) {
            ASSERT_EQ(object.StartServer(0, uint8_t{0}, m.handle(), nullptr), ECAT_S_OK);
            ASSERT_EQ(object.StopServer(), ECAT_S_OK);
        }
        ASSERT_EQ(object.StartServer(0, uint8_t{0}, &m.other, nullptr), ECAT_S_OK);
        EXPECT_EQ(names(object), own ? server_stop_calls() : stop_calls(false));
        for (const auto& args : object.calls()) EXPECT_EQ(args.args[0], addr(m.handle()));
        EXPECT_EQ(object.Master(), &m.other);
        EXPECT_FALSE(object.OwnsMaster());
    }
}

TEST_F(ServerObjectTest, ARestartRunsANewThread) {
    ASSERT_EQ(server.StartServer(port, uint8_t{0}, model.handle(), nullptr), ECAT_S_OK);
    ASSERT_EQ(server.StopServer(), ECAT_S_OK);
    EXPECT_EQ(server.ends.load(), 1) << "joined by the stop";
    EXPECT_FALSE(server.Running());
    ASSERT_EQ(server.StartServer(), ECAT_S_OK);
    EXPECT_TRUE(connects(port)) << "the port kept";
    ASSERT_EQ(server.StopServer(), ECAT_S_OK);
    EXPECT_EQ(server.begins.load(), 2);
    EXPECT_EQ(server.ends.load(), 2);
}

// A master given at construction counts as the server's own until a start
// decides: deleting the unstarted server stops and frees it.
TEST_F(ServerObjectTest, DeletedUnstartedTheGivenMasterIsStoppedAndFreed) {
    std::vector<std::string> seen;
    {
        MasterModel m;
        Observed object(0, m.handle(), nullptr);
        m.install(object);
        object.on_call = [&seen](const rpctest::BackendCall& call) { seen.push_back(call.name); };
    }
    EXPECT_EQ(seen, server_stop_calls());
}

// A data logger reads the master: it is stopped before the master goes.
TEST_F(ServerObjectTest, ARunningLoggerStopsBeforeTheOwnMaster) {
    ASSERT_EQ(server.StartServer(0, uint8_t{0}, nullptr, nullptr), ECAT_S_OK);
    model.logging = 1;
    server.clear_calls();
    ASSERT_EQ(server.StopServer(), ECAT_S_OK);
    std::vector<std::string> expected = server_stop_calls();
    expected.insert(expected.begin() + 1, "StopDataLogging");
    EXPECT_EQ(names(server), expected);
}

TEST_F(ServerObjectTest, ThreadPriority) {
    struct Case {
        int setting;
        int policy;
        int priority;
    };
    for (const Case c : {Case{-1, SCHED_OTHER, 0}, Case{10, SCHED_FIFO, 10}}) {
        SCOPED_TRACE(c.setting);
        EcatRpcSetThreadPriority(c.setting);
        Observed object(0, model.handle(), nullptr);
        ASSERT_EQ(object.StartServer(0, uint8_t{0}, model.handle(), nullptr), ECAT_S_OK);
        ASSERT_TRUE(object.await_begins(1));
        ASSERT_EQ(object.StopServer(), ECAT_S_OK);
        ASSERT_EQ(object.begins.load(), 1);
        EXPECT_EQ(object.policy.load(), c.policy);
        EXPECT_EQ(object.priority.load(), c.priority);
    }
    EcatRpcSetThreadPriority(-1);
}

// A stop right after the start still finds and joins the thread.
TEST_F(ServerObjectTest, AStopRightAfterTheStartJoinsTheThread) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(server.StartServer(0, uint8_t{0}, model.handle(), nullptr), ECAT_S_OK);
        ASSERT_EQ(server.StopServer(), ECAT_S_OK);
        EXPECT_FALSE(server.Running());
        EXPECT_EQ(server.begins.load(), server.ends.load());
    }
}

// A start that fails takes its steps back, so a later start can succeed.
TEST_F(ServerObjectTest, AFailedCreationLeavesTheServerStopped) {
    model.answer["CreateMaster"] = ECAT_E_OUTOFMEMORY;
    model.gives_no_master = true;
    EXPECT_EQ(server.StartServer(port, uint8_t{0}, nullptr, nullptr), ECAT_E_OUTOFMEMORY);
    EXPECT_FALSE(server.ServerStarted());
    EXPECT_FALSE(server.Running());
    EXPECT_FALSE(connects(port));
    model.answer.clear();
    model.gives_no_master = false;
    EXPECT_EQ(server.StartServer(port, uint8_t{0}, nullptr, nullptr), ECAT_S_OK);
    EXPECT_TRUE(server.ServerStarted());
    EXPECT_TRUE(connects(port));
}

TEST_F(ServerObjectTest, NoPortToOpenFreesTheMasterCreatedForTheStart) {
    server.Settings().bindAddress = "192.0.2.1";  // not on this host
    EXPECT_EQ(server.StartServer(port, uint8_t{0}, nullptr, nullptr), ECAT_E_RPC_CHANNEL);
    EXPECT_EQ(names(server), (std::vector<std::string>{"CreateMaster", "FreeMaster"}));
    EXPECT_EQ(server.Master(), nullptr);
    EXPECT_FALSE(server.ServerStarted());
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(server.GetPort(), port) << "the port given is kept for the retry";
    server.Settings().bindAddress = "127.0.0.1";
    EXPECT_EQ(server.StartServer(), ECAT_S_OK);
    EXPECT_TRUE(connects(port));
}

}  // namespace server_object_itest
}  // namespace
