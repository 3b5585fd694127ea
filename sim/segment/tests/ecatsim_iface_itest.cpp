// The ecatsim program on a real network interface: a veth pair whose end B
// lies in a network namespace of this test, ecatsim serving there, and the
// test sending its frames on end A through the raw-socket endpoint. tshark
// referees the capture. Needs root and network namespaces; elsewhere skipped.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "frame_builder.h"
#include "ravnsim/segment/raw_socket.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using ravnsim::segment::raw_socket;
namespace reg = ravnsim::segment::reg;
using ravnsim::slaves::AL_INIT;
using ravnsim::slaves::AL_OP;
using ravnsim::slaves::AL_PREOP;
using ravnsim::slaves::AL_SAFEOP;

namespace {
namespace ecatsim_iface_itest {

const std::string kFixtures = RAVN_FIXTURES_DIR;
constexpr uint32_t kImage = 0x00010000;
// Bounds for a program or an answer that never comes, not speeds: a sanitized
// program on a loaded machine can stall for seconds.
constexpr int kStuckMs = 60000;

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A running program: its pid, and its standard output and error in one pipe.
struct process {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  process() = default;
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  void start(const std::vector<std::string> &argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }

  // Reads until the output holds text, the program closes it, or timeout_ms.
  bool wait_for(const std::string &text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(text) == std::string::npos) {
      const auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now()).count());
      pollfd pfd{out, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
        if (left == 0) return false;
        continue;
      }
      char buf[512];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Exit status, or -1 when it did not end in time (then it is killed).
  int wait(int timeout_ms) {
    if (pid <= 0) return -1;
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        wait_for("\x01", 0);  // what is left in the pipe
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return -1;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~process() {
    stop();
    if (out >= 0) ::close(out);
  }
};

// A network namespace and a veth pair, named after this process, end B inside
// the namespace; everything goes when the test ends.
class Interface : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces: not running as root";
    const std::string id = std::to_string(::getpid());
    ns = "ecatsim" + id;
    end_a = "esa" + id;  // at most 3 + 7 digits: within the 15 characters of a name
    end_b = "esb" + id;
    if (!run("ip netns add " + ns)) {
      ns.clear();
      GTEST_SKIP() << "needs root and network namespaces: \"ip netns add\" failed";
    }
    if (!run("ip link add " + end_a + " type veth peer name " + end_b) ||
        !run("ip link set " + end_b + " netns " + ns) || !run("ip link set " + end_a + " up") ||
        !run("ip netns exec " + ns + " ip link set " + end_b + " up")) {
      TearDown();
      GTEST_SKIP() << "needs root and network namespaces: the veth pair could not be set up";
    }
    std::string error;
    socket = raw_socket::open(end_a, &error);
    ASSERT_TRUE(socket) << error;
    capture = ::testing::TempDir() + "/ecatsim_" + id + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
  }

  void TearDown() override {
    program.stop();
    socket.reset();
    // Deleting the namespace deletes end B, and with it the pair.
    if (!ns.empty()) run("ip netns del " + ns);
    if (!end_a.empty()) run("ip link del " + end_a);
    ns.clear();
    end_a.clear();
    if (!capture.empty()) std::remove(capture.c_str());
  }

  void serve(const std::string &slaves, uint16_t count) {
    program.start({"ip", "netns", "exec", ns, ECATSIM_PATH, "--iface", end_b, "--slaves",
                              slaves, "--pcap", capture});
    ASSERT_TRUE(program.wait_for("\n", kStuckMs)) << program.seen << " (status " << program.wait(1000) << ")";
    EXPECT_EQ(program.seen, "ecatsim: serving " + std::to_string(count) + " slaves on " + end_b + "\n");
  }

