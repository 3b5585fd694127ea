// The programs at their edges, as a new user meets them: each common mistake
// answered with its exit status and one first line on standard error, nothing
// of it on standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "ravn/api_ecat.h"
#include "ravn/api_status.h"
#include "program_runner.h"
#include "sim_card.h"

namespace {
namespace edges_itest {

using namespace std::chrono_literals;
using tooltest::board;

std::string first_line(const std::string &text) {
  const size_t end = text.find('\n');
  std::string line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// A port some other program listens on.
class listening_port {
 public:
  listening_port() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0)
      getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~listening_port() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct mistake {
  const char *program;
  std::vector<std::string> args;
  int status;
  std::string first_err;  // the first line of standard error
};

TEST(Edges, MistakesAnsweredWithStatusAndOneLine) {
  tooltest::sim_card card({board(3, 2)});
  const std::string eni = std::string(FIXTURES_DIR) + "/eni/main_road.xml";
  const listening_port busy;
  const std::string alias = "alias must be a whole number from 0 to 15, not ";
  const std::string channel = "channel must be a whole number from 0 to 1, not ";
  const std::vector<mistake> rows = {
      {CARDTOOL_PATH, {"console", "3", "x", "EcatGetEniInfo"}, 2, "cardtool: " + channel + "\"x\""},
      {CARDTOOL_PATH, {"console", "65539", "0", "EcatGetEniInfo"}, 2, "cardtool: " + alias + "\"65539\""},
      {CARDTOOL_PATH, {"console", "7", "0", "EcatGetEniInfo"}, 1, "ERROR: EcatOpen open fail(80004):Device not find"},
      {CARDTOOL_PATH, {"console", "3", "0", "NoSuchCommand"}, 1, "Remote CMD ERROR(32772): Function not implemented"},
      {CARDTOOL_PATH, {"log", "3", "-1"}, 2, "cardtool: " + channel + "\"-1\""},
      {CARDTOOL_PATH, {"analyse", "3", "0x"}, 2, "cardtool: " + channel + "\"0x\""},
      {CARDTOOL_PATH, {"update", "3 ", "x.bin"}, 2, "cardtool: " + alias + "\"3 \""},
      {CARDTOOL_PATH, {"update", "3", "x.bin", "-x"}, 2, "cardtool: update takes only -f after the image, not \"-x\""},
      {CARDTOOL_PATH, {"update", "3", "x.bin", "-f", "y"}, 2, "cardtool: update takes only -f after the image, not \"y\""},
      {CARDTOOL_PATH, {"autorun", "3", "1.0"}, 2, "cardtool: " + channel + "\"1.0\""},
      {CARDTOOL_PATH, {"convert_csvfile", "/nonexistent/vars.csv"}, 1,
       "/nonexistent/vars.csv open failed.(No such file or directory)"},
      {CARDTOOL_PATH, {"convert_csvfile"}, 2, "convert_csvfile 1.0.0:"},
      {CARDTOOL_PATH, {"nonsense"}, 2, "cardtool: unknown command \"nonsense\"; cardtool --help lists the commands"},
      {BUSSCOPE_PATH, {"3", "2"}, 2, "busscope: " + channel + "\"2\""},
      {BUSSCOPE_PATH, {"9", "0"}, 1, ""},  // the library's own line may come first
      {LINKBRIDGE_PATH, {"-f", "repeat", "3", "x", "log"}, 2, "param err:" + channel + "\"x\""},
      {LINKBRIDGE_PATH, {"-f", "repeat", "3", "0", "-n", "abc"}, 2,
       "param err:-n must be a whole number from 0 to 4294967295, not \"abc\""},
      {LINKBRIDGE_PATH, {"-f", "repeat", "3", "0", "/nonexistent/scan.log"}, 1,
       "linkbridge: cannot open the log /nonexistent/scan.log: No such file or directory"},
      {LINKBRIDGE_PATH, {"-f", "save", "/nonexistent/x.log"}, 1,
       "linkbridge: cannot open the save log /nonexistent/x.log: No such file or directory"},
      {MIVO_LOCAL_PATH, {"--open", "ecm=alias(7);", eni, "x.bin"}, 1,
       "mivo_local: MIVO_Open of \"ecm=alias(7);\" failed: 10080004 (Device not find)"},
      {MIVO_LOCAL_PATH, {"/nonexistent/a.xml", "x.bin"}, 2,
       "mivo_local: cannot read the ENI /nonexistent/a.xml: No such file or directory"},
      {MIVO_LOCAL_PATH, {"--channel", "2", eni, "x.bin"}, 2,
       "usage: mivo_local [--open TEXT] [--channel C] ENI FIRMWARE"},
      {MIVO_SERVE_PATH, {"--bind", "1.2.3"}, 2,
       "mivo_serve: --bind must be an IPv4 address, not \"1.2.3\""},
      {MIVO_SERVE_PATH, {"--port", "5200x"}, 2,
       "mivo_serve: --port must be a whole number from 0 to 65535, not \"5200x\""},
      {MIVO_SERVE_PATH, {"--bind", "127.0.0.1", "--port", std::to_string(busy.port())}, 1,
       "mivo_serve: cannot listen on 127.0.0.1:" + std::to_string(busy.port()) +
           ": Address already in use"},
  };
  for (const mistake &m : rows) {
    const auto r = tooltest::run_program(m.program, m.program, m.args, "", 60s);
    std::string what = std::filesystem::path(m.program).filename().string();
    for (const auto &a : m.args)
      what += " " + a;
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.status, m.status) << what << "\n" << r.err;
    if (!m.first_err.empty()) {
      EXPECT_EQ(first_line(r.err), m.first_err) << what;
    } else {
      EXPECT_NE(r.err, "") << what;
    }
    // Usage errors name what is wrong before anything is opened or written.
    if (m.status == 2) {
      EXPECT_EQ(r.out, "") << what;
    }
  }
}

// Without a driver the tools say what they looked at, in one line on
// standard error, before the library is asked anything.
std::vector<mistake> driver_runs() {
  return {
      {CARDTOOL_PATH, {"enum"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"console", "0", "0", "EcatGetEniInfo"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"console", "0", "0", "BoardReset"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"log", "0", "0"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"update", "0", "img.bin"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"analyse", "0", "0"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"tests"}, 1, "cardtool: "},
      {CARDTOOL_PATH, {"autorun"}, 1, "cardtool: "},
      {BUSSCOPE_PATH, {"0", "0"}, 1, "busscope: "},
  };
}

void expect_only_the_line(const std::string &line) {
  for (const mistake &m : driver_runs()) {
    const auto r = tooltest::run_program(m.program, m.program, m.args, "", 60s);
    EXPECT_EQ(r.status, m.status) << m.program << " " << m.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, m.first_err + line + "\n") << m.program << " " << m.args[0];
    EXPECT_EQ(r.out, "") << m.program << " " << m.args[0];
  }
}

TEST(Edges, NoDriverIsNamed) {
  if (access("/dev/ravnbus", F_OK) == 0)
    GTEST_SKIP() << "this machine has the card driver";
  struct row {
    const char *sim_dir;
    std::string line;
  };
  char empty[] = "/tmp/ravn-edges-empty-XXXXXX";
  ASSERT_NE(mkdtemp(empty), nullptr);
  const row dirs[] = {
      {"", "no card driver: /dev/ravnbus does not exist and RAVN_SIM_DIR is not set"},
      {"/nonexistent/cards",
       "no card driver: RAVN_SIM_DIR names /nonexistent/cards, which cannot be read: No such file "
       "or directory"},
      {empty, std::string("no card driver: RAVN_SIM_DIR names ") + empty +
                  ", which holds no boards (simdrv create or cardsimd --dir lays them out)"},
  };
  for (const row &d : dirs) {
    setenv("RAVN_SIM_DIR", d.sim_dir, 1);
    expect_only_the_line(d.line);
  }
  std::filesystem::remove_all(empty);
}

// The card stand-in that served a folder has ended: every tool says so at
// once instead of waiting for answers that cannot come, and so does the
// library for a program of its own.
TEST(Edges, AnEndedCardStandInIsNamedAtOnce) {
  char pattern[] = "/tmp/ravn-edges-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  pid_t pid = 0;
  {
    tooltest::child_process card(CARDSIMD_PATH, {"--dir", dir, "--boards", "1"}, true);
    ASSERT_TRUE(card.wait_for("ready " + dir + "\n", 60s)) << card.output();
    pid = card.pid();
    card.signal(SIGKILL);  // no clean-up of its own: the lock alone tells
    card.wait();
  }
  setenv("RAVN_SIM_DIR", dir.c_str(), 1);
  const std::string line = "no card stand-in: the cardsimd that served " + dir + " (process " +
                           std::to_string(pid) + ") has ended; start cardsimd --dir " + dir + " again";
  expect_only_the_line(line);

  // The library itself, under a program that does not ask first.
  const auto own = tooltest::run_program(MIVO_LOCAL_PATH, "mivo_local",
                                         {std::string(FIXTURES_DIR) + "/eni/main_road.xml", "fw.bin"}, "", 60s);
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.err.find(line + "\n"), std::string::npos) << own.err;

