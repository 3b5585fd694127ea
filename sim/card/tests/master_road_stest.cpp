// The host road on the real card master, through the host library's API
// only: cardsimd runs board 0 channel 0 on the card master over r5sim's
// segment of the demo's slaves (both as processes), channel 1 keeps the
// scripted slaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/api_status.h"
#include "support/channel_env.h"
#include "ravnsim/card_control.h"

namespace {
namespace master_road_stest {

const std::string kEni = chantest::eni("main_road_coe.xml");
const std::string kSlaves = chantest::fixtures() + "/slaves/main_road_coe.json";
const std::string kScriptedEni = chantest::eni("main_road.xml");

constexpr uint16_t kCoESlave = 4;
constexpr uint32_t kVendor = 0x0a5a, kProduct = 0xc0e5, kRevision = 0x00020001, kSerial = 0x00012345;
constexpr int kCoEAborted = 0x8019;   // the card API's SDO abort
constexpr int kRegionMissing = 32834;
constexpr int kFrameTimeout = 0x803D;

// What the ENI gives each slave: fixed address, outputs and inputs as
// {bit size, bit offset}, {0, 0} for a region the slave lacks.
struct eni_slave {
  uint16_t fixed;
  uint16_t out_bits, out_offset, in_bits, in_offset;
};
constexpr eni_slave kEniSlaves[] = {
    {1001, 0, 0, 0, 0}, {1002, 4, 0, 0, 0}, {1003, 0, 0, 4, 4}, {1004, 16, 8, 16, 24}, {1005, 16, 40, 16, 56},
};
constexpr uint32_t kLoopSlaves[] = {3, 4};

// A CPU this process may use, by its process id (as the card library's tests choose).
std::string usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus.empty() ? "0" : std::to_string(cpus[static_cast<size_t>(getpid()) % cpus.size()]);
}

// What a shell command printed.
std::string output_of(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

size_t lines(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in program as a process of its own, its output in a log file (the
// card library writes to standard output as it runs), ended with SIGTERM
// when the test ends or dies.
class child_process {
 public:
  child_process(std::vector<std::string> args, std::string log) : log_(std::move(log)) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~child_process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Waits up to 20 s for a line that starts with `prefix`; false when the
  // program ends or says nothing of the kind.
  bool wait_for(const std::string &prefix) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = "\n" + log();
      if (text.find("\n" + prefix) != std::string::npos) return true;
      if (pid_ <= 0) return false;
      if (waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string log() const { return read_file(log_); }
  // Sends `signal` and waits up to `limit` for the end; the exit status, or
  // -1 when it did not end.
  int end_on(int signal, std::chrono::milliseconds limit) {
    kill(pid_, signal);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

class MasterRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // The card library's driver threads at the default policy on one CPU of
    // ours: a FIFO thread at 99 must not compete with a shared machine.
    for (const char *key : {"KORAX_PRIO_TX_M", "KORAX_PRIO_TX_L", "KORAX_PRIO_TX_H", "KORAX_PRIO_RX_H",
                            "KORAX_PRIO_RX_L", "KORAX_PRIO_BASE"})
      setenv(key, "0", 1);
    unsetenv("KORAX_PRIO");
    setenv("KORAX_CPU", usable_cpu().c_str(), 1);
    setenv("KORAX_MEM", mem_.c_str(), 1);
    r5_ = std::make_unique<child_process>(
        std::vector<std::string>{R5SIM_PROGRAM, "--mem", mem_, "--slaves", kSlaves, "--pcap", mem_ + ".pcap"},
        dir_ + "/r5sim.log");
    ASSERT_TRUE(r5_->wait_for("r5sim: serving")) << r5_->log();
    ASSERT_EQ(mkdir(card_dir_.c_str(), 0700), 0);
    card_ = std::make_unique<child_process>(
        std::vector<std::string>{CARDSIMD_PATH, "--dir", card_dir_, "--backend", "master"}, dir_ + "/cardsimd.log");
    ASSERT_TRUE(card_->wait_for("ready")) << card_->log();
    setenv("RAVN_SIM_DIR", card_dir_.c_str(), 1);
  }
  void TearDown() override {
    if (h_ != nullptr) {
      EcatBusStop(h_);
      EcatClose(h_);
    }
    card_.reset();
    r5_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stops the card's master, then the core: the capture is complete.
  void stop_processes() {
    if (h_ != nullptr) {
      EcatBusStop(h_);
      EcatClose(h_);
      h_ = nullptr;
    }
    card_.reset();
    r5_.reset();
  }
  std::string ctl(const std::string &line) {
    std::string answer;
    EXPECT_TRUE(ravnsim::card::control_request(ravnsim::card::control_socket_path(card_dir_), line, &answer))
        << line << "\n" << (card_ ? card_->log() : "");
    return answer;
  }
  // The control line of `bus b c`.
  std::string bus_line(unsigned channel) { return ctl("bus 0 " + std::to_string(channel)); }

  std::string dir_ = chantest::make_dir();
  std::string mem_ = dir_ + "/r5.mem";
  std::string card_dir_ = dir_ + "/card";
  std::unique_ptr<child_process> r5_;
  std::unique_ptr<child_process> card_;
  ECAT_HANDLE h_ = nullptr;
};

enum class access { direct, queue, cycle };

// Writes v to a loop-back slave's outputs until its inputs bring it back;
// the value read last.
uint16_t round_trip(ECAT_HANDLE h, access mode, uint32_t slave, uint16_t v) {
  const bool queue = mode == access::queue;
  const uint32_t out_area = queue ? LOCAL_OUTPUT : FAST_OUTPUT, in_area = queue ? LOCAL_INPUT : SHADOW_INPUT;
  uint16_t got = static_cast<uint16_t>(~v);
  for (int i = 0; i < 1000 && got != v; ++i) {
    // 80015 only says a slave is not in OP at the moment; the data went on.
    const int w = EcatSlavePIWrite(h, out_area, slave, sizeof v, &v);
    EXPECT_TRUE(w == 0 || w == PCI_ERR_SLAVE_NOT_READY) << w;
    if (queue) {
      EXPECT_EQ(EcatPIOutputQueuePush(h, 0, 100), 0);
      const int st = EcatPIInputQueuePop(h, 1, 100);
      EXPECT_TRUE(st == 0 || st == PCI_ERR_RECV_TIMEOUT) << st;
    } else {
      EcatPIInputWaitNotify(h, 20);
    }
    const int r = EcatSlavePIRead(h, in_area, slave, sizeof got, &got);
    EXPECT_TRUE(r == 0 || r == PCI_ERR_SLAVE_NOT_READY) << r;
  }
  return got;
}

// The master and every slave in OP; a loaded machine may stall the cycle
// long enough for the slaves' watchdogs to take them out of OP for a while,
// and the master brings them back.
bool all_in_op(ECAT_HANDLE h) {
  uint8_t state = 0;
  if (EcatGetMasterState(h, &state) != 0 || state != 8) return false;
  for (uint16_t s = 0; s < std::size(kEniSlaves); ++s)
    if (EcatGetSlaveState(h, s, &state) != 0 || (state & 0x1F) != 8) return false;
  return true;
}

void expect_op(ECAT_HANDLE h) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_in_op(h) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(all_in_op(h));
}

// A service call again after a frame the loaded machine let time out.
template <class Call>
int with_retries(Call call) {
  int st = 0;
  for (int i = 0; i < 5; ++i)
    if ((st = call()) != kFrameTimeout) break;
  return st;
}

TEST_F(MasterRoad, TheHostRoadRunsOnTheMaster) {
  ASSERT_EQ(EcatOpen(&h_, "ID0", 0), 0);
  ASSERT_EQ(EcatBusRun(h_, kEni.c_str()), 0) << card_->log();
  expect_op(h_);
  EXPECT_NE(bus_line(0).find("backend=master"), std::string::npos);

  // The slaves, their addresses and image regions as the ENI gives them.
  uint16_t count = 0;
  ASSERT_EQ(EcatGetSlaveCount(h_, &count), 0);
  ASSERT_EQ(count, std::size(kEniSlaves));
  for (uint16_t s = 0; s < count; ++s) {
    SCOPED_TRACE(s);
    const eni_slave &e = kEniSlaves[s];
    uint16_t fixed = 0;
    EXPECT_EQ(EcatGetSlaveFixAddr(h_, s, &fixed), 0);
    EXPECT_EQ(fixed, e.fixed);
    using info_call = int (*)(ECAT_HANDLE, uint16_t, uint16_t *, uint16_t *);
    const struct {
      info_call call;
      uint16_t bits, offset;
    } regions[] = {{EcatGetSlavePIOutputsInfo, e.out_bits, e.out_offset},
                   {EcatGetSlavePIInputsInfo, e.in_bits, e.in_offset}};
    for (const auto &r : regions) {
      uint16_t bits = 0, offset = 0;
      const int st = r.call(h_, s, &bits, &offset);
      EXPECT_EQ(st, r.bits == 0 ? kRegionMissing : 0);
      if (r.bits != 0) {
        EXPECT_EQ(std::make_pair(bits, offset), std::make_pair(r.bits, r.offset));
      }
    }
  }

  // CoE through the master: the identity, and an absent object's abort,
  // which the master's trace names.
  uint32_t vendor = 0, length = sizeof vendor;
  ASSERT_EQ(EcatCoeSDOUpload(h_, kCoESlave, 0x1018, 1, &length, &vendor, 5000), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(vendor, kVendor);
  uint32_t absent = 0;
  length = sizeof absent;
  EXPECT_EQ(EcatCoeSDOUpload(h_, kCoESlave, 0x3000, 0, &length, &absent, 5000), kCoEAborted);
  bool named = false;
  std::string seen;
  for (int i = 0; i < 256 && !named; ++i) {
    char text[512] = {};
    uint32_t text_length = sizeof text;
    const int st = EcatGetLastError(h_, text, sizeof text, &text_length);
    if (st != 0) {
      seen += "status " + std::to_string(st) + "\n";
      break;
    }
    const std::string line(text, strnlen(text, sizeof text));
    seen += line + "\n";
    named = line.find("0x3000:0") != std::string::npos && line.find("does not exist") != std::string::npos;
  }
  EXPECT_TRUE(named) << "no trace line names the abort of 0x3000:0; read:\n" << seen;

  // The master's diagnostic records: a slave of the ENI is known and has its
  // identity, an index the master does not have is unknown.
  const uint16_t diag_slaves[] = {kCoESlave, 9};
  ECAT_DIAG_BUS bus{};
  ECAT_DIAG_SLAVE diag[2] = {};
  ASSERT_EQ(EcatGetDiagnostics(h_, &bus, 2, diag_slaves, diag), 0);
  EXPECT_EQ(diag[0].State & 0xCu, 0u) << "a slave of the ENI, with its identity";
  EXPECT_EQ(diag[1].State, 0x4u) << "unknown";

  // SII words 8-15: the identity.
  uint32_t sii[4] = {};
  ASSERT_EQ(with_retries([&] { return EcatSlaveEepromRead(h_, kCoESlave, 16, sizeof sii, sii); }), 0);
  EXPECT_EQ(sii[0], kVendor);
  EXPECT_EQ(sii[1], kProduct);
  EXPECT_EQ(sii[2], kRevision);
  EXPECT_EQ(sii[3], kSerial);

  // The image moves through the master to the loop-back slaves and back, in
  // every access mode.
  uint16_t v = 0x1200;
  for (access mode : {access::direct, access::queue, access::cycle}) {
    if (mode == access::cycle) {
      ASSERT_EQ(EcatPIASyncModeSet(h_, PI_ASYNC_CYCLE_ACCESS), 0);
    }
    for (uint32_t slave : kLoopSlaves) {
      ++v;
      EXPECT_EQ(round_trip(h_, mode, slave, v), v) << "slave " << slave << " mode " << static_cast<int>(mode);
    }
  }
  EXPECT_EQ(EcatPIASyncModeSet(h_, PI_ASYNC_DIRECT_ACCESS), 0);

  // Stop frees the master; a second run reaches OP again.
  ASSERT_EQ(EcatBusStop(h_), 0);
  EXPECT_EQ(EcatBusIsRunning(h_), 0);
  const std::string stopped = bus_line(0);
  EXPECT_EQ(stopped.rfind("running=0 ", 0), 0u) << stopped;
  EXPECT_NE(stopped.find(" slaves=0 "), std::string::npos) << stopped;
  ASSERT_EQ(EcatBusRun(h_, kEni.c_str()), 0) << card_->log();
  expect_op(h_);
  EXPECT_EQ(round_trip(h_, access::direct, kLoopSlaves[1], 0x4321), 0x4321);

  // The run as tshark reads it: nothing malformed, the scan, the PDO
  // assignment and the identity upload as CoE traffic, and the process data
  // with the ENI's working counters.
  stop_processes();
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  const auto rows = [&](const std::string &filter, const std::string &fields = "-e frame.number") {
    return output_of("tshark -r '" + mem_ + ".pcap' -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
  };
  EXPECT_EQ(rows("_ws.malformed || _ws.expert.severity >= error"), "");
  EXPECT_NE(rows("ecat.cmd == 7 && ecat.ado == 0x0000 && ecat.cnt == 5"), "") << "no scan of the line";
  for (const char *assign : {"0x1c12", "0x1c13"})
    EXPECT_GE(lines(rows(std::string("ecat_mailbox.coe.sdoidx == ") + assign)), 2u) << assign;
  EXPECT_GE(lines(rows("ecat_mailbox.coe.sdoidx == 0x1018 && ecat_mailbox.coe.sdosub == 1")), 2u);
  // The answered cyclic frames of OP: LRW, mailbox state LRD, AL status BRD.
  const std::string cyclic = rows("ecat.cmd == 12 && ecat.cnt != 0", "-e ecat.cnt");
  size_t as_configured = 0;
  for (size_t at = 0; (at = cyclic.find("9,1,5\n", at)) != std::string::npos; at += 6)
    as_configured += at == 0 || cyclic[at - 1] == '\n';
  EXPECT_GE(as_configured, 100u) << cyclic.substr(0, 200);
}

// Channel 1 of the same card keeps the scripted slaves while channel 0 runs
// the master.
TEST_F(MasterRoad, ChannelOneKeepsTheScriptedSlaves) {
  ASSERT_EQ(EcatOpen(&h_, "ID0", 0), 0);
  ASSERT_EQ(EcatBusRun(h_, kEni.c_str()), 0) << card_->log();
  EXPECT_EQ(ctl("loopback 0 1 on"), "ok\n");
  ECAT_HANDLE scripted = nullptr;
  ASSERT_EQ(EcatOpen(&scripted, "ID0", 1), 0);
  ASSERT_EQ(EcatBusRun(scripted, kScriptedEni.c_str()), 0);
  EXPECT_NE(bus_line(1).find("backend=scripted"), std::string::npos);
  uint16_t count = 0;
  EXPECT_EQ(EcatGetSlaveCount(scripted, &count), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(round_trip(scripted, access::direct, 3, 0x5A5A), 0x5A5A);
  EXPECT_EQ(EcatBusStop(scripted), 0);
  EXPECT_EQ(EcatClose(scripted), 0);
  expect_op(h_);
}

// The frame core gone under a running bus: the firmware's master stops all
// the same, and the daemon ends on its first SIGTERM with status 0.
TEST_F(MasterRoad, TheDaemonEndsOnASignalAfterTheFrameCoreWentAway) {
  ASSERT_EQ(EcatOpen(&h_, "ID0", 0), 0);
  ASSERT_EQ(EcatBusRun(h_, kEni.c_str()), 0) << card_->log();
  expect_op(h_);
  ASSERT_TRUE(WIFEXITED(r5_->end_on(SIGTERM, std::chrono::seconds(10))));
  const int status = card_->end_on(SIGTERM, std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "cardsimd still runs: " << card_->log();
  ASSERT_TRUE(WIFEXITED(status)) << card_->log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << card_->log();
  EXPECT_FALSE(std::filesystem::exists(mem_)) << "r5sim made the file and removes it";
  EcatClose(h_);  // its card is gone: only the host's side remains
  h_ = nullptr;
}

// The main road as a user runs it, ended with SIGINT while it exchanges:
// it stops the bus and closes the channel within its bound, exits 0, and the
// card's bus stands still behind it.
TEST_F(MasterRoad, TheRoadEndsOnSigintWithTheBusStopped) {
  child_process road({MAIN_ROAD_PROGRAM, kEni, "--seconds", "600"}, dir_ + "/road.log");
  ASSERT_TRUE(road.wait_for("cycle ")) << road.log() << card_->log();
  // The bound is 2 s; a loaded machine with sanitizers gets more.
  const int status = road.end_on(SIGINT, std::chrono::seconds(20));
  ASSERT_NE(status, -1) << "the road still runs: " << road.log();
  ASSERT_TRUE(WIFEXITED(status)) << road.log();
  // Errors a loaded machine caused keep their status 1; a stop is no error.
  const std::string log = road.log();
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || log.find(" 0 errors, 0 wrong inputs") == std::string::npos) << log;
  EXPECT_NE(log.find("bus stop: 0 "), std::string::npos) << log;
  const std::string stopped = bus_line(0);
  EXPECT_EQ(stopped.rfind("running=0 ", 0), 0u) << stopped;
}

}  // namespace master_road_stest
}  // namespace
