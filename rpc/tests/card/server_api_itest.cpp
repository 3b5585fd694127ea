// The master server's exported functions over the card back-end: their
// checks, the handles they take, start and stop, the port, and a remote
// client served the master given.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/rpc/ecatrpc.h"
#include "ravn/rpc/master_server.h"
#include "support/fake_backend.h"
#include "support/wire_client.h"

using rpctest::connects;

namespace {
namespace server_api_itest {

// Counts this process's open sockets through the links in /proc/self/fd, whose targets read like
// "socket:[12345]". It serves where there is no port number to connect to.
size_t open_sockets() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator. Reading at most 63 bytes into the zeroed 64 keeps the text
        // terminated, and a cut-off target still shows its prefix. Entries that are not links,
        // such as "." and "..", give -1 and are passed over.
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
            ++n;
    }
    closedir(dir);
    return n;
}

constexpr EcatResult kAborted = 0x8041;  // started already

// Used for its address: no test here sends a command while it is set.
unsigned char refuse_all(unsigned short) { return 0; }

// Gives a test a created, unstarted master and a fresh port. A test that disposes of the master,
// server or client itself must reset the field, or TearDown would dispose of it a second time.
class ServerApi : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
        ASSERT_EQ(EcatCreateMaster(&master), ECAT_S_OK);
        port = rpctest::fresh_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // Taken down from the outside in: the client needs the server, and the server may still be
        // using the borrowed master.
        if (client != 0) EcatRPCStopClientEx(client);
        if (server != nullptr) {
            // EXPECT rather than ASSERT, which would return from TearDown here and leave the
            // master behind.
            EXPECT_EQ(EcatMasterServerDelete(server), ECAT_S_OK);
        }
        if (master != nullptr) {
            EXPECT_EQ(EcatFreeMaster(master), ECAT_S_OK);
        }
        // Asked first because a test may have called EcatMqelDestroy already.
        if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    }
    void* master = nullptr;
    void* server = nullptr;
    uint16_t port = 0;
    uint16_t client = 0;
};

TEST_F(ServerApi, BadArgumentsLeaveTheHandleAlone) {
    // A non-null address that belongs to no server, so any write to the handle would show.
    void* const untouched = &port;
    server = untouched;
    // The argument after the handle is 1 here, while the calls that succeed in this file pass 0.
    EXPECT_EQ(EcatMasterServerCreate(&server, 1, 1, port, 0, master, nullptr), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMasterServerCreateEx(&server, 1, 0, port, 0, master, nullptr), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatStartMasterServer(&server, 1, port, 0, master), ECAT_E_INVALIDARG);
    EXPECT_EQ(server, untouched);
    // Needed before the test ends: TearDown would otherwise try to delete the address of port as a
    // server.
    server = nullptr;
    EXPECT_EQ(EcatMasterServerCreate(nullptr, 0, 1, port, 0, master, nullptr), ECAT_E_INVALIDARG);
    EXPECT_FALSE(connects(port));
}

