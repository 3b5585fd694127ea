// The bus and environment report run as a program against an in-process card
// with two boards (alias 3 with two channels, alias 5 with one). Channel 0 of
// alias 3 runs the main-road bus with the scripted slaves.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "bus_side.h"
#include "golden.h"
#include "program_runner.h"
#include "ravn/api_ecat.h"
#include "ravn/api_status.h"
#include "ravnsim/slave_model.h"
#include "sim_card.h"
#include "tmux_screen.h"

namespace {
namespace report_itest {

using namespace std::chrono_literals;
using tooltest::board;

const std::string ENI = std::string(FIXTURES_DIR) + "/eni/main_road.xml";

std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ')
    s.erase(0, 1);
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

// The cell right of the first table cell that reads `label`.
std::string cell_after(const std::string &text, const std::string &label) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, '|');)
      cells.push_back(trim(cell));
    for (size_t i = 0; i + 1 < cells.size(); ++i)
      if (cells[i] == label)
        return cells[i + 1];
  }
  return "<no " + label + ">";
}

class Report : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(card_.script_main_road());
    ECAT_HANDLE h = nullptr;
    ASSERT_EQ(EcatOpen(&h, "AL3", 0), 0);
    ASSERT_EQ(EcatBusRun(h, ENI.c_str()), 0);
    EcatClose(h);
  }
  void control(std::vector<std::string_view> words) {
    ASSERT_EQ(ravnsim::card::bus_control(card_.ch(0, 0), words), "ok\n");
  }
  tooltest::run_result report(const std::string &input = "\n") {
    return tooltest::run_program(CARDTOOL_PATH, "cardtool", {"tests"}, input);
  }

  tooltest::sim_card card_{{board(3, 2), board(5, 1)}};
};

// A running channel with an inactive slave, two stopped channels and a board
// with one channel (its table three and a half rows).
TEST_F(Report, RunningStoppedOfflineAndOneChannelBoard) {
  control({"offline", "0", "0", "2", "1"});
  const auto r = report();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  tooltest::expect_golden("report_main_road.txt", r.out);
}

TEST_F(Report, BusStatusErrorCell) {
  struct row {
    const char *word;
    const char *status;
    const char *error;
  };
  const row rows[] = {
      {"0x00010005", "0x10005", "Wrong Slave State.Net Link Down.Wrong Hot Connect Slave State."},
      {"0x8", "0x8", ""},
      {"0x00020002", "0x20002", "Slave Is Offline.Hot Connect Slave Is Offline."},
  };
  for (const row &w : rows) {
    control({"bus-status", "0", "0", w.word});
    const auto r = report();
    EXPECT_EQ(cell_after(r.out, "EcatBusStatus"), w.status) << w.word;
    EXPECT_EQ(cell_after(r.out, "EcatBusStatus Error"), w.error) << w.word;
  }
  control({"bus-status", "0", "0", "auto"});
  const auto r = report();
  EXPECT_EQ(cell_after(r.out, "EcatBusStatus"), "0x0");
  EXPECT_EQ(r.out.find("EcatBusStatus Error"), std::string::npos) << "no error cell for 0";
}

// End of input at the prompt goes on with the report like Enter does.
TEST_F(Report, EndOfInputAtThePrompt) {
  const auto entered = report("\n");
  const auto ended = report("");
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(tooltest::mask_source_lines(ended.out), tooltest::mask_source_lines(entered.out));
  EXPECT_NE(ended.out.find("alias(5) channel(0) is stop."), std::string::npos);
}

// On a terminal the prompt shows before any key, and the bus report only after Enter.
TEST_F(Report, PromptVisibleBeforeInput) {
  tooltest::tmux_screen tmux(card_.dir, std::string(CARDTOOL_PATH) + " tests");
  ASSERT_TRUE(tmux.ok());
  std::string screen;
  ASSERT_TRUE(tmux.wait_for_text("Please press [Enter] to print slave state.", 20s, &screen)) << screen;
  EXPECT_EQ(screen.find("EcatBusMsg"), std::string::npos) << screen;
  ASSERT_TRUE(tmux.type_line(""));
  ASSERT_TRUE(tmux.wait_for_text("alias(5) channel(0) is stop.", 20s, &screen)) << screen;
  EXPECT_NE(screen.find("[SLAVE4]"), std::string::npos) << screen;
}

// No driver: the environment's error lines and its status as the exit code.
TEST(ReportNoDriver, AFolderWithoutBoardsIsNamed) {
  char pattern[] = "/tmp/ravn-tools-nodrv-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  setenv("RAVN_SIM_DIR", pattern, 1);
  const auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"tests"}, "\n");
  rmdir(pattern);
  EXPECT_EQ(r.status, 1);
  // A folder without boards is no driver: one line, not the library's code 1
  // ("Buffer size limit for current call").
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("cardtool: no card driver: RAVN_SIM_DIR names ") + pattern +
                       ", which holds no boards (simdrv create or cardsimd --dir lays them out)\n");
}

}  // namespace report_itest
}  // namespace
