/*
 * Checks how log lines are formatted, filtered by level and cut into pieces, and how the log
 * switches are read and printed. The fixture swaps the global output callback for one that stores
 * every piece with its flush flag, then puts the console callback and the saved level back. Tests
 * without the fixture use the console callback, the global list of switches or standalone values,
 * and capture standard output where text is printed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tulp/log.h"

namespace {
namespace log_test {

struct piece {
  std::string text;
  bool flush;
};
// The callback is a plain function without a context argument, so it finds the running fixture's
// vector through this pointer. It is set only between SetUp and TearDown.
std::vector<piece>* captured = nullptr;

void capture(tulp::basic_log_buffer<128>& b, bool flush) {
  // The text is copied by length at once, so a piece does not depend on the buffer after the
  // callback returns.
  captured->push_back({std::string(b.text, b.length), flush});
}

// Captures the log output and restores the level switch.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = tulp::log_switch_global();
    // The pointer must be set before the callback is installed, since capture() dereferences it
    // without a check.
    captured = &pieces;
    tulp::__log_gdata::output_cb = capture;
  }
  void TearDown() override {
    // The console callback returns before the pointer is cleared, so no line can reach capture()
    // with a null target.
    tulp::__log_gdata::output_cb = tulp::log_output_to_console;
    captured = nullptr;
    tulp::log_switch_global() = saved_level_;
  }
  std::string all() const {
    std::string s;
    for (const auto& p : pieces) s += p.text;
    return s;
  }
  std::vector<piece> pieces;

 private:
  tulp_log_level saved_level_{};
};

TEST_F(Log, LineShape) {
  TULP_LOG(TULP_LOG_ERROR, "request decode err(%d)", 7);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].flush);
  // The time, thread id and line number vary, so the pattern fixes only their form. TestBody is
  // the function that gtest generates around the test's code.
  const std::regex line(
      R"(\[ERROR\] \d+\.\d{6}s tid:\d+ log_test\.cpp@TestBody\(\d+\): request decode err\(7\)\n)");
  EXPECT_TRUE(std::regex_match(pieces[0].text, line)) << pieces[0].text;
}

TEST_F(Log, LevelSwitch) {
  EXPECT_EQ(tulp::log_switch_global(), TULP_LOG_DEBUG);  // the default
  // A message is written when its level is not above the switch: switch 2 lets 2 through and drops
  // 3. Level 9 has no name of its own, yet it follows the same comparison and is tagged UNKOWN
  // when the switch is 9.
  struct row {
    int32_t level_switch;
    int32_t message;
    const char* tag;  // null: nothing written
  } rows[] = {
      {2, 2, "[ERROR] "},    {2, 3, nullptr},       {0, 1, nullptr},        {5, 5, "[DEBUG] "},
      {5, 6, nullptr},       {6, 6, "[VERBO] "},    {6, 1, "[FATAL] "},     {6, 3, "[WARN ] "},
      {6, 4, "[INFO ] "},    {9, 9, "[UNKOWN] "},   {8, 9, nullptr},
  };
  for (const auto& r : rows) {
    pieces.clear();
    tulp::log_switch_global() = static_cast<tulp_log_level>(r.level_switch);
    TULP_LOG(r.message, "m");
    if (r.tag == nullptr) {
      EXPECT_TRUE(pieces.empty()) << r.level_switch << " " << r.message;
    } else {
      ASSERT_EQ(pieces.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(pieces[0].text.rfind(r.tag, 0), 0u) << pieces[0].text;
    }
  }
}

// The first two pieces carry 254 characters and the third takes the remaining message and the
// newline. Only the last one asks for a flush, which marks the end of the line.
TEST_F(Log, LongLinesLeaveInPiecesOf127) {
  const std::string message(300, 'm');
  TULP_LOG(TULP_LOG_ERROR, "%s", message.c_str());
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text.size(), 127u);
  EXPECT_FALSE(pieces[0].flush);
  EXPECT_EQ(pieces[1].text.size(), 127u);
  EXPECT_FALSE(pieces[1].flush);
  EXPECT_TRUE(pieces[2].flush);
  EXPECT_EQ(pieces[2].text.back(), '\n');
  // Joining the pieces must give the message back whole, with nothing lost or doubled at the cuts.
  EXPECT_NE(all().find(message + "\n"), std::string::npos);
}

TEST_F(Log, RawTextAndBadConversions) {
  TULP_LOG(TULP_LOG_ERROR, "100%d sure");  // no arguments: written unformatted
  TULP_LOG(TULP_LOG_ERROR, "a %d %d b", 1);  // stops where an argument is missing
  TULP_LOG(TULP_LOG_ERROR, "u%u x%x s%s", 5u, 255, "t");
  const std::string text = all();
  EXPECT_NE(text.find("): 100%d sure\n"), std::string::npos) << text;
  // The text after the missing second argument is dropped, but the line still gets its newline.
  EXPECT_NE(text.find("): a 1 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("): u5 xff st\n"), std::string::npos) << text;
}

// The stream arrives in hexadecimal with an unusual precision and fill. The line number must still
// appear as 12, where the caller's base would give c, and the caller's settings must be back
// afterwards.
TEST_F(Log, FormatRestoresTheStream) {
  std::ostringstream os;
  os.setf(std::ios::hex, std::ios::basefield);
  os.precision(3);
  os.fill('#');
  const auto flags = os.flags();
  const tulp::log_output_message msg{TULP_LOG_INFO, 12, "f.cpp", "fn", "x", tulp::log_raw_text(), 0};
  tulp::log_output_format(os, msg);
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.precision(), 3);
  EXPECT_EQ(os.fill(), '#');
  EXPECT_NE(os.str().find(" f.cpp@fn(12): x"), std::string::npos) << os.str();
}

TEST(LogConsole, WritesToStandardOutput) {
  testing::internal::CaptureStdout();
  TULP_LOG(TULP_LOG_ERROR, "to the console %d", 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[ERROR] ", 0), 0u);
  EXPECT_NE(out.find("to the console 3\n"), std::string::npos);
}

TEST(LogSwitches, ListedWithIdentities) {
  std::vector<std::string> ids;
  for (auto* n = tulp::__env_gdata<tulp::env_slist_node>::slist_head; n; n = n->next)
    ids.push_back(n->identity);
  // The count covers the whole test program, so linking in one more switch changes this list and
  // needs a change here.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(std::regex_match(ids[0] + " " + ids[1],
                               std::regex(R"(log\.cpp@log::echo\(\d+\) log\.cpp@log_switch::global\(\d+\))")))
      << ids[0] << " " << ids[1];
  EXPECT_TRUE(tulp::env_sigton<tulp::__tulp_env_struct_logecho>::instance.value.value);
}

std::string output_of(const tulp::env_iobasic& v) {
  std::ostringstream os;
  v.output(os);
  return os.str();
}

TEST(LogSwitches, InputAndOutput) {
  tulp::env_iowrap<tulp_log_level> level(TULP_LOG_DEBUG);
  std::istringstream in("  warning");
  // Leading blanks are skipped before the name is matched.
  level.input(in);
  EXPECT_EQ(level.value, TULP_LOG_WARNING);
  EXPECT_EQ(output_of(level), "warning");

  testing::internal::CaptureStdout();
  // Names are case-sensitive. A refused name prints a message and leaves the earlier value in
  // place, as the check after it shows.
  std::istringstream bad("Warning");
  level.input(bad);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "set log level failed! s.g. none|fatal|error|warning|info|debug|verbose. but is: "
            "Warning\n");
  EXPECT_EQ(level.value, TULP_LOG_WARNING);
  level.value = static_cast<tulp_log_level>(7);
  EXPECT_EQ(output_of(level), "UNKOWN");

  tulp::env_iowrap<bool> echo(false);
  // Numbers are read with their base prefix and anything other than zero counts as true, including
  // -1; output is reduced to 1 or 0.
  for (const auto& [text, want] : {std::pair{"0x10", true}, {"0", false}, {"010", true}, {"-1", true}}) {
    std::istringstream is(text);
    echo.input(is);
    EXPECT_EQ(echo.value, want) << text;
    EXPECT_EQ(output_of(echo), want ? "1" : "0");
  }
}

}  // namespace log_test
}  // namespace
