// linkbridge and cardtool's server mode as programs, in a network and /tmp of
// their own, on a simulated card whose socket relays forward to the RPC echo
// peer; the independent python codec plays the configuration tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "private_net.h"
#include "program_runner.h"
#include "ravn/api_ecat.h"
#include "sim_card.h"
#include "socket_relay.h"
#include "tcp_peer.h"

namespace {
namespace linkbridge_itest {

using namespace std::chrono_literals;
using tooltest::child_process;

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    TOOLTEST_PRIVATE_NET();
    peer = std::make_unique<child_process>(RPC_ECHO_PEER_PATH, std::vector<std::string>{});
    ASSERT_TRUE(peer->wait_for("\n", 10s));
    peer_port = static_cast<uint16_t>(std::stoi(peer->output()));
    card = std::make_unique<tooltest::sim_card>(
        std::vector<ravnsim::board_spec>{tooltest::board(3, 2), tooltest::board(5, 1)});
    for (auto [b, c] : {std::pair{0u, 0u}, {0u, 1u}, {1u, 0u}}) {
      std::string error;
      relays.push_back(ravnsim::card::socket_relay::start(card->ch(b, c), peer_port, &error));
      ASSERT_TRUE(relays.back()) << error;
    }
    ::chdir("/tmp");
  }
  void TearDown() override {
    relays.clear();
    card.reset();
    if (peer)
      peer->close_input();
  }

  std::unique_ptr<child_process> bridge(std::vector<std::string> args, bool stdin_null = false) {
    return std::make_unique<child_process>(LINKBRIDGE_PATH, std::move(args), stdin_null);
  }
  // The python configuration tool: n calls through the port.
  static std::string tool_calls(uint16_t port, int n) {
    const auto r = tooltest::run_program(PYTHON3_PATH, "python3",
                                         {BRIDGE_CLIENT_PY, RPCWIRE_DIR, std::to_string(port), std::to_string(n)});
    return r.out + r.err;
  }

  std::unique_ptr<child_process> peer;
  uint16_t peer_port = 0;
  std::unique_ptr<tooltest::sim_card> card;
  std::vector<std::unique_ptr<ravnsim::card::socket_relay>> relays;
};

TEST_F(Bridge, PortsFollowAliasesBusRestartsAndUnplug) {
  auto lb = bridge({});
  ASSERT_TRUE(lb->wait_for("Board alise(3) channel 0 opened Port: 5030\r\n"));
  ASSERT_TRUE(lb->wait_for("Board alise(3) channel 1 opened Port: 5031\r\n"));
  ASSERT_TRUE(lb->wait_for("Board alise(5) channel 0 opened Port: 5050\r\n"));
  EXPECT_EQ(tool_calls(5030, 3), "calls ok 3\n");
  EXPECT_TRUE(lb->wait_for("Port 5030: connection 1 from 127.0.0.1:"));

  // A bus stop on alias 3 channel 1 closes its connections older than 1 s.
  const int old_fd = tooltest::tcp_connect(5031);
  std::this_thread::sleep_for(1300ms);
  const int young_fd = tooltest::tcp_connect(5031);
  ASSERT_TRUE(lb->wait_for("Port 5031: connection 2 from"));
  ECAT_HANDLE h = nullptr;
  ASSERT_EQ(EcatOpenEx(&h, "AL3", 1, 1), 0);
  EcatBusStop(h);
  EcatClose(h);
  EXPECT_TRUE(tooltest::ends_within(old_fd, 5s));
  EXPECT_FALSE(tooltest::ends_within(young_fd, 300ms));
  ::close(old_fd);
  ::close(young_fd);

  // Turning the switch closes the ports and opens them again five readings later.
  card->card->files(0).set_alias(7);
  ASSERT_TRUE(lb->wait_for("Board alise(3) channel 1 closed Port: 5031 -\r\n"));
  EXPECT_NE(lb->output().find("Board alise(3) channel 0 closed Port: 5030 -\r\n"), std::string::npos);
  ASSERT_TRUE(lb->wait_for("Board alise(7) channel 1 opened Port: 5071\r\n", 10s));
  EXPECT_EQ(tool_calls(5070, 1), "calls ok 1\n");
  EXPECT_EQ(tooltest::tcp_connect(5030), -1);

  // A board that leaves the bus reads alias 0 and ends through ConfirmAlias.
  card->card->unplug(1);
  ASSERT_TRUE(lb->wait_for("err: ConfirmAlias failed!\n", 15s));
  EXPECT_NE(lb->output().find("Board alise(5) exit with pcie communicate error!!!\r\n"), std::string::npos);
  EXPECT_EQ(tool_calls(5070, 1), "calls ok 1\n");  // the other board goes on

  lb->send("\n");
  EXPECT_EQ(lb->wait(), 0);
  const std::string out = lb->output();
  EXPECT_EQ(out.substr(out.size() - 17), "linkbridge exit.\n");
}

