// The main road's judgement of loop-back inputs: a read in a cycle whose frame
// was lost (default zeros) or without a new cycle is a missed cycle; inputs
// that are none of the recent outputs, or zeros that never end, are wrong.
#include <gtest/gtest.h>

#include <vector>

#include "../examples/loop_check.h"

namespace {
namespace main_road_check_test {

using main_road::judge;
using main_road::loop_slave;
using main_road::verdict;

// Outputs of 3 bytes; the loop slave holds bytes 1-2 in both images.
struct Road {
  loop_slave slave{1, 1, 2};
  std::vector<std::vector<uint8_t>> written = std::vector<std::vector<uint8_t>>(4);
  size_t next = 0;
  void write(std::vector<uint8_t> out) { written[next++ % written.size()] = std::move(out); }
  verdict read(std::vector<uint8_t> in, bool new_cycle = true) {
    return judge(slave, in, written, 3, new_cycle);
  }
};

TEST(MainRoadCheck, EachReadIsFollowedMissedOrWrong) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool new_cycle;
    verdict want;
  } cases[] = {
      {"an output of lately", {0, 2, 0}, true, verdict::followed},
      {"an older output of lately", {0, 1, 0}, true, verdict::followed},
      {"zeros: the cycle's frame was lost", {0, 0, 0}, true, verdict::missed},
      {"no new cycle: not judged as wrong", {0, 9, 9}, false, verdict::missed},
      {"none of the outputs", {0, 9, 9}, true, verdict::wrong},
      {"the other slave's bytes do not matter", {7, 2, 0}, true, verdict::followed},
  };
  for (const Case& c : cases) {
    Road r;
    r.write({1, 1, 0});
    r.write({2, 2, 0});
    ASSERT_EQ(r.read({0, 1, 0}), verdict::followed);
    EXPECT_EQ(r.read(c.in, c.new_cycle), c.want) << c.name;
  }
}

TEST(MainRoadCheck, BeforeTheInputsFirstFollowNothingIsJudged) {
  Road r;
  r.write({1, 1, 0});
  EXPECT_EQ(r.read({0, 9, 9}), verdict::unjudged);
  EXPECT_EQ(r.read({0, 0, 0}), verdict::unjudged);
  EXPECT_EQ(r.read({0, 1, 0}), verdict::followed);
}

// Lost frames come in bursts on a loaded machine; zeros without end are a
// broken loop.
TEST(MainRoadCheck, ZerosThatNeverEndBecomeWrong) {
  Road r;
  r.write({1, 1, 0});
  ASSERT_EQ(r.read({0, 1, 0}), verdict::followed);
  for (uint32_t i = 0; i < main_road::kLostFramesInARow; ++i) ASSERT_EQ(r.read({0, 0, 0}), verdict::missed) << i;
  EXPECT_EQ(r.read({0, 0, 0}), verdict::wrong);
  // A followed read ends the run.
  EXPECT_EQ(r.read({0, 1, 0}), verdict::followed);
  EXPECT_EQ(r.read({0, 0, 0}), verdict::missed);
}

}  // namespace main_road_check_test
}  // namespace
