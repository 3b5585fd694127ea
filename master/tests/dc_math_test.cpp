// The DC arithmetic on plain numbers: serial differences, offsets, the
// extension of a 32-bit read, the phase zones with their jump rule, the
// plausibility counters, the DC time rule and the hold's time-outs.
#include <gtest/gtest.h>

#include <cstdint>

#include "dc/dc_internal.h"

namespace {
namespace dc_math_test {

using namespace ravn::dc;

TEST(DcMath, SerialDifferenceAcrossTheWrap) {
  struct Row {
    uint32_t a, b;
    int32_t d;
  } rows[] = {{5, 3, 2}, {3, 5, -2}, {0x00000010u, 0xFFFFFFF0u, 0x20}, {0xFFFFFFF0u, 0x10u, -0x20},
              {0x80000000u, 0, INT32_MIN}};
  for (const Row& r : rows) EXPECT_EQ(serial_diff(r.a, r.b), r.d) << r.a << " " << r.b;
}

TEST(DcMath, ExtendCarriesTheReferenceOverTheLowWord) {
  EXPECT_EQ(extend(0x1'FFFF'FF00ull, 0xFFFFFF00u, 0x00000100u), 0x2'0000'0100ull);
  EXPECT_EQ(extend(0x2'0000'0100ull, 0x00000100u, 0xFFFFFF00u), 0x1'FFFF'FF00ull);
  EXPECT_EQ(extend(1000, 1000, 1500), 1500u);
  EXPECT_EQ(join_high(0x7'1234'5678ull, 0x9ABCDEF0u), 0x7'9ABC'DEF0ull);
}

TEST(DcMath, OffsetsOf64And32BitSlaves) {
  // 64 bits: target + old - local
  EXPECT_EQ(offset64(5'000'000'000ull, 0, 1'000'000'000ull), 4'000'000'000);
  EXPECT_EQ(offset64(1'000, 200, 5'000), -3'800);
  // 32 bits: (old + target) mod 2^32 - local, a signed difference of two u32
  EXPECT_EQ(offset32(0x1'0000'0010ull, 0, 0x10u), 0);
  EXPECT_EQ(offset32(0x5'0000'1000ull, 0x100, 0x2000u), 0x1100 - 0x2000);
  EXPECT_EQ(offset32(0xFFFF'FFFFull, 1, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(offset32(0x10, 0, 0xFFFFFFF0u)), 0x20u);
}

TEST(DcMath, TargetTimeByModeAndSynchronisation) {
  constexpr uint64_t kMaster = 0x5'0000'0000ull;
  struct Row {
    uint8_t mode;
    bool synced, timeAsRef, ref64;
    uint64_t read, ref;
    uint32_t raw;
    uint64_t target;
  } rows[] = {
      {DC_MODE_MASTER, false, false, true, 77, 0, 0, kMaster},
      {DC_MODE_SLAVE, false, false, true, 0x9'0000'0001ull, 0, 0, 0x9'0000'0001ull},
      {DC_MODE_SLAVE, false, false, false, 0x1234, 0, 0, 0x5'0000'1234ull},
      {DC_MODE_SLAVE, false, true, true, 0x9'0000'0001ull, 0, 0, kMaster},
      {DC_MODE_EXTERNAL_MASTER, false, false, true, 0x9'0000'0001ull, 0, 0, kMaster},
      // synchronised: the reference carried on across the low word's wrap
      {DC_MODE_SLAVE, true, false, true, 0x3'0000'0010ull, 0x2'FFFF'FFF0ull, 0xFFFFFFF0u, 0x3'0000'0010ull},
      {DC_MODE_EXTERNAL_MASTER, true, false, false, 0x10, 0x2'FFFF'FFF0ull, 0xFFFFFFF0u, 0x3'0000'0010ull},
  };
  for (const Row& r : rows)
    EXPECT_EQ(target_time(r.mode, r.synced, r.timeAsRef, r.ref64, kMaster, r.read, r.ref, r.raw), r.target)
        << int(r.mode) << " " << r.synced;
}

TEST(DcMath, PhaseZones) {
  constexpr uint64_t T = 1'000'000, Q1 = T / 4, Q3 = T - T / 4;
  constexpr uint64_t B = 7 * T;
  struct Row {
    uint64_t e;
    int64_t previous;
    uint64_t boundary;
    int64_t error;
    bool valid;
  } rows[] = {
      {B, 0, B, 0, true},                       // on a boundary
      {B, -400'000, B, 0, true},                // on a boundary whatever came before
      {B + 1000, 0, B, 1000, true},             // lower outer zone
      {B + T - 1000, 0, B + T, -1000, true},    // upper outer zone
      {B + Q1, 0, B, static_cast<int64_t>(Q1), true},  // Q1 itself is outer
      {B + T / 2, 10, B, T / 2, true},          // middle, previous positive: stays positive
      {B + T / 2, -10, B + T, -static_cast<int64_t>(T / 2), true},
      {B + T / 2, 0, B + T, -static_cast<int64_t>(T / 2), true},  // nearest: 2φ >= T goes up
      {B + 300'000, 0, B, 300'000, true},
      {B + 2000, -300'000, B, 2000, false},     // from below -T/4 to positive: a jump
      {B + T - 2000, 300'000, B + T, -2000, false},
      {B + 2000, -200'000, B, 2000, true},      // -T/5 is no jump
  };
  for (const Row& r : rows) {
    const Phase p = evaluate_phase(r.e, T, Q1, Q3, r.previous);
    EXPECT_EQ(p.boundary, r.boundary) << r.e - B << " after " << r.previous;
    EXPECT_EQ(p.error, r.error) << r.e - B << " after " << r.previous;
    EXPECT_EQ(p.valid, r.valid) << r.e - B << " after " << r.previous;
  }
  // No DC period: no phase, nothing divides by it.
  const Phase none = evaluate_phase(12345, 0, 0, 0, 10);
  EXPECT_EQ(none.error, 0);
  EXPECT_TRUE(none.valid);
}

TEST(DcMath, RangeCheckOnAfter3000SamplesAndOffAfter1000Rejections) {
  constexpr uint64_t T = 1'000'000, now = 50 * T;
  RangeCheck check{};
  for (int i = 0; i < 2999; ++i) ASSERT_TRUE(range_accept(check, true, now, 0, T));
  EXPECT_EQ(check.on, 0);
  EXPECT_TRUE(range_accept(check, true, now, 0, T));
  EXPECT_EQ(check.on, 1);
  EXPECT_EQ(check.counter, 0u);
  EXPECT_TRUE(range_accept(check, true, now, now + 2 * T, T));   // the edge is inside
  EXPECT_TRUE(range_accept(check, false, now, 0, T));            // no master time: accepted
  EXPECT_FALSE(range_accept(check, true, now, now - 2 * T - 1, T));
  EXPECT_EQ(check.counter, 1u);
  EXPECT_TRUE(range_accept(check, true, now, now, T));           // an accepted one restarts the count
  EXPECT_EQ(check.counter, 0u);
  for (int i = 0; i < 999; ++i) ASSERT_FALSE(range_accept(check, true, now, now + 3 * T, T));
  EXPECT_EQ(check.on, 1);
  EXPECT_FALSE(range_accept(check, true, now, now + 3 * T, T));
  EXPECT_EQ(check.on, 0);
  EXPECT_EQ(check.counter, 0u);
}

TEST(DcMath, DcTimeRule) {
  // Never evaluated with a master time: the monotonic time since the stamp.
  EXPECT_EQ(dc_time(1000, 0, 500, 800, 0, 99999), 1300u);
  // Otherwise the system time since the evaluation, never below the last answer.
  EXPECT_EQ(dc_time(1000, 2000, 0, 0, 2500, 0), 1500u);
  EXPECT_EQ(dc_time(1000, 2000, 0, 0, 2500, 1600), 1600u);
}

TEST(DcMath, SlaveTimeCheckBound) {
  constexpr uint64_t S = 1'000'000'000;
  EXPECT_FALSE(slave_time_off(10 * S, 11 * S, true));
  EXPECT_TRUE(slave_time_off(10 * S, 11 * S + 1, true));
  EXPECT_TRUE(slave_time_off(12 * S + 1, 11 * S, true));
  // 32 bits: the shorter way round the circle
  EXPECT_FALSE(slave_time_off(0x10, 0xFFFF'FFF0ull, false));
  EXPECT_TRUE(slave_time_off(0x10, 0x10 + S + 1, false));
  EXPECT_FALSE(slave_time_off(0x7'0000'0010ull, 0x10, false));
}

TEST(DcMath, HoldArmsOnTheFirstRequestAndStaysElapsed) {
  tagEcatDCSyncTimeout t{};
  EXPECT_EQ(hold_step(t, 1000, 100), Hold::held);
  EXPECT_EQ(hold_step(t, 1099, 100), Hold::held);
  EXPECT_EQ(hold_step(t, 1100, 100), Hold::elapsedNow);
  EXPECT_EQ(hold_step(t, 1100, 100), Hold::elapsed);
  EXPECT_EQ(hold_step(t, 0, 100), Hold::elapsed);
}

}  // namespace dc_math_test
}  // namespace