TEST_F(Bridge, OneInstanceUnlessForcedAndForcedPortsMoveUp) {
  auto first = bridge({});
  ASSERT_TRUE(first->wait_for("opened Port: 5050\r\n"));
  auto second = bridge({});
  ASSERT_TRUE(second->wait_for("Process linkbridge already running. Press [Enter] to exit.\n"));
  // Not a terminal: it ends at once, as a failure.
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->output().find("opened Port"), std::string::npos);

  auto forced = bridge({"-f"});
  ASSERT_TRUE(forced->wait_for("Board alise(3) channel 0 opened Port: 5130\r\n"));
  EXPECT_TRUE(forced->wait_for("WRN: void BoardDevice::Process()<"));
  EXPECT_TRUE(forced->wait_for("Board alise(5) channel 0 opened Port: 5150\r\n"));
  // Both bridges now share the card's socket channels, so no calls here.
  forced->send("\n");
  first->send("\n");
  EXPECT_EQ(forced->wait(), 0);
  EXPECT_EQ(first->wait(), 0);

  struct stat st {};
  ASSERT_EQ(::stat("/tmp/linkbridge.pid", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Bridge, ASignalEndsTheBridge) {
  auto lb = bridge({});
  ASSERT_TRUE(lb->wait_for("opened Port: 5050\r\n"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tool_calls(5030, 1), "calls ok 1\n");
  lb->signal(SIGTERM);
  EXPECT_EQ(lb->wait(), 0);
  EXPECT_NE(lb->output().find("linkbridge exit.\n"), std::string::npos);
}

TEST_F(Bridge, EndOfInputEndsTheBridge) {
  auto lb = bridge({}, true);
  EXPECT_EQ(lb->wait(), 0);
  EXPECT_NE(lb->output().find("linkbridge exit.\n"), std::string::npos);
}

TEST_F(Bridge, SaveThenReplayTheSameEntries) {
  auto lb = bridge({"-a", "save", "x.log"});
  ASSERT_TRUE(lb->wait_for("opened Port: 5050\r\n"));
  EXPECT_EQ(tool_calls(5030, 2), "calls ok 2\n");
  ASSERT_TRUE(lb->wait_for("CMD: close, Channle: 1\r\n"));
  lb->send("\n");
  ASSERT_EQ(lb->wait(), 0);
  const std::string out = lb->output();
  for (const char *piece : {"CMD: accept, Channle: 1\r\n", "CMD: read, Channle: 1\r\n",
                            "CALL: userid=100, len=", "func=FoEOpen\r\n",
                            "Cmd custom param(0) INT : 62\n", "Cmd custom param(2) STR : firmware0.bin\n",
                            "Cmd custom param(3) BLOB : size 40\n0x00000000: 00 01 02 03",
                            "RESPONE: userid=101, len=", ", func=FoEOpen, return=32771\r\n",
                            "run(514): CMD FoEOpen return(32771): "})
    EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;

  struct stat st {};
  ASSERT_EQ(::stat("/tmp/x.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream log("/tmp/x.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);)
    lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);  // accept, two calls, close
  EXPECT_EQ(lines[0], "1,0,0[]");
  EXPECT_EQ(lines[3], "1,3,0[]");

  // Lines 1 and 2 (the two calls) twice, to alias 3 channel 0.
  relays[0]->clear_captures();
  const auto saved = card->card->at(0, 0).captures();  // unrelated mailbox captures stay
  auto replay = bridge({"repeat", "3", "0", "x.log", "-b", "1", "-e", "3", "-n", "2"});
  ASSERT_TRUE(replay->wait_for("send done!!\r\n", 30s));
  replay->send("\n");
  EXPECT_EQ(replay->wait(), 0);
  const std::string r = replay->output();
  size_t at = 0;
  for (const char *step : {"1-1.  chan:1,cmd:1,length:", "1-2.  chan:1,cmd:1,length:",
                           "2-1.  chan:1,cmd:1,length:", "2-2.  chan:1,cmd:1,length:"}) {
    at = r.find(step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << r;
  }
  // The card took exactly the saved data entries, twice, in order.
  std::vector<std::pair<uint32_t, uint32_t>> took;
  for (const auto &c : relays[0]->captures())
    took.push_back({c.command, c.length});
  std::vector<std::pair<uint32_t, uint32_t>> want;
  for (int round = 0; round < 2; ++round)
    for (int line = 1; line <= 2; ++line) {
      const std::string &l = lines[line];
      const size_t comma = l.find(',', 2);
      const uint32_t length = static_cast<uint32_t>(std::stoul(l.substr(comma + 1)));
      for (uint32_t done = 0; done < length; done += 1024)
        want.push_back({1, std::min<uint32_t>(1024, length - done)});
    }
  EXPECT_EQ(took, want);
}

TEST_F(Bridge, ReplayOfAMissingLogSendsNothing) {
  auto replay = bridge({"repeat", "3", "0", "missing.log"});
  EXPECT_EQ(replay->wait(), 1);
  EXPECT_NE(replay->output().find("cannot open the log missing.log: No such file or directory"),
            std::string::npos);
  EXPECT_EQ(replay->output().find("1-1."), std::string::npos);
  EXPECT_TRUE(relays[0]->captures().empty());
}

// Standard input at its end: the replay ends by itself after its last record.
TEST_F(Bridge, ReplayWithoutATerminalEndsAfterSending) {
  {
    std::FILE *f = std::fopen("one.log", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("7,1,0\n", f);
    std::fclose(f);
  }
  const auto r = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"repeat", "3", "0", "one.log"}, "", 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1-1.  chan:7,cmd:1,length:0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("send done!!\r\n"), std::string::npos) << r.out;
  // A channel that cannot be opened is a failure too.
  const auto none = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"repeat", "9", "0", "one.log"}, "", 60s);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("ERROR: EcatOpen open fail("), std::string::npos) << none.err;
}

