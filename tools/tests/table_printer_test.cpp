// The table printer, the heading prefix and the indentation stack.
#include <gtest/gtest.h>

#include <string>

#include "format_table.h"

namespace {
namespace table_printer_test {

// Checks the exact text made by three formatting helpers. The table tests add cells one by one,
// filling row after row, and compare the rendering, where each column is as wide as its widest
// cell. The other two tests capture standard output to see what a prefix or an indentation puts
// before the text.
struct table_case {
  const char *what;
  std::vector<std::string> cells;
  std::string rendered;
};

// Cells are centred with the odd space on the right: "x" in a column of width 4 gets one space
// before it and two after.
TEST(FormatTable, RendersCentredCellsWithFittedWidths) {
  const table_case cases[] = {
      {"worked example", {"a", "bbb", "cc", "d"}, "|--|---|\n|a |bbb|\n|cc| d |\n|--|---|\n"},
      {"a late wide cell widens earlier rows", {"x", "y", "wide", "z"},
       "|----|-|\n| x  |y|\n|wide|z|\n|----|-|\n"},
      {"an empty cell is padded", {"", "ab"}, "||--|\n||ab|\n||--|\n"},
      {"an incomplete row pads its missing cells", {"abc", "d", "e"},
       "|---|-|\n|abc|d|\n| e | |\n|---|-|\n"},
  };
  for (const auto &c : cases) {
    FormatTable<2> t;
    for (const auto &cell : c.cells)
      t.appendData("%s", cell.c_str());
    EXPECT_EQ(t.getString(), c.rendered) << c.what;
    // The second call must give the same text, so the cells have to survive a rendering.
    EXPECT_EQ(t.getString(), c.rendered) << c.what << " (rendered twice)";
  }
}

TEST(FormatTable, FiveCellsInFourColumnsAndClear) {
  FormatTable<4> t;
  t.appendData("one");
  t.appendData("%d", 2);
  t.appendData("%u", 3u);
  t.appendData("0x%08X", 0xABu);
  t.appendData("%s", "five5");
  EXPECT_EQ(t.count, 5);
  EXPECT_EQ(t.getString(),
            "|-----|-|-|----------|\n"
            "| one |2|3|0x000000AB|\n"
            "|five5| | |          |\n"
            "|-----|-|-|----------|\n");
  t.clear();
  EXPECT_EQ(t.count, 0);
  // The widths start afresh too: one cell of width 1 leaves the other three columns at width 0.
  t.appendData("a");
  EXPECT_EQ(t.getString(), "|-||||\n|a||||\n|-||||\n");
}

TEST(FormatPrint, PrefixGrowsAtTheFrontAndShrinks) {
  FormatPrint<1024> p;
  p.appendPrefix("ab");
  p.appendPrefix("  ");
  EXPECT_EQ(p.prefix, "  ab");
  p.deletePrefix(2);
  EXPECT_EQ(p.prefix, "ab");
  // Deleting more than the two characters left just empties the prefix.
  p.deletePrefix(10);
  EXPECT_EQ(p.prefix, "");
  p.appendPrefix("> ");
  testing::internal::CaptureStdout();
  p.printLine("board %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "> board 1\r\n");
}

TEST(IndentControl, WritesPiecesThenTheText) {
  pcie_tools::IndentControl indent;
  testing::internal::CaptureStdout();
  EXPECT_EQ(indent("top"), "top\n");
  indent.pieces = {"    ", "    "};
  EXPECT_EQ(indent("inner"), "        inner\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "top\n        inner\n");
}

}  // namespace table_printer_test
}  // namespace
