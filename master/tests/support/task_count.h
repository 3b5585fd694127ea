// The process's thread count, for tests that check what a stop leaves behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace ravn::test {

inline size_t task_count() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

// True once at most `expected` threads are left: an exited thread may take
// a moment to leave the list.
inline bool settles_at(size_t expected) {
  for (int i = 0; i < 400; ++i) {
    if (task_count() <= expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return task_count() <= expected;
}

}  // namespace ravn::test