// A save run that cannot record refuses to start.
TEST_F(Bridge, SaveToAnUnwritableLogRefusesToStart) {
  const auto r = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"save", "/nonexistent/x.log"}, "", 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("linkbridge: cannot open the save log /nonexistent/x.log: No such file or directory\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("opened Port"), std::string::npos);
}

TEST_F(Bridge, WordErrorsShowTheHelp) {
  const auto bad = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"nonsense"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("param err:nonsense\r\nlinkbridge 1.1.7\r\n", 0), 0u);
  const auto one = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"repeat", "3"});
  EXPECT_EQ(one.status, 2);
  // Numbers are refused before anything is opened.
  for (const auto &[args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"repeat", "3", "x", "log"}, "param err:channel must be a whole number from 0 to 1, not \"x\"\r\n"},
           {{"repeat", "3", "0", "-n", "abc"}, "param err:-n must be a whole number from 0 to 4294967295, not \"abc\"\r\n"}}) {
    const auto r = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", args);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
  }
  const auto help = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"-h", "x"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("linkbridge 1.1.7\r\n", 0), 0u);
}

// cardtool's server mode: the bridge and the remote card interface server on
// 5200 in one process. A copy of the program in the private /tmp, so the work
// directories the server makes beside it stay there.
class ServerMode : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    std::filesystem::copy_file(CARDTOOL_PATH, program);
  }
  std::unique_ptr<child_process> cardtool(std::vector<std::string> args, bool stdin_null = false) {
    return std::make_unique<child_process>(program, std::move(args), stdin_null);
  }
  // Waits until the bridge ports and 5200 take connections.
  static void wait_listening(child_process &ct) {
    ASSERT_TRUE(ct.wait_for("Board alise(5) channel 0 opened Port: 5050\r\n")) << ct.output();
    int fd = -1;
    for (int i = 0; i < 100 && (fd = tooltest::tcp_connect(5200)) < 0; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_GE(fd, 0) << "5200 does not listen\n" << ct.output();
    ::close(fd);
  }
  // A remote caller opens the card of that alias through the server.
  static std::string served_call(unsigned alias) {
    const auto r =
        tooltest::run_program(PYTHON3_PATH, "python3",
                              {MIVO_CLIENT_PY, TULP_CLIENT_DIR, "5200", std::to_string(alias)});
    return r.out + r.err;
  }
  // The lines after the wait, in the order the destructors write them.
  static void expect_server_then_bridge_exit(const std::string &out) {
    const size_t server = out.find("mivo_server exit.\n");
    ASSERT_NE(server, std::string::npos) << out;
    EXPECT_EQ(out.find("linkbridge exit.\n"), server + 18) << out;
    EXPECT_EQ(out.size(), server + 18 + 17) << out;
  }

  const std::string program = "/tmp/cardtool";
};

