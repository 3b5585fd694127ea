/*
 * Checks that one notifier shared by four threads stays consistent while they add, notify and
 * remove entries at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"

namespace {
namespace containers_notifier_itest {

TEST(Notifier, ConcurrentAddRemoveNotifyStayConsistent) {
  tagEcatNotifier* notifier = EcatNotifierCreate();
  ASSERT_NE(notifier, nullptr);
  std::atomic<int> calls{0};
  auto bump = [](void* c) -> EcatResult {
    static_cast<std::atomic<int>*>(c)->fetch_add(1);
    return 0;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(EcatNotifierAdd(notifier, bump, &calls, static_cast<uint16_t>(t)), ECAT_S_OK);
        EcatNotifierNotify(notifier);
        // The threads register the same callback and context, so this may take another thread's
        // entry; adds and removes still balance.
        ASSERT_EQ(EcatNotifierRemove(notifier, bump, &calls), ECAT_S_OK);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 4 * 500 notifies finds at least one entry, hence the minimum of 2000.
  EXPECT_GE(calls.load(), 2000);
  calls = 0;
  EXPECT_EQ(EcatNotifierNotify(notifier), ECAT_S_OK);
  EXPECT_EQ(calls.load(), 0);
  EcatNotifierFree(notifier);
}

}  // namespace containers_notifier_itest
}  // namespace