  // Sends the datagrams on end A and waits for their answer.
  std::vector<datagram> exchange(const std::vector<datagram> &dgs) {
    const auto frame = build(dgs);
    std::string error;
    EXPECT_TRUE(socket->send(frame.data(), frame.size(), &error)) << error;
    ++sent;
    std::vector<uint8_t> got;
    if (socket->receive(got, kStuckMs, &error) != raw_socket::status::frame) {
      ADD_FAILURE() << "no answer " << error;
      return {};
    }
    auto parsed = parse(got);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : std::vector<datagram>{};
  }
  datagram one(const datagram &d) {
    auto r = exchange({d});
    return r.size() == 1 ? r[0] : datagram{};
  }
  // Sends the frame until its first datagram's word reads `want`, within a
  // bound of wall time: on a loaded machine one round trip takes tens of
  // milliseconds, and a count of tries runs out.
  bool until16(const std::vector<datagram> &frame, uint16_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      const auto r = exchange(frame);
      if (!r.empty() && r[0].u16() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  bool until16(const datagram &d, uint16_t want) { return until16(std::vector<datagram>{d}, want); }

  void stop_and_check_capture() {
    ASSERT_EQ(::kill(program.pid, SIGINT), 0);
    EXPECT_EQ(program.wait(kStuckMs), 0) << program.seen;
    ASSERT_TRUE(run("command -v tshark")) << "tshark is missing: scripts/setup installs it";
    EXPECT_EQ(output_of("tshark -r " + capture + " -Y '!ecat'"), "") << "frames that are not EtherCAT";
    EXPECT_EQ(output_of("tshark -r " + capture + " -Y '_ws.malformed || _ws.expert.severity >= \"error\"'"), "");
    const std::string count = output_of("tshark -r " + capture + " -Y ecat -T fields -e frame.number | wc -l");
    EXPECT_EQ(std::stoul(count), 2 * sent) << "every frame and its answer";
  }

  std::string ns, end_a, end_b, capture;
  std::unique_ptr<raw_socket> socket;
  process program;
  size_t sent = 0;

  // BRD counts the slaves; APWR gives each a station address, FPRD reads it back.
  void addresses(uint16_t count) {
    EXPECT_EQ(one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, count);
    for (uint16_t pos = 0; pos < count; ++pos)
      EXPECT_EQ(one(phys(APWR, uint16_t(-pos), reg::STATION_ADDRESS, le16(1001 + pos))).wkc, 1);
    for (uint16_t pos = 0; pos < count; ++pos) {
      const datagram d = one(phys_read(FPRD, 1001 + pos, reg::STATION_ADDRESS, 2));
      EXPECT_EQ(d.wkc, 1);
      EXPECT_EQ(d.u16(), 1001 + pos);
    }
  }
};

TEST_F(Interface, ServesALineOfFourUpToOp) {
  serve(kFixtures + "/slaves/segment_line.json", 4);
  addresses(4);

  // The mailbox slave's sync managers, PREOP, then process data as the line's
  // description expects it, SAFEOP and OP.
  EXPECT_EQ(one(phys(FPWR, 1004, reg::SM0, sm_record(0x1000, 128, 0x26))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1004, reg::SM0 + 8, sm_record(0x1080, 128, 0x22))).wkc, 1);
  EXPECT_EQ(one(phys(BWR, 0, reg::AL_CONTROL, le16(AL_PREOP))).wkc, 4);
  EXPECT_TRUE(until16(phys_read(BRD, 0, reg::AL_STATUS, 2), AL_PREOP));
  EXPECT_EQ(one(phys(FPWR, 1002, reg::SM0 + 16, sm_record(0x0F00, 1, 0x44))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1002, reg::FMMU0, fmmu_record(kImage, 1, 0, 3, 0x0F00, 0, 2))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1003, reg::SM0 + 24, sm_record(0x1000, 1, 0x20))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1003, reg::FMMU0, fmmu_record(kImage, 1, 4, 7, 0x1000, 0, 1))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1004, reg::SM0 + 16, sm_record(0x1100, 2, 0x64))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1004, reg::SM0 + 24, sm_record(0x1180, 2, 0x20))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1004, reg::FMMU0, fmmu_record(kImage + 1, 2, 0, 7, 0x1100, 0, 2))).wkc, 1);
  EXPECT_EQ(one(phys(FPWR, 1004, reg::FMMU0 + 16, fmmu_record(kImage + 3, 2, 0, 7, 0x1180, 0, 1))).wkc, 1);
  // In OP the output slaves' watchdog drops them back to SAFEOP once no
  // process data came for its time (100 ms by default), and a loaded machine
  // stalls this test for that long: a watchdog of seconds, and process data
  // in every frame until OP, as a master's cycle sends it.
  EXPECT_EQ(one(phys(BWR, 0, reg::WD_TIME_PD, le16(0xFFFF))).wkc, 4);
  EXPECT_EQ(one(phys(BWR, 0, reg::AL_CONTROL, le16(AL_SAFEOP))).wkc, 4);
  EXPECT_TRUE(until16(phys_read(BRD, 0, reg::AL_STATUS, 2), AL_SAFEOP));
  const datagram lrw = logical(LRW, kImage, {0x0A, 0x34, 0x12, 0, 0});
  EXPECT_EQ(one(lrw).wkc, 6);
  EXPECT_EQ(one(phys(BWR, 0, reg::AL_CONTROL, le16(AL_OP))).wkc, 4);
  EXPECT_TRUE(until16({phys_read(BRD, 0, reg::AL_STATUS, 2), lrw}, AL_OP));
  one(lrw);
  const datagram a = one(lrw);
  EXPECT_EQ(a.wkc, 6);
  ASSERT_EQ(a.data.size(), 5u);
  EXPECT_EQ(a.data[0] & 0x0F, 0x0A);  // the high nibble is the input terminal's counter
  EXPECT_EQ(std::vector<uint8_t>(a.data.begin() + 1, a.data.end()), (std::vector<uint8_t>{0x34, 0x12, 0x34, 0x12}))
      << "the loop-back slave's inputs";

  stop_and_check_capture();
}

