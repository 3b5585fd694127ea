/*
 * Checks the auto-reset event from a single thread: a set stays pending until one wait consumes it
 * or a reset clears it. With nobody else to signal, each wait either succeeds at once or runs into
 * its time-out, which is how the tests read the event's state.
 */
#include <gtest/gtest.h>

#include "ravn/master/osal.h"

namespace {
namespace osal_event_test {

constexpr uint64_t kShortNs = 20'000'000;  // 20 ms

struct Event : ::testing::Test {
    tagEcatSyncEvent* ev = nullptr;
    void SetUp() override { ASSERT_NE(ev = EcatSyncCreateEvent(), nullptr); }
    // Destroy must succeed here, so a test may not leave a waiter behind.
    void TearDown() override { EXPECT_EQ(EcatSyncDestroyEvent(ev), ECAT_S_OK); }
};

TEST_F(Event, StartsNonSignalled) { EXPECT_EQ(EcatSyncWaitEvent(ev, kShortNs), ECAT_E_TIMEOUT); }

TEST_F(Event, SetBeforeWaitIsConsumedByOneWait) {
    ASSERT_EQ(EcatSyncSetEvent(ev), ECAT_S_OK);
    EXPECT_EQ(EcatSyncWaitEvent(ev, kShortNs), ECAT_S_OK);
    EXPECT_EQ(ev->signalled, 0u);  // auto-reset
    EXPECT_EQ(EcatSyncWaitEvent(ev, kShortNs), ECAT_E_TIMEOUT);
}

// The signal is a flag, not a count: the second set changes nothing.
TEST_F(Event, SetTwiceStillWakesOnce) {
    EcatSyncSetEvent(ev);
    EcatSyncSetEvent(ev);
    EXPECT_EQ(EcatSyncWaitEvent(ev, 0), ECAT_S_OK);  // no limit, but already set
    EXPECT_EQ(EcatSyncWaitEvent(ev, kShortNs), ECAT_E_TIMEOUT);
}

TEST_F(Event, ResetClearsAPendingSet) {
    EcatSyncSetEvent(ev);
    ASSERT_EQ(EcatSyncResetEvent(ev), ECAT_S_OK);
    EXPECT_EQ(EcatSyncWaitEvent(ev, kShortNs), ECAT_E_TIMEOUT);
}

TEST(EventNull, AnswersInvalidPointer) {
    EXPECT_EQ(EcatSyncSetEvent(nullptr), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(EcatSyncResetEvent(nullptr), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(EcatSyncWaitEvent(nullptr, 1), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(EcatSyncDestroyEvent(nullptr), ECAT_E_INVALIDPOINTER);
}

}  // namespace osal_event_test
}  // namespace