TEST_F(ServerMode, ServesBesideTheBridgeUntilQ) {
  auto ct = cardtool({});
  wait_listening(*ct);
  EXPECT_EQ(served_call(3), "served ok alias 3\n");
  EXPECT_TRUE(std::filesystem::is_directory("/tmp/mivo_workdir"));
  EXPECT_EQ(tool_calls(5030, 1), "calls ok 1\n");

  // Text without a 'q' changes nothing.
  ct->send("hello\n");
  EXPECT_EQ(ct->wait(300ms), -1);
  EXPECT_EQ(served_call(5), "served ok alias 5\n");
  EXPECT_EQ(tool_calls(5050, 1), "calls ok 1\n");
  EXPECT_EQ(ct->output().find("exit."), std::string::npos);

  ct->send("q\n");
  EXPECT_EQ(ct->wait(), 0);
  expect_server_then_bridge_exit(ct->output());
  EXPECT_LT(tooltest::tcp_connect(5200), 0);
  EXPECT_LT(tooltest::tcp_connect(5030), 0);
}

// The "server" word runs the same mode; at the end of input it goes on
// serving until a signal, then stops in the same order.
TEST_F(ServerMode, ServerWordKeepsServingAfterEndOfInput) {
  auto ct = cardtool({"server"}, true);
  wait_listening(*ct);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(served_call(3), "served ok alias 3\n");
  EXPECT_EQ(tool_calls(5031, 1), "calls ok 1\n");
  ct->signal(SIGTERM);
  EXPECT_EQ(ct->wait(), 0);
  expect_server_then_bridge_exit(ct->output());
}

// A taken port: the mode says so, ends with status 1 and leaves nothing
// running or locked.
TEST_F(ServerMode, TakenPortEndsWithStatusOne) {
  uint16_t port = 0;
  const int squatter = tooltest::tcp_listen(&port, 5200);
  ASSERT_GE(squatter, 0);
  const auto r = tooltest::run_program(program, "cardtool", {}, "", 30s);
  ::close(squatter);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("MIVO_Open error.\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cannot serve the remote card interface on TCP port 5200"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("mivo_server exit."), std::string::npos) << r.out;
  auto lb = bridge({});
  ASSERT_TRUE(lb->wait_for("opened Port: 5050\r\n"));
  lb->send("\n");
  EXPECT_EQ(lb->wait(), 0);
}

TEST(BridgeNoDriver, SaysSoAndEnds) {
  TOOLTEST_PRIVATE_NET();
  char dir[] = "/tmp/lb-nodriver-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("RAVN_SIM_DIR", dir, 1);
  const auto r = tooltest::run_program(LINKBRIDGE_PATH, "linkbridge", {"-f"});
  EXPECT_EQ(r.status, 1);
  const std::string tail = "Please Confirm if the driver installation is correct.\r\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("opened Port"), std::string::npos);
}

}  // namespace linkbridge_itest
}  // namespace
