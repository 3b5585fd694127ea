// Sync queues on one thread: take, post, wait-and-run, results, destroy and
// the API's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/syncq.h"
#include "support/library.h"

namespace {
namespace syncq_queue_test {

using ravn::test::LibraryTest;

// Drives a sync queue from a single thread: a test takes an item bound to a function and an
// argument, posts it, and a wait then runs that function on the test's own thread and hands back
// its result. Take, post, return and set-result go through callbacks of the master object, while
// create, wait and destroy are API calls on handles. The item functions report into one Calls
// record, reached through g_calls, which the fixture points at its own member during a test. With
// no second thread, an item has to be posted before the wait that is to run it.
struct Calls {
  std::vector<uint64_t> args;
  void* queue = nullptr;
  tagEcatObject* master = nullptr;
  uint64_t set_to = 0;
  bool set = false;
  EcatResult take_inside = 0xFFFF;
};

// An item function gets nothing but a uint64_t, so the test's state has to reach it through a
// global. It is null outside SetUp to TearDown, and record and take_again use it unchecked.
Calls* g_calls = nullptr;

void record(uint64_t argument) {
  g_calls->args.push_back(argument);
  if (g_calls->set) {
    EXPECT_EQ(ravn::object_call_first<ECAT_CB_SQ_SET_RESULT>(g_calls->master, g_calls->queue, g_calls->set_to),
              ECAT_S_OK);
  }
}

// Takes an item of its own queue while it runs: the item it came in is back.
void take_again(uint64_t argument) {
  g_calls->args.push_back(argument);
  void* item = nullptr;
  g_calls->take_inside =
      ravn::object_call_first<ECAT_CB_SQ_TAKE_ITEM>(g_calls->master, g_calls->queue, record, uint64_t{0}, &item);
  // The second item is never posted, so it has to go back by hand; otherwise the destroy at the
  // end of the test would answer ECAT_E_BUSY.
  if (g_calls->take_inside == ECAT_S_OK)
    ravn::object_call_first<ECAT_CB_SQ_RETURN_ITEM>(g_calls->master, g_calls->queue, item);
}

class SyncQueue : public LibraryTest {
 protected:
  void SetUp() override {
    init("[QELMaster]\n");
    h = create(nullptr);
    master = static_cast<tagEcatObject*>(h);
    calls.master = master;
    g_calls = &calls;
  }
  void TearDown() override {
    g_calls = nullptr;
    LibraryTest::TearDown();
  }
  // The queue made last is the one record and take_again address, so a test with two queues must
  // set calls.queue itself before it runs such a call on the first. The check is an EXPECT because
  // gtest's ASSERT macros need a function that returns void.
  void* make(uint32_t capacity) {
    void* q = nullptr;
    EXPECT_EQ(EcatSyncQueueCreate(h, capacity, &q), ECAT_S_OK);
    calls.queue = q;
    return q;
  }
  EcatResult take(void* q, EcatSyncQueueItemFn fn, uint64_t arg, void** item) {
    return ravn::object_call_first<ECAT_CB_SQ_TAKE_ITEM>(master, q, fn, arg, item);
  }
  EcatResult post(void* q, void* item) { return ravn::object_call_first<ECAT_CB_SQ_POST_ITEM>(master, q, item); }
  EcatResult give_back(void* q, void* item) {
    return ravn::object_call_first<ECAT_CB_SQ_RETURN_ITEM>(master, q, item);
  }

  void* h = nullptr;
  tagEcatObject* master = nullptr;
  Calls calls;
};

TEST_F(SyncQueue, TwoItemsCanBeTakenAndAWaitFreesOne) {
  void* q = make(2);
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  ASSERT_EQ(take(q, record, 11, &a), ECAT_S_OK);
  ASSERT_EQ(take(q, record, 22, &b), ECAT_S_OK);
  EXPECT_EQ(take(q, record, 33, &c), ECAT_E_BUFFER_SIZE);

  // b is posted ahead of a although a was taken first. The arguments then run as 22, 11, 33, which
  // tells posting order from the taking order 11, 22, 33.
  ASSERT_EQ(post(q, b), ECAT_S_OK);
  // Preset to 99 to show that the wait writes the 0 itself: record sets no result in this test.
  uint64_t result = 99;
  ASSERT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_S_OK);
  EXPECT_EQ(calls.args, std::vector<uint64_t>{22});
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(take(q, record, 33, &c), ECAT_S_OK);

  ASSERT_EQ(post(q, a), ECAT_S_OK);
  ASSERT_EQ(post(q, c), ECAT_S_OK);
  ASSERT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_S_OK);
  ASSERT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_S_OK);
  EXPECT_EQ(calls.args, (std::vector<uint64_t>{22, 11, 33}));  // posting order
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_S_OK);
}

// An item is in use from its take until it is back in the queue, so both the taken and the posted
// state block the destroy. The wait brings the item back, and only then can the queue go.
TEST_F(SyncQueue, DestroyWhileAnItemIsOutIsBusy) {
  void* q = make(2);
  void* item = nullptr;
  ASSERT_EQ(take(q, record, 1, &item), ECAT_S_OK);
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_E_BUSY);
  ASSERT_EQ(post(q, item), ECAT_S_OK);
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_E_BUSY);  // posted is still in use
  uint64_t result = 0;
  ASSERT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_S_OK);
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_S_OK);
  // The handle is gone from the object storage.
  EXPECT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_E_INVALIDARG);
}

