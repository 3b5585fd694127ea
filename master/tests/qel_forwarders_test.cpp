// The convenience layer's forwarders, row by row from the layer's table:
// each has its target's function type, and called with every argument zero
// (a null master or handle) it answers exactly what its target answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_support.h"
#include "ravn/master/qel.h"

namespace ravn::test {
namespace {
namespace qel_forwarders_test {

#define QEL_FORWARDER(result, name, params, args) \
  static_assert(std::is_same_v<decltype(&QEL##name), decltype(&Ecat##name)>, "QEL" #name);
#include "qel/qel_table.def"

template <typename R, typename... A>
R call_with_zeros(R (*fn)(A...)) {
  return fn(A{}...);
}

// A result as the test compares it; a made event only by being there.
uint64_t outcome(EcatResult r) { return r; }
uint64_t outcome(tagEcatSyncEvent* event) {
  if (event == nullptr) return 0;
  EcatDestroyEvent(event);
  return 1;
}

struct Row {
  const char* name;
  std::pair<uint64_t, uint64_t> (*answers)();  // the target's, then the forwarder's
};

const Row kRows[] = {
#define QEL_FORWARDER(result, name, params, args)                                             \
  {#name, [] {                                                                                \
     const uint64_t target = outcome(call_with_zeros(&Ecat##name));                           \
     return std::pair<uint64_t, uint64_t>{target, outcome(call_with_zeros(&QEL##name))};      \
   }},
#include "qel/qel_table.def"
};

TEST(QelTable, HoldsEveryNameOnce) {
  std::vector<std::string> names;
#define QEL_FORWARDER(result, name, params, args) names.push_back(#name);
#define QEL_OWN(name) names.push_back(#name);
#include "qel/qel_table.def"
  // 213 forwarders and the 30 functions that do more.
  EXPECT_EQ(names.size(), 243u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
}

using QelForwarders = ApiTest;

TEST_F(QelForwarders, EveryOneAnswersWhatItsTargetAnswers) {
  ASSERT_EQ(std::size(kRows), 213u);
  for (const Row& row : kRows) {
    const auto [target, forwarder] = row.answers();
    EXPECT_EQ(forwarder, target) << "QEL" << row.name;
  }
}

}  // namespace qel_forwarders_test
}  // namespace
}  // namespace ravn::test
