// autorun run as a copy of cardtool in a folder of its own, whose work
// directory holds the stored configurations, against an in-process card with
// boards alias 3 (two channels) and alias 5 (one channel).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "autorun.h"
#include "program_runner.h"
#include "sim_card.h"

namespace {
namespace autorun_itest {

namespace fs = std::filesystem;
using tooltest::board;

const std::string ENI = std::string(FIXTURES_DIR) + "/eni/main_road.xml";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Each test gets a fresh card and program folder, so no stored configuration or running bus
// carries over from another test.
class Autorun : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = card_.dir + "/bin";
    fs::create_directories(bin_);
    // A copy, not a link: the program finds its work directory beside itself.
    fs::copy_file(CARDTOOL_PATH, bin_ + "/cardtool");
  }
  // Lays out <work directory>/<board directory>/<channel>/config_file and returns the path as
  // autorun prints it. copy_file throws when the target exists, so a test can store only once per
  // channel.
  std::string store(const std::string &board_dir, int channel) {
    const std::string dir = bin_ + "/mivo_workdir/" + board_dir + "/" + std::to_string(channel);
    fs::create_directories(dir);
    fs::copy_file(ENI, dir + "/config_file");
    return dir + "/config_file";
  }
  // Takes the arguments by value, so putting the subcommand in front leaves the caller's list
  // alone.
  tooltest::run_result autorun(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "autorun");
    return tooltest::run_program(bin_ + "/cardtool", "./cardtool", args);
  }

  // bus() counts boards by their place in this list, not by alias: bus(0, 1) is channel 1 of alias
  // 3, bus(1, 0) is channel 0 of alias 5. SetUp needs the card's folder.
  tooltest::sim_card card_{{board(3, 2), board(5, 1)}};
  std::string bin_;
};

