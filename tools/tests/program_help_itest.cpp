// Every program of the build, and every sub-command, answers --help and -h
// with its usage on standard output and status 0, without touching a card,
// a folder or the network, and without waiting for input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {
namespace program_help_itest {

using namespace std::chrono_literals;

struct program {
  std::string name;
  std::string path;
};

// HELP_PROGRAMS: "name=path|name=path|...", every program this build made.
std::vector<program> built_programs() {
  std::vector<program> all;
  std::stringstream list(HELP_PROGRAMS);
  std::string entry;
  while (std::getline(list, entry, '|')) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos)
      all.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return all;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void expect_usage(const program &p, const std::vector<std::string> &args) {
  std::string line = p.name;
  for (const std::string &a : args)
    line += " " + a;
  // Nothing is sent on standard input: a program that waits for a key sees
  // its end, and one that ignores it runs into the deadline.
  const auto r = tooltest::run_program(p.path, p.name, args, "", 30s);
  EXPECT_FALSE(r.timed_out) << line;
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  // A usage: the word, or the program's own command line as its first line.
  EXPECT_TRUE(lower(r.out).find("usage") != std::string::npos || r.out.rfind(p.name + " ", 0) == 0)
      << line << " printed:\n" << r.out;
  EXPECT_EQ(r.err, "") << line;
}

class ProgramHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    // No driver to find: help must not need one.
    unsetenv("RAVN_SIM_DIR");
    const char dir[] = "/tmp/ravn-help-XXXXXX";
    std::string d = dir;
    ASSERT_NE(::mkdtemp(d.data()), nullptr);
    dir_ = d;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    home_ = here;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(home_.c_str()), 0);
    // The programs were asked for help only: they left nothing behind.
    EXPECT_EQ(::rmdir(dir_.c_str()), 0) << dir_ << " is not empty";
  }
  std::string dir_, home_;
};

TEST_F(ProgramHelp, EveryProgramAnswersHelpAndH) {
  const std::vector<program> programs = built_programs();
  ASSERT_GE(programs.size(), 10u);
  for (const program &p : programs) {
    expect_usage(p, {"--help"});
    expect_usage(p, {"-h"});
  }
}

// A help word after other arguments asks for help too; the table lists every
// sub-command and the places where a help word once ran as a value.
TEST_F(ProgramHelp, EverySubCommandAnswersHelp) {
  const std::vector<program> programs = built_programs();
  const auto find = [&](const std::string &name) {
    for (const program &p : programs)
      if (p.name == name)
        return p;
    return program{};
  };
  struct row {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<row> rows = {
      {"cardtool", {"server", "--help"}},
      {"cardtool", {"console", "--help"}},
      {"cardtool", {"console", "-h"}},
      {"cardtool", {"console", "3", "0", "--help"}},
      {"cardtool", {"console", "3", "-h"}},
      {"cardtool", {"enum", "--help"}},
      {"cardtool", {"log", "--help"}},
      {"cardtool", {"log", "3", "0", "-h"}},
      {"cardtool", {"update", "--help"}},
      {"cardtool", {"update", "3", "img.bin", "-h"}},
      {"cardtool", {"analyse", "-h"}},
      {"cardtool", {"analyse", "3", "--help"}},
      {"cardtool", {"tests", "--help"}},
      {"cardtool", {"convert_csvfile", "--help"}},
      {"cardtool", {"autorun", "-h"}},
      {"cardtool", {"autorun", "3", "0", "--help"}},
      {"busscope", {"3", "--help"}},
      {"linkbridge", {"save", "--help"}},
      {"linkbridge", {"repeat", "3", "0", "-h"}},
      {"framegrab", {"127.0.0.1", "--help"}},
      {"simdrv", {"create", "--help"}},
      {"simdrv", {"raise", "D", "-h"}},
      {"cardsimd", {"ctl", "--help"}},
      {"cardsimd", {"ctl", "D", "-h"}},
      {"cardsimd", {"--dir", "D", "--help"}},
      {"r5sim", {"--mem", "m", "--help"}},
      {"ecatsim", {"--iface", "x", "--help"}},
      {"eni_run", {"--eni", "x.xml", "--help"}},
      {"ravn_main_road", {"--help"}},
      {"ravn_main_road", {"x.xml", "--mode", "cycle", "-h"}},
      {"mivo_local", {"x.xml", "fw.bin", "--help"}},
      {"mivo_serve", {"--port", "0", "-h"}},
  };
  for (const row &r : rows) {
    const program p = find(r.name);
    if (p.path.empty())
      continue;  // not part of this build
    expect_usage(p, r.args);
  }
}

}  // namespace program_help_itest
}  // namespace
