// The master_server program without a segment: the options it refuses, and
// its console over a master that is created but never connected, inside a
// network of its own (the server takes port 5000).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/private_net.h"
#include "support/program_runner.h"
#include "support/tcp_peer.h"

namespace {
namespace sample_server_itest {

using namespace std::chrono_literals;

// Both the one-shot runs and the console tests start this program, so the macro has to expand to
// something a std::string can be built from.
const std::string kProgram = MASTER_SERVER_PROGRAM;

// Opens one connection and drops it at once, so true means that something accepts on the port, not
// what it is. The tests ask after a console line has confirmed the start or stop; asking sooner
// would race with the server.
bool port_answers(uint16_t port) {
    const int fd = tooltest::tcp_connect(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

TEST(SampleServerOptions, WhatItCannotServePrintsTheUsageAndExits2) {
    // One bad option per run, so a refusal can be put down to it. Some values sit just past a
    // limit: 65536 is 2^16, one more than a 16-bit port can hold, and 4294967296 is 2^32, which
    // would wrap to 0 in 32 bits.
    const std::vector<std::vector<std::string>> cases = {
        {"mode=kernelmode"}, {"daemon=yes"},      {"useoverudpmailbox=no"},
        {"serverport=0"},    {"serverport=65536"}, {"serverport=50x"}, {"cycletime=-1"},
        {"cycletime="},      {"start=maybe"},     {"configfile="},     {"bogus=1"},
        {"start"},           {"overudpport=6000"}, {"cycletime=4294967296"},
    };
    for (const auto& args : cases) {
        const tooltest::run_result r = tooltest::run_program(kProgram, "master_server", args, "", 30s);
        EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.out << r.err;
        // With a start position of 0, rfind can match only at the very beginning, so the usage has
        // to be the first thing printed.
        EXPECT_EQ(r.out.rfind("\nOriginal program name: pellwickserver\n", 0), 0u) << args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find("master_server  [paramspec1 ... paramspecN]\n"), std::string::npos) << r.out;
    }
}

class SampleServerConsole : public testing::Test {
protected:
    void SetUp() override {
        // Comes before any server starts, because the tests rely on the fixed ports 5000 and 5001
        // being free.
        TOOLTEST_PRIVATE_NET();
        // No R5 core here: the master is created, never connected.
        ::setenv("KORAX_MEM", "/tmp/no-r5-core", 1);
        ::setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
    }
    // The info command is expected to print these back, and absent.xml is the file that lc then
    // fails to load.
    std::vector<std::string> args_ = {"serverport=5000", "netadapter=ravn0", "configfile=absent.xml"};
};

TEST_F(SampleServerConsole, CommandsAnswerAndExitEndsWithZero) {
    tooltest::child_process server(kProgram, args_);
    ASSERT_TRUE(server.wait_for("master_server: serving on port 5000\n", 60s)) << server.output();
    EXPECT_TRUE(port_answers(5000));
    // The batch is sent in one go. Waiting for the reply to foo leaves lc possibly still at work,
    // so its result is looked for after the exit. The line of two blanks has no expected answer
    // below.
    server.send("help\ninfo\nmv\nstartpt\nstoppt\nsi\nss\nfoo\n  \nlc\n");
    ASSERT_TRUE(server.wait_for("'foo'", 30s)) << server.output();
    server.send("stoprpc\n");
    ASSERT_TRUE(server.wait_for("Stop master server: OK\n", 30s)) << server.output();
    EXPECT_FALSE(port_answers(5000)) << "stopped: nothing listens";
    server.send("startrpc\nstartrpc\n");
    // Two starts were sent, so two result lines are awaited: OK, then 0x8041 because the server
    // already runs.
    ASSERT_TRUE(server.wait_for("Start master server: ", 30s, 2)) << server.output();
    EXPECT_TRUE(port_answers(5000)) << "started again";
    server.send("exit\n");
    EXPECT_EQ(server.wait(30s), 0) << server.output();
    const std::string out = server.output();
    // Each text is searched for on its own, so the order of the entries is not checked. Lines
    // within one text must follow each other directly, as the two start results do.
    for (const char* line : {
             "\nType one of the following commands:\n   help, h           -  print this help messages\n",
             "Startup configuration (",
             " serverport          : 5000\n configfile          : absent.xml\n netadapter          : ravn0\n",
             " start               : No\n",
             "Master version: 1.6 (build 0x",
             "Start process task: FAILED (error code 0x8003: General error)\n",
             "Stop process task: FAILED (error code 0x8003: General error)\n",
             "'si' is not offered by this sample\n",
             "'ss' is not offered by this sample\n",
             "Unknown command 'foo'; 'help' lists the commands\n",
             "Load configuration: FAILED (error code 0x8008: ",
             "Start master server: OK\nStart master server: FAILED (error code 0x8041: Call has been aborted)\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Read after the process has ended, so this covers the shutdown as well as the commands.
    EXPECT_EQ(out.find("Master stop"), std::string::npos) << "a master never started is not stopped\n" << out;
    EXPECT_EQ(out.find("Request master"), std::string::npos) << out;
}

// The end of input leaves it serving; either stop signal ends it with 0.
TEST_F(SampleServerConsole, EndOfInputKeepsServingUntilASignal) {
    // Both rounds use port 5000: had the first server left it taken, the second would announce
    // another port and the wait would fail.
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        tooltest::child_process server(kProgram, args_);
        ASSERT_TRUE(server.wait_for("master_server: serving on port 5000\n", 60s)) << server.output();
        // Written before the input closes, so the answer shows that a command ahead of the end is
        // still carried out.
        server.send("sc\n");
        server.close_input();
        ASSERT_TRUE(server.wait_for("Slave count: ", 30s)) << server.output();
        EXPECT_TRUE(port_answers(5000)) << server.output();
        server.signal(sig);
        // Status 0 needs the program to handle the signal and return; the default action would
        // kill it.
        EXPECT_EQ(server.wait(30s), 0) << server.output();
        EXPECT_FALSE(port_answers(5000));
    }
}

// A taken port: the server serves on the next one and says which.
TEST_F(SampleServerConsole, TheServingLineNamesThePortTheServerFound) {
    uint16_t taken = 0;
    // Held open until the server has exited; released earlier, 5000 could be free again when the
    // server looks for a port.
    const int holder = tooltest::tcp_listen(&taken, 5000);
    ASSERT_GE(holder, 0);
    tooltest::child_process server(kProgram, args_);
    ASSERT_TRUE(server.wait_for("master_server: serving on port 5001\n", 60s)) << server.output();
    EXPECT_TRUE(port_answers(5001));
    server.send("exit\n");
    EXPECT_EQ(server.wait(30s), 0) << server.output();
    ::close(holder);
}

}  // namespace sample_server_itest
}  // namespace