TEST_F(Autorun, StartsTheStoredConfigurationAndRequestsOp) {
  const std::string path = store("RAVN-PCIE-2CH_Alias3", 0);
  const auto r = autorun();
  EXPECT_EQ(r.out, "Startup alias: 3, channels: 0, eni: " + path + ".\r\n"
                   "Startup alias: 3, channels: 0 success.\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(card_.bus(0, 0).running());
  // 8 is the EtherCAT state code for OP.
  EXPECT_EQ(card_.bus(0, 0).master_state(), 8);
  EXPECT_EQ(card_.bus(0, 0).counters().state_requests, 1u);
  EXPECT_FALSE(card_.bus(0, 1).running());
  EXPECT_FALSE(card_.bus(1, 0).running());
}

TEST_F(Autorun, EveryChannelWithAConfigurationInParallel) {
  store("RAVN-PCIE-2CH_Alias3", 0);
  store("RAVN-PCIE-2CH_Alias3", 1);
  store("RAVN-PCIE-2CH_Alias5", 0);
  store("RAVN-PCIE-2CH_Alias5", 1);  // no such channel: never looked at
  const auto r = autorun();
  EXPECT_EQ(r.status, 0);
  // Channels start in parallel, so their lines may come in any order: the test counts and searches
  // instead of comparing the whole output.
  EXPECT_EQ(count_of(r.out, " success.\r\n"), 3u) << r.out;
  for (const char *who : {"alias: 3, channels: 0 success", "alias: 3, channels: 1 success",
                          "alias: 5, channels: 0 success"})
    EXPECT_NE(r.out.find(who), std::string::npos) << who;
  EXPECT_TRUE(card_.bus(0, 0).running());
  EXPECT_TRUE(card_.bus(0, 1).running());
  EXPECT_TRUE(card_.bus(1, 0).running());
}

TEST_F(Autorun, ArgumentsChooseTheChannels) {
  const std::string path = store("RAVN-PCIE-2CH_Alias3", 0);
  struct row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Status 2 marks a refused argument, 1 an unknown device or a failed start, and 0 covers a board
  // with nothing stored. A channel named outright is tried even without a configuration, which is
  // why {"3", "1"} prints an empty path and fails. A third argument supplies the configuration for
  // a channel that has none stored.
  const row rows[] = {
      {{"5"}, "", "", 0},
      {{"7"}, "", "alias device isn't exist.\n", 1},
      {{"3", "2"}, "", "cardtool: channel must be a whole number from 0 to 1, not \"2\"\n", 2},
      // A channel whose start failed makes the run fail.
      {{"3", "1"}, "Startup alias: 3, channels: 1, eni: .\r\nStartup alias: 3, channels: 1 failed.\r\n",
       "EcatBusRun failed.(32848)\n", 1},
      {{"5", "0", ENI}, "Startup alias: 5, channels: 0, eni: " + ENI + ".\r\nStartup alias: 5, channels: 0 success.\r\n",
       "", 0},
      {{"3x", "0"}, "", "cardtool: alias must be a whole number from 0 to 15, not \"3x\"\n", 2},
      {{"3", "0junk"}, "", "cardtool: channel must be a whole number from 0 to 1, not \"0junk\"\n", 2},
      {{"3", "0"}, "Startup alias: 3, channels: 0, eni: " + path + ".\r\nStartup alias: 3, channels: 0 success.\r\n",
       "", 0},
  };
  // The rows share one card, so the bus checks after the loop see what all of them left behind.
  for (const row &w : rows) {
    const auto r = autorun(w.args);
    EXPECT_EQ(r.out, w.out) << w.args[0];
    EXPECT_EQ(r.err, w.err) << w.args[0];
    EXPECT_EQ(r.status, w.status) << w.args[0];
  }
  EXPECT_FALSE(card_.bus(0, 1).running());
  EXPECT_TRUE(card_.bus(1, 0).running());
}

TEST_F(Autorun, NoConfigurationNothingHappens) {
  const auto r = autorun();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // No run may even be attempted; a run that failed without output would slip past the checks
  // above.
  EXPECT_EQ(card_.bus(0, 0).counters().runs, 0u);
}

// A board name that holds a separator stays one directory.
TEST(AutorunBoardName, SeparatorsInTheNameStayInOneDirectory) {
  ravnsim::board_spec odd = board(3, 1);
  // Each slash becomes an underscore and the dots stay: "../RAVN/X" turns into ".._RAVN_X". Used
  // as it stands, the name would lead out of the work directory.
  odd.card_name = "../RAVN/X";
  tooltest::sim_card card({odd});
  const std::string bin = card.dir + "/bin";
  fs::create_directories(bin + "/mivo_workdir/.._RAVN_X_Alias3/0");
  fs::copy_file(CARDTOOL_PATH, bin + "/cardtool");
  fs::copy_file(ENI, bin + "/mivo_workdir/.._RAVN_X_Alias3/0/config_file");
  const auto r = tooltest::run_program(bin + "/cardtool", "./cardtool", {"autorun"});
  EXPECT_NE(r.out.find("mivo_workdir/.._RAVN_X_Alias3/0/config_file."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("success."), std::string::npos) << r.out << r.err;
}

TEST(AutorunNoDriver, AFolderWithoutBoardsIsNamed) {
  // mkdtemp writes the final name into this array, so it must be writable; the text outlives rmdir
  // and serves in the expected message.
  char pattern[] = "/tmp/ravn-tools-nodrv-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  setenv("RAVN_SIM_DIR", pattern, 1);
  const auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"autorun"});
  rmdir(pattern);
  // A folder without boards is no driver: said as such, not as a library code.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("cardtool: no card driver: RAVN_SIM_DIR names ") + pattern +
                       ", which holds no boards (simdrv create or cardsimd --dir lays them out)\n");
  EXPECT_EQ(r.status, 1);
}

// The choice from the board table alone.
TEST(AutorunChoice, Table) {
  // Alias to channel to configuration path; an empty path means that nothing is stored.
  const std::map<int, std::map<int, std::string>> boards = {
      {3, {{0, "a"}, {1, ""}}}, {5, {{0, ""}}}, {7, {{0, "c"}, {1, "d"}}}};
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> started;  // "alias/channel/eni"
    std::string error;
  };
  // Without a channel argument, channels with an empty path are passed over: alias 3 gives only
  // 3/0/a. A named channel is kept even then ("3/1/"), and a third argument replaces its path. A
  // known board with nothing stored is no error, unlike an unknown alias or channel.
  const row rows[] = {
      {{}, {"3/0/a", "7/0/c", "7/1/d"}, ""},
      {{"7"}, {"7/0/c", "7/1/d"}, ""},
      {{"5"}, {}, ""},
      {{"3", "1"}, {"3/1/"}, ""},
      {{"3", "1", "x.xml"}, {"3/1/x.xml"}, ""},
      {{"4"}, {}, "alias device isn't exist."},
      {{"5", "1"}, {}, "device doesn't have the channel."},
  };
  for (const row &w : rows) {
    std::string error;
    std::vector<std::string> started;
    for (const auto &s : cardtool::autorun::choose(boards, w.args, &error))
      started.push_back(std::to_string(s.alias) + "/" + std::to_string(s.channel) + "/" + s.eni);
    // The comparison includes the order: ascending alias, then ascending channel.
    EXPECT_EQ(started, w.started) << testing::PrintToString(w.args);
    EXPECT_EQ(error, w.error);
  }
}

}  // namespace autorun_itest
}  // namespace
