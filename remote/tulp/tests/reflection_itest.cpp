// Workers of a server count calls of shared served functions without a lock of their own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "call_helpers.h"
#include "served_test_functions.h"

namespace {
namespace reflection_itest {

TEST(RunCallThreads, CallCountsAreNotLost) {
  tulp::reflect_function& ping = served_test::factories[0]();
  const uint32_t before = ping.calls;
  constexpr int workers = 4;
  constexpr int calls = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([] {
      tulp_connect_user_data_item_array conn;
      for (int i = 0; i < calls; ++i) tulp_test::call("_ping", conn.context());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ping.calls, before + workers * calls);
}

}  // namespace reflection_itest
}  // namespace
