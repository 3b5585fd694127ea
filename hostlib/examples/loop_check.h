// The main road's judgement of a loop-back slave's inputs: each exchange's
// inputs are one of the outputs written lately, a missed cycle, or wrong.
//
// A cycle whose frame the master did not get back hands the slaves' default
// inputs (zeros) to the card; so does a slave its watchdog took out of OP.
// Such a read is a missed cycle, not wrong data, unless the zeros last so long
// that the loop itself is broken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace main_road {

// A slave whose inputs may follow its outputs: its byte ranges in both images.
struct loop_slave {
  uint32_t out_offset, in_offset, length;
  bool followed = false;  // its inputs have matched a written output: a loop-back slave
  uint32_t zero_run = 0;  // exchanges in a row that read the default inputs
};

enum class verdict { unjudged, followed, missed, wrong };

// Default inputs this many exchanges in a row are no lost frames any more.
inline constexpr uint32_t kLostFramesInARow = 100;

// `written` holds the outputs of the last exchanges (an empty entry: none
// yet); `new_cycle` is false when the wait for the card's cycle timed out.
inline verdict judge(loop_slave &l, const std::vector<uint8_t> &in,
                     const std::vector<std::vector<uint8_t>> &written, size_t out_size, bool new_cycle) {
  const auto first = in.begin() + l.in_offset, last = first + l.length;
  const bool follows = std::any_of(written.begin(), written.end(), [&](const std::vector<uint8_t> &o) {
    return o.size() == out_size && std::equal(first, last, o.begin() + l.out_offset);
  });
  if (follows) {
    l.followed = true;
    l.zero_run = 0;
    return verdict::followed;
  }
  // Until a slave's inputs first follow, they may be its own or an earlier run's.
  if (!l.followed) return verdict::unjudged;
  // No cycle came: the inputs are no newer than the last exchange's.
  if (!new_cycle) return verdict::missed;
  if (std::all_of(first, last, [](uint8_t b) { return b == 0; }) && ++l.zero_run <= kLostFramesInARow)
    return verdict::missed;
  return verdict::wrong;
}

}  // namespace main_road
