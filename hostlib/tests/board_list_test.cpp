// Rules of the board list that need no driver: the board number a device name gives.
#include <gtest/gtest.h>

#include "../src/board_list.h"

namespace {
namespace board_list_test {

// Every platform names its boards so; locks and shared regions exist for 0-15 only.
TEST(BoardNumber, TrailingDigitsWithinSixteenBoards) {
  struct row {
    const char *name;
    int board;
  } rows[] = {
      {"ravnbus0", 0},   {"ravnbus9", 9},   {"ravnbus07", 7}, {"ravnbus10", 10},
      {"ravnbus15", 15}, {"ravnbus16", -1}, {"ravnbus99", -1}, {"ravnbus100", -1},
      {"ravnbus", -1},   {"", -1},          {nullptr, -1},     {"/dev/ravnbus3", 3},
  };
  for (const row &r : rows)
    EXPECT_EQ(ravn::board_number(r.name), r.board) << (r.name ? r.name : "(null)");
}

}  // namespace board_list_test
}  // namespace
