// The process-data threads paced by the cycle synchronisation object, and
// the object's set, reset and wait.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qel/qel_sync.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr int kOutputsPriority = 85;
// 135168 bytes for each of the two threads, in place of the system's default stack size.
constexpr size_t kStackSize = 0x21000;
constexpr uint64_t kForever = ~uint64_t{0};
constexpr uint64_t kNsPerS = 1'000'000'000;
// Far enough for any wait and far from time_t's end.
constexpr uint64_t kMaxWaitS = uint64_t{1} << 40;

struct PdoThread {
  pthread_t thread{};
  bool running = false;
  std::atomic<bool> stop{false};
};

// One pair of threads and one synchronisation object per process.
std::mutex g_lock;
void* g_master = nullptr;
tagQELSync* g_sync = nullptr;
PdoThread g_outputs;
PdoThread g_inputs;
// Written by the outputs thread and read by any caller. These are plain tallies that guard no
// other data, so relaxed order is enough.
std::atomic<uint64_t> g_run{0};
std::atomic<uint64_t> g_busy{0};
std::atomic<uint64_t> g_failed{0};

// The attributes matter only during pthread_create and are destroyed on both outcomes. The running
// flag is set only when a thread exists, which is what lets the stop functions decide whether
// there is something to join.
EcatResult start(PdoThread& t, void* (*body)(void*)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ECAT_E_FAIL;
  const bool made = pthread_attr_setstacksize(&attr, kStackSize) == 0 &&
                    pthread_create(&t.thread, &attr, body, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return ECAT_E_FAIL;
  t.stop.store(false, std::memory_order_release);
  t.running = true;
  return ECAT_S_OK;
}

// pthread_cond_timedwait takes an absolute time, so the timeout is added to the current one. The
// nanoseconds are summed first and their carry moved over: at .9 s, a timeout of 1.2 s gives a
// fraction of 1100000000, hence 2 more seconds and 100000000 ns.
timespec deadline_after(uint64_t ns) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t s = ns / kNsPerS < kMaxWaitS ? ns / kNsPerS : kMaxWaitS;
  uint64_t frac = static_cast<uint64_t>(now.tv_nsec) + ns % kNsPerS;
  timespec t{};
  t.tv_sec = now.tv_sec + static_cast<time_t>(s + frac / kNsPerS);
  t.tv_nsec = static_cast<long>(frac % kNsPerS);
  return t;
}

}  // namespace

