// name=value strings: parse, set, get and print.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/ini.h"

namespace {
namespace ini_cmdline_test {

using Items = std::vector<std::pair<std::string, std::string>>;

// Each test gets a fresh list, and the two helpers read it back through the public calls: items()
// entry by entry, print() as one string.
class CmdLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EcatCmdLineCreate(&list), ECAT_S_OK); }
  void TearDown() override { EXPECT_EQ(EcatCmdLineDestroy(list), ECAT_S_OK); }

  Items items() {
    Items out;
    char name[256], value[256];
    uint32_t length = 0;
    // There is no count to ask for: the walk ends at the first index for which the name lookup
    // fails. A value without a name is listed with an empty name.
    for (uint32_t i = 0; EcatCmdLineGetParamNameAt(list, i, name, sizeof(name), &length) == ECAT_S_OK; ++i) {
      EXPECT_EQ(EcatCmdLineGetParamValueAt(list, i, value, sizeof(value), &length), ECAT_S_OK);
      out.emplace_back(name, value);
    }
    return out;
  }
  std::string print() {
    uint32_t length = 0;
    // The first call, without a buffer, reports the size needed including the terminator. The
    // second fills a string of exactly that size, and the terminator is then removed.
    EXPECT_EQ(EcatCmdLineToString(list, nullptr, 0, &length), ECAT_E_BUFFER_SIZE);
    // Filled with a visible character, so a byte that was not written would show in the
    // comparison.
    std::string text(length, '?');
    EXPECT_EQ(EcatCmdLineToString(list, text.data(), length, &length), ECAT_S_OK);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
  }
  tagEcatCmdLine* list = nullptr;
};

TEST_F(CmdLine, ParseTable) {
  struct Row {
    const char* text;
    EcatResult result;
    Items items;  // what the list holds afterwards
  } rows[] = {
      {"a=1 b=\"x y\" z", ECAT_S_OK, {{"a", "1"}, {"b", "x y"}, {"", "z"}}},
      {"", ECAT_S_OK, {}},
      {"   ", ECAT_S_OK, {}},
      {"a= 1", ECAT_S_OK, {{"a", "1"}}},
      {"a=", ECAT_S_OK, {{"a", ""}}},
      {"a=\"\"", ECAT_S_OK, {{"a", ""}}},
      {"\"x y\"", ECAT_S_OK, {{"", "x y"}}},
      {"a=1 a=2", ECAT_S_OK, {{"a", "2"}}},
      {"\"k\"=v", ECAT_S_OK, {{"k", "v"}}},
      {"a =1", ECAT_E_FAIL, {{"", "a"}}},          // a blank before '=' makes a value
      {"=1", ECAT_E_FAIL, {}},
      {"a=b=c", ECAT_E_FAIL, {}},
      {"a==1", ECAT_E_FAIL, {}},
      {"x=1 \"a=b\"", ECAT_E_FAIL, {{"x", "1"}}},  // '=' inside quotes
      {"\"open", ECAT_E_FAIL, {}},
      {"\"a b\" =1", ECAT_E_FAIL, {}},
      {"a\"b", ECAT_E_FAIL, {}},                   // stray quote
  };
  // A failed parse keeps what was complete before the error: x=1 followed by a bad quoted part
  // leaves x in the list, while a=b=c leaves nothing. A repeated name keeps one entry with the
  // last value.
  for (const Row& r : rows) {
    // Starts each row with an empty list, so items() shows what this text alone has left.
    EXPECT_EQ(EcatCmdLineClearAll(list), ECAT_S_OK);
    EXPECT_EQ(EcatCmdLineParse(list, r.text), r.result) << r.text;
    EXPECT_EQ(items(), r.items) << r.text;
  }
}

