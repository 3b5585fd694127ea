// Copies, ticks and semaphores of the platform layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ravn/pci_if.h"

namespace {
namespace pci_if_test {

// Copies n bytes between buffers at the given misalignments and checks the bytes
// around the destination are untouched (ASan checks the reads).
void check_copy(size_t n, size_t src_off, size_t dst_off) {
  constexpr size_t guard = 64;
  // The extra source byte keeps the vector non-empty when size and offset are both 0. The 64 guard
  // bytes behind the destination catch a copy that writes whole blocks past its end.
  std::vector<uint8_t> src(n + src_off + 1), dst(n + dst_off + guard, 0xEE);
  // 131 is odd, so 256 neighbouring bytes all differ and a copy from a shifted position is
  // noticed. Adding n changes the pattern from size to size.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + n);
  void *r = memcpy_fast(dst.data() + dst_off, src.data() + src_off, n);
  ASSERT_EQ(r, dst.data() + dst_off);
  ASSERT_EQ(std::memcmp(dst.data() + dst_off, src.data() + src_off, n), 0)
      << "n=" << n << " src_off=" << src_off << " dst_off=" << dst_off;
  for (size_t i = 0; i < dst_off; ++i) ASSERT_EQ(dst[i], 0xEE) << "before, n=" << n;
  for (size_t i = dst_off + n; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "after, n=" << n;
}

TEST(MemcpyFast, EverySmallSizeAtEveryMisalignment) {
  for (size_t n = 0; n <= 300; ++n)
    for (size_t s : {0, 1, 7, 8, 15})
      for (size_t d : {0, 1, 3, 9, 15}) check_copy(n, s, d);
}

TEST(MemcpyFast, BlockAndStreamingSizes) {
  const size_t mib2 = 0x200000;
  // Takes sizes just below, at and above 128 bytes and 2 MiB, plus uneven tails. The offsets 0, 5
  // and 12 pair with destination offsets 0, 15 and 4, so source and destination are also
  // misaligned differently.
  for (size_t n : {size_t{127}, size_t{128}, size_t{129}, size_t{4096}, size_t{4096 + 77},
                   size_t{65536}, mib2 - 1, mib2, mib2 + 1, 4 * mib2 + 17})
    for (size_t off : {0, 5, 12}) check_copy(n, off, (off * 3) % 16);
}

TEST(MemcpyFast, ZeroBytesTouchNothing) {
  uint8_t a = 1, b = 2;
  EXPECT_EQ(memcpy_fast(&a, &b, 0), &a);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(DriverFastMemcpy(&a, &b, 1), &a);
  EXPECT_EQ(a, 2);
}

TEST(Ticks, UnitsAndUnknownUnit) {
  // Units run from 0 for seconds to 3 for nanoseconds; the values next to both ends are refused.
  EXPECT_EQ(get_current_tick(4), -1);
  EXPECT_EQ(get_current_tick(-1), -1);
  int64_t ns = get_current_tick(3);
  int64_t s = get_current_tick(0);
  // Read between ns and ns2, so the two nanosecond readings bracket the coarser ones once divided
  // down to the same unit.
  int64_t ms = get_tick_ms(), us = get_tick_us(), ns2 = get_tick_ns();
  EXPECT_GE(ns2, ns);
  EXPECT_GE(s, ns / 1000000000);
  EXPECT_LE(s, ns2 / 1000000000);
  EXPECT_GE(ms, ns / 1000000);
  EXPECT_GE(us, ns / 1000);
  EXPECT_LE(us, ns2 / 1000);
  // The conversions cut off and do not round: 5.999999999 s is 5.
  EXPECT_EQ(tick_ns_to_s(5999999999ull), 5);
  EXPECT_EQ(tick_ns_to_ms(5999999ull), 5);
  EXPECT_EQ(tick_ns_to_us(5999ull), 5);
  EXPECT_EQ(tick_ns_to_ns(5ull), 5);
}

// Posts are counted, not merged: two posts satisfy two waits, and the third wait runs into its
// time-out.
TEST(Semaphore, PendingPostIsTakenAtOnce) {
  void *sem = ecat_os_sem_create();
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(ecat_os_sem_post(sem), 0);
  EXPECT_EQ(ecat_os_sem_post(sem), 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 1500), 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 1500), 0);
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 5), -1);
  ecat_os_sem_destroy(sem);
}

// Without a post the wait lasts its whole time-out (in milliseconds) and then fails.
TEST(Semaphore, TimedWaitLastsItsTimeOut) {
  void *sem = ecat_os_sem_create();
  ASSERT_NE(sem, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ecat_os_sem_time_wait(sem, 150), -1);
  // Only a lower bound, because a busy machine may wake the thread late. The steady clock does not
  // jump when the system time is set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  ecat_os_sem_destroy(sem);
}

TEST(Semaphore, NullIsRefused) {
  EXPECT_EQ(ecat_os_sem_post(nullptr), -1);
  EXPECT_EQ(ecat_os_sem_time_wait(nullptr, 10), -1);
  // Returns nothing to compare; reaching the end of the test is the check.
  ecat_os_sem_destroy(nullptr);
}

}  // namespace pci_if_test
}  // namespace
