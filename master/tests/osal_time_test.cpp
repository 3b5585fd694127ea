#include <gtest/gtest.h>

#include "support/driver_test.h"
#include "ravn/master/osal.h"
#include "osal/osal_clock.h"
#include "ravn/master/osal_drv.h"

namespace {
namespace osal_time_test {

using ravn::osal::ManualClock;
using ravn::osal::ScopedClock;

TEST(TimeStamp, NullOutReadsNothing) { EXPECT_EQ(EcatTimerNsGetCurTimeStamp(nullptr), 0); }

TEST(TimeStamp, SystemClockIsMonotonic) {
    uint64_t a = 0;
    ASSERT_EQ(EcatTimerNsGetCurTimeStamp(&a), 1);
    const uint64_t b = EcatTimerNsGetCurTimeStampEx();
    EXPECT_NE(a, 0u);
    EXPECT_GE(b, a);
}

TEST(TimeStamp, ResolutionIsOneNs) {
    uint64_t r = 0;
    EXPECT_EQ(EcatTimerGetMinClockResolution(&r), 1);
    EXPECT_EQ(r, 1u);
}

TEST(InjectedClock, StampsAndSleepsFollowTheManualClock) {
    ManualClock manual(5'000'000'000);
    {
        ScopedClock use(manual);
        uint64_t t = 0;
        EXPECT_EQ(EcatTimerNsGetCurTimeStamp(&t), 1);
        EXPECT_EQ(t, 5'000'000'000u);
        EcatTimerNsSleep(3'000'000'000);  // a three-second sleep costs nothing
        EXPECT_EQ(EcatTimerNsGetCurTimeStampEx(), 8'000'000'000u);
        manual.advance(7);
        EXPECT_EQ(EcatTimerNsGetCurTimeStampEx(), 8'000'000'007u);
        manual.set(0);
        EXPECT_EQ(EcatTimerNsGetCurTimeStamp(&t), 0);  // a zero stamp counts as a failure
    }
    EXPECT_GT(EcatTimerNsGetCurTimeStampEx(), 0u);  // the system clock is back
    EXPECT_EQ(&ravn::osal::active_clock(), &ravn::osal::system_clock());
}

// The system time of a registry driver is the network driver's clock plus
// the published offset; the fake's clock stands still here.
class SystemTimeClock : public ravn::test::DriverTest {
 protected:
    static constexpr uint64_t kHardware = 10'000'000'000;
    int64_t sync_now = 0;
    tagEcatDriver* drv = nullptr;

    void SetUp() override {
        DriverTest::SetUp();
        fake.set_clock(kHardware);
        fake.time_for_synchronization = [this] { return sync_now; };
        drv = open_driver();
        ASSERT_NE(drv, nullptr);
    }
    int64_t offset() { return static_cast<int64_t>(EcatGetSystemTimeNs(drv) - kHardware); }
};

TEST_F(SystemTimeClock, StartsAtTheHardwareClock) {
    EXPECT_EQ(EcatGetSystemTimeNs(drv), kHardware);
    sync_now = 77;
    EXPECT_EQ(EcatGetTimeForSynchronization(drv), 77);
}

TEST_F(SystemTimeClock, AdjustTakesTheShortWayRound) {
    struct Case {
        int64_t now;
        uint64_t target;
        int64_t offset_after;  // = -(now - target) in the chosen arithmetic
    };
    const Case cases[] = {
        {5'000'000'100, 5'000'000'000, -100},        // 64-bit target: plain difference
        {5'000'000'000, 5'000'000'250, +250},        // 64-bit target behind now
        {0x100000005, 0xFFFFFFFE, -7},               // 32-bit target, forward across the wrap
        {0x100000005, 0x0000000A, +5},               // 32-bit target, backward is shorter
        {0x200000010, 0x00000010, 0},                // equal in 32 bits: no change
    };
    for (const Case& c : cases) {
        EcatSetSystemTimeNs(drv, kHardware);  // offset 0 again
        sync_now = c.now;
        EcatAdjustSystemTimeClock(drv, 0, c.target, 0);
        EXPECT_EQ(offset(), c.offset_after) << std::hex << c.now << " " << c.target;
    }
}

TEST_F(SystemTimeClock, SmoothAdjustMovesByAFilteredClampedStep) {
    EcatGetSystemTimeNsZero(drv, 640'000);  // largest step: 10 per mille of the cycle, 6400 ns
    sync_now = 1'000'000'000'000;
    // 1 ms off, far beyond the largest step: the filter takes 1/64 of the clamp.
    EcatAdjustSystemTimeClock(drv, 0, 1'000'001'000'000, 1);
    EXPECT_EQ(offset(), 100);
    EcatAdjustSystemTimeClock(drv, 0, 1'000'001'000'000, 1);
    EXPECT_EQ(offset(), 100 + 198);  // 0.984375 * 100 + 100, accumulated
}

TEST(NullDriverClock, RunsOnTheOsClockAndTheNextBoundary) {
    ManualClock manual(10'000'400'000);
    ScopedClock use(manual);
    EXPECT_EQ(EcatGetSystemTimeNs(nullptr), 10'000'400'000u);
    EXPECT_EQ(EcatGetTimeForSynchronization(nullptr), 10'000'400'000);
    EXPECT_EQ(EcatGetSystemTimeNsZero(nullptr, 1'000'000), 10'001'000'000);
    EXPECT_EQ(EcatGetSystemTimeNsZero(nullptr, 0), 10'000'400'000);
    EcatTimeForSynchAdd(nullptr, 10'002'000'000, 0);  // sleeps on the OS clock
    EXPECT_EQ(EcatGetSystemTimeNs(nullptr), 10'002'000'000u);
}

TEST(OsalStart, InitInstallsTheDriverLookupAndDestroyClearsIt) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(EcatMqelInitOsal(nullptr, &out), ECAT_S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pfnEcatInternalDrvLookup, &EcatDrvLookup);
    EXPECT_EQ(EcatMqelDestroyOsal(), ECAT_S_OK);
    EXPECT_EQ(pfnEcatInternalDrvLookup, nullptr);
    EXPECT_EQ(EcatMqelInitOsal(nullptr, nullptr), ECAT_S_OK);  // out is optional
    EcatMqelDestroyOsal();
}

}  // namespace osal_time_test
}  // namespace