TEST_F(CmdLine, PrintingGivesTheTextBack) {
  ASSERT_EQ(EcatCmdLineParse(list, "a=1 b=\"x y\" z"), ECAT_S_OK);
  EXPECT_EQ(print(), "a=1 b=\"x y\" z");
  // An empty value is printed as a pair of quotes, so that it stays visible and can be parsed
  // again.
  ASSERT_EQ(EcatCmdLineSetParamValue(list, "e", ""), ECAT_S_OK);
  EXPECT_EQ(print(), "a=1 b=\"x y\" z e=\"\"");
  // The printed text parses back into the same items.
  const Items before = items();
  const std::string text = print();
  EcatCmdLineClearAll(list);
  ASSERT_EQ(EcatCmdLineParse(list, text.c_str()), ECAT_S_OK);
  EXPECT_EQ(items(), before);
}

TEST_F(CmdLine, SetTrimsUnquotesAndReplaces) {
  struct Row {
    const char* name;
    const char* value;
    EcatResult result;
  } rows[] = {
      {"", "", ECAT_E_INVALIDARG},
      {"  n  ", "  \"v w\"  ", ECAT_S_OK},
      {"m", "\"open", ECAT_E_FAIL},
      {"m", "close\"", ECAT_E_FAIL},
      {"m", "\"", ECAT_E_FAIL},
      {"m", "in\"side", ECAT_E_INVALIDARG},
      {"\"q\"", "1", ECAT_S_OK},
  };
  // The rows share one list. The four for m all fail and must leave no entry, so just n and q
  // remain. A quote missing at either end gives ECAT_E_FAIL; one inside the value gives
  // ECAT_E_INVALIDARG.
  for (const Row& r : rows) EXPECT_EQ(EcatCmdLineSetParamValue(list, r.name, r.value), r.result) << r.name << r.value;
  EXPECT_EQ(items(), (Items{{"n", "v w"}, {"q", "1"}}));

  // Lookup is by the exact name given, before trimming.
  ASSERT_EQ(EcatCmdLineSetParamValue(list, "q", "2"), ECAT_S_OK);
  EXPECT_EQ(items(), (Items{{"n", "v w"}, {"q", "2"}}));
}

TEST_F(CmdLine, GetCopiesOnlyIntoABufferThatFits) {
  ASSERT_EQ(EcatCmdLineSetParamValue(list, "ab", "xyz"), ECAT_S_OK);
  // The dashes reveal a partial copy: after the call that is one byte short they must all still be
  // there.
  char buffer[8] = "-------";
  uint32_t length = 0;
  // An empty name is refused as an argument, while an unknown name is a failed lookup.
  EXPECT_EQ(EcatCmdLineGetParamValue(list, "", buffer, sizeof(buffer), &length), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatCmdLineGetParamValue(list, "zz", buffer, sizeof(buffer), &length), ECAT_E_FAIL);
  // The value xyz needs 4 bytes with its terminator. A size of 3 is refused, but the length needed
  // is reported so that the caller can try again.
  EXPECT_EQ(EcatCmdLineGetParamValue(list, "ab", buffer, 3, &length), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(length, 4u);
  EXPECT_STREQ(buffer, "-------");
  EXPECT_EQ(EcatCmdLineGetParamValue(list, "ab", buffer, 4, &length), ECAT_S_OK);
  EXPECT_STREQ(buffer, "xyz");
  EXPECT_EQ(EcatCmdLineGetParamNameAt(list, 0, buffer, 2, &length), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(length, 3u);
  // The list has one entry, so index 1 is just past its end.
  EXPECT_EQ(EcatCmdLineGetParamNameAt(list, 1, buffer, sizeof(buffer), &length), ECAT_E_FAIL);
  // The text ab=xyz has 6 characters and needs 7 bytes, so 6 is the largest size that must be
  // refused.
  EXPECT_EQ(EcatCmdLineToString(list, buffer, 6, &length), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(EcatCmdLineToString(list, buffer, 7, &length), ECAT_S_OK);
  EXPECT_STREQ(buffer, "ab=xyz");
}

}  // namespace ini_cmdline_test
}  // namespace
