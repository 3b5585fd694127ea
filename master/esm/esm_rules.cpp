/*
 * Computes the state machine's clock, overall state, start-time bytes and item outcomes from its
 * arguments, keeping nothing between calls. Deadlines handed to check_item must come from the same
 * clock as now_ms, because they are compared as wrapping 32-bit milliseconds.
 */
#include "esm/esm_rules.h"

#include <algorithm>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "ravn/master/osal.h"

namespace ravn::esm {

uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); }

uint8_t master_state(const uint8_t* states, size_t count, uint8_t requested) {
  if (count == 0) return 1;
  std::vector<uint8_t> distinct;
  for (size_t i = 0; i < count; ++i) {
    // Drops the upper bits, so 0x12 and 0x02 count as one state.
    const auto s = static_cast<uint8_t>(states[i] & 0x0Fu);
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  }
  // At most 16 values: an insertion sort, ties among unknown values by value.
  for (size_t i = 1; i < distinct.size(); ++i)
    for (size_t j = i; j > 0; --j) {
      const uint8_t a = distinct[j - 1];
      const uint8_t b = distinct[j];
      const int32_t c = EcatMasterCompareStates(a, b);
      if (c < 0 || (c == 0 && a < b)) break;
      distinct[j - 1] = b;
      distinct[j] = a;
    }
  const auto req = static_cast<uint8_t>(requested & 0x0Fu);
  for (uint8_t s : distinct) {
    if (s == req) return req;
    if (EcatMasterCompareStates(s, req) > 0) return s;
  }
  return distinct.back();
}

size_t fill_start_time(uint8_t* data, size_t length, uint64_t startTime, uint64_t shift) {
  const uint64_t value = startTime + shift;
  // Other lengths round down: 6 bytes get the low 4, and 3 get none.
  const size_t n = length >= 8 ? 8 : length >= 4 ? 4 : 0;
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return n;
}

item_outcome check_item(const item_view& item, uint32_t now) {
  // Items with validation end by deadline and ignore the retry limit. A deadline equal to now has
  // not passed yet.
  if (!item.validate) {
    return item.retryLimit != 0 && item.attempts >= item.retryLimit ? item_outcome::retries_out : item_outcome::keep;
  }
  if (time_passed(now, item.deadline)) return item_outcome::timed_out;
  if (item.readsAlStatus && item.alError && time_passed(now, item.errorFlagDeadline)) return item_outcome::timed_out;
  return item_outcome::keep;
}

}  // namespace ravn::esm
