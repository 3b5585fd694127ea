// The state machine's rules: master state, transition codes and the walk
// INIT -> OP, retry limits, validation delays, the start-time fill, the
// retry and time-out outcomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "esm/esm_rules.h"
#include "osal/osal_clock.h"
#include "ravn/master/diagnostics.h"

namespace {
namespace esm_rules_test {

using ravn::esm::item_outcome;

TEST(EsmRules, MasterState) {
  struct Row {
    std::vector<uint8_t> slaves;
    uint8_t requested;
    uint8_t expected;
  } rows[] = {
      {{}, 8, 1},                 // no slaves
      {{2, 8}, 8, 8},             // one slave at the target is enough
      {{8, 2, 8}, 8, 8},
      {{1, 4}, 2, 4},             // the first above the requested
      {{1, 2}, 8, 2},             // all below: the highest
      {{0x81, 0x82}, 8, 2},       // done marks masked
      {{0x84, 0x84}, 4, 4},
      {{0x14, 2}, 8, 4},          // error bit masked
      {{3, 1}, 1, 1},             // BOOT ranks below INIT
      {{3}, 8, 3},
      {{1, 1}, 0x81, 1},          // requested taken by its low nibble
      {{5, 8}, 4, 8},             // unknown values rank above OP
      {{5}, 8, 5},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ravn::esm::master_state(r.slaves.data(), r.slaves.size(), r.requested), r.expected)
        << "requested " << int(r.requested) << " first " << (r.slaves.empty() ? -1 : int(r.slaves[0]));
}

std::vector<uint16_t> walk(uint8_t state, uint8_t requested, uint8_t* last) {
  std::vector<uint16_t> codes;
  for (int guard = 0; guard < 20; ++guard) {
    const uint8_t target = EcatMasterGetNextTransitionState(state, requested);
    if (target == 0) break;
    codes.push_back(ravn::esm::transition_code(state, target));
    state = target;
  }
  *last = state;
  return codes;
}

TEST(EsmRules, TransitionWalks) {
  uint8_t last = 0;
  EXPECT_EQ(walk(1, 8, &last), (std::vector<uint16_t>{0x0101, 0x0102, 0x0202, 0x0204, 0x0404, 0x0408}));
  EXPECT_EQ(last, 8);
  EXPECT_EQ(walk(8, 1, &last), (std::vector<uint16_t>{0x0801, 0x0101}));
  EXPECT_EQ(last, 0x81);
  EXPECT_EQ(walk(1, 2, &last), (std::vector<uint16_t>{0x0101, 0x0102, 0x0202}));
  EXPECT_EQ(last, 0x82);
  EXPECT_EQ(walk(8, 2, &last), (std::vector<uint16_t>{0x0802, 0x0202}));
  EXPECT_EQ(last, 0x82);
  // An AL-status read of the same plain state keeps the marker: nothing left to do.
  EXPECT_EQ(walk(0x84, 4, &last), (std::vector<uint16_t>{}));
  EXPECT_EQ(ravn::esm::transition_code(0x84, 8), 0x0408);
}

TEST(EsmRules, MailboxPartOrder) {
  EXPECT_TRUE(ravn::esm::mailbox_after_commands(0x0102));
  EXPECT_TRUE(ravn::esm::mailbox_after_commands(0x0103));
  for (uint16_t t : {0x0101, 0x0202, 0x0204, 0x0408, 0x0801, 0x0301, 0x0402})
    EXPECT_FALSE(ravn::esm::mailbox_after_commands(t)) << std::hex << t;
}

TEST(EsmRules, RetryLimit) {
  struct Row {
    uint16_t retries, limit;
  } rows[] = {{0, 3}, {1, 1}, {2, 2}, {65534, 65534}, {65535, 3}};
  for (const Row& r : rows) EXPECT_EQ(ravn::esm::retry_limit(r.retries), r.limit) << r.retries;
}

TEST(EsmRules, ValidationExtra) {
  struct Row {
    uint32_t x, t, e;
  } rows[] = {{0, 5000, 0},
              {1000, 5000, 5},
              {1000000, 250, 250},
              {999999, 1, 0},            // truncated
              {4000000000u, 4000000000u, 1246822400u}};  // 1.6e13 ms kept in 32 bits, as every ms time
  for (const Row& r : rows) EXPECT_EQ(ravn::esm::validation_extra_ms(r.x, r.t), r.e) << r.x << " " << r.t;
}

TEST(EsmRules, TimePassedAcrossTheWrap) {
  using ravn::esm::time_passed;
  EXPECT_FALSE(time_passed(100, 100));
  EXPECT_TRUE(time_passed(101, 100));
  EXPECT_FALSE(time_passed(99, 100));
  EXPECT_TRUE(time_passed(5, 0xFFFFFFF0u));   // deadline before the wrap, now after it
  EXPECT_FALSE(time_passed(0xFFFFFFF0u, 5));  // deadline after the wrap
}

TEST(EsmRules, NowMsFollowsTheClock) {
  ravn::osal::ManualClock clock(7'000'999'999ull);
  ravn::osal::ScopedClock scoped(clock);
  EXPECT_EQ(ravn::esm::now_ms(), 7000u);
  clock.set((uint64_t{1} << 32) * 1000000u + 3'000'000u);  // truncated to 32 bits
  EXPECT_EQ(ravn::esm::now_ms(), 3u);
}

TEST(EsmRules, StartTimeFill) {
  struct Row {
    size_t length, written;
  } rows[] = {{12, 8}, {8, 8}, {7, 4}, {4, 4}, {3, 0}, {0, 0}};
  for (const Row& r : rows) {
    std::vector<uint8_t> data(r.length + 1, 0xEE);
    EXPECT_EQ(ravn::esm::fill_start_time(data.data(), r.length, 0x1122334455667788ull, 0x10), r.written);
    const uint8_t le[8] = {0x98, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    for (size_t i = 0; i < data.size(); ++i)
      EXPECT_EQ(data[i], i < r.written ? le[i] : 0xEE) << "length " << r.length << " byte " << i;
  }
}

TEST(EsmRules, ItemOutcomes) {
  const uint32_t now = 10000;
  struct Row {
    ravn::esm::item_view item;
    item_outcome expected;
  } rows[] = {
      // without validation: only the attempts count
      {{false, false, false, 2, 3, 0, 0}, item_outcome::keep},
      {{false, false, false, 3, 3, 0, 0}, item_outcome::retries_out},
      {{false, false, false, 60000, 0, 0, 0}, item_outcome::keep},  // limit 0 never runs out
      {{false, true, true, 1, 3, 0, 0}, item_outcome::keep},        // deadlines need validation
      // with validation: the deadline, or the AL error flag past its own deadline on 0x0130
      {{true, false, false, 99, 3, 10001, 0}, item_outcome::keep},
      {{true, false, false, 0, 3, 9999, 0}, item_outcome::timed_out},
      {{true, true, true, 1, 3, 12000, 9000}, item_outcome::timed_out},
      {{true, true, true, 1, 3, 12000, 10000}, item_outcome::keep},   // not yet past
      {{true, true, false, 1, 3, 12000, 9000}, item_outcome::keep},   // no error flag
      {{true, false, true, 1, 3, 12000, 9000}, item_outcome::keep},   // not an AL-status read
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
    EXPECT_EQ(ravn::esm::check_item(rows[i].item, now), rows[i].expected) << "row " << i;
}

TEST(EsmRules, ErrorWordAfterFailure) {
  EXPECT_EQ(ravn::esm::error_word_after_failure(0x3, false), 0x13u);
  EXPECT_EQ(ravn::esm::error_word_after_failure(0x3, true), 0x10u);
}

}  // namespace esm_rules_test
}  // namespace
