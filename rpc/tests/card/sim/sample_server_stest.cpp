// The master_server program as a new user runs it: r5sim serving the
// coupler fixture's segment, the program bringing the master to OP and
// serving it on port 5000, its console, the independent python client, the
// RPC server stopped and started, and "exit". Inside a network of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/wire_master.h"
#include "support/child_process.h"
#include "support/memory_lock.h"
#include "support/private_net.h"
#include "support/program_runner.h"
#include "support/tcp_peer.h"

namespace {
namespace sample_server_stest {

using namespace std::chrono_literals;

const std::string kProgram = MASTER_SERVER_PROGRAM;
const std::string kR5sim = R5SIM_PROGRAM;
const std::string kEni = std::string(FIXTURES_DIR) + "/eni/coupler_dio.xml";

bool port_answers(uint16_t port) {
    const int fd = tooltest::tcp_connect(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

tooltest::run_result python_check() {
    return tooltest::run_program(RAVN_PYTHON, "python3", {SAMPLE_SERVER_CHECK, COMMANDS_TABLE, "5000"}, "", 60s);
}

// r5sim serving the coupler's segment on `mem`, and the environment of a
// master on that memory.
std::unique_ptr<tooltest::child_process> start_r5sim(const std::string &mem) {
    auto r5 = std::make_unique<tooltest::child_process>(kR5sim, std::vector<std::string>{"--mem", mem, "--slaves", kEni});
    EXPECT_TRUE(r5->wait_for("\n", 30s)) << r5->output();
    ::setenv("KORAX_MEM", mem.c_str(), 1);
    const std::string ini = std::string("embedded://x/[QELMaster]\n") + ravn::test::kWireThreadKeys;
    ::setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);
    return r5;
}

// The server as the README starts it, serving its master on port 5000; null
// when it does not say so.
std::unique_ptr<tooltest::child_process> start_server() {
    auto server = std::make_unique<tooltest::child_process>(
        kProgram, std::vector<std::string>{"configfile=" + kEni, "netadapter=ravn0", "cycletime=1000", "start=yes",
                                           "serverport=5000"});
    if (server->wait_for("master_server: serving on port 5000\n", 60s)) return server;
    ADD_FAILURE() << server->output();
    return nullptr;
}

// --help names every option it serves, with the defaults, and exits 0.
TEST(SampleServerRun, HelpNamesItsOptionsAndExitsZero) {
    const tooltest::run_result r = tooltest::run_program(kProgram, "master_server", {"--help"}, "", 30s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* option : {"configfile=", "netadapter=NAME           the network adapter (default rteth0)",
                               "cycletime=", "subcycletime=", "start=", "serverport="})
        EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
    const tooltest::run_result bad = tooltest::run_program(kProgram, "master_server", {"nosuch=1"}, "", 30s);
    EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
}

TEST(SampleServerRun, ServesItsMasterInOpAndStopsInOrder) {
    TOOLTEST_PRIVATE_NET();
    const std::unique_ptr<tooltest::child_process> core = start_r5sim("/tmp/sample_server_mem");
    tooltest::child_process& r5 = *core;
    const std::unique_ptr<tooltest::child_process> started = start_server();
    ASSERT_TRUE(started) << r5.output();
    tooltest::child_process& server = *started;
    // The driver's own lines may come between a label and its answer.
    size_t at = 0;
    for (const char* text : {"Master connection: ", "OK\n", "Load configuration: ", "OK\n", "Start cyclic operation: ",
                             "OK\n", "Request master Operation state: ", "OK\n"}) {
        at = server.output().find(text, at);
        ASSERT_NE(at, std::string::npos) << text << "\n" << server.output();
    }
    EXPECT_EQ(server.output().find("FAILED"), std::string::npos) << server.output();

    // "start" on the started master writes nothing.
    server.send("start\nmv\nps\nsc\n");
    ASSERT_TRUE(server.wait_for("Slave count: ", 30s)) << server.output();
    std::string out = server.output();
    EXPECT_EQ(out.find("Master connection: "), out.rfind("Master connection: ")) << out;
    EXPECT_NE(out.find("Master version: 1.6 (build 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("Statistics:\n Frames per second           : "), std::string::npos) << out;
    EXPECT_NE(out.find(" Slave response time(us)     : "), std::string::npos) << out;
    EXPECT_NE(out.find("Slave count: 4\n"), std::string::npos) << out;

    // The master reaches OP a little after it was asked for.
    tooltest::run_result check;
    for (int attempt = 0; attempt < 20; ++attempt) {
        check = python_check();
        if (check.status == 0) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("sample server check ok"), std::string::npos) << check.out << check.err;

    server.send("stoprpc\n");
    ASSERT_TRUE(server.wait_for("Stop master server: OK\n", 30s)) << server.output();
    EXPECT_FALSE(port_answers(5000)) << "no new connection while stopped";
    server.send("startrpc\n");
    ASSERT_TRUE(server.wait_for("Start master server: OK\n", 30s)) << server.output();
    check = python_check();
    EXPECT_EQ(check.status, 0) << "served again, the master still in OP\n" << check.out << check.err;

    const auto exit_at = std::chrono::steady_clock::now();
    server.send("exit\n");
    EXPECT_EQ(server.wait(30s), 0) << server.output();
    EXPECT_LT(std::chrono::steady_clock::now() - exit_at, 20s) << "ends within a few seconds";
    out = server.output();
    EXPECT_NE(out.find("\nRequest master Init state: OK\nMaster stop cyclic operation: OK\nMaster disconnection: OK\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(port_answers(5000));
    r5.signal(SIGTERM);
    EXPECT_EQ(r5.wait(30s), 0) << r5.output();
}

// SIGINT while the master runs in OP: the master and the server stop in
// order within the bound and the program exits 0, its port closed and the
// card memory free for the next master.
TEST(SampleServerRun, EndsOnSigintAndLeavesNothing) {
    TOOLTEST_PRIVATE_NET();
    char pattern[] = "/tmp/sample-server-sigint-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string mem = dir + "/r5.mem";
    const std::unique_ptr<tooltest::child_process> core = start_r5sim(mem);
    tooltest::child_process& r5 = *core;
    const std::unique_ptr<tooltest::child_process> started = start_server();
    ASSERT_TRUE(started) << r5.output();
    tooltest::child_process& server = *started;
    EXPECT_EQ(ravn::test::memory_lock_holder(mem, 0), server.pid());
    server.signal(SIGINT);
    // The bound is 2 s; a loaded machine with sanitizers gets more.
    EXPECT_EQ(server.wait(20s), 0) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("Master stop cyclic operation: OK\nMaster disconnection: OK\n"), std::string::npos) << out;
    EXPECT_FALSE(port_answers(5000));
    EXPECT_EQ(ravn::test::memory_lock_holder(mem, 0), 0) << "the lock went with the process";
    r5.signal(SIGTERM);
    EXPECT_EQ(r5.wait(30s), 0) << r5.output();
    EXPECT_FALSE(std::filesystem::exists(mem)) << "r5sim made the file and removes it";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace sample_server_stest
}  // namespace