TEST_F(Interface, ServesTheSlavesOfAnEni) {
  serve(kFixtures + "/slaves/segment_line.xml", 4);
  addresses(4);
  EXPECT_EQ(one(phys_read(BRD, 0, reg::AL_STATUS, 2)).u16(), AL_INIT);
  stop_and_check_capture();
}

// Frames of any content on the wire: the program stays up and goes on answering.
TEST_F(Interface, SurvivesFramesOfAnyContent) {
  serve(kFixtures + "/slaves/segment_line.json", 4);
  std::mt19937 random(1234);
  std::string error;
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk(14 + random() % 200);
    for (auto &b : junk) b = static_cast<uint8_t>(random());
    junk[12] = 0x88;
    junk[13] = 0xA4;
    // Sometimes a valid EtherCAT header whose lengths lie.
    if (i % 3 == 0 && junk.size() >= 16) junk[15] = static_cast<uint8_t>(0x10 | (junk[15] & 0x07));
    ASSERT_TRUE(socket->send(junk.data(), junk.size(), &error)) << error;
  }
  // Whatever the junk got answered, the next BRD gets its own answer: the
  // answers to the junk may still be on their way, so it is told by its index.
  datagram probe = phys_read(BRD, 0, reg::TYPE, 1);
  probe.index = 0xA5;
  const auto frame = build({probe});
  ASSERT_TRUE(socket->send(frame.data(), frame.size(), &error)) << error;
  std::optional<datagram> answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStuckMs);
  std::vector<uint8_t> got;
  while (!answer && std::chrono::steady_clock::now() < deadline &&
         socket->receive(got, kStuckMs) == raw_socket::status::frame) {
    const auto parsed = parse(got);
    if (parsed && parsed->size() == 1 && (*parsed)[0].command == BRD && (*parsed)[0].index == 0xA5)
      answer = (*parsed)[0];
  }
  ASSERT_TRUE(answer) << "no answer to the BRD after the junk";
  EXPECT_EQ(answer->wkc, 4);
  ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
  EXPECT_EQ(program.wait(kStuckMs), 0) << program.seen;
}

// ---- arguments and failures to serve: no namespace needed --------------------------

int run_program(const std::vector<std::string> &args, std::string *output) {
  std::vector<std::string> argv{ECATSIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  process p;
  p.start(argv);
  p.wait_for("\x01", kStuckMs);  // to the end of its output
  const int status = p.wait(kStuckMs);
  *output = p.seen;
  return status;
}

TEST(EcatsimProgram, BadArgumentsPrintTheUsageAndExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--iface", "lo"},
      {"--slaves", "x.json"},
      {"--iface", "lo", "--slaves"},
      {"--iface", "lo", "--slaves", "x.json", "--verbose"},
      {"--iface", "lo", "--iface", "lo", "--slaves", "x.json"},
  };
  for (const auto &args : cases) {
    std::string out;
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run_program(args, &out), 2);
    EXPECT_NE(out.find("usage: ecatsim --iface IF --slaves FILE [--pcap FILE]"), std::string::npos) << out;
  }
}

TEST(EcatsimProgram, AFailureToServeIsOneClearLineAndExit1) {
  const std::string dir = ::testing::TempDir() + "/ecatsim_args_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string &name, const std::string &text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  const std::string bad = write("bad.json", R"({"slaves":[{"name":"ok"},{"name":"io","esc":{"fmmu_count":40}}]})");
  const std::string neither = write("neither.txt", "slaves: 4\n");
  struct row {
    std::vector<std::string> args;
    std::string line;
  };
  const row rows[] = {
      {{"--iface", "lo", "--slaves", bad},
       "ecatsim: " + bad + ": slave 1 (io): \"esc.fmmu_count\" is not a number in range\n"},
      {{"--iface", "lo", "--slaves", neither},
       "ecatsim: " + neither + ": is neither a JSON description nor an ENI\n"},
      {{"--iface", "lo", "--slaves", dir + "/missing.json"},
       "ecatsim: cannot read " + dir + "/missing.json\n"},
      {{"--iface", "nosuch0", "--slaves", kFixtures + "/slaves/segment_line.json"},
       "ecatsim: no network interface \"nosuch0\"\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    std::string out;
    EXPECT_EQ(run_program(r.args, &out), 1);
    EXPECT_EQ(out, r.line);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace ecatsim_iface_itest
}  // namespace
