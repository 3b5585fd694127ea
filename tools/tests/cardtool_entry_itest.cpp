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
};

// Every run ends with its status (0 unless the row says) and nothing on standard error.
void expect_dispatch(const std::vector<dispatch_row> &rows) {
  sim_card card({});
  const std::string help = help_text();
  ASSERT_FALSE(help.empty());
  for (const dispatch_row &r : rows) {
    const auto got = cardtool(r.args);
    const std::string what = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(got.status, r.status) << what;
    EXPECT_EQ(got.err, "") << what;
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
      {{"-H"}, true},
  });
}

// Words are exact and case-sensitive; any other word shows the help.
TEST(CardtoolEntry, DispatchWords) {
  expect_dispatch({
      {{"Server"}, true},
      {{"ENUM"}, true},
      {{"Console"}, true},
      {{"enumx"}, true},
      {{"nonsense", "1"}, true},
      {{"enum"}, false},
      {{"console", "0"}, false},
  });
}

// "server" runs the bridge on fixed ports and a fixed lock file: its runs are
// in linkbridge_itest, inside a network and /tmp of their own. A failed update
// exits 1.
TEST(CardtoolEntry, DispatchLaterSubCommands) {
  expect_dispatch({
      {{"log", "0", "0"}, false},
      {{"update", "0", "x.bin"}, false, 1},
      {{"analyse", "0", "0"}, false},
      {{"tests"}, false},
      {{"convert_csvfile", "a.csv"}, false},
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
  EXPECT_EQ(r.status, 0);
  expect_golden("enum_not_ready.txt", r.out);
}

}  // namespace
