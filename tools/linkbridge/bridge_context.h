// The bridge's settings and its process-wide state, shared by the command
// line, the board threads, the traffic printouts and the replay.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

enum work_mode : int { WORK_NORMAL = 0, WORK_SAVE = 1, WORK_REPEAT = 2 };

struct bridge_settings {
  uint32_t repeat_begin = 0;
  uint32_t repeat_end = 0xFFFFFFFF;
  uint32_t repeat_count = 1;
  uint32_t repeat_delay_ms = 0;
  uint32_t close_timeout_ms = 1000;
  uint32_t blob_print_max = 32;
  bool print = false;
  bool print_args = false;
  bool force = false;
  int mode = WORK_NORMAL;
  std::string log_file;
  int repeat_alias = 0;
  int repeat_channel = 0;
};

namespace linkbridge_detail {

// The aliases boards have claimed; one board per alias.
class alias_set {
 public:
  bool claim(uint32_t alias);  // false when held
  void release(uint32_t alias);
  bool held(uint32_t alias) const;

 private:
  mutable std::mutex m_lock;
  std::set<uint32_t> m_aliases;
};

// The process-wide state of the bridge, filled by startup and reset by stop.
struct bridge_context {
  bridge_settings settings;
  std::atomic<int> quit_key{0};
  alias_set aliases;
  std::vector<std::thread> boards;
  int lock_fd = -1;
  int64_t tick_zero = 0;
};
bridge_context &bridge();

}  // namespace linkbridge_detail
