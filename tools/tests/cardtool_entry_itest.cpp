// cardtool's entry run as a program: dispatch, help and enumeration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden.h"
#include "program_runner.h"
#include "ravn/api_board.h"
#include "ravnsim/card.h"
#include "sim_card.h"

namespace {
namespace cardtool_entry_itest {

using tooltest::board;
using tooltest::expect_golden;
using tooltest::run_program;
using tooltest::sim_card;

tooltest::run_result cardtool(const std::vector<std::string> &args) {
  return run_program(CARDTOOL_PATH, "cardtool", args);
}

std::string help_text() { return cardtool({"--help"}).out; }

TEST(CardtoolEntry, HelpIsOneGoldenFile) {
  const auto r = cardtool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_golden("help.txt", r.out);
}

TEST(CardtoolEntry, HelpNamesTheProgramAsTyped) {
  const auto r = run_program(CARDTOOL_PATH, "./some/name", {"-h"});
  EXPECT_NE(r.out.find(" program: ./some/name\r\n params: enum\r\n"), std::string::npos);
  EXPECT_EQ(r.out.rfind("Tools packet 1.1.8\r\ncardtool 1.0.6\r\n", 0), 0u);
}

struct dispatch_row {
  std::vector<std::string> args;
  bool shows_help;
  int status = 0;
  std::string err_begins = "";  // the start of standard error; empty: nothing there
};

// Every run ends with its status and, unless the row says, nothing on standard error.
void expect_dispatch(const std::vector<dispatch_row> &rows) {
  sim_card card({});
  const std::string help = help_text();
  ASSERT_FALSE(help.empty());
  for (const dispatch_row &r : rows) {
    const auto got = cardtool(r.args);
    const std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(got.status, r.status) << what;
    if (r.err_begins.empty())
      EXPECT_EQ(got.err, "") << what;
    else
      EXPECT_EQ(got.err.rfind(r.err_begins, 0), 0u) << what << ": " << got.err;
    if (r.shows_help)
      EXPECT_EQ(got.out, help) << what;
    else
      EXPECT_NE(got.out, help) << what;
  }
}

// Only the prefixes are compared: a word that begins with one shows the help.
TEST(CardtoolEntry, DispatchHelpPrefixes) {
  expect_dispatch({
      {{"-h"}, true},
      {{"-hello"}, true},
      {{"--help"}, true},
      {{"--helpme"}, true},
  });
}

// Words are exact and case-sensitive; any other word is refused with status 2.
TEST(CardtoolEntry, DispatchWords) {
  const std::string unknown = "cardtool: unknown command \"";
  expect_dispatch({
      {{"-H"}, false, 2, unknown + "-H\"; cardtool --help lists the commands\n"},
      {{"Server"}, false, 2, unknown},
      {{"ENUM"}, false, 2, unknown},
      {{"Console"}, false, 2, unknown},
      {{"enumx"}, false, 2, unknown},
      {{"nonsense", "1"}, false, 2, unknown},
      {{"enum"}, false},
      {{"console", "0"}, false, 2, "pcie_console 1.0.1:\r\n"},
  });
}

// "server" runs the bridge on fixed ports and a fixed lock file: its runs are
// in linkbridge_itest, inside a network and /tmp of their own. What cannot be
// done exits 1.
TEST(CardtoolEntry, DispatchLaterSubCommands) {
  expect_dispatch({
      {{"log", "0", "0"}, false, 1, "ERROR: EcatOpen open fail("},
      {{"update", "0", "x.bin"}, false, 1, "BoardOpen failed."},
      {{"analyse", "0", "0"}, false, 1, "ERR: int busscope::GetStructPtr(int, int)<"},
      {{"tests"}, false},
      {{"convert_csvfile", "a.csv"}, false, 1, "a.csv open failed.(No such file or directory)\n"},
      {{"autorun"}, false},
  });
}

TEST(CardtoolEntry, EnumWithoutBoards) {
  sim_card card({});
  const auto r = cardtool({"enum"});
  EXPECT_EQ(r.status, 0);
  expect_golden("enum_no_board.txt", r.out);
}

TEST(CardtoolEntry, EnumTwoBoards) {
  sim_card card({board(3, 2), board(5, 1)});
  const auto r = cardtool({"enum"});
  EXPECT_EQ(r.status, 0);
  expect_golden("enum_two_boards.txt", r.out);
}

TEST(CardtoolEntry, EnumBoardWithoutChannel) {
  sim_card card({board(2, 0)});
  const auto r = cardtool({"enum"});
  EXPECT_EQ(r.status, 0);
  expect_golden("enum_no_channel.txt", r.out);
}

// A board whose compatible version does not match: listed, CDMA 0, no error.
TEST(CardtoolEntry, EnumBoardThatRefusesToOpen) {
  sim_card card({board(1, 1)});
  card.set_bar2(0, ravnsim::card::CARD_CONFIG_VERSION_OFFSET, 0x07050000);
  BOARD_HANDLE h = nullptr;
  ASSERT_NE(BoardOpen(&h, "ID0"), 0) << "the seeded version must make the open fail";
  const auto r = cardtool({"enum"});
  EXPECT_EQ(r.status, 0);
  expect_golden("enum_open_refused.txt", r.out);
}

// A board not marked ready stops the enumeration with its ERR line.
TEST(CardtoolEntry, EnumBoardNotReady) {
  sim_card card({board(1, 1, false), board(2, 1)});
  const auto r = cardtool({"enum"});
  EXPECT_EQ(r.status, 1);
  expect_golden("enum_not_ready.txt", r.out + "[stderr]\n" + r.err);
}

}  // namespace cardtool_entry_itest
}  // namespace
