// The CSV converter: small CSV files against the exact text they must give,
// each text also compiled with the structures' sizes and offsets asserted, so
// the declarations lie over the process image byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convert_csv.h"
#include "strict_args.h"

namespace {
namespace csv_convert_test {

// Feeds small CSV texts to the converter through a temporary file, captures the declarations it
// prints and compares them with the expected ones. row(), out() and in() build input lines in
// which direction, name and width vary and the other cells are fixed; block() builds the expected
// text of one table. The expected text is also handed to g++ with static assertions, so a wrong
// expectation about sizes or offsets fails too. Separate tests cover a file that cannot be opened,
// a wrong argument count and the helpers for cells, widths and names.
std::string row(const std::string &direction, const std::string &name, const std::string &width) {
  return direction + "," + name + ",BOOL,0x7000," + width + ",0,x\n";
}
std::string out(const std::string &name, const std::string &width) { return row("output", name, width); }
std::string in(const std::string &name, const std::string &width) { return row("input", name, width); }

const std::string HEADER = "Dir,Name,Type,Index,Size,Offset,Comment\n";

std::string block(const std::string &name, const std::vector<std::pair<std::string, std::vector<std::string>>> &groups) {
  std::string s = "#pragma pack(push, 1)\ntypedef struct{\n";
  for (const auto &[group, lines] : groups) {
    s += "    struct {\n";
    for (const auto &l : lines)
      s += "        " + l + "\n";
    s += "    }" + group + ";\n";
  }
  return s + "}" + name + ";\n#pragma pack(pop)\n";
}

class Csv : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravn-csv-XXXXXX";
    // Checked before the name is kept, so dir_ is not set to a pattern that was never made into a
    // directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The whole output: the include line, then the declarations.
  std::string convert_whole(const std::string &csv) {
    const std::string path = dir_ + "/vars.csv";
    // Binary mode keeps a "\r\n" in the test text as it is. The temporary stream closes here, so
    // the converter finds the complete file.
    std::ofstream(path, std::ios::binary) << csv;
    testing::internal::CaptureStdout();
    // The constructor does the whole conversion and prints it; the object itself is not needed
    // afterwards.
    AnalyseCsvFile analyse(path);
    return testing::internal::GetCapturedStdout();
  }
  // The declarations after the include line every written header starts with.
  std::string convert(const std::string &csv) {
    const std::string text = convert_whole(csv);
    const std::string include = "#include <stdint.h>\n\n";
    if (text.empty())
      return text;
    // An empty result was returned above, so from here on a missing include line is a failure and
    // not a file without variables.
    EXPECT_EQ(text.rfind(include, 0), 0u) << text;
    // A failed EXPECT does not stop the function, and substr throws when it starts past the end,
    // so the start is limited to the text's length.
    return text.substr(std::min(text.size(), include.size()));
  }
  // Compiles the header with the assertions; "" or the compiler's complaint.
  std::string compile(const std::string &header, const std::string &asserts, const std::string &prelude = "#include <cstddef>\n#include <cstdint>\n") {
    // The prelude supplies offsetof and the integer types, since convert() has cut off the include
    // line. Pass an empty one to test that a complete header stands on its own.
    const std::string src = dir_ + "/check.cpp", log = dir_ + "/check.log";
    std::ofstream(src) << prelude << header << asserts << "\n";
    // Checks the syntax without producing an object file, which is enough to evaluate the static
    // assertions. Warnings count as errors, and both output streams go to the log that is returned
    // on failure.
    const std::string cmd = "g++ -std=c++17 -Wall -Werror -fsyntax-only " + src + " >" + log + " 2>&1";
    if (std::system(cmd.c_str()) == 0)
      return "";
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// One conversion: the reason for the case, the input, the exact declarations without the include
// line, and the assertions compiled with them.
struct csv_case {
  const char *what;
  std::string csv;
  std::string expected;
  std::string asserts;  // compiled with the expected text
};

// A width is bytes, a point and extra bits, so 3.7 is 31 bits and 4.1 is 33. Bit fields of a group
// share a container until it is full or something else closes it, and a filler then takes up the
// rest of it. In the worked example Control_word takes 2 bytes and the 1 + 3 bits with a filler of
// 4 take one more, so Drive2 starts at 3 and the table is 7 bytes long.
TEST_F(Csv, ConvertsToDeclarationsThatLieOverTheImage) {
  // The 64-bit limit in numbers: 31 + 33 fills a container exactly and needs no filler. 31 + 29 is
  // 60, and 7 more would make 67, so that container gets a filler of 4 and the 7 bits start a new
  // one. The table is then 8 + 1 + 2 = 11 bytes. A width of 8.1 is 65 bits and is split into a
  // uint64_t and a single bit.
  const csv_case cases[] = {
      {"the worked example: the bit run closes when the next group starts",
       HEADER + out("Drive1 Control word", "2.0") + out("Drive1 Enable", "0.1") +
           out("Drive1 Mode", "0.3") + out("Drive2 Target", "4.0"),
       block("OutputTable", {{"Drive1", {"uint16_t Control_word;", "uint8_t Enable : 1;",
                                         "uint8_t Mode : 3;", "uint8_t reserveBit : 4;"}},
                             {"Drive2", {"uint32_t Target;"}}}) +
           "\n",
       "static_assert(sizeof(OutputTable) == 7);\n"
       "static_assert(offsetof(OutputTable, Drive2) == 3);\n"
       "static_assert(offsetof(OutputTable, Drive2.Target) == 3);\n"},
      {"a run of exactly 8 bits has no filler; inputs go to InputTable",
       HEADER + in("In a", "0.3") + in("In b", "0.5"),
       "\n" + block("InputTable", {{"In", {"uint8_t a : 3;", "uint8_t b : 5;"}}}),
       "static_assert(sizeof(InputTable) == 1);\n"},
      {"a byte-wide member closes a run, its lines first; a second filler gets a name of its own",
       HEADER + out("G a", "0.3") + out("G b", "1.0") + out("G c", "0.2"),
       block("OutputTable", {{"G", {"uint8_t a : 3;", "uint8_t reserveBit : 5;", "uint8_t b;",
                                    "uint8_t c : 2;", "uint8_t reserveBit_1 : 6;"}}}) +
           "\n",
       "static_assert(sizeof(OutputTable) == 3);\n"
       "static_assert(offsetof(OutputTable, G.b) == 1);\n"},
      {"64 bits close at the 64th; the next field starts a container",
       HEADER + out("G a", "3.7") + out("G b", "4.1") + out("G c", "0.1"),
       block("OutputTable", {{"G", {"uint64_t a : 31;", "uint64_t b : 33;", "uint8_t c : 1;",
                                    "uint8_t reserveBit : 7;"}}}) +
           "\n",
       "static_assert(sizeof(OutputTable) == 9);\n"},
      {"a field that would pass 64 bits starts a container of its own",
       HEADER + out("G a", "3.7") + out("G b", "3.5") + out("G c", "0.7") + out("G d", "2.0"),
       block("OutputTable", {{"G", {"uint64_t a : 31;", "uint64_t b : 29;", "uint64_t reserveBit : 4;",
                                    "uint8_t c : 7;", "uint8_t reserveBit_1 : 1;", "uint16_t d;"}}}) +
           "\n",
       "static_assert(sizeof(OutputTable) == 11);\n"
       "static_assert(offsetof(OutputTable, G.d) == 9);\n"},
      {"a field wider than 64 bits: its whole bytes, then the rest as bits",
       HEADER + out("G wide", "8.1") + out("G next", "1.0"),
       block("OutputTable", {{"G", {"uint64_t wide;", "uint8_t wide_bits : 1;",
                                    "uint8_t reserveBit : 7;", "uint8_t next;"}}}) +
           "\n",
       "static_assert(sizeof(OutputTable) == 10);\n"
       "static_assert(offsetof(OutputTable, G.next) == 9);\n"},
      {"widths without an integer type become byte arrays",
       HEADER + out("G three", "3.0") + out("G six", "6.0") + out("G after", "1.0"),
       block("OutputTable", {{"G", {"uint8_t three[3];", "uint8_t six[6];", "uint8_t after;"}}}) + "\n",
       "static_assert(sizeof(OutputTable) == 10);\n"
       "static_assert(offsetof(OutputTable, G.after) == 9);\n"},
      {"a byte after a byte container is not padded",
       HEADER + out("G flag", "0.1") + out("G word", "2.0") + out("G dword", "4.0"),
       block("OutputTable", {{"G", {"uint8_t flag : 1;", "uint8_t reserveBit : 7;", "uint16_t word;",
                                    "uint32_t dword;"}}}) +
           "\n",
       "static_assert(offsetof(OutputTable, G.word) == 1);\n"
       "static_assert(offsetof(OutputTable, G.dword) == 3);\n"},
      {"names become identifiers; a cell without a space is group and member",
       HEADER + out("Drive-1 pos.act(x)#", "2.0") + out("2nd a/b;c\"d'", "1.0") + out("Status", "1.0") +
           out("Axis Speed *ref", "2.0"),
       block("OutputTable", {{"Axis", {"uint16_t Speed__ref;"}},
                             {"Drive_1", {"uint16_t pos_act_x__;"}},
                             {"Status", {"uint8_t Status;"}},
                             {"_2nd", {"uint8_t a_b_c_d_;"}}}) +
           "\n",
       "static_assert(sizeof(OutputTable) == 6);\n"},
      {"short lines, blank lines and other directions are skipped",
       HEADER + "\n" + "output,G short,BOOL,0,1.0,0\n" + out("G a", "1.0") + "\r\n" +
           row("Output", "G b", "1.0") + row("inout", "G c", "1.0") + ",,,,,,\n",
       block("OutputTable", {{"G", {"uint8_t a;"}}}) + "\n", "static_assert(sizeof(OutputTable) == 1);\n"},
      {"zero widths add nothing; a group without lines does not appear",
       HEADER + out("G a", "0") + out("G b", "0.0") + out("H c", "1.0") + out("I d", "x"),
       block("OutputTable", {{"H", {"uint8_t c;"}}}) + "\n", ""},
      {"groups come out sorted, whatever their order in the file",
       HEADER + in("Zeta z", "1.0") + in("Alpha a", "0.1") + in("Mid m", "2.0"),
       "\n" + block("InputTable", {{"Alpha", {"uint8_t a : 1;", "uint8_t reserveBit : 7;"}},
                                   {"Mid", {"uint16_t m;"}},
                                   {"Zeta", {"uint8_t z;"}}}),
       "static_assert(sizeof(InputTable) == 4);\n"},
      {"a group coming back continues its lines", HEADER + out("A x", "1.0") + out("B y", "1.0") + out("A z", "0.2"),
       block("OutputTable", {{"A", {"uint8_t x;", "uint8_t z : 2;", "uint8_t reserveBit : 6;"}},
                             {"B", {"uint8_t y;"}}}) +
           "\n",
       ""},
      {"a header alone writes nothing: no variable was read", HEADER, "", ""},
      {"an empty file writes nothing", "", "", ""},
  };
  for (const csv_case &c : cases) {
    const std::string text = convert(c.csv);
    EXPECT_EQ(text, c.expected) << c.what;
    // Compiles the expected text, not the converter's; the comparison above ties the two together.
    // The message names the case, as one source file is used again for all of them.
    EXPECT_EQ(compile(c.expected, c.asserts), "") << c.what;
  }
}

// The sample the README shows converts to declarations that compile.
TEST_F(Csv, TheSampleOfTheFixturesConverts) {
  // Read as bytes, so the line ends of the fixture reach the converter unchanged.
  std::ifstream sample(std::string(FIXTURES_DIR) + "/csv/vars.csv", std::ios::binary);
  // Keeps the include line, because the text is compiled below with nothing in front of it.
  const std::string text = convert_whole(std::string(std::istreambuf_iterator<char>(sample), {}));
  EXPECT_NE(text.find("uint16_t Control_word;"), std::string::npos) << text;
  EXPECT_NE(text.find("uint8_t Mode : 3;"), std::string::npos) << text;
  EXPECT_NE(text.find("}InputTable;"), std::string::npos) << text;
  // As a file of its own, included first.
  EXPECT_EQ(compile(text, "static_assert(sizeof(OutputTable) == 3);\nstatic_assert(sizeof(InputTable) == 3);\n", ""),
            "");
}

// Failures write their reason to standard error only, so a redirected
// declaration file never holds an error line.
TEST_F(Csv, UnopenableFile) {
  // Both streams are captured, so the test can show that the reason went to one and nothing to the
  // other.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  AnalyseCsvFile analyse(dir_ + "/missing.csv");
  // The constructor does not throw for a missing file; written() is how a caller learns that no
  // declarations came out.
  EXPECT_FALSE(analyse.written());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            dir_ + "/missing.csv open failed.(No such file or directory)\n");
}

TEST_F(Csv, UsageWithoutExactlyOnePath) {
  // Writable arrays, since argv holds pointers to non-const characters.
  char word[] = "convert_csvfile", extra[] = "x";
  char *argv[] = {word, extra, extra};
  // Too few and too many; a count of 2, the word and one path, is the accepted one. argv has three
  // entries, so both counts stay inside it.
  for (int argc : {1, 3}) {
    testing::internal::CaptureStderr();
    // The usage text is printed before the exception leaves, so a caller that catches it has no
    // need to print the usage again.
    EXPECT_THROW(pcie_convert_csvfile(argc, argv), tool_args::usage_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "convert_csvfile 1.0.0:\r\n Usage:\r\n program: ./program\r\n params: convert_csvfile file.csv \r\n\r\n\r\n");
  }
}

TEST(CsvCells, WidthsNamesAndCells) {
  // Bytes times 8 plus bits: "1.3" is 8 + 3 = 11, and "2" is the same as "2.0". Text after the
  // number is ignored, which lets the "\r" of a last cell pass, but a leading space gives 0. So do
  // negative numbers, words and a number too large for the result, and a width of 0 adds no
  // member.
  const std::pair<const char *, int32_t> widths[] = {
      {"1.3", 11}, {"0.1", 1}, {"2.0", 16}, {"2", 16}, {"0.0", 0}, {"0", 0}, {"abc", 0}, {"-1.0", 0},
      {" 1.0", 0}, {"1.3bytes", 11}, {"", 0}, {"4.0\r", 32}, {"99999999999", 0}};
  for (const auto &[cell, bits] : widths)
    EXPECT_EQ(cardtool::csv::width_bits(cell), bits) << cell;
  EXPECT_EQ(cardtool::csv::identifier("a.b*c(d)e#f g"), "a_b_c_d_e_f_g");
  EXPECT_EQ(cardtool::csv::identifier("9lives"), "_9lives");
  // Each character that cannot stand in a name becomes one underscore, so a cell cannot close the
  // struct or add a declaration of its own.
  EXPECT_EQ(cardtool::csv::identifier("x;}int y"), "x__int_y");
  // An empty cell in the middle is kept, so later columns do not move, but one after the last
  // comma is dropped.
  EXPECT_EQ(cardtool::csv::cells("a,,b,"), (std::vector<std::string>{"a", "", "b"}));
  // The carriage return stays part of the last cell; cutting the line into cells does not remove
  // it.
  EXPECT_EQ(cardtool::csv::cells("a,b\r"), (std::vector<std::string>{"a", "b\r"}));
  EXPECT_TRUE(cardtool::csv::cells("").empty());
}

}  // namespace csv_convert_test
}  // namespace
