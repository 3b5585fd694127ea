// The ENI reader's text converters, as tables of text and expected result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "eni/eni_convert.h"

namespace {
namespace eni_convert_test {

// Runs the EcatXmlStr converters over tables of text and compares both the return code and the
// value written. The order follows the converters: first the choice of a base from the text, then
// the numeric readers that depend on it, then hex binary, then the lookups of fixed names. The
// numeric loops preset the output to a marker such as 77 or 7, so that a refused text, returning
// 0, is also seen to leave the caller's value alone.
struct NumberCase {
  const char* text;
  int ok;
  uint32_t value;
};

// The base comes from the look of the text. "#x" or "#X" with something after it means 16 even if
// that is no digit ("#xg"), and without the prefix a hex letter is enough ("100A"). "0x10" is base
// 10, because the C prefix is not recognised, and 0 means no base was found.
TEST(EniConvert, BaseOfAText) {
  const struct {
    const char* text;
    int base;
  } cases[] = {{"", 0}, {"#x", 0}, {"#x1", 16}, {"#X1", 16}, {"1001", 10}, {"100A", 16}, {"abc", 16},
               {"xyz", 0}, {"0x10", 10}, {"-5", 10}, {"#xg", 16}};
  for (const auto& c : cases) EXPECT_EQ(EcatXmlStrGetBase(c.text), c.base) << c.text;
  EXPECT_EQ(EcatXmlStrGetBase(nullptr), 0);
}

TEST(EniConvert, Dword) {
  // Only the empty text is refused. Text that is not wholly a number still returns 1 but yields 0:
  // "1001 " with its trailing blank gives 0, not 1001. Values wider than 32 bits keep their low
  // bits, so #x100000001 becomes 1.
  const NumberCase cases[] = {
      {"#x1001", 1, 0x1001}, {"1001", 1, 1001},      {"100A", 1, 0x100A},    {"0x10", 1, 0},
      {"-5", 1, 0},          {"1001 ", 1, 0},        {"", 0, 77},            {"4294967295", 1, 0xFFFFFFFF},
      {"#x100000001", 1, 1}, {"#X0a5A", 1, 0xa5a},   {"#x", 1, 0},           {"12#x", 1, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 77;
    EXPECT_EQ(EcatXmlStrToDword(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// A DWORD is the text read in the text's own base, whatever the path there.
TEST(EniConvert, DwordIsTheTextInItsBase) {
  const char* texts[] = {"#x1001", "#xg", "#x1#", "#XfF", "#x", "#5", "x12", "A#x1", "12#x", "1a", "a1", "9", "f",
                         "abcdefABCDEF", "0x10", "1001 ", " 1", "-5", "99999999999999999999999", "fffffffffffffffff1",
                         "#xffffffffffffffffff", "g", "#"};
  for (const char* t : texts) {
    uint32_t v = 77;
    EXPECT_EQ(EcatXmlStrToDword(t, &v), 1) << t;
    // The expected value is computed, not listed: EcatCstoULL in the base that EcatXmlStrGetBase
    // picks, cut to 32 bits. A change to either function must therefore stay in step with
    // EcatXmlStrToDword, also for digits too many for 64 bits.
    EXPECT_EQ(v, static_cast<uint32_t>(EcatCstoULL(t, EcatXmlStrGetBase(t)))) << t;
  }
}

TEST(EniConvert, SignedDwordKeepsHexAndNegatives) {
  // A leading minus gives the two's complement, so "-5" is 2^32 - 5 = 0xFFFFFFFB, where the
  // unsigned reader gives 0. A minus at the end ("5-") makes the whole text 0.
  const NumberCase cases[] = {{"-5", 1, 0xFFFFFFFB}, {"#x00000a5a", 1, 0xa5a}, {"2", 1, 2},
                              {"-0", 1, 0},          {"5-", 1, 0},            {"", 0, 77}};
  for (const auto& c : cases) {
    uint32_t v = 77;
    EXPECT_EQ(EcatXmlStrToSDword(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(EniConvert, WordAndByteRefuseWhatDoesNotFit) {
  // A value too wide is refused, not wrapped: 65536 returns 0 and leaves the 7. "-1" passes with
  // 0, in line with the unsigned reading of negatives. "a488" needs no prefix, as its letter makes
  // it hex.
  const NumberCase words[] = {{"65535", 1, 65535}, {"65536", 0, 7}, {"#xFFFF", 1, 0xFFFF}, {"a488", 1, 0xA488},
                              {"88a4", 1, 0x88A4}, {"-1", 1, 0},    {"", 0, 7}};
  for (const auto& c : words) {
    uint16_t v = 7;
    EXPECT_EQ(EcatXmlStrToWord(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  const NumberCase bytes[] = {{"255", 1, 255}, {"256", 0, 7}, {"#x10", 1, 16}};
  for (const auto& c : bytes) {
    uint8_t v = 7;
    EXPECT_EQ(EcatXmlStrToByte(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // Both ends of the signed range are tried. Cut to 16 bits, -32769 would turn into 32767, so the
  // range has to be tested before narrowing.
  const struct {
    const char* text;
    int ok;
    int16_t value;
  } swords[] = {{"-32768", 1, -32768}, {"-32769", 0, 7}, {"32767", 1, 32767}, {"32768", 0, 7}};
  for (const auto& c : swords) {
    int16_t v = 7;
    EXPECT_EQ(EcatXmlStrToSWord(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(EniConvert, HexBin) {
  const struct {
    const char* text;
    uint32_t capacity;
    int ok;
    // A std::string with its length given, because one expected result begins with a zero byte
    // that would end a C string.
    std::string bytes;
  } cases[] = {
      {"", 8, 0, ""},
      {"abc", 8, 0, ""},
      {"0aff", 8, 1, std::string("\x0a\xff", 2)},
      {"zz01", 8, 1, std::string("\x00\x01", 2)},  // a non-hex character counts as 0
      {"A488", 8, 1, std::string("\xa4\x88", 2)},
      {"010203", 2, 1, std::string("\x01\x02", 2)},  // stops at the capacity
  };
  for (const auto& c : cases) {
    uint8_t buf[8] = {};
    uint32_t length = 99;
    EXPECT_EQ(EcatXmlStrToHexBin(c.text, buf, c.capacity, &length), c.ok) << c.text;
    // Comparing exactly `length` bytes checks the count and the content together: "010203" with
    // room for 2 returns 1 and a length of 2. Empty or odd-length text is refused and leaves the
    // 99.
    if (c.ok) EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), c.bytes) << c.text;
    else EXPECT_EQ(length, 99u) << c.text;
  }
}

TEST(EniConvert, TransitionsStatesRequiresProtocols) {
  // The code holds the state left in its high byte and the state entered in its low byte: with I =
  // 1 and P = 2, "IP" is 0x0102 and "PI" is 0x0201.
  const struct {
    const char* text;
    uint32_t code;
  } transitions[] = {{"IP", 0x0102}, {"IB", 0x0103}, {"PI", 0x0201}, {"BI", 0x0301}, {"PS", 0x0204},
                     {"SI", 0x0401}, {"SP", 0x0402}, {"SO", 0x0408}, {"OI", 0x0801}, {"OP", 0x0802},
                     {"OS", 0x0804}, {"II", 0x0101}, {"PP", 0x0202}, {"SS", 0x0404}};
  for (const auto& c : transitions) {
    uint32_t v = 0;
    EXPECT_EQ(EcatXmlStrToTransition(c.text, &v), 1) << c.text;
    EXPECT_EQ(v, c.code) << c.text;
  }
  // "BS" and "OO" are made of known letters and still fail, so the pair is accepted as a whole,
  // not letter by letter. Case and length count too.
  for (const char* bad : {"XY", "ip", "", "IPS", "BS", "OO"}) {
    uint32_t v = 5;
    EXPECT_EQ(EcatXmlStrToTransition(bad, &v), 0) << bad;
    EXPECT_EQ(v, 5u);
  }

  // Names match by exact case, and INIT is not accepted as a state here. CoE and CANopen are two
  // names for the one code 3.
  const struct {
    const char* text;
    int ok;
    uint32_t code;
  } states[] = {{"PREOP", 1, 2}, {"SAFEOP", 1, 4}, {"OP", 1, 8}, {"INIT", 0, 0}, {"op", 0, 0}},
    protocols[] = {{"AoE", 1, 1}, {"EoE", 1, 2}, {"CoE", 1, 3}, {"CANopen", 1, 3}, {"FoE", 1, 4},
                   {"SoE", 1, 5}, {"VoE", 1, 15}, {"XoE", 0, 0}, {"coe", 0, 0}};
  for (const auto& c : states) {
    uint32_t v = 0;
    EXPECT_EQ(EcatXmlStrToState(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.code) << c.text;
  }
  for (const auto& c : protocols) {
    uint32_t v = 0;
    EXPECT_EQ(EcatXmlStrToProtocol(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.code) << c.text;
  }
  const struct {
    const char* text;
    int ok;
    uint8_t code;
  } requires_[] = {{"frame", 1, 1}, {"cycle", 1, 2}, {"Frame", 0, 0}, {"", 0, 0}};
  for (const auto& c : requires_) {
    uint8_t v = 0;
    EXPECT_EQ(EcatXmlStrToRequiries(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.code) << c.text;
  }
}

TEST(EniConvert, DataTypes) {
  // An unknown name is no failure: it returns 1 and writes code 0 over the 99. An array has a code
  // of its own for its element type, so an array of UINT is 37 while UINT is 8, and the blank
  // before the bracket is required.
  const struct {
    const char* text;
    uint32_t code;
  } cases[] = {
      {"BOOL", 1},           {"BYTE", 2},         {"WORD", 3},          {"DWORD", 4},       {"SINT", 5},
      {"USINT", 6},          {"INT", 7},          {"UINT", 8},          {"DINT", 9},        {"UDINT", 10},
      {"REAL", 11},          {"LREAL", 12},       {"STRING", 13},       {"TIME", 14},       {"TIME_OF_DAY", 15},
      {"TOD", 15},           {"DATE", 16},        {"DATE_AND_TIME", 17}, {"DT", 17},        {"BIT1", 18},
      {"BIT2", 19},          {"BIT3", 20},        {"BIT4", 21},         {"BIT5", 22},       {"BIT6", 23},
      {"BIT7", 24},          {"BIT8", 25},        {"INT24", 26},        {"UINT24", 27},     {"INT40", 28},
      {"UINT40", 29},        {"INT48", 30},       {"UINT48", 31},       {"INT56", 32},      {"UINT56", 33},
      {"LINT", 34},          {"ULINT", 35},       {"GUID", 42},         {"BITARR8", 43},    {"BITARR16", 44},
      {"BITARR32", 45},      {"FOO", 0},          {"bool", 0},
      {"ARRAY [0..3] OF BYTE", 36},  {"ARRAY [0..3] OF UINT", 37},  {"ARRAY [0..3] OF INT", 38},
      {"ARRAY [0..3] OF SINT", 39},  {"ARRAY [0..3] OF DINT", 40},  {"ARRAY [0..3] OF UDINT", 41},
      {"ARRAY [0..1] OF REAL", 0},   {"ARRAY[0..3] OF UINT", 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 99;
    EXPECT_EQ(EcatXmlStrToDataType(c.text, &v), 1) << c.text;
    EXPECT_EQ(v, c.code) << c.text;
  }
  // The empty text is the one case that returns 0 and leaves the output as it was.
  uint32_t v = 99;
  EXPECT_EQ(EcatXmlStrToDataType("", &v), 0);
  EXPECT_EQ(v, 99u);
}

}  // namespace eni_convert_test
}  // namespace
