// The programs at their edges, as a new user meets them: each common mistake
// answered with its exit status and one first line on standard error, nothing
// of it on standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "program_runner.h"
#include "sim_card.h"

namespace {

using namespace std::chrono_literals;
using tooltest::board;

std::string first_line(const std::string &text) {
  const size_t end = text.find('\n');
  std::string line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

struct mistake {
  const char *program;
  std::vector<std::string> args;
  int status;
  std::string first_err;  // the first line of standard error
};

TEST(Edges, MistakesAnsweredWithStatusAndOneLine) {
  tooltest::sim_card card({board(3, 2)});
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

}  // namespace
