// The run-state analyser run as a program: its argument and open rules, and
// its screen under tmux while the card runs a bus and answers commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "program_runner.h"
#include "ravnsim/slave_model.h"
#include "sim_card.h"
#include "tmux_screen.h"

namespace {
namespace analyser_itest {

using namespace std::chrono_literals;
using tooltest::board;

const std::string ANALYSE_USAGE =
    " Usage:\r\n program: ./program\r\n params: analyse <alias> <channel>\r\n\r\n"
    "           alias          pcie card alias\r\n"
    "           channel        channel select\r\n\n";

tooltest::run_result analyse(const std::vector<std::string> &args,
                             std::chrono::milliseconds deadline = 60s,
                             const std::string &stop_at = "") {
  std::vector<std::string> all = {"analyse"};
  all.insert(all.end(), args.begin(), args.end());
  return tooltest::run_program(CARDTOOL_PATH, "cardtool", all, "", deadline, stop_at);
}

TEST(AnalyserProgram, ArgumentsOtherThanAliasAndChannelShowTheHelp) {
  tooltest::sim_card card({board(0)});
  const std::string exits = "exit status: 0 done, 1 the channel cannot be opened or read, 2 usage\n";
  // Wrong counts are refused on standard error; -h asks for the usage.
  for (const auto &args : std::vector<std::vector<std::string>>{{}, {"0"}, {"0", "0", "0"}}) {
    const auto r = analyse(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "busscope 1.0.1:\r\n" + ANALYSE_USAGE + exits) << args.size();
  }
  const auto help = analyse({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "busscope 1.0.1:\r\n" + ANALYSE_USAGE + exits);
  const auto alone = tooltest::run_program(BUSSCOPE_PATH, "busscope", {});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err, "busscope 1.0.0:\r\n" + ANALYSE_USAGE + exits);
  // Numbers out of range or with trailing text name the argument.
  for (const auto &[args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"16", "0"}, "alias must be a whole number from 0 to 15, not \"16\""},
           {{"1", "0x"}, "channel must be a whole number from 0 to 1, not \"0x\""},
           {{"65537", "0"}, "alias must be a whole number from 0 to 15, not \"65537\""}}) {
    const auto r = tooltest::run_program(BUSSCOPE_PATH, "busscope", args);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.err, "busscope: " + line + "\n");
  }
}

TEST(AnalyserProgram, AliasesWithBaseDetectionAndOpenFailures) {
  tooltest::sim_card card({board(1), board(8)});
  for (const char *alias : {"0x1", "010"}) {
    // The analyser never ends by itself: the deadline ends it, with room
    // for a slow start on a loaded machine.
    const auto r = analyse({alias, "0"}, 5s);
    EXPECT_TRUE(r.timed_out) << alias;
    EXPECT_EQ(r.out.find("\x1b[H\x1b[J|*************************Run state(0x00000000)"), 0u)
        << alias << ": " << r.out;
  }
  const auto r = analyse({"2", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("ERR: int busscope::GetStructPtr\\(int, int\\)<[0-9]+>: "
                        "EcatOpenEx\\(&hHandle, BOARD_ALIAS\\(index_buff, boardIndex\\), "
                        "channelIndex, true\\) failed: err\\(80004\\):Device not find\n"
                        "GetStructPtr failed.\\(80004\\)/r/n")))
      << r.err;
}

TEST(AnalyserProgram, MismatchedVersionsDropThePdoRows) {
  tooltest::sim_card card({board(0)});
  card.set_bar2(0, MAILBOX_BLOCK_BASE, 0x01000003);  // top byte set
  // Ends once the second pass moved the cursor up over the first one.
  const auto r = analyse({"0", "0"}, 60s, "\x1b[8A");
  EXPECT_EQ(r.out.find("Analyse test version error\r\n"
                       "device Mailbox current    version: 0x01000003 != analyse Mailbox current "
                       "   version: 0x00000003\r\n"
                       "device PDO     compatible version: 0x06000000 != analyse PDO     "
                       "compatible version: 0x06000000\r\n"),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("|Sock    RX|"), std::string::npos);
  EXPECT_EQ(r.out.find("PDO Output|0x"), std::string::npos);
  EXPECT_EQ(r.out.find("slave active"), std::string::npos);
  EXPECT_NE(r.out.find("\x1b[8A"), std::string::npos);
}

// The pass number in the screen's title, or -1 when there is no title yet.
long redraw_pass(const std::string &screen) {
  static const std::string title = "Run state(0x";
  const size_t at = screen.find(title);
  return at == std::string::npos ? -1 : std::strtol(screen.c_str() + at + title.size(), nullptr, 16);
}

// The High TX line of a screen.
std::string high_tx(const std::string &screen) {
  const size_t at = screen.find("|High    TX|");
  return at == std::string::npos ? "" : screen.substr(at, screen.find('\n', at) - at);
}

TEST(AnalyserScreen, RedrawsOncePerSecondWhileTheCardWorks) {
  tooltest::sim_card card({board(0)});
  std::string error;
  auto bus = ravnsim::slaves::load_json_file(std::string(FIXTURES_DIR) + "/slaves/main_road.json",
                                             &error);
  ASSERT_TRUE(bus) << error;
  card.bus().script(*bus);
  const std::string eni = std::string(FIXTURES_DIR) + "/eni/main_road.xml";
  ASSERT_EQ(tooltest::run_program(CARDTOOL_PATH, "cardtool", {"console", "0", "0", "EcatBusRun", eni})
                .out,
            "");

  for (const std::string &program : {std::string(CARDTOOL_PATH) + " analyse 0 0",
                                    std::string(BUSSCOPE_PATH) + " 0 0"}) {
    tooltest::tmux_screen tmux(card.dir, program);
    ASSERT_TRUE(tmux.ok());
    std::string screen;
    // The title counts the passes, one a second: any pass after the first
    // shows a redraw (a loaded machine may show the screen first at pass 2 or later).
    ASSERT_TRUE(tmux.wait_for([](const std::string &s) { return redraw_pass(s) >= 1; }, 20s, &screen)) << screen;
    for (const char *name : {"High    TX", "High    RX", "Low     TX", "Low     RX", "Sock    TX",
                             "Sock    RX", "PDO Output", "PDO  input"})
      EXPECT_NE(screen.find(std::string("|") + name + "|0x"), std::string::npos) << name;
    EXPECT_NE(screen.find("slave active     |    4     |   slave state[0]"), std::string::npos)
        << screen;
    size_t locks = 0;
    for (size_t at = 0; (at = screen.find("lock[", at)) != std::string::npos; ++at)
      ++locks;
    EXPECT_EQ(locks, 6u);
    EXPECT_NE(screen.find("startFlag:0x"), std::string::npos);

    // A console command travels on the high request ring.
    const std::string before = high_tx(screen);
    ASSERT_FALSE(before.empty());
    tooltest::run_program(CARDTOOL_PATH, "cardtool", {"console", "0", "0", "EcatGetEniInfo"});
    EXPECT_TRUE(tmux.wait_for([&](const std::string &s) { return high_tx(s) != before && !high_tx(s).empty(); },
                              10s, &screen))
        << before << "\n" << screen;

    ASSERT_FALSE(tmux.ended());
    ASSERT_TRUE(tmux.key("C-c"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!tmux.ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tmux.ended()) << program;
  }
}

}  // namespace analyser_itest
}  // namespace
