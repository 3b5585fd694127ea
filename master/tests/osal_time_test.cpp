#include <gtest/gtest.h>

#include "osal/driver_standin.h"
#include "ravn/master/osal.h"
#include "osal/osal_clock.h"
#include "ravn/master/osal_drv.h"

namespace {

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

// The stand-in driver's system time is the OS clock plus the published offset,
// so a manual clock steers it too.
struct SystemTimeClock : ::testing::Test {
    ManualClock manual{10'000'000'000};
    ScopedClock use{manual};
    tagEcatDriver* drv = nullptr;
    void SetUp() override {
        ravn::drvstub::reset();
        ASSERT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
    }
    void TearDown() override { ravn::drvstub::reset(); }
};

TEST_F(SystemTimeClock, StartsAtTheHardwareClock) {
    EXPECT_EQ(EcatGetSystemTimeNs(drv), 10'000'000'000u);
    EXPECT_EQ(EcatGetTimeForSynchronization(drv), 10'000'000'000);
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
        ravn::drvstub::reset();
        ASSERT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
        ravn::drvstub::set_time_for_synchronization(drv, c.now);
        EcatAdjustSystemTimeClock(drv, 0, c.target, 0);
        EXPECT_EQ(ravn::drvstub::offset(drv), c.offset_after) << std::hex << c.now << " " << c.target;
        EXPECT_EQ(EcatGetSystemTimeNs(drv), 10'000'000'000u + static_cast<uint64_t>(c.offset_after));
    }
}

TEST_F(SystemTimeClock, SmoothAdjustMovesByAFilteredClampedStep) {
    ravn::drvstub::set_max_adjust(drv, 6400);
    ravn::drvstub::set_time_for_synchronization(drv, 1'000'000'000'000);
    // 1 ms off, far beyond the largest step: the filter takes 1/64 of the clamp.
    EcatAdjustSystemTimeClock(drv, 0, 1'000'001'000'000, 1);
    EXPECT_EQ(ravn::drvstub::offset(drv), 100);
    EcatAdjustSystemTimeClock(drv, 0, 1'000'001'000'000, 1);
    EXPECT_EQ(ravn::drvstub::offset(drv), 100 + 198);  // 0.984375 * 100 + 100, accumulated
}

TEST(DriverLookup, NullMasterSharesTheDefaultSlotAndMastersGetTheirOwn) {
    ravn::drvstub::reset();
    tagEcatDriver* a = nullptr;
    tagEcatDriver* b = nullptr;
    ASSERT_EQ(EcatDrvLookup(nullptr, &a), ECAT_S_OK);
    ASSERT_EQ(EcatDrvLookup(nullptr, &b), ECAT_S_OK);
    EXPECT_EQ(a, b);

    int masters[20];
    tagEcatDriver* seen[19] = {};
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(EcatDrvLookup(&masters[i], &seen[i]), ECAT_S_OK);
        ASSERT_NE(seen[i], a);
        for (int j = 0; j < i; ++j) ASSERT_NE(seen[i], seen[j]);
        tagEcatDriver* again = nullptr;
        ASSERT_EQ(EcatDrvLookup(&masters[i], &again), ECAT_S_OK);
        EXPECT_EQ(again, seen[i]);
    }
    tagEcatDriver* none = nullptr;
    EXPECT_EQ(EcatDrvLookup(&masters[19], &none), ECAT_E_DRIVER_NOT_SUPPORTED);  // all 20 slots taken

    // Closing a master's driver frees its slot for the next master.
    ASSERT_EQ(seen[4]->close(seen[4]->context), ECAT_S_OK);
    tagEcatDriver* reused = nullptr;
    EXPECT_EQ(EcatDrvLookup(&masters[19], &reused), ECAT_S_OK);
    EXPECT_EQ(reused, seen[4]);
    ravn::drvstub::reset();
}

TEST(DriverLookup, TableHasEveryOperation) {
    ravn::drvstub::reset();
    tagEcatDriver* d = nullptr;
    ASSERT_EQ(EcatDrvLookup(nullptr, &d), ECAT_S_OK);
    EXPECT_TRUE(d->open && d->close && d->is_opened && d->send_frame && d->recv_frame && d->get_stats &&
                d->rst_stats && d->get_link_state && d->get_adapter_list && d->is_available && d->set_callback);
    uint8_t opened = 9;
    EXPECT_EQ(d->is_opened(d->context, &opened), ECAT_S_OK);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(d->open(d->context, reinterpret_cast<const uint16_t*>(u"eth0"), 0), ECAT_S_OK);
    EXPECT_EQ(d->is_opened(d->context, &opened), ECAT_S_OK);
    EXPECT_EQ(opened, 1);
    uint16_t length = 0, port = 0;
    uint8_t frame[1514];
    EXPECT_TRUE(ECAT_FAILED(d->recv_frame(d->context, frame, sizeof(frame), &length, &port)));  // no frames here
    EXPECT_EQ(EcatDrvLookup(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
    ravn::drvstub::reset();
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

}  // namespace
