// framegrab over TCP as a new user runs it: r5sim serving the coupler
// fixture's segment, the sample master_server bringing the master to OP and
// serving it on port 5000, framegrab capturing its frames for 5 seconds until
// SIGINT, the capture saved on the card, and the server restarted under a
// running capture; tshark referees the files. Inside a network of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "private_net.h"
#include "program_runner.h"
#include "sim_card.h"
#include "socket_relay.h"
#include "tests/support/tshark.h"

namespace {
namespace framegrab_stest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(MASTER_SERVER_PROGRAM) && defined(R5SIM_PROGRAM)

const std::string kEni = std::string(FIXTURES_DIR) + "/eni/coupler_dio.xml";
// The wire fixtures' thread keys: under a sanitizer every master thread at one
// FIFO priority, or the runtimes' spin locks livelock between priorities.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr const char *kThreadKeys = "Threads.BasePriority=10\nThreads.RT.Normalizer=8\n";
#else
constexpr const char *kThreadKeys = "Threads.BasePriority=10\n";
#endif

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct capture_walk {
  bool whole = false;       // the records tile the file exactly
  bool in_order = true;     // no time stamp before the one before it
  size_t frames = 0;
  uint64_t first_ns = 0, last_ns = 0;
};

// Walks the records of a nanosecond capture.
capture_walk walk(const std::vector<uint8_t> &file) {
  capture_walk w;
  size_t at = 24;
  while (at + 16 <= file.size()) {
    const uint64_t ns = le32(file, at) * 1000000000ull + le32(file, at + 4);
    if (w.frames == 0)
      w.first_ns = ns;
    else if (ns < w.last_ns)
      w.in_order = false;
    w.last_ns = ns;
    ++w.frames;
    at += 16 + le32(file, at + 8);
  }
  w.whole = at == file.size();
  return w;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string run_capinfos(const std::string &path) {
  std::string out;
  FILE *pipe = popen(("capinfos " + ravn::test::shell_quote(path) + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string capture_in(const std::string &dir) {
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".pcap")
      return e.path().string();
  return "";
}

const std::string kMem = "/tmp/framegrab_mem";

// The sample server in /tmp/server on r5sim's segment, serving port 5000.
std::unique_ptr<tooltest::child_process> start_server() {
  ::setenv("KORAX_MEM", kMem.c_str(), 1);
  const std::string ini = std::string("embedded://x/[QELMaster]\n") + kThreadKeys;
  ::setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);
  fs::create_directories("/tmp/server");
  const fs::path was = fs::current_path();
  fs::current_path("/tmp/server");
  auto server = std::make_unique<tooltest::child_process>(
      MASTER_SERVER_PROGRAM,
      std::vector<std::string>{"configfile=" + kEni, "netadapter=ravn0", "cycletime=1000", "start=yes",
                               "serverport=5000"});
  fs::current_path(was);
  EXPECT_TRUE(server->wait_for("master_server: serving on port 5000\n", 60s)) << server->output();
  return server;
}

// framegrab in its own folder until it has printed `speeds` statistics
// lines, then SIGINT; the capture file.
std::string grab_until_sigint(const std::string &dir, int speeds) {
  fs::create_directories(dir);
  fs::current_path(dir);
  tooltest::child_process grab(FRAMEGRAB_PATH, {"127.0.0.1", "5000", "2097152"});
  EXPECT_TRUE(grab.wait_for("Speed: ", 60s, speeds)) << grab.output();
  grab.signal(SIGINT);
  EXPECT_EQ(grab.wait(30s), 0) << grab.output();
  const std::string out = grab.output();
  EXPECT_NE(out.find("Capture start, ring buffer size: 2.000MB\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Save to file: ravn0_record_"), std::string::npos) << out;
  EXPECT_EQ(out.find("reconnect"), std::string::npos) << out;
  return capture_in(dir);
}

// r5sim on the coupler's segment and the sample server in OP behind it; the
// server exits in order at the end.
class FramegrabOverTcp : public testing::Test {
 protected:
  void SetUp() override {
    TOOLTEST_PRIVATE_NET();
    RAVN_REQUIRE_TSHARK();
    r5_ = std::make_unique<tooltest::child_process>(R5SIM_PROGRAM,
                                                    std::vector<std::string>{"--mem", kMem, "--slaves", kEni});
    ASSERT_TRUE(r5_->wait_for("\n", 30s)) << r5_->output();
    server = start_server();
    ASSERT_TRUE(server->wait_for("Request master Operation state: ", 30s)) << server->output();
  }
  void TearDown() override {
    if (!r5_)
      return;  // skipped
    fs::current_path("/tmp");
    if (server) {
      server->send("exit\n");
      EXPECT_EQ(server->wait(30s), 0) << server->output();
    }
    r5_->signal(SIGTERM);
    EXPECT_EQ(r5_->wait(30s), 0) << r5_->output();
  }

  std::unique_ptr<tooltest::child_process> server;

 private:
  std::unique_ptr<tooltest::child_process> r5_;
};

// Waits for two more statistics lines than the program printed so far.
void expect_two_more_speeds(tooltest::child_process &grab) {
  const std::string before = grab.output();
  int speeds = 0;
  for (size_t at = before.find("Speed: "); at != std::string::npos; at = before.find("Speed: ", at + 1))
    ++speeds;
  EXPECT_TRUE(grab.wait_for("Speed: ", 30s, speeds + 2)) << grab.output();
}

// A capture that survived an interruption: whole records, and tshark reads
// every one of them without complaint.
void expect_one_valid_capture(const std::string &file) {
  const capture_walk w = walk(read_bytes(file));
  EXPECT_TRUE(w.whole);
  EXPECT_GT(w.frames, 1000u);
  EXPECT_EQ(ravn::test::tshark_unhealthy(file), "");
  EXPECT_EQ(ravn::test::tshark_fields(file, {"frame.number"}).size(), w.frames);
}

TEST_F(FramegrabOverTcp, CapturesTheSampleServersMasterUntilSigint) {

  // Five statistics lines: a capture of about five seconds.
  const std::string first = grab_until_sigint("/tmp/grab1", 6);
  ASSERT_FALSE(first.empty());
  const std::vector<uint8_t> bytes = read_bytes(first);
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(le32(bytes, 0), 0xA1B23C4Du);
  const std::string info = run_capinfos(first);
  EXPECT_NE(info.find("nanoseconds"), std::string::npos) << info;
  EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
  EXPECT_NE(info.find("262144"), std::string::npos) << info;
  const capture_walk w = walk(bytes);
  EXPECT_TRUE(w.whole);
  EXPECT_TRUE(w.in_order);
  EXPECT_EQ(ravn::test::tshark_unhealthy(first), "");
  const auto rows = ravn::test::tshark_fields(first, {"frame.protocols"});
  EXPECT_EQ(rows.size(), w.frames);
  size_t ecat = 0;
  for (const auto &row : rows)
    ecat += row[0].find(":ecat") != std::string::npos ? 1 : 0;
  EXPECT_EQ(ecat, rows.size());
  // Sent and received: about two frames per 1 ms cycle; a loaded machine
  // loses cycles, never adds frames.
  const double ms = static_cast<double>(w.last_ns - w.first_ns) / 1e6;
  ASSERT_GT(ms, 2000.0) << w.frames << " frames";
  const double per_cycle = static_cast<double>(w.frames) / ms;
  EXPECT_GT(per_cycle, 0.5) << w.frames << " frames in " << ms << " ms";
  EXPECT_LT(per_cycle, 3.0) << w.frames << " frames in " << ms << " ms";
  std::printf("framegrab: %zu frames in %.0f ms, %.2f a cycle\n", w.frames, ms, per_cycle);

  // The first capture was stopped on the card: a second one is a stream of
  // its own, its header first and its times from 0.
  const std::string second = grab_until_sigint("/tmp/grab2", 2);
  const std::vector<uint8_t> again = read_bytes(second);
  ASSERT_GE(again.size(), 40u);
  EXPECT_EQ(le32(again, 0), 0xA1B23C4Du);
  EXPECT_EQ(le32(again, 24), 0u) << "the first frame's second";
  EXPECT_TRUE(walk(again).whole);
  EXPECT_EQ(ravn::test::tshark_unhealthy(second), "");

  // Saved on the card: framegrab ends at once with 0; the server's folder
  // gets "test.pcap", a whole capture of about 1 MiB once the buffer is full.
  fs::current_path("/tmp/grab2");
  const auto saved = tooltest::run_program(FRAMEGRAB_PATH, "framegrab", {"127.0.0.1", "5000", "1048576", "1"}, "", 60s);
  EXPECT_EQ(saved.status, 0) << saved.out;
  EXPECT_NE(saved.out.find("The card saves the capture itself"), std::string::npos) << saved.out;
  const std::string kept = "/tmp/server/test.pcap";
  uintmax_t size = 0;
  for (int i = 0; i < 600; ++i) {
    std::error_code ec;
    const uintmax_t now = fs::file_size(kept, ec);
    if (!ec && now == size && size > 900000)
      break;  // full: the flush thread has written everything
    size = ec ? 0 : now;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(size, 900000u);
  EXPECT_LE(size, 1048576u);
  const std::vector<uint8_t> on_card = read_bytes(kept);
  EXPECT_TRUE(walk(on_card).whole);
  EXPECT_EQ(ravn::test::tshark_unhealthy(kept), "");
}

// The server killed and started again: framegrab reconnects, finds no
// capture on the new master, starts one and goes on in the same file.
TEST_F(FramegrabOverTcp, GoesOnInTheSameFileAfterTheServerRestarts) {
  fs::create_directories("/tmp/grab");
  fs::current_path("/tmp/grab");
  tooltest::child_process grab(FRAMEGRAB_PATH, {"127.0.0.1", "5000", "2097152"});
  ASSERT_TRUE(grab.wait_for("Speed: ", 60s, 2)) << grab.output();
  server->signal(SIGKILL);
  server->wait(30s);
  ASSERT_TRUE(grab.wait_for("EtherCAT try reconnect", 30s)) << grab.output();
  server = start_server();
  ASSERT_TRUE(grab.wait_for("EtherCAT reconnect success.", 60s)) << grab.output() << server->output();
  ASSERT_TRUE(grab.wait_for("The card's capture starts again.", 30s)) << grab.output();
  // Two more statistics lines: frames of the new master in the file.
  expect_two_more_speeds(grab);
  grab.signal(SIGINT);
  EXPECT_EQ(grab.wait(30s), 0) << grab.output();
  expect_one_valid_capture(capture_in("/tmp/grab"));
}

// Through the bridge: the simulated card (alias 3) relays its channel 0's
// socket channel to the server, linkbridge gives it port 5030. The bridge
// stopped for three seconds: the read fails, a dot a second, the reconnect,
// and the file stays one valid capture.
TEST_F(FramegrabOverTcp, ThroughTheBridgeAcrossABridgeRestart) {
  tooltest::sim_card card({tooltest::board(3, 1)});
  std::string error;
  auto relay = ravnsim::card::socket_relay::start(card.ch(0, 0), 5000, &error);
  ASSERT_TRUE(relay) << error;
  fs::current_path("/tmp");
  auto bridge = std::make_unique<tooltest::child_process>(LINKBRIDGE_PATH, std::vector<std::string>{});
  ASSERT_TRUE(bridge->wait_for("Board alise(3) channel 0 opened Port: 5030\r\n")) << bridge->output();

  fs::create_directories("/tmp/grab");
  fs::current_path("/tmp/grab");
  tooltest::child_process grab(FRAMEGRAB_PATH, {"127.0.0.1", "5030", "2097152"});
  ASSERT_TRUE(grab.wait_for("Speed: ", 60s, 3)) << grab.output();
  bridge->send("\n");
  EXPECT_EQ(bridge->wait(30s), 0) << bridge->output();
  ASSERT_TRUE(grab.wait_for("EtherCAT try reconnect", 30s)) << grab.output();
  std::this_thread::sleep_for(3s);
  fs::current_path("/tmp");
  bridge = std::make_unique<tooltest::child_process>(LINKBRIDGE_PATH, std::vector<std::string>{});
  ASSERT_TRUE(bridge->wait_for("Board alise(3) channel 0 opened Port: 5030\r\n")) << bridge->output();
  ASSERT_TRUE(grab.wait_for("\nEtherCAT reconnect success.\n", 60s)) << grab.output();
  expect_two_more_speeds(grab);
  grab.signal(SIGINT);
  EXPECT_EQ(grab.wait(30s), 0) << grab.output();
  const std::string out = grab.output();
  const size_t failed = out.find("\nEcatRPCFoERead return failed:");
  const size_t dots = out.find("EtherCAT try reconnect", failed);
  const size_t back = out.find("\nEtherCAT reconnect success.\n", dots);
  ASSERT_NE(back, std::string::npos) << out;
  const std::string waited = out.substr(dots + 22, back - dots - 22);
  EXPECT_GE(waited.size(), 2u) << "a dot a second for about three seconds: " << waited;
  EXPECT_EQ(waited.find_first_not_of('.'), std::string::npos) << waited;

  expect_one_valid_capture(capture_in("/tmp/grab"));

  fs::current_path("/tmp");
  bridge->send("\n");
  EXPECT_EQ(bridge->wait(30s), 0) << bridge->output();
}

#else

TEST(FramegrabOverTcp, CapturesTheSampleServersMasterUntilSigint) {
  GTEST_SKIP() << "skipped: the sample master_server or r5sim is not built";
}

TEST(FramegrabOverTcp, GoesOnInTheSameFileAfterTheServerRestarts) {
  GTEST_SKIP() << "skipped: the sample master_server or r5sim is not built";
}

TEST(FramegrabOverTcp, ThroughTheBridgeAcrossABridgeRestart) {
  GTEST_SKIP() << "skipped: the sample master_server or r5sim is not built";
}

#endif

}  // namespace framegrab_stest
}  // namespace
