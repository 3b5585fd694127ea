// Polls a condition until it holds or a generous bound passes: a limit for a
// loaded machine, never a measure.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ravn::test {

inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound,
                       std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(period);
  }
  return done();
}

}  // namespace ravn::test
