/*
 * Calls the RPC client's exported functions against a fake server in the same process, over a
 * loopback connection. A test opens either a client known by an id, through the Ex functions, or
 * the single client without one, then passes a null-terminated list of _ECAT_VALUE arguments and
 * reads the outputs from those same values. The return value tells whether the exchange worked,
 * while the result argument carries the server's own verdict. Connecting and disconnecting happen
 * in the background, so tests poll the client state, 2 for connected and 0 for gone, with a
 * bounded wait.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ravn/rpc/rpc_client.h"
#include "support/fake_server.h"
#include "support/wire_client.h"

using namespace rpctest;

namespace {
namespace client_itest {

_ECAT_VALUE value(uint32_t type, uint32_t iot, uint32_t v = 0) { return scalar(type, iot, v); }

class Client : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so tests can count on a running
    // server.
    void SetUp() override { ASSERT_EQ(fake.start(fresh_port()), 0u); }
    void TearDown() override {
        // An id of 0 means that no client was stored. A test that stops its clients itself keeps
        // their ids in locals, so they are not stopped again here.
        if (id != 0) EcatRPCStopClientEx(id);
        EcatRPCStopClient();
    }
    uint32_t create_master(uint32_t& master) {
        // The result starts as the failure code 0x8003, so an answer that never filled it in
        // cannot pass for success.
        _ECAT_VALUE code = value(EVT_INT, EVT_IOT_IN, 0), result = value(EVT_INT, EVT_IOT_OUT, 0x8003),
                    handle = value(EVT_HANDLE, EVT_IOT_OUT);
        const uint32_t r = ExecuteRPCCommandEx(id, "CreateMaster", &code, &result, &handle, nullptr);
        master = handle.value;
        // A failed exchange takes precedence over the server's result, so 0 means that both went
        // well.
        return r == 0 ? result.value : r;
    }
    RunningServer fake;
    uint16_t id = 0;
};

TEST_F(Client, CallsByNameThroughAClientById) {
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), &id), 0u);
    EXPECT_NE(id, 0);
    uint32_t master = 0;
    ASSERT_EQ(create_master(master), 0u);
    EXPECT_EQ(master, 1u);
    EXPECT_EQ(EcatRPCGetClientStateEx(id), 2u);

    _ECAT_VALUE code = value(EVT_INT, EVT_IOT_IN, 8), result = value(EVT_INT, EVT_IOT_OUT, 0x8003),
                handle = value(EVT_HANDLE, EVT_IOT_IN, master), state = value(EVT_INT, EVT_IOT_OUT);
    EXPECT_EQ(ExecuteRPCCommandEx(id, "GetMasterState", &code, &result, &handle, &state, nullptr), 0u);
    EXPECT_EQ(result.value, 0u);
    EXPECT_EQ(state.value, FakeBackend::kPattern8);

    _ECAT_VALUE vcode = value(EVT_INT, EVT_IOT_IN, 60), a = value(EVT_INT, EVT_IOT_OUT), b = value(EVT_INT, EVT_IOT_OUT);
    // Set back to failure, because the 0 left by the previous call would hide a missing answer.
    result.value = 0x8003;
    EXPECT_EQ(ExecuteRPCCommandEx(id, "GetMasterVersion", &vcode, &result, &a, &b, nullptr), 0u);
    EXPECT_EQ(a.value, FakeBackend::kPattern32);
    EXPECT_EQ(b.value, FakeBackend::kPattern32);

    // The server goes away: the next call finds no connection.
    fake.stop();
    for (int i = 0; i < 500 && EcatRPCGetClientStateEx(id) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(EcatRPCGetClientStateEx(id), 0u);
    // The id is still registered, so the lost connection gives 0x8041 and not the
    // ECAT_E_INVALIDARG of an unknown id.
    EXPECT_EQ(ExecuteRPCCommandEx(id, "GetMasterState", &code, &result, &handle, &state, nullptr), 0x8041u);
}

TEST_F(Client, ArgumentChecksAndUnknownIds) {
    uint16_t other = 7;
    EXPECT_EQ(EcatRPCStartClientEx(nullptr, 1, &other), ECAT_E_INVALIDARG);
    // 70000 does not fit a 16-bit port. Cut down silently it would become 4464, so it has to be
    // refused.
    EXPECT_EQ(EcatRPCStartClientEx("127.0.0.1", 70000, &other), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), nullptr), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatRPCStartClient("127.0.0.1", 70000), -1);
    EXPECT_EQ(EcatRPCStopClientEx(4321), ECAT_E_INVALIDARG);
    // An unknown id reads as 0, the same as a lost connection; the state alone cannot tell them
    // apart.
    EXPECT_EQ(EcatRPCGetClientStateEx(4321), 0u);
    EXPECT_EQ(ExecuteRPCCommandEx(4321, "X", nullptr), ECAT_E_INVALIDARG);
    EXPECT_EQ(ExecuteRPCCommand("X", nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(SetRPCClientCallBack(nullptr), -1);
    EXPECT_EQ(EcatRPCStartup(), ECAT_E_FAIL);
}

TEST_F(Client, IdsAreNeverReusedWhileInUse) {
    uint16_t a = 0, b = 0;
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), &a), 0u);
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), &b), 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(EcatRPCStopClientEx(a), 0u);
    // Once stopped, an id is unknown, so a second stop is an argument error.
    EXPECT_EQ(EcatRPCStopClientEx(a), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatRPCStopClientEx(b), 0u);
}

TEST_F(Client, ASingleClientAndArraysByTheCallersCapacity) {
    ASSERT_EQ(EcatRPCStartClient("127.0.0.1", fake.server.GetPort()), 0);
    for (int i = 0; i < 500 && EcatRPCGetClientState() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(EcatRPCGetClientState(), 2u);
    // Code 26 has no command: p3 comes back as sent, 100 bytes; the
    // caller's capacity decides how much is taken.
    uint8_t sent[100];
    for (int i = 0; i < 100; ++i) sent[i] = static_cast<uint8_t>(i);
    _ECAT_VALUE code = value(EVT_INT, EVT_IOT_IN, 26), result = value(EVT_INT, EVT_IOT_OUT, 0x8003),
                handle = value(EVT_HANDLE, EVT_IOT_IN, 1);
    _ECAT_VALUE capped{EVT_BLOB, EVT_IOT_INOUT, {}};
    // 100 bytes go out but there is room for 16 coming back: the length ends at 16 and the data
    // stays in the caller's own array.
    capped.array = {100, 16, sent};
    EXPECT_EQ(ExecuteRPCCommand("Gap", &code, &result, &handle, &capped, nullptr), 0u);
    EXPECT_EQ(result.value, ECAT_E_NOTIMPL);
    EXPECT_EQ(capped.array.length, 16u);
    EXPECT_EQ(capped.array.data, sent);

    // The replaceable flag lets the client put a new buffer in place of one that is too small. All
    // 100 bytes arrive, the owned flag is added, and the caller must release the new buffer with
    // EcatRPCFree.
    _ECAT_VALUE growing{EVT_BLOB | EVT_FLAG_REPLACEABLE, EVT_IOT_INOUT, {}};
    growing.array = {100, 16, sent};
    EXPECT_EQ(ExecuteRPCCommand("Gap", &code, &result, &handle, &growing, nullptr), 0u);
    ASSERT_NE(growing.array.data, sent);
    EXPECT_EQ(growing.type, EVT_BLOB | EVT_FLAG_REPLACEABLE | EVT_FLAG_OWNED);
    EXPECT_EQ(growing.array.length, 100u);
    EXPECT_EQ(growing.array.capacity, 100u);
    EXPECT_EQ(std::memcmp(growing.array.data, sent, 100), 0);
    EcatRPCFree(growing.array.data);
}

TEST_F(Client, AnOutputOfAnotherTypeIsReportedAndTheValueKept) {
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), &id), 0u);
    char text[] = "keep";
    _ECAT_VALUE code = value(EVT_INT, EVT_IOT_IN, 26), result = value(EVT_INT, EVT_IOT_OUT, 0x8003),
                handle = value(EVT_HANDLE, EVT_IOT_IN, 1);
    _ECAT_VALUE str{EVT_STR, EVT_IOT_INOUT, {}};
    str.array = {0, 0, nullptr};
    str.str = text;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ExecuteRPCCommandEx(id, "Gap", &code, &result, &handle, &str, nullptr), 0u);
    // The mismatch is printed while the call still returns 0. The whole captured text is compared,
    // so any other output during the call would fail the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: not supported ECAT_VALUE type 17\n");
    EXPECT_EQ(str.str, text);
}

// Atomic, since the callback may run on another thread while the test polls. It is never reset, so
// a further test using it would have to compare differences.
std::atomic<int> g_callbacks{0};
void on_answer(void*) { ++g_callbacks; }

TEST_F(Client, ACallbackReceivesTheAnswerOnce) {
    ASSERT_EQ(EcatRPCStartClient("127.0.0.1", fake.server.GetPort()), 0);
    ASSERT_EQ(SetRPCClientCallBack(&on_answer), 0);
    _ECAT_VALUE code = value(EVT_INT, EVT_IOT_IN, 8), result = value(EVT_INT, EVT_IOT_OUT, 0x8003),
                handle = value(EVT_HANDLE, EVT_IOT_IN, 1), state = value(EVT_INT, EVT_IOT_OUT);
    EXPECT_EQ(ExecuteRPCCommand("GetMasterState", &code, &result, &handle, &state, nullptr), 0u);
    for (int i = 0; i < 1000 && g_callbacks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Leaves time for a wrong second callback to show up before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_callbacks.load(), 1);
}

TEST_F(Client, ALostAnswerTimesOut) {
    fake.server.SetExecutor(nullptr);  // requests are kept, never answered
    ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), &id), 0u);
    EcatRPCSetCommandTimeoutEx(id, 200);
    _ECAT_VALUE code = value(EVT_INT, EVT_IOT_IN, 8), result = value(EVT_INT, EVT_IOT_OUT, 0x8003),
                handle = value(EVT_HANDLE, EVT_IOT_IN, 1), state = value(EVT_INT, EVT_IOT_OUT);
    // Waits for the connection first, so that the failure below comes from the 200 ms limit and
    // not from a missing connection.
    for (int i = 0; i < 500 && EcatRPCGetClientStateEx(id) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ExecuteRPCCommandEx(id, "GetMasterState", &code, &result, &handle, &state, nullptr), ECAT_RPC_FAILED_MARK);
}

TEST(ClientNoServer, AFailedConnectGivesNoId) {
    const uint16_t port = fresh_port();  // nobody listens there now
    // Starts nonzero, so the 0 expected after a failed start must have been written by the call.
    uint16_t id = 9;
    const uint32_t r = EcatRPCStartClientEx("127.0.0.1", port, &id);
    if (r == 0) {
        // The refusal arrives later: the state drops to 0.
        for (int i = 0; i < 500 && EcatRPCGetClientStateEx(id) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(EcatRPCGetClientStateEx(id), 0u);
        EcatRPCStopClientEx(id);
    } else {
        EXPECT_EQ(r, ECAT_E_FAIL);
        EXPECT_EQ(id, 0);
    }
}

}  // namespace client_itest
}  // namespace
