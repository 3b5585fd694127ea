// framegrab as a program against the fake RPC server, whose recorder streams
// the fixture capture (adapter "net0") and is scripted as the card's would
// answer: the capture ended, kept on the card, a lost answer, a restarted
// master. Each case runs in a fresh working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "framegrab.h"
#include "golden.h"
#include "program_runner.h"
#include "ravn/rpc/ecatrpc.h"

namespace {
namespace framegrab_itest {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const std::string kFixture = std::string(FIXTURES_DIR) + "/pcap/ecat_frames.pcap";
constexpr size_t kRecordBytes = 144;  // every frame of the fixture: 16 + 128

bytes read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

std::string read_text(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lines of the fake's log that the test cares about, in order.
std::vector<std::string> recorder_calls(const std::string &log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    if (line.rfind("FoEWrite data", 0) == 0 || line.rfind("FoEClose", 0) == 0 || line.rfind("FoEOpen", 0) == 0 ||
        line.rfind("FreeMaster", 0) == 0)
      out.push_back(line);
  }
  return out;
}

class fake_server {
 public:
  explicit fake_server(std::vector<std::string> options, const std::string &stream = kFixture)
      : log_(fs::absolute("calls.log").string()) {
    options.insert(options.begin(), {log_, stream});
    child_ = std::make_unique<tooltest::child_process>(RPC_FAKE_SERVER_PATH, options);
    if (child_->wait_for("\n", 20s))
      port_ = std::stoi(child_->output());
  }
  ~fake_server() { stop(); }
  void stop() {
    child_->close_input();
    child_->wait(20s);
  }
  int port() const { return port_; }
  std::string log() const { return read_text(log_); }

 private:
  std::string log_;
  std::unique_ptr<tooltest::child_process> child_;
  int port_ = 0;
};

class Framegrab : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/framegrab_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The one capture file in the working directory.
  std::string capture_file() const {
    for (const auto &e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".pcap")
        return e.path().string();
    return "";
  }
  tooltest::run_result grab(const std::vector<std::string> &args) {
    return tooltest::run_program(FRAMEGRAB_PATH, "framegrab", args, "", 60s);
  }

