// The trace logger: one thread per process that switches a master's trace
// store on and drains it every millisecond.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr int kLoggerPriority = 10;
constexpr uint16_t kAllCategories = 0xFFFF;
constexpr uint16_t kMaxTraceCount = 128;
// The buffer in the thread is one byte larger, which leaves room for the terminator behind a full
// line.
constexpr uint32_t kLineChars = 255;
constexpr EcatResult kNoMoreLines = 2;
constexpr long kPauseNs = 1'000'000;

// Guards g_thread and g_running. g_stop is atomic instead, because the thread reads it without
// taking this lock.
std::mutex g_lock;
pthread_t g_thread;
bool g_running = false;
std::atomic<bool> g_stop{false};

}  // namespace

extern "C" {

RAVN_EXPORT void* EcatTraceLoggerThread(void* hMaster) {
  sched_param param{};
  param.sched_priority = kLoggerPriority;
  // The result is not checked: where the process may not use SCHED_FIFO, the thread runs on with
  // the policy it started with.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  uint32_t check = 0;
  QELSetTraceMode(hMaster, 1, &check);
  QELSetTraceCategories(hMaster, kAllCategories, kAllCategories);
  QELSetMaxTraceCount(hMaster, kMaxTraceCount);
  char line[kLineChars + 1];
  while (!g_stop.load(std::memory_order_acquire)) {
    // Empties the store before each pause; the stop flag is looked at between drains.
    for (;;) {
      uint16_t severity = 0;
      uint16_t location = 0;
      uint32_t length = 0;
      const EcatResult r = QELGetLastError(hMaster, &severity, &location, line, kLineChars, &length);
      if (r == kNoMoreLines || ECAT_FAILED(r)) break;
      line[length < kLineChars ? length : kLineChars] = '\0';
    }
    const timespec pause{0, kPauseNs};
    nanosleep(&pause, nullptr);
  }
  QELSetTraceMode(hMaster, 0, &check);
  return nullptr;
}

RAVN_EXPORT int EcatStartTraceLogger(void* hMaster) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_running) return 0;
  // Cleared before the thread exists, or a start after a stop would end at once.
  g_stop.store(false, std::memory_order_release);
  if (pthread_create(&g_thread, nullptr, EcatTraceLoggerThread, hMaster) != 0) return 0;
  g_running = true;
  return 1;
}

RAVN_EXPORT int EcatStopTraceLogger(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_running) return 1;
  g_stop.store(true, std::memory_order_release);
  // The thread uses hMaster until this join returns. Joining under g_lock cannot deadlock, since
  // the thread does not take it.
  pthread_join(g_thread, nullptr);
  g_running = false;
  return 1;
}

}  // extern "C"