// A wait that runs no call still writes its result: 55 becomes 0. The null output is refused on
// the same empty queue, where a time-out would be the other answer, so the pointer check comes
// first.
TEST_F(SyncQueue, AnEmptyQueueTimesOutWithResultZero) {
  void* q = make(1);
  uint64_t result = 55;
  EXPECT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_E_TIMEOUT);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(EcatSyncQueueWait(q, 20, &result), ECAT_E_TIMEOUT);
  EXPECT_EQ(EcatSyncQueueWait(q, 0, nullptr), ECAT_E_INVALIDPOINTER);
}

// Waits longer than one slice of the waiter: each lasts at least its time-out.
TEST_F(SyncQueue, ASlicedWaitLastsItsWholeTimeOut) {
  void* q = make(1);
  uint64_t result = 1;
  for (int i = 0; i < 8; ++i) {
    // Read before the call, so the measured span contains the whole wait and can only come out
    // longer. Less than 27 ms therefore means that the wait returned early.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(EcatSyncQueueWait(q, 27, &result), ECAT_E_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(27)) << "wait " << i;
  }
}

TEST_F(SyncQueue, TheCallSetsItsWaitsResult) {
  void* q = make(1);
  calls.set = true;
  calls.set_to = 7;
  void* item = nullptr;
  ASSERT_EQ(take(q, record, 3, &item), ECAT_S_OK);
  ASSERT_EQ(post(q, item), ECAT_S_OK);
  uint64_t result = 0;
  // The item is already posted, so the wait returns without using up this largest time-out.
  ASSERT_EQ(EcatSyncQueueWait(q, 0xFFFFFFFFu, &result), ECAT_S_OK);
  EXPECT_EQ(result, 7u);
  // Outside a running call there is no wait to give a result to.
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_SQ_SET_RESULT>(master, q, uint64_t{9}), ECAT_E_INVALIDARG);
}

// The capacity of 1 is what makes this a proof: if the item came back only after its call, the
// take inside take_again would answer ECAT_E_BUFFER_SIZE.
TEST_F(SyncQueue, TheItemIsBackBeforeTheCallRuns) {
  void* q = make(1);
  void* item = nullptr;
  ASSERT_EQ(take(q, take_again, 4, &item), ECAT_S_OK);
  ASSERT_EQ(post(q, item), ECAT_S_OK);
  uint64_t result = 0;
  ASSERT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_S_OK);
  EXPECT_EQ(calls.take_inside, ECAT_S_OK);
  EXPECT_EQ(EcatSyncQueueDestroy(q), ECAT_S_OK);
}

TEST_F(SyncQueue, ItemsAreCheckedWhenGivenBack) {
  void* q = make(2);
  void* other = make(1);
  void* item = nullptr;
  ASSERT_EQ(take(q, record, 8, &item), ECAT_S_OK);
  uint64_t argument = 0;
  EXPECT_EQ(ravn::object_call_first<ECAT_CB_SQ_ITEM_ARG>(master, item, &argument), ECAT_S_OK);
  EXPECT_EQ(argument, 8u);
  // A refused return or post changes nothing: the item stays out in q, which is why q can still
  // take it back afterwards.
  EXPECT_EQ(give_back(other, item), ECAT_E_INVALIDARG);  // not that queue's item
  EXPECT_EQ(post(other, item), ECAT_E_INVALIDARG);
  EXPECT_EQ(give_back(q, item), ECAT_S_OK);
  EXPECT_EQ(give_back(q, item), ECAT_E_INVALIDARG);  // twice
  EXPECT_EQ(take(q, record, 0, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(SyncQueue, TheApiChecksItsArguments) {
  void* q = nullptr;
  int unrelated = 0;
  EXPECT_EQ(EcatSyncQueueCreate(&unrelated, 1, &q), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSyncQueueCreate(nullptr, 1, &q), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSyncQueueCreate(h, 1, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSyncQueueCreate(h, 0, &q), ECAT_E_INVALIDARG);
  // The refused creates that were given &q left it as it was.
  EXPECT_EQ(q, nullptr);
  uint64_t result = 0;
  EXPECT_EQ(EcatSyncQueueWait(&unrelated, 0, &result), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSyncQueueDestroy(nullptr), ECAT_E_INVALIDARG);
}

TEST_F(SyncQueue, FreeingTheMasterFreesItsQueues) {
  void* q = make(4);
  void* item = nullptr;
  ASSERT_EQ(take(q, record, 1, &item), ECAT_S_OK);  // even one that is busy
  // Deleting the master goes through where EcatSyncQueueDestroy would answer ECAT_E_BUSY. From
  // here on h, master and item must not be used; q is passed once more only to show that a stale
  // handle is refused.
  ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_S_OK);
  uint64_t result = 0;
  EXPECT_EQ(EcatSyncQueueWait(q, 0, &result), ECAT_E_INVALIDARG);
}

// A plain TEST, so no fixture initialises the library. The context is checked before the handle:
// &any gives ECAT_E_FAIL here, while an unrelated pointer gives ECAT_E_INVALIDARG once the library
// is up.
TEST(SyncQueueWithoutLibrary, AnswersTheContextError) {
  void* q = nullptr;
  uint64_t result = 0;
  int any = 0;
  EXPECT_EQ(EcatSyncQueueCreate(&any, 1, &q), ECAT_E_FAIL);
  EXPECT_EQ(EcatSyncQueueDestroy(&any), ECAT_E_FAIL);
  EXPECT_EQ(EcatSyncQueueWait(&any, 0, &result), ECAT_E_FAIL);
}

}  // namespace syncq_queue_test
}  // namespace