// Only live handles of servers made here are taken.
TEST_F(ServerApi, OtherHandlesAreRefusedByEveryFunction) {
    void* deleted = nullptr;
    // Built without a master, since deleting an unstarted server frees the one it was given and
    // the fixture still needs its own.
    ASSERT_EQ(EcatMasterServerCreate(&deleted, 0, 0, port, 0, nullptr, nullptr), ECAT_S_OK);
    ASSERT_EQ(EcatMasterServerDelete(deleted), ECAT_S_OK);
    rpctest::FakeBackend executor;
    int plain = 0;
    // The deleted handle points at an object that is gone and the last one at a plain int, so the
    // functions must refuse them without calling through the pointer. The executor is a live
    // object of the right base class, but not a server made by these functions.
    const std::pair<const char*, void*> handles[] = {
        {"null", nullptr},
        {"deleted", deleted},
        {"another executor", static_cast<CRPCExecutor*>(&executor)},
        {"not an object", &plain},
    };
    const std::pair<const char*, std::function<EcatResult(void*)>> functions[] = {
        {"Start", EcatMasterServerStart},
        {"Stop", EcatMasterServerStop},
        {"StartTask", [](void* h) { return EcatMasterServerStartTask(h, 1, "pt"); }},
        {"SetCmdCallback", [](void* h) { return EcatMasterServerSetCmdCallback(h, refuse_all); }},
        {"Delete", EcatMasterServerDelete},
        {"StopMasterServer", EcatStopMasterServer},
    };
    for (const auto& [handle_name, handle] : handles) {
        for (const auto& [function_name, function] : functions) {
            EXPECT_EQ(function(handle), ECAT_E_INVALIDARG) << function_name << " with " << handle_name;
        }
    }
    // A refused SetCmdCallback must not have stored the filter on the foreign executor either.
    EXPECT_EQ(executor.GetCommandCallback(), nullptr);
}

TEST_F(ServerApi, BuiltWithoutStartingThenStartedAndStopped) {
    // A 2 here builds without starting, whereas 1 passed to EcatMasterServerCreate in later tests
    // starts at once.
    ASSERT_EQ(EcatMasterServerCreateEx(&server, 0, 2, port, 0, master, nullptr), ECAT_S_OK);
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(connects(port)) << "built only";
    EXPECT_EQ(EcatMasterServerStart(server), ECAT_S_OK);
    EXPECT_TRUE(connects(port));
    EXPECT_EQ(EcatMasterServerStart(server), kAborted);
    EXPECT_EQ(EcatMasterServerStop(server), ECAT_S_OK);
    EXPECT_FALSE(connects(port));
    uint8_t started = 0;
    // The result is what counts, not the flag: a freed master is answered with ECAT_E_INVALIDARG,
    // as a later test shows.
    EXPECT_EQ(EcatIsMasterStarted(master, &started), ECAT_S_OK) << "the borrowed master lives on";
}

TEST_F(ServerApi, ThePortsLow16BitsCount) {
    // With port 40000 the argument is 65536 + 40000 = 105536, whose low 16 bits are 40000 again.
    ASSERT_EQ(EcatMasterServerCreate(&server, 0, 1, 0x10000u + port, 0, master, nullptr), ECAT_S_OK);
    EXPECT_TRUE(connects(port));
}

TEST_F(ServerApi, PortZeroListensNowhere) {
    // Taken after SetUp, so whatever sockets the master holds are in both counts.
    const size_t before = open_sockets();
    ASSERT_EQ(EcatStartMasterServer(&server, 0, 0, 0, master), ECAT_S_OK);
    EXPECT_EQ(open_sockets(), before);
    EXPECT_EQ(EcatMasterServerStart(server), kAborted) << "started all the same";
}

TEST_F(ServerApi, TheTaskOperationIsRefusedByTheBackEnd) {
    ASSERT_EQ(EcatMasterServerCreate(&server, 0, 1, port, 0, master, nullptr), ECAT_S_OK);
    // ECAT_E_FAIL, not ECAT_E_INVALIDARG: the handle is accepted and the operation itself is
    // refused.
    EXPECT_EQ(EcatMasterServerStartTask(server, 1, "pt"), ECAT_E_FAIL);
}

// Until a start decides, the master given counts as the server's own: the
// unstarted server's deletion frees it.
TEST_F(ServerApi, DeletedUnstartedTheMasterGivenGoesWithIt) {
    ASSERT_EQ(EcatMasterServerCreate(&server, 0, 0, port, 0, master, nullptr), ECAT_S_OK);
    ASSERT_EQ(EcatMasterServerDelete(server), ECAT_S_OK);
    // Server and master are both gone now, so both fields are cleared to keep TearDown from
    // deleting them again.
    server = nullptr;
    uint8_t started = 0;
    EXPECT_EQ(EcatIsMasterStarted(master, &started), ECAT_E_INVALIDARG) << "freed";
    master = nullptr;
}

