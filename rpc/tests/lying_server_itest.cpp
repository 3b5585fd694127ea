// The client API against a server that lies: outputs longer than the room,
// arrays shorter than their counts, missing values, stray tags, a close in
// the middle of a call. Every copy stays inside the caller's buffer and the
// answer's array (ASan), every call returns a clear result, nothing leaks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ravn/rpc/ecatrpc.h"

namespace {
namespace lying_server_itest {

// The python server as a child: its port from its stdout, its end when its
// stdin closes.
class LyingServer {
public:
    LyingServer() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[1]);
            close(from_child[0]);
            execl(RAVN_PYTHON, RAVN_PYTHON, RAVN_LYING_SERVER, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        m_stdin = to_child[1];
        FILE* out = fdopen(from_child[0], "r");
        unsigned p = 0;
        if (out != nullptr && std::fscanf(out, "%u", &p) == 1) port = static_cast<uint16_t>(p);
        if (out != nullptr) std::fclose(out);
    }
    ~LyingServer() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    uint16_t port = 0;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

class Lying : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.port, 0);
        ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", server.port, &id), 0u);
        EcatRPCSetCommandTimeoutEx(id, 4000);
    }
    void TearDown() override { EcatRPCStopClientEx(id); }

    LyingServer server;
    uint16_t id = 0;
    void* h = reinterpret_cast<void*>(1);
};

TEST_F(Lying, LongerOutputsStayInTheCallersBuffer) {
    std::vector<char> buffer(100);
    uint32_t length = 100;
    EXPECT_EQ(EcatRPCDownloadConfigAsString(id, h, buffer.data(), &length, 0, nullptr), 0u);
    EXPECT_EQ(length, 600u);
    EXPECT_EQ(static_cast<uint8_t>(buffer[99]), 99);

    std::vector<uint8_t> piece(16);
    uint32_t room = 16;
    EXPECT_EQ(EcatRPCFoERead(id, h, 1, piece.data(), &room), 0u);
    EXPECT_EQ(piece[15], 0x5A);
}

TEST_F(Lying, CountsAboveTheRoomOrTheAnswer) {
    uint32_t a[4] = {}, b[4] = {}, c[4] = {};
    uint32_t count = 4;
    EXPECT_EQ(EcatRPCGetS2SConnections(id, h, 0, a, b, c, &count), 0u);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(a[1], 4u);
    EXPECT_EQ(a[2], 0u);  // the answer held two entries

    uint8_t data[32] = {};
    uint32_t length = 32;
    EXPECT_EQ(EcatRPCCommandGetData(id, h, h, data, &length, 0), 0u);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(data[0], 0);  // 20 bytes claimed, 4 sent: nothing copied
}

TEST_F(Lying, AdapterListsWithoutTheirEnd) {
    uint16_t** list = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(EcatRPCGetAdapterList(id, nullptr, &list, &count), 0u);
    // "a", then "bc" without its 0 unit: one name only.
    ASSERT_EQ(count, 0u + (list != nullptr ? 1 : 0));
    if (list != nullptr) {
        EXPECT_EQ(list[0][0], 'a');
        EXPECT_EQ(list[0][1], 0);
        EcatRPCFree(list[0]);
        EcatRPCFree(list);
    }
    list = nullptr;
    EXPECT_EQ(EcatRPCGetAdapterList(id, nullptr, &list, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Lying, MailboxArraysShorterThanTheirCounts) {
    void* r[2] = {};
    ASSERT_EQ(EcatRPCMailboxCoERequestCreate(id, h, 1, 0x6000, 1, 2, &r[0]), 0u);
    ASSERT_EQ(EcatRPCMailboxCoERequestCreate(id, h, 1, 0x6001, 1, 2, &r[1]), 0u);
    uint8_t* data[2] = {};
    uint32_t lengths[2] = {4, 4}, written[2] = {7, 7}, results[2] = {7, 7};
    EXPECT_EQ(EcatRPCMailboxSend(id, h, 2, r, data, lengths, written, results), ECAT_E_FAIL);
    EXPECT_EQ(written[1], 7u);
    // Pretend both went out, to receive them.
    *static_cast<uint32_t*>(r[0]) = 5;
    *static_cast<uint32_t*>(r[1]) = 6;
    uint8_t first[8] = {}, second[8] = {};
    void* buffers[2] = {first, second};
    uint32_t capacities[2] = {8, 8}, got[2] = {9, 9}, outcome[2] = {9, 9};
    EXPECT_EQ(EcatRPCMailboxReceive(id, h, 2, r, buffers, capacities, got, 10, outcome), ECAT_E_FAIL);
    EXPECT_EQ(got[0], 9u);
    // One request: a length of 1000 for 8 bytes of room and 3 bytes sent.
    EXPECT_EQ(EcatRPCMailboxReceive(id, h, 1, r, buffers, capacities, got, 10, outcome), 0u);
    EXPECT_EQ(got[0], 1000u);
    EXPECT_EQ(first[2], 0x33);
    EXPECT_EQ(first[3], 0);
    // The server released the first; the second is destroyed on the server.
    EXPECT_EQ(EcatRPCMailboxDestroy(id, h, r[0]), 0u);
    EXPECT_EQ(EcatRPCMailboxDestroy(id, h, r[1]), 0u);
}

TEST_F(Lying, MissingValuesAndErrorBits) {
    uint8_t state = 9;
    EXPECT_EQ(EcatRPCGetMasterState(id, h, &state), ECAT_E_FAIL);
    EXPECT_EQ(state, 9);
    uint8_t started = 0;
    EXPECT_EQ(EcatRPCIsMasterStarted(id, h, &started), 0x8123u);
    EXPECT_EQ(started, 1);
    uint8_t available = 0;
    EXPECT_EQ(EcatRPCDriverIsAvailable(id, "ravn", &available), 0u);
    EXPECT_EQ(available, 5);
}

TEST_F(Lying, AnswerUnderATagNobodyWaitsFor) {
    uint16_t count = 0;
    EXPECT_EQ(EcatRPCGetSlaveCount(id, h, &count), 0u);
    EXPECT_EQ(count, 42);
}

TEST_F(Lying, CloseInTheMiddleOfACall) {
    EXPECT_EQ(EcatRPCFreeMaster(id, h), ECAT_E_FAIL);
    uint8_t state = 9;
    EXPECT_EQ(EcatRPCGetMasterState(id, h, &state), ECAT_E_FAIL);
    EXPECT_EQ(state, 9);
}

}  // namespace lying_server_itest
}  // namespace
