// The master server over a master in OP on the coupler's segment: remote
// clients share the borrowed master and cannot free it, and stopping or
// deleting the server leaves it connected and in OP.
#include <gtest/gtest.h>

#include "ravn/master/api.h"
#include "ravn/rpc/ecatrpc.h"
#include "ravn/rpc/master_server.h"
#include "sim/api_on_segment.h"
#include "support/wire_client.h"

namespace ravn::test {
namespace {
namespace server_segment_stest {

// Each test gets a master already in state 8, which the server under test borrows and does not
// own. TearDown therefore goes from the outside in: client, then server, then the base fixture
// with the master. A zero client_ or a null server_ means there is nothing left to release, so a
// test that releases one itself must reset it.
class ServerOnSegment : public ApiOnSegment {
protected:
    void SetUp() override {
        ApiOnSegment::SetUp();
        // A fatal assertion leaves just the base SetUp, so without this test start_in would run on
        // a half-built fixture.
        if (HasFatalFailure()) return;
        start_in(8, 1000);
    }
    void TearDown() override {
        if (client_ != 0) EcatRPCStopClientEx(client_);
        if (server_ != nullptr) EcatMasterServerDelete(server_);
        ApiOnSegment::TearDown();
    }
    // A failed state read counts as not being in OP.
    bool in_op() {
        uint8_t state = 0;
        return EcatGetMasterState(hMaster_, &state) == ECAT_S_OK && state == 8;
    }
    void* server_ = nullptr;
    uint16_t client_ = 0;
};

TEST_F(ServerOnSegment, RemoteClientsShareTheBorrowedMasterAndItOutlivesTheServer) {
    if (HasFatalFailure()) return;
    const uint16_t port = rpctest::fresh_port();
    ASSERT_EQ(EcatStartMasterServer(&server_, 0, port, 0, hMaster_), ECAT_S_OK);
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", port, &client_), 0u);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(EcatRPCCreateMaster(client_, &first), ECAT_S_OK);
    ASSERT_EQ(EcatRPCCreateMaster(client_, &second), ECAT_S_OK);
    EXPECT_EQ(first, second);
    uint8_t state = 0;
    EXPECT_EQ(EcatRPCGetMasterState(client_, first, &state), ECAT_S_OK);
    EXPECT_EQ(state, 8);
    EXPECT_EQ(EcatRPCFreeMaster(client_, first), ECAT_S_OK);
    EXPECT_TRUE(in_op()) << "a remote free leaves the borrowed master";
    EcatRPCStopClientEx(client_);
    // Zeroed so that TearDown does not stop this client a second time if a later assertion ends
    // the test.
    client_ = 0;

    ASSERT_EQ(EcatMasterServerStop(server_), ECAT_S_OK);
    EXPECT_FALSE(rpctest::connects(port));
    EXPECT_TRUE(in_op()) << "stopping the server leaves the master in OP";
    // The restart takes no port or master, so the server object must have kept both across the
    // stop.
    ASSERT_EQ(EcatMasterServerStart(server_), ECAT_S_OK);
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", port, &client_), 0u) << "served again on its port";
    EXPECT_EQ(EcatRPCCreateMaster(client_, &second), ECAT_S_OK);
    EXPECT_EQ(EcatRPCGetMasterState(client_, second, &state), ECAT_S_OK);
    EXPECT_EQ(state, 8);
    EcatRPCStopClientEx(client_);
    client_ = 0;
    ASSERT_EQ(EcatMasterServerDelete(server_), ECAT_S_OK);
    server_ = nullptr;
    EXPECT_TRUE(in_op()) << "nor does deleting it";
}

}  // namespace server_segment_stest
}  // namespace
}  // namespace ravn::test