TEST_F(ServerApi, AFilterIsSetAndRemoved) {
    // No master is given, because this server is not started and its deletion in TearDown would
    // free the fixture's master before TearDown does.
    ASSERT_EQ(EcatMasterServerCreate(&server, 0, 0, port, 0, nullptr, nullptr), ECAT_S_OK);
    // The handle is a void pointer to the CRPCExecutor part; cast to another type of the object,
    // the address could be wrong.
    auto* const executor = static_cast<CRPCExecutor*>(server);
    EXPECT_EQ(EcatMasterServerSetCmdCallback(server, refuse_all), ECAT_S_OK);
    EXPECT_EQ(executor->GetCommandCallback(), &refuse_all);
    EXPECT_EQ(EcatMasterServerSetCmdCallback(server, nullptr), ECAT_S_OK);
    EXPECT_EQ(executor->GetCommandCallback(), nullptr);
}

// Remote clients get the master given, and their free leaves it alone.
TEST_F(ServerApi, RemoteClientsShareTheBorrowedMaster) {
    ASSERT_EQ(EcatStartMasterServer(&server, 0, port, 0, master), ECAT_S_OK);
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", port, &client), 0u);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(EcatRPCCreateMaster(client, &first), ECAT_S_OK);
    ASSERT_EQ(EcatRPCCreateMaster(client, &second), ECAT_S_OK);
    EXPECT_EQ(first, second);
    // Answered with OK although the master stays, which the local call below confirms; the version
    // request then shows that the client is still served.
    EXPECT_EQ(EcatRPCFreeMaster(client, first), ECAT_S_OK);
    uint8_t started = 0;
    EXPECT_EQ(EcatIsMasterStarted(master, &started), ECAT_S_OK) << "not freed";
    uint32_t version = 0, build = 0;
    EXPECT_EQ(EcatRPCGetMasterVersion(client, &version, &build), ECAT_S_OK);
}

// Without a master the server makes its own and frees it when it stops.
TEST_F(ServerApi, NoMasterGivenTheServerOwnsOne) {
    ASSERT_EQ(EcatMasterServerCreate(&server, 0, 1, port, 0, nullptr, nullptr), ECAT_S_OK);
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", port, &client), 0u);
    void* remote = nullptr;
    EXPECT_EQ(EcatRPCCreateMaster(client, &remote), ECAT_S_OK);
    EXPECT_NE(remote, nullptr);
    // The client goes before its server stops. Clearing the id keeps TearDown from stopping it
    // twice, while the stopped server is still left for TearDown to delete.
    EcatRPCStopClientEx(client);
    client = 0;
    EXPECT_EQ(EcatMasterServerStop(server), ECAT_S_OK);
    EXPECT_FALSE(connects(port));
}

// A start that fails is answered, and no handle is handed out.
TEST_F(ServerApi, AFailedStartIsReportedAndNoHandleWritten) {
    // The fixture's master and the shared state behind it go first, so that the start has to
    // create a master anew and runs into the missing ini file. The next SetUp sets the variable
    // back.
    ASSERT_EQ(EcatFreeMaster(master), ECAT_S_OK);
    master = nullptr;
    EcatMqelDestroy();
    setenv("ECAT_MASTER_INI_FILE", "/nonexistent/ravn/master.ini", 1);
    void* const untouched = &port;
    server = untouched;
    const EcatResult r = EcatMasterServerCreate(&server, 0, 1, port, 0, nullptr, nullptr);
    EXPECT_TRUE(ECAT_FAILED(r)) << std::hex << r;
    EXPECT_EQ(server, untouched);
    server = nullptr;
    EXPECT_FALSE(connects(port));
}

}  // namespace server_api_itest
}  // namespace
