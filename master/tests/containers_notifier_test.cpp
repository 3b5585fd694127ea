/*
 * Checks a notifier that runs registered callback and context pairs by priority. The fixture tests
 * register record with Call contexts, so the log shows which entries ran and in what order, while
 * a Call's answer decides whether the walk goes on. The tests without the fixture create and free
 * their own notifier to check cleanup and nested notifies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"

namespace {
namespace containers_notifier_test {

// Context for record. It points at the fixture's log instead of owning one, so that several
// entries write into a single sequence.
struct Call {
  std::vector<std::string>* log;
  std::string name;
  EcatResult answer;
};

EcatResult record(void* context) {
  auto* call = static_cast<Call*>(context);
  call->log->push_back(call->name);
  return call->answer;
}

struct NotifierFixture : ::testing::Test {
  tagEcatNotifier* notifier = nullptr;
  std::vector<std::string> log;
  void SetUp() override { ASSERT_NE(notifier = EcatNotifierCreate(), nullptr); }
  // Entries a test leaves behind point at Call objects local to its body, which are gone by now,
  // so they are removed without another notify.
  void TearDown() override {
    EcatNotifierRemoveAll(notifier);
    EcatNotifierFree(notifier);
  }
};

TEST_F(NotifierFixture, HigherPriorityFirstEqualInAddOrder) {
  Call five{&log, "5", 0}, tenA{&log, "10a", 0}, tenB{&log, "10b", 0}, seven{&log, "7", 0};
  ASSERT_EQ(EcatNotifierAdd(notifier, record, &five, 5), ECAT_S_OK);
  ASSERT_EQ(EcatNotifierAdd(notifier, record, &tenA, 10), ECAT_S_OK);
  ASSERT_EQ(EcatNotifierAdd(notifier, record, &tenB, 10), ECAT_S_OK);
  // Added last, but it must run between 10b and 5, so appending alone would not do.
  ASSERT_EQ(EcatNotifierAdd(notifier, record, &seven, 7), ECAT_S_OK);
  EXPECT_EQ(EcatNotifierNotify(notifier), ECAT_S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"10a", "10b", "7", "5"}));
}

TEST_F(NotifierFixture, StopsAtTheFirstErrorResult) {
  // Informational results (below 0x8000) do not stop the walk.
  Call first{&log, "first", ECAT_S_TRY_AGAIN}, failing{&log, "failing", ECAT_E_FAIL}, last{&log, "last", 0};
  EcatNotifierAdd(notifier, record, &first, 3);
  EcatNotifierAdd(notifier, record, &failing, 2);
  EcatNotifierAdd(notifier, record, &last, 1);
  // Notify hands back the failing callback's own result, and the entry of priority 1 behind it
  // does not run.
  EXPECT_EQ(EcatNotifierNotify(notifier), ECAT_E_FAIL);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "failing"}));
}

TEST_F(NotifierFixture, RemoveTakesTheFirstMatchingPairOnly) {
  Call a{&log, "a", 0}, b{&log, "b", 0};
  EcatNotifierAdd(notifier, record, &a, 1);
  EcatNotifierAdd(notifier, record, &b, 1);
  EcatNotifierAdd(notifier, record, &a, 1);  // same pair twice is allowed
  // The entries are a, b, a. Taking the first match leaves b, a; taking the last would leave a, b.
  ASSERT_EQ(EcatNotifierRemove(notifier, record, &a), ECAT_S_OK);
  EcatNotifierNotify(notifier);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(EcatNotifierRemove(notifier, record, &a), ECAT_S_OK);
  ASSERT_EQ(EcatNotifierRemove(notifier, record, &b), ECAT_S_OK);
  EXPECT_EQ(EcatNotifierRemove(notifier, record, &b), ECAT_E_FAIL);
  log.clear();
  // With no entries left, notifying still succeeds.
  EXPECT_EQ(EcatNotifierNotify(notifier), ECAT_S_OK);
  EXPECT_TRUE(log.empty());
}

TEST_F(NotifierFixture, RemoveAllEmptiesAndBadArgumentsAreRefused) {
  Call a{&log, "a", 0};
  EXPECT_EQ(EcatNotifierAdd(notifier, nullptr, &a, 1), ECAT_E_INVALIDARG);
  for (int i = 0; i < 5; ++i) EcatNotifierAdd(notifier, record, &a, static_cast<uint16_t>(i));
  EXPECT_EQ(EcatNotifierRemoveAll(notifier), ECAT_S_OK);
  EXPECT_EQ(EcatNotifierNotify(notifier), ECAT_S_OK);
  EXPECT_TRUE(log.empty());
}

TEST(Notifier, FreeWithEntriesLeftLeaksNothing) {
  tagEcatNotifier* notifier = EcatNotifierCreate();
  ASSERT_NE(notifier, nullptr);
  // No remove follows, so releasing this entry is left to EcatNotifierFree.
  EcatNotifierAdd(notifier, [](void*) -> EcatResult { return 0; }, nullptr, 1);
  EcatNotifierFree(notifier);  // LeakSanitizer reports a lost entry
}

// The lock is recursive: a callback may notify the same notifier again.
TEST(Notifier, CallbackMayNotifyAgain) {
  struct Ctx {
    tagEcatNotifier* n;
    int depth;
  } ctx{EcatNotifierCreate(), 0};
  ASSERT_NE(ctx.n, nullptr);
  EcatNotifierAdd(
      ctx.n,
      [](void* c) -> EcatResult {
        auto* x = static_cast<Ctx*>(c);
        // The depth runs 1, 2, 3: the first two calls notify again from inside the callback, and
        // the third returns 0, which passes back up through the levels. A lock that is not
        // recursive would block at the second level.
        if (++x->depth < 3) return EcatNotifierNotify(x->n);
        return 0;
      },
      &ctx, 1);
  EXPECT_EQ(EcatNotifierNotify(ctx.n), ECAT_S_OK);
  EXPECT_EQ(ctx.depth, 3);
  EcatNotifierRemoveAll(ctx.n);
  EcatNotifierFree(ctx.n);
}

}  // namespace containers_notifier_test
}  // namespace
