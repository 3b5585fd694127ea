// The span of the R5 driver's silence watch: a condition lasts only over
// samples that follow one another closely; a gap starts the span again.
#include <gtest/gtest.h>

#include <vector>

#include "osal/r5_internal.h"

namespace {
namespace r5_watch_test {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kGap = kEcatR5WatchGapNs;

struct Case {
  const char* what;
  std::vector<uint64_t> steps_ms;  // from one sample to the next, the first at 1 s
  uint64_t gap_ns;
  int lasted_at;  // the sample that first says it lasted, -1 none
};

TEST(R5Watch, ASpanLastsOnlyOverCloseSamples) {
  const std::vector<uint64_t> tens(50, 10);     // 500 ms in 10 ms steps
  std::vector<uint64_t> held_up(49, 10);
  held_up.push_back(600);                       // the watcher itself held up
  held_up.insert(held_up.end(), 50, 10);        // then watched again
  std::vector<uint64_t> slow_cycle(5, 200);     // a 200 ms cycle samples once a cycle
  const Case cases[] = {
      {"10 ms apart for 500 ms", tens, kGap, 50},
      {"one sample far on", {600}, kGap, -1},
      {"two samples 600 ms apart, then one close", {600, 10}, kGap, -1},
      {"a gap restarts the span", held_up, kGap, 100},
      {"gaps at the bound still count", std::vector<uint64_t>(10, 50), kGap, 10},
      {"just over the bound never", std::vector<uint64_t>(20, 51), kGap, -1},
      {"a slow cycle's own gap", slow_cycle, 400 * kMs, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tagEcatR5Span span{};
    uint64_t now = 1'000 * kMs;
    int lasted = -1;
    if (ecat_r5_span_lasted(span, now, c.gap_ns)) lasted = 0;
    for (size_t i = 0; i < c.steps_ms.size() && lasted < 0; ++i) {
      now += c.steps_ms[i] * kMs;
      if (ecat_r5_span_lasted(span, now, c.gap_ns)) lasted = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(lasted, c.lasted_at);
  }
}

}  // namespace r5_watch_test
}  // namespace
