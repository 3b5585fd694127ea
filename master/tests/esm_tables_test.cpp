// The three state tables, every cell, with values outside the tables.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "ravn/master/diagnostics.h"

namespace {
namespace esm_tables_test {

// Checks three EtherCAT state functions against answers listed here: the next state on the way to
// a target, the common state of two values, and the order of two states. The first two are called
// with all 65,536 pairs of bytes, so the fallback for values outside the tables is covered along
// with each cell. kIndex gives the order of rows and columns in both tables; the common-state
// table uses its first five entries.
constexpr std::array<uint8_t, 8> kIndex = {0x03, 0x01, 0x02, 0x04, 0x08, 0x81, 0x82, 0x84};
// Rows are the current state, columns the target: current 4 is row 3 and target 8 is column 4,
// which gives 0x84.
constexpr uint8_t kNext[8][8] = {
    {0, 1, 1, 1, 1, 1, 1, 1},
    {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81},
    {1, 1, 0x82, 0x82, 0x82, 1, 0x82, 0x82},
    {1, 1, 2, 0x84, 0x84, 1, 2, 0x84},
    {1, 1, 2, 4, 0, 1, 2, 4},
    {3, 0, 2, 2, 2, 0, 2, 2},
    {1, 1, 0, 4, 4, 1, 0, 4},
    {1, 1, 2, 0, 8, 1, 2, 0},
};
// Among 2, 4 and 8 the lower state wins, so 8 with 4 gives 4; 3 survives only when both sides are
// 3.
constexpr uint8_t kCommon[5][5] = {
    {3, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 2, 2, 2}, {1, 1, 2, 4, 4}, {1, 1, 2, 4, 8},
};

bool in_index(int v) {
  for (uint8_t s : kIndex)
    if (s == v) return true;
  return false;
}

TEST(EsmTables, NextTransitionStateEveryCellAndEveryOtherByte) {
  for (int c = 0; c < 256; ++c)
    for (int t = 0; t < 256; ++t) {
      uint8_t expected = 0;
      if (in_index(c) && in_index(t)) {
        // These searches have no bound of their own; the in_index checks guarantee that both stop.
        int i = 0, j = 0;
        while (kIndex[i] != c) ++i;
        while (kIndex[j] != t) ++j;
        expected = kNext[i][j];
      }
      ASSERT_EQ(EcatMasterGetNextTransitionState(static_cast<uint8_t>(c), static_cast<uint8_t>(t)), expected)
          << std::hex << "current 0x" << c << " target 0x" << t;
    }
}

TEST(EsmTables, NextTransitionStateEdgeCases) {
  EXPECT_EQ(EcatMasterGetNextTransitionState(8, 1), 1);
  EXPECT_EQ(EcatMasterGetNextTransitionState(4, 8), 0x84);
  EXPECT_EQ(EcatMasterGetNextTransitionState(1, 2), 0x81);
  EXPECT_EQ(EcatMasterGetNextTransitionState(0x18, 8), 0);  // error bit: not a table value
}

TEST(EsmTables, CommonStateEveryCellOthersAnswerInit) {
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      uint8_t expected = 1;
      const int bl = b & 0x0F;
      int i = -1, j = -1;
      // Stopping at five keeps 0x81, 0x82 and 0x84 from matching, so a marked first argument falls
      // back to 1.
      for (int k = 0; k < 5; ++k) {
        if (kIndex[k] == a) i = k;
        if (kIndex[k] == bl) j = k;
      }
      if (i >= 0 && j >= 0) expected = kCommon[i][j];
      ASSERT_EQ(EcatMasterGetStateMachine(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), expected)
          << std::hex << "a 0x" << a << " b 0x" << b;
    }
  EXPECT_EQ(EcatMasterGetStateMachine(4, 2), 2);
  EXPECT_EQ(EcatMasterGetStateMachine(8, 0x84), 4);  // second argument by its low nibble
  EXPECT_EQ(EcatMasterGetStateMachine(0x84, 8), 1);  // first argument taken whole
}

TEST(EsmTables, CompareStatesOrdersLowNibbles) {
  // Rank order: BOOT, INIT, PREOP, SAFEOP, OP, then any other value.
  const int order[] = {3, 1, 2, 4, 8};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(EcatMasterCompareStates(order[i], order[j]), i == j ? 0 : i < j ? -1 : 1) << order[i] << " " << order[j];
  struct Row {
    int32_t a, b, expected;
  } rows[] = {
      {0x84, 4, 0},      // the done mark is ignored
      {0x12, 0x02, 0},   // so is the error bit
      {8, 5, -1},        // unknown above OP
      {9, 3, 1},
      {5, 6, 0},         // two different unknowns
      {0, 0, 0},
      {0x81, 0x82, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(EcatMasterCompareStates(r.a, r.b), r.expected) << r.a << " " << r.b;
}

}  // namespace esm_tables_test
}  // namespace