extern "C" {

// The flag records the signal, so a set that comes before the wait still lets that wait return at
// once. Several sets before one wait count as one.
RAVN_EXPORT EcatResult QELSyncSet(tagQELSync* sync) {
  tagQELSync* s = sync;
  if (s == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&s->lock);
  s->signalled = 1;
  pthread_cond_broadcast(&s->condition);
  pthread_mutex_unlock(&s->lock);
  return ECAT_S_OK;
}

RAVN_EXPORT uint32_t QELSyncExtCtrlTaskHandler(void* context, uint8_t*, uint8_t*) {
  // The context must be the synchronisation object itself. A null one is refused inside
  // QELSyncSet, and the caller still gets ECAT_S_OK.
  QELSyncSet(static_cast<tagQELSync*>(context));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELSyncReset(tagQELSync* sync) {
  tagQELSync* s = sync;
  if (s == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&s->lock);
  s->signalled = 0;
  pthread_mutex_unlock(&s->lock);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELSyncWait(tagQELSync* sync, uint64_t timeoutNs) {
  tagQELSync* s = sync;
  if (s == nullptr) return ECAT_E_INVALIDPOINTER;
  pthread_mutex_lock(&s->lock);
  if (timeoutNs == kForever) {
    while (s->signalled == 0) pthread_cond_wait(&s->condition, &s->lock);
  } else {
    // Computed once, outside the loop, so that early wake-ups do not extend the total waiting
    // time. A timeout of 0 gives a deadline already reached, which makes the call a test of the
    // flag.
    const timespec deadline = deadline_after(timeoutNs);
    while (s->signalled == 0) {
      // Condition waits may return without a signal, so the flag decides. If the signal arrives
      // just as the time runs out, the flag is set and the call succeeds.
      if (pthread_cond_timedwait(&s->condition, &s->lock, &deadline) == ETIMEDOUT && s->signalled == 0) {
        pthread_mutex_unlock(&s->lock);
        return ECAT_E_TIMEOUT;
      }
    }
  }
  s->signalled = 0;
  pthread_mutex_unlock(&s->lock);
  QELSyncReset(sync);
  return ECAT_S_OK;
}

// Runs one output update for each wake-up of the synchronisation object, until the stop flag is
// seen. It reads g_sync and g_master without the lock, so both must be set before the thread is
// created and kept until it is joined.
RAVN_EXPORT void* PDOOutputsUpdateThread(void*) {
  sched_param param{};
  param.sched_priority = kOutputsPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  while (!g_outputs.stop.load(std::memory_order_acquire)) {
    if (ECAT_FAILED(QELSyncWait(g_sync, kForever))) break;
    // Tested again after the wait, because the stop function signals the same object; without
    // this, the wake-up meant to end the thread would run one more update.
    if (g_outputs.stop.load(std::memory_order_acquire)) break;
    const EcatResult r = QELUpdateProcessImageOutputs(g_master);
    if (!ECAT_FAILED(r)) {
      g_run.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A cycle of the master in progress refuses the update: counted, not a failure.
    if (r == ECAT_E_BUSY) {
      g_busy.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    g_failed.fetch_add(1, std::memory_order_relaxed);
    std::printf("QELUpdateProcessImageOutputs failed\n");
  }
  return nullptr;
}

RAVN_EXPORT void* PDOInputsUpdateThread(void*) {
  std::perror("PDOInputsUpdateThread: Not support!!");
  return nullptr;
}

RAVN_EXPORT EcatResult PDOOutputsThreadStart(void) { return start(g_outputs, PDOOutputsUpdateThread); }

RAVN_EXPORT EcatResult PDOInputsThreadStart(void) { return start(g_inputs, PDOInputsUpdateThread); }

// Takes no lock: QELStartUpdateThreads and QELStopUpdateThreads call it with g_lock held, and a
// std::mutex cannot be locked twice by one thread.
RAVN_EXPORT EcatResult PDOOutputsThreadStop(void) {
  std::printf("Stopping PI outputs thread ...\n");
  if (g_outputs.running) {
    // The flag goes up before the signal; the other way round, the thread could wake, find no stop
    // request and wait again.
    g_outputs.stop.store(true, std::memory_order_release);
    // Wakes a wait without limit whose cycles no longer come.
    QELSyncSet(g_sync);
    pthread_join(g_outputs.thread, nullptr);
    g_outputs.running = false;
  }
  std::printf("...PI outputs stopped\n");
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult PDOInputsThreadStop(void) {
  std::printf("Stopping PI inputs thread ...\n");
  // A thread whose body has already returned still has to be joined to release it, so the running
  // flag stays true until then.
  if (g_inputs.running) {
    g_inputs.stop.store(true, std::memory_order_release);
    if (pthread_join(g_inputs.thread, nullptr) != 0) std::printf("Invalid thread termination\n");
    g_inputs.running = false;
  }
  std::printf("...PI inputs stopped\n");
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELStartUpdateThreads(void*, void* hMaster) {
  std::lock_guard<std::mutex> lock(g_lock);
  // A non-null g_sync means the pair is in use, so a second start is refused instead of replacing
  // the object under running threads.
  if (g_sync != nullptr) return ECAT_E_BUSY;
  tagQELSyncOptions options{};
  std::strcpy(options.name, "masterSyncObject");
  options.install = 1;
  tagQELSync* sync = nullptr;
  const EcatResult r = QELSyncCreate(hMaster, &options, &sync);
  if (ECAT_FAILED(r)) return r;
  // Everything the outputs thread reads is stored before it is created, and pthread_create makes
  // those writes visible to it.
  g_sync = sync;
  g_master = hMaster;
  g_run = 0;
  g_busy = 0;
  g_failed = 0;
  // If the outputs thread cannot be made, the inputs thread is not tried. The stop calls below
  // skip whichever is not running.
  if (PDOOutputsThreadStart() == ECAT_S_OK && PDOInputsThreadStart() == ECAT_S_OK) return ECAT_S_OK;
  // Nothing stays half-started.
  PDOOutputsThreadStop();
  PDOInputsThreadStop();
  QELSyncDestroy(hMaster, g_sync);
  g_sync = nullptr;
  g_master = nullptr;
  return ECAT_E_FAIL;
}

RAVN_EXPORT EcatResult QELStopUpdateThreads(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_sync == nullptr) return ECAT_S_OK;
  PDOOutputsThreadStop();
  PDOInputsThreadStop();
  // Destroyed only after both joins, since the outputs thread may be waiting on it up to that
  // point. The globals are cleared whatever the result, which is passed on to the caller.
  const EcatResult r = QELSyncDestroy(g_master, g_sync);
  g_sync = nullptr;
  g_master = nullptr;
  return r;
}

// Each pointer may be null. The three loads are separate, so while the thread runs the values may
// belong to slightly different moments; after a stop they keep their last values.
RAVN_EXPORT void QELGetUpdateThreadsCounts(uint64_t* run, uint64_t* busy, uint64_t* failed) {
  if (run != nullptr) *run = g_run.load(std::memory_order_relaxed);
  if (busy != nullptr) *busy = g_busy.load(std::memory_order_relaxed);
  if (failed != nullptr) *failed = g_failed.load(std::memory_order_relaxed);
}

}  // extern "C"
