/*
 * Runs four writer threads against one reader on a single error store. The main thread reads while
 * they write, then joins them and empties the rest, checking that each writer's lines come out
 * complete and in order and that the totals agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/error.h"

namespace {
namespace error_store_itest {

// Writers and a reader share the store: nothing torn, nothing lost while the
// ring has room, and every hit counted.
TEST(ErrorStoreConcurrency, WritersAndAReaderShareTheRing) {
  tagEcatError store{};
  ASSERT_EQ(EcatErrorCreate(&store), ECAT_S_OK);
  uint32_t check = 0;
  EcatErrorSetTraceMode(&store, ECAT_TRACE_MODE_ENABLED, &check);
  // Written straight into the store, and so before any writer starts.
  store.severityMask = 0xFFFF;
  store.locationMask = 0xFFFF;

  constexpr int kWriters = 4;
  constexpr int kLines = 1500;  // 6000 in total fit in the ring
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // The writer's index doubles as the error level, which gives each writer a hit counter of
      // its own.
      for (int i = 0; i < kLines; ++i) EcatMasterSetErrorEx(&store, 4, 32, static_cast<uint16_t>(w), "w%d i%d", w, i);
      done.fetch_add(1);
    });
  }

  std::vector<int> next(kWriters, 0);
  int read = 0;
  char buffer[300];
  auto drain_one = [&]() -> bool {
    uint32_t length = 0;
    if (EcatErrorGetErrorDesc(&store, nullptr, nullptr, buffer, sizeof buffer, &length) != ECAT_S_OK) return false;
    const std::string line(buffer, length);
    int w = -1, i = -1;
    EXPECT_EQ(std::sscanf(line.c_str() + line.find(": ") + 2, "w%d i%d", &w, &i), 2) << line;
    EXPECT_GE(w, 0);
    EXPECT_LT(w, kWriters);
    if (w >= 0 && w < kWriters) {
      EXPECT_EQ(i, next[w]) << "lines of one writer come out in order";
      // Set from the line read, so one gap is reported once and not again for every later line.
      next[w] = i + 1;
    }
    ++read;
    return true;
  };
  while (done.load() < kWriters) {
    if (!drain_one()) std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  // With the writers joined, an empty ring now means that everything has been read.
  while (drain_one()) {
  }

  EXPECT_EQ(read, kWriters * kLines);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(store.hitCounters[w], static_cast<uint32_t>(kLines));
  EcatErrorDestroy(&store);
}

}  // namespace error_store_itest
}  // namespace