  // A new card in the folder serves it again.
  tooltest::child_process again(CARDSIMD_PATH, {"--dir", dir, "--boards", "1"}, true);
  ASSERT_TRUE(again.wait_for("ready " + dir + "\n", 60s)) << again.output();
  const auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"enum"}, "", 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Board Count: 1"), std::string::npos) << r.out;
  again.signal(SIGTERM);
  again.wait();
  std::filesystem::remove_all(dir);
}

// A program holding the board open when its card ends: its next calls fail
// at once as a device no longer there, not after each call's time-out.
TEST(Edges, ACardEndingUnderAnOpenHandleFailsItsCallsAtOnce) {
  char pattern[] = "/tmp/ravn-edges-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  tooltest::child_process card(CARDSIMD_PATH, {"--dir", dir, "--boards", "1"}, true);
  ASSERT_TRUE(card.wait_for("ready " + dir + "\n", 60s)) << card.output();
  setenv("RAVN_SIM_DIR", dir.c_str(), 1);
  ECAT_HANDLE h = nullptr;
  ASSERT_EQ(EcatOpen(&h, "ID0", 0), 0);
  ECAT_ENI_INFO info{};
  const int before = EcatGetEniInfo(h, &info);
  EXPECT_NE(before, PCI_ERR_RECV_TIMEOUT) << "the live card answers";
  const pid_t pid = card.pid();
  card.signal(SIGKILL);
  card.wait();

  testing::internal::CaptureStderr();
  // A time-out would answer 80003 after the mailbox's whole wait.
  EXPECT_EQ(EcatGetEniInfo(h, &info), PCI_ERR_DEVICE_NOT_FOUND);
  EXPECT_EQ(EcatGetEniInfo(h, &info), PCI_ERR_DEVICE_NOT_FOUND);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no card stand-in: the cardsimd that served " + dir + " (process " + std::to_string(pid) +
                     ") has ended"),
            std::string::npos)
      << err;
  EcatClose(h);
  unsetenv("RAVN_SIM_DIR");
  std::filesystem::remove_all(dir);
}

