// framegrab over TCP as a new user runs it: r5sim serving the coupler
// fixture's segment, the sample master_server bringing the master to OP and
// serving it on port 5000, framegrab capturing its frames for 5 seconds until
// SIGINT; tshark referees the file. Inside a network of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "private_net.h"
#include "tests/support/tshark.h"

namespace {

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

TEST(FramegrabOverTcp, CapturesTheSampleServersMasterUntilSigint) {
  TOOLTEST_PRIVATE_NET();
  RAVN_REQUIRE_TSHARK();
  const std::string mem = "/tmp/framegrab_mem";
  tooltest::child_process r5(R5SIM_PROGRAM, {"--mem", mem, "--slaves", kEni});
  ASSERT_TRUE(r5.wait_for("\n", 30s)) << r5.output();
  ::setenv("KORAX_MEM", mem.c_str(), 1);
  const std::string ini = std::string("embedded://x/[QELMaster]\n") + kThreadKeys;
  ::setenv("ECAT_MASTER_INI_FILE", ini.c_str(), 1);
  fs::create_directories("/tmp/server");
  fs::current_path("/tmp/server");
  tooltest::child_process server(MASTER_SERVER_PROGRAM, {"configfile=" + kEni, "netadapter=ravn0", "cycletime=1000",
                                                         "start=yes", "serverport=5000"});
  ASSERT_TRUE(server.wait_for("master_server: serving on port 5000\n", 60s)) << server.output();
  ASSERT_TRUE(server.wait_for("Request master Operation state: ", 30s)) << server.output();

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

  fs::current_path("/tmp");
  server.send("exit\n");
  EXPECT_EQ(server.wait(30s), 0) << server.output();
  r5.signal(SIGTERM);
  EXPECT_EQ(r5.wait(30s), 0) << r5.output();
}

#else

TEST(FramegrabOverTcp, CapturesTheSampleServersMasterUntilSigint) {
  GTEST_SKIP() << "skipped: the sample master_server or r5sim is not built";
}

#endif

}  // namespace