  std::string dir_;
  fs::path old_;
};

// Without standard input the wait for a key ends at once.
TEST_F(Framegrab, UsageTextThenMinusOne) {
  const std::vector<std::vector<std::string>> rows = {{}, {"127.0.0.1"}};
  for (const auto &args : rows) {
    const auto r = tooltest::run_program(FRAMEGRAB_PATH, "framegrab", args, "", 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255) << (args.empty() ? "" : args[0]);
    tooltest::expect_golden("framegrab_usage.txt", r.out);
  }
}

// Help asked for is answered at once, with nothing read from the terminal;
// a key sent anyway is left unread.
TEST_F(Framegrab, HelpIsTheUsageWithStatusZeroAndNoKeyWait) {
  const std::vector<std::vector<std::string>> rows = {{"-h"}, {"--help"}, {"-h", "5000"}, {"127.0.0.1", "--help"}};
  for (const auto &args : rows) {
    const auto r = tooltest::run_program(FRAMEGRAB_PATH, "framegrab", args, "x\n", 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << args[0];
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    tooltest::expect_golden("framegrab_usage.txt", r.out.substr(0, r.out.size() - 1));
  }
}

// The whole stream in the file, the card's end answered as a finished
// capture: the stop record, the close and the master freed, status 0.
TEST_F(Framegrab, CapturesTheStreamUntilTheCardsCaptureEnds) {
  fake_server fake({"recorder", "end=0x8071"});
  ASSERT_NE(fake.port(), 0);
  const auto r = grab({"127.0.0.1", std::to_string(fake.port()), "2097152"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Capture start, ring buffer size: 2.000MB\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Save to file: net0_record_"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total: 46104 bytes\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_bytes(capture_file()), read_bytes(kFixture));
  fake.stop();
  const std::vector<std::string> calls = {"FoEOpen * 65535 * 0 3", "FoEWrite data 0000200000000000",
                                          "FoEWrite data 00000000", "FoEClose * 65535", "FreeMaster *"};
  EXPECT_EQ(recorder_calls(fake.log()), calls);
}

// Port, max_size and save_remote in any base; the card gets the 8 bytes.
TEST_F(Framegrab, ArgumentsInAutomaticBase) {
  const struct {
    const char *port_format;
    const char *max_size;
    const char *save_remote;
    const char *parameters;
    const char *start_line;
  } rows[] = {
      {"0x%x", "0x1000", nullptr, "FoEWrite data 0010000000000000", "ring buffer size: 0.004MB"},
      {"0%o", "010000000", "010", "FoEWrite data 0000200008000000", "ring buffer size: 2.000MB"},
      {"%d", nullptr, "0x1", "FoEWrite data 0000000101000000", "ring buffer size: 16.000MB"},
  };
  for (const auto &row : rows) {
    fake_server fake({"end=0x8071"});
    ASSERT_NE(fake.port(), 0);
    char port[16];
    std::snprintf(port, sizeof port, row.port_format, fake.port());
    std::vector<std::string> args = {"127.0.0.1", port};
    if (row.max_size != nullptr || row.save_remote != nullptr)
      args.push_back(row.max_size != nullptr ? row.max_size : "16777216");
    if (row.save_remote != nullptr)
      args.push_back(row.save_remote);
    const auto r = grab(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(row.start_line), std::string::npos) << r.out;
    fake.stop();
    const auto calls = recorder_calls(fake.log());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1], row.parameters);
    // The card keeps a capture saved on it: no stop record then.
    const bool stop_record = std::find(calls.begin(), calls.end(), "FoEWrite data 00000000") != calls.end();
    EXPECT_EQ(stop_record, row.save_remote == nullptr) << port;
    fs::remove(capture_file());
  }
}

std::time_t fixed_clock() { return 1735783445; }  // 2025-01-02 02:04:05 UTC

// The file is named from the clock behind the seam, in local time.
TEST_F(Framegrab, FileNamedByAdapterAndLocalStartTime) {
  fake_server fake({"recorder", "end=0x8071"});
  ASSERT_NE(fake.port(), 0);
  setenv("TZ", "CET-1", 1);
  tzset();
  framegrab::set_clock(fixed_clock);
  ecat_ctrl ecat("127.0.0.1", static_cast<uint32_t>(fake.port()));
  ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", static_cast<unsigned>(fake.port()), &ecat.connect_id), 0u);
  ASSERT_EQ(EcatRPCCreateMaster(ecat.connect_id, &ecat.hMaster), 0u);
  testing::internal::CaptureStdout();
  const int result = wireshark_test(ecat, "net0", 2097152, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  framegrab::set_clock(nullptr);
  EXPECT_EQ(result, 0) << out;
  EXPECT_NE(out.find("Save to file: net0_record_20250102030405.pcap\r\n"), std::string::npos) << out;
  EXPECT_EQ(read_bytes(dir_ + "/net0_record_20250102030405.pcap"), read_bytes(kFixture));
  EXPECT_EQ(ecat.connect_id, 0xFFFF);
}

// The working directory is gone: no file can be made there, even by root.
TEST_F(Framegrab, UnwritableDirectoryStopsTheCardsCaptureAndReturns32848) {
  fake_server fake({"recorder", "end=0x8071"});
  ASSERT_NE(fake.port(), 0);
  const std::string gone = dir_ + "/gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  const auto r = grab({"127.0.0.1", std::to_string(fake.port()), "2097152"});
  fs::current_path(dir_);
  EXPECT_EQ(r.status, 80) << r.out;  // 32848 & 0xFF
  EXPECT_NE(r.out.find("open file(net0_record_"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".pcap) failed!\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed 32848 on hr = wireshark_test(ecat, net_name, max_size, save_remote)\r\n"),
            std::string::npos)
      << r.out;
  fake.stop();
  const std::vector<std::string> calls = {"FoEOpen * 65535 * 0 3", "FoEWrite data 0000200000000000",
                                          "FoEWrite data 00000000", "FoEClose * 65535", "FreeMaster *"};
  EXPECT_EQ(recorder_calls(fake.log()), calls);
}

// Nothing listens: the failing code is the exit status (32771 -> 3).
TEST_F(Framegrab, ConnectionFailureIsTheExitStatus) {
  int port = 0;
  {
    fake_server fake({});
    port = fake.port();
  }
  ASSERT_NE(port, 0);
  const auto r = grab({"127.0.0.1", std::to_string(port)});
  EXPECT_EQ(r.status, 3) << r.out;
  // The client may only find out at its first request.
  const std::string started = "Failed 32771 on EcatRPCStartClientEx(127.0.0.1, " + std::to_string(port) + ")\r\n";
  const std::string created = "Failed 32771 on EcatRPCCreateMaster(1)\r\n";
  EXPECT_TRUE(r.out == started + "Failed 32771 on ecat.connect()\r\n" ||
              r.out == created + "Failed 32771 on ecat.connect()\r\n")
      << r.out;
}

// With save_remote the card saves the capture itself and streams nothing
// (0x8052 on the first read): a finished start, not a broken link.
TEST_F(Framegrab, CaptureKeptOnTheCardEndsWithZero) {
  fake_server fake({"recorder"});
  ASSERT_NE(fake.port(), 0);
  const auto r = grab({"127.0.0.1", std::to_string(fake.port()), "1048576", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The card saves the capture itself"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reconnect"), std::string::npos) << r.out;
  fake.stop();
  const std::vector<std::string> calls = {"FoEOpen * 65535 * 0 3", "FoEWrite data 0000100001000000",
                                          "FoEClose * 65535", "FreeMaster *"};
  EXPECT_EQ(recorder_calls(fake.log()), calls);
}

// The fixture's first 113 records came whole with the first read (16384
// bytes); the second read's bytes are lost with its answer, the card's stream
// goes on mid-record, so the capture restarts and its records follow without
// the header. A restarted server's master has no capture (0x8052): restarted
// as well.
TEST_F(Framegrab, LostAnswerOrRestartedServerKeepOneValidFile) {
  for (const char *script : {"drop=20000", "restart=20000"}) {
    fake_server fake({"recorder", "end=0x8071", script});
    ASSERT_NE(fake.port(), 0);
    const auto r = grab({"127.0.0.1", std::to_string(fake.port()), "2097152"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *line : {"EcatRPCFoERead return failed:32771\r\n", "EtherCAT try reconnect.",
                             "\nEtherCAT reconnect success.\n", "The card's capture starts again."})
      EXPECT_NE(r.out.find(line), std::string::npos) << script << ": " << line << "\n" << r.out;
    const bytes stream = read_bytes(kFixture);
    bytes expected(stream.begin(), stream.begin() + 24 + 113 * kRecordBytes);
    expected.insert(expected.end(), stream.begin() + 24, stream.end());
    EXPECT_EQ(read_bytes(capture_file()), expected) << script;
    fake.stop();
    // The old master reference is freed before the new connection is made.
    const std::vector<std::string> calls = {
        "FoEOpen * 65535 * 0 3", "FoEWrite data 0000200000000000", "FreeMaster *",
        "FoEOpen * 65535 * 0 3", "FoEWrite data 00000000",         "FoEWrite data 0000200000000000",
        "FoEWrite data 00000000", "FoEClose * 65535",              "FreeMaster *"};
    EXPECT_EQ(recorder_calls(fake.log()), calls) << script;
    fs::remove(capture_file());
  }
}

// SIGINT and SIGTERM end the capture in order: statistics seen, the stop
// record, the close, the master freed, the total, status 0.
TEST_F(Framegrab, SignalsStopInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    fake_server fake({});  // 0 bytes after the stream: the capture goes on
    ASSERT_NE(fake.port(), 0);
    tooltest::child_process grabber(FRAMEGRAB_PATH, {"127.0.0.1", std::to_string(fake.port()), "2097152"});
    ASSERT_TRUE(grabber.wait_for("Speed: ", 30s)) << grabber.output();
    for (int i = 0; i < 3000 && (capture_file().empty() || fs::file_size(capture_file()) < 46104); ++i)
      std::this_thread::sleep_for(10ms);
    grabber.signal(sig);
    EXPECT_EQ(grabber.wait(30s), 0) << sig << "\n" << grabber.output();
    EXPECT_NE(grabber.output().find("Total: 46104 bytes\r\n"), std::string::npos) << grabber.output();
    EXPECT_EQ(read_bytes(capture_file()), read_bytes(kFixture));
    fake.stop();
    const std::vector<std::string> calls = {"FoEOpen * 65535 * 0 3", "FoEWrite data 0000200000000000",
                                            "FoEWrite data 00000000", "FoEClose * 65535", "FreeMaster *"};
    EXPECT_EQ(recorder_calls(fake.log()), calls) << sig;
    fs::remove(capture_file());
  }
}

// Nothing in the program calls it: the master's configuration text in
// 2048-byte pieces into "device_eni.xml".
TEST_F(Framegrab, LoadEniFileSavesTheConfigurationText) {
  const std::string eni = std::string(FIXTURES_DIR) + "/eni/coupler_dio.xml";
  fake_server fake({"config=" + eni});
  ASSERT_NE(fake.port(), 0);
  uint16_t id = 0xFFFF;
  ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", static_cast<unsigned>(fake.port()), &id), 0u);
  void *master = nullptr;
  ASSERT_EQ(EcatRPCCreateMaster(id, &master), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(EcatLoadEniFile(id, master), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read device eni file success\n");
  EXPECT_EQ(read_bytes("device_eni.xml"), read_bytes(eni));
  EcatRPCStopClientEx(id);
}

}  // namespace framegrab_itest
}  // namespace