// Redirected declarations never hold an error line.
TEST(Edges, ConvertOfAMissingFileLeavesStandardOutputEmpty) {
  const auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"convert_csvfile", "/nonexistent/vars.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// A served folder belongs to its card: a second card or a new layout is
// refused, and the first card goes on answering.
TEST(Edges, OneCardPerFolder) {
  char pattern[] = "/tmp/ravn-edges-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  tooltest::child_process first(CARDSIMD_PATH, {"--dir", dir, "--boards", "1"}, true);
  ASSERT_TRUE(first.wait_for("ready " + dir + "\n", 60s)) << first.output();

  const std::string served = dir + " is served by process ";
  const auto second = tooltest::run_program(CARDSIMD_PATH, "cardsimd", {"--dir", dir}, "", 60s);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("cardsimd: " + served, 0), 0u) << second.err;
  const auto layout = tooltest::run_program(SIMDRV_PATH, "simdrv", {"create", dir}, "", 60s);
  EXPECT_EQ(layout.status, 1);
  EXPECT_EQ(layout.err.rfind("simdrv: " + served, 0), 0u) << layout.err;

  setenv("RAVN_SIM_DIR", dir.c_str(), 1);
  const auto listed = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"enum"}, "", 60s);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Board Count: 1"), std::string::npos) << listed.out;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);

  // A missing folder is made; a missing parent is named.
  const auto made = tooltest::run_program(SIMDRV_PATH, "simdrv", {"create", dir + "/new"}, "", 60s);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/new"));
  const auto parent = tooltest::run_program(SIMDRV_PATH, "simdrv", {"create", dir + "/no/new"}, "", 60s);
  EXPECT_EQ(parent.status, 1);
  EXPECT_EQ(parent.err, "simdrv: the folder " + dir + "/no is missing\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace edges_itest
}  // namespace
