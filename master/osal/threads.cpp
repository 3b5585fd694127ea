// Periodic master threads: creation with an explicit SCHED_FIFO priority,
// stack size and CPU, the three pacing loops, interval statistics, and the
// stop and join.
//
// Pacing is absolute: the next due time moves by whole periods on the
// master's system-time clock, so a late pass does not shift the schedule and
// only periods that passed entirely are dropped.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "osal/drv_internal.h"
#include "osal/threads_internal.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/threads.h"

// One thread's private state. prepare allocates it and hangs it on thread->context. It is freed
// after the join in EcatMasterThreadDestroy, at the end of run_inline, or when pthread_create
// fails, so the loop can use it until its last line.
struct tagEcatMasterThreadContext {
  pthread_t id{};
  uint32_t kind = 0;
  std::atomic<uint8_t> stop{0};  // written by the destroying thread, read by the loop
  // Never 0 once prepare succeeded; skip_missed divides by it.
  uint64_t periodNs = 0;
  uint64_t nextDueNs = 0;        // on the master's system-time clock
  uint64_t previousStartNs = 0;  // monotonic; 0 = none yet
  // Sum and count behind the published average; they start over whenever that average reads 0.
  uint64_t intervalSum = 0;
  uint64_t intervalCount = 0;
};

namespace {

// The thread record holds plain integers that several threads touch through atomic_ref. These
// checks make the build fail on a platform where a plain field's alignment would not be enough for
// that.
static_assert(std::atomic_ref<uint8_t>::required_alignment <= alignof(uint8_t));
static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(uint64_t));

constexpr uint64_t kDefaultHighPeriodNs = 100'000'000;  // 100 ms
constexpr uint64_t kEarlyStartNs = 50'000;              // mid and low jobs may start this early
constexpr uint64_t kLatePauseNs = 1'000'000;            // pause after a late mid or low job
// CPU numbers from here up mean "not bound"; it is also the number of CPUs glibc's cpu_set_t can
// hold.
constexpr uint32_t kMaxBoundCpu = 1024;

using Entry = void* (*)(void*);

// ---- shared flag access ----------------------------------------------------

void set_started(tagEcatMasterThread* thread, uint8_t value) {
  // Pairs with the acquire load in EcatMasterThreadIsStarted.
  std::atomic_ref<uint8_t>(thread->started).store(value, std::memory_order_release);
}

void store_stat(uint64_t& field, uint64_t value) {
  // Relaxed is enough for single figures, but a reader may see a new minimum next to an average
  // that does not include it yet.
  std::atomic_ref<uint64_t>(field).store(value, std::memory_order_relaxed);
}

uint64_t load_stat(uint64_t& field) { return std::atomic_ref<uint64_t>(field).load(std::memory_order_relaxed); }

// ---- the loops -------------------------------------------------------------

struct Loop {
  tagEcatMasterThreadStart* start;
  tagEcatMasterThread* thread;
  tagEcatMasterThreadContext* ctx;
  tagEcatMaster* master;
  tagEcatDriver* driver;
};

// Runs first on the new thread and reads thread->context at once, so prepare must have set it
// before the thread is created. Without a master the driver is null too.
Loop loop_of(void* argument) {
  auto* start = static_cast<tagEcatMasterThreadStart*>(argument);
  tagEcatMasterThread* thread = start->thread;
  return Loop{start, thread, thread->context, start->master, start->master != nullptr ? start->master->driver : nullptr};
}

bool exit_requested(const Loop& l) {
  // Only the low byte of the answer counts: 0x01 ends the loop, 0x100 does not.
  return l.start->exitTest != nullptr && (l.start->exitTest(l.master) & 0xFFu) != 0;
}

// The exit test is asked first, so it is still called on the pass that finds the stop flag set.
bool should_leave(const Loop& l) { return exit_requested(l) || l.ctx->stop.load(std::memory_order_acquire) != 0; }

void run_job(const Loop& l) {
  if (l.start->job != nullptr) l.start->job(l.master);
}

void begin(const Loop& l, const char* trace, const char* function, int line) {
  int policy = 0;
  sched_param param{};
  // Reads back the priority the thread really runs at, which under run_inline is the caller's and
  // not the one asked for.
  pthread_getschedparam(pthread_self(), &policy, &param);
  const void* self = reinterpret_cast<const void*>(pthread_self());
  EcatMasterSetError(l.master, 1, 0xFFFFFFFFu, trace, self, param.sched_priority,
                     static_cast<int32_t>(l.ctx->periodNs));
  ecat_debug_line(function, line, "+++ thread prio=%d, cycle_time=%lld", param.sched_priority,
             static_cast<long long>(l.ctx->periodNs));
  set_started(l.thread, 1);
}

void end(const Loop& l, const char* function, int line) {
  // The context must still be alive here and after; only the joining side frees it.
  set_started(l.thread, 0);
  ecat_debug_line(function, line, "---");
  ravn::threads::leave_real_time();
}

// Moves `due` past every whole period that already lies behind.
void skip_missed(uint64_t& due, int64_t lateness, uint64_t period) {
  // Adds whole periods only, so the schedule keeps its phase and a part of a period stays behind.
  // With period 1000, due 10000 and lateness -2500, two periods are added: due becomes 12000,
  // still 500 behind, and that pass runs late instead of being dropped.
  if (lateness < 0) due += (static_cast<uint64_t>(-lateness) / period) * period;
}

// Each pass waits for the due time, moves it one period on and runs the job. The time left until
// the next due time is handed to the next wait as its expected remainder; the first pass hands
// over 0. Stop and exit test are looked at once a pass, before the wait, so a stop set during the
// wait still lets one more job run.
void* thread_entry_h(void* argument) {
  const Loop l = loop_of(argument);
  tagEcatMasterThreadContext& ctx = *l.ctx;
  begin(l, "Thread TX high: pthread:%p, prio=%d, cycle=%dns", "thread_entry_h", 84);
  int64_t lateness = 0;
  while (!should_leave(l)) {
    EcatTimeForSynchAdd(l.driver, ctx.nextDueNs, lateness);
    ctx.nextDueNs += ctx.periodNs;
    // Taken before the job, so the statistics measure from start to start and not how long the job
    // took.
    const uint64_t now = EcatTimerNsGetCurTimeStampEx();
    run_job(l);
    EcatMasterThreadCalcStatistics(l.thread, now);
    const int64_t sync_time = EcatGetTimeForSynchronization(l.driver);
    const uint64_t system_time = EcatGetSystemTimeNs(l.driver);
    EcatDriverSetStatistics(l.driver, 0, now, sync_time - static_cast<int64_t>(system_time));
    // The unsigned difference read as signed: positive is time left, negative is time overrun. Due
    // 5000 at system time 7000 gives -2000.
    lateness = static_cast<int64_t>(ctx.nextDueNs - system_time);
    skip_missed(ctx.nextDueNs, lateness, ctx.periodNs);
  }
  end(l, "thread_entry_h", 113);
  return nullptr;
}

// The mailbox and worker loops differ only in the mailbox timer hook.
void run_soft_loop(const Loop& l, bool mailbox, const char* function, int first_line, int last_line) {
  tagEcatMasterThreadContext& ctx = *l.ctx;
  begin(l, mailbox ? "Thread TX mid: pthread:%p, prio=%d, cycle=%dns" : "Thread TX low: pthread:%p, prio=%d, cycle=%dns",
        function, first_line);
  while (!should_leave(l)) {
    uint64_t t = EcatGetSystemTimeNs(l.driver);
    // With the due time at 1,000,000 the job may start from 950,000 on. The due time still moves
    // by one full period, so an early start does not pull the schedule forward.
    if (t + kEarlyStartNs >= ctx.nextDueNs) {
      ctx.nextDueNs += ctx.periodNs;
      const uint64_t now = EcatTimerNsGetCurTimeStampEx();
      run_job(l);
      EcatMasterThreadCalcStatistics(l.thread, now);
      if (mailbox) EcatMasterCallMailboxTimerExtCtrlFunc(l.master);
      // Read again because the job took time; the sleep below must count from now.
      t = EcatGetSystemTimeNs(l.driver);
    }
    const int64_t d = static_cast<int64_t>(ctx.nextDueNs - t);
    // Late: drop the periods that passed entirely, then pause. Without the pause a real-time
    // thread that is late on every pass would never sleep and would keep lower priorities off its
    // CPU. The due time is not ahead afterwards, so the next pass runs the job.
    if (d < 0) {
      skip_missed(ctx.nextDueNs, d, ctx.periodNs);
      EcatTimerNsSleep(kLatePauseNs);
      continue;
    }
    // Due exactly now, so there is nothing to sleep for.
    if (d == 0) continue;
    // Rounds up to whole microseconds, so the sleep asked for never ends before the due time: 1
    // becomes 1000, 1000 stays, 1001 becomes 2000.
    EcatTimerNsSleep((static_cast<uint64_t>(d) + 999) / 1000 * 1000);
    // Asked again after the sleep, so an exit wished for meanwhile ends the loop before another
    // job. The stop flag is checked by the loop condition.
    if (exit_requested(l)) break;
  }
  end(l, function, last_line);
}

void* thread_entry_m(void* argument) {
  run_soft_loop(loop_of(argument), true, "thread_entry_m", 133, 161);
  return nullptr;
}

void* thread_entry_l(void* argument) {
  run_soft_loop(loop_of(argument), false, "thread_entry_l", 179, 206);
  return nullptr;
}

// ---- set-up ----------------------------------------------------------------

enum class Prepared { ok, no_memory, no_period };

// Fills the start block and gives the record a fresh context; picks the loop.
Prepared prepare(EcatMasterThreadJobFn job, EcatMasterThreadExitFn exit_test, tagEcatMaster* master,
                 tagEcatMasterThread* thread, uint32_t priority, Entry* entry) {
  // The thread receives the address of this block inside the record, so the record must neither
  // move nor go away while the thread runs.
  thread->start = tagEcatMasterThreadStart{master, job, exit_test, thread, priority};
  auto* ctx = new (std::nothrow) tagEcatMasterThreadContext;
  if (ctx == nullptr) return Prepared::no_memory;
  tagEcatDriver* driver = master != nullptr ? master->driver : nullptr;
  const auto zero = static_cast<uint64_t>(EcatGetSystemTimeNsZero(driver, master != nullptr ? master->cycleTimeNs : 0));
  ecat_debug_line("EcatMasterThreadCreate", 270, "Ecat Thread(%d) zero tick is: %lld", static_cast<int>(priority),
             static_cast<long long>(zero));
  ctx->nextDueNs = zero;
  switch (thread->kind) {
    case ECAT_MASTER_THREAD_KIND_HIGH:
      ctx->kind = ECAT_MASTER_THREAD_KIND_HIGH;
      if (thread->cycleTimeUs == 0) {
        // A high thread without a cycle takes the master's auto-recovery timeout, times 1000 as
        // microseconds: 20 gives 20,000 us, a period of 20,000,000 ns. The value is written back
        // to the record; if it is 0 too, the period is the default of 100 ms.
        thread->cycleTimeUs = EcatMasterGetAutoRecoveryTimeoutEx(master) * 1000u;
        ctx->periodNs = thread->cycleTimeUs != 0 ? uint64_t{thread->cycleTimeUs} * 1000u : kDefaultHighPeriodNs;
      } else {
        ctx->periodNs = uint64_t{thread->cycleTimeUs} * 1000u;
      }
      *entry = thread_entry_h;
      break;
    case ECAT_MASTER_THREAD_KIND_MID:
      ctx->kind = ECAT_MASTER_THREAD_KIND_MID;
      ctx->periodNs = uint64_t{thread->cycleTimeUs} * 1000u;
      *entry = thread_entry_m;
      break;
    // Any kind other than high and mid runs as low.
    default:
      ctx->kind = ECAT_MASTER_THREAD_KIND_LOW;
      ctx->periodNs = uint64_t{thread->cycleTimeUs} * 1000u;
      *entry = thread_entry_l;
      break;
  }
  // A zero period would spin the loop and divide by zero when it is late.
  if (ctx->periodNs == 0) {
    // Reached by mid and low threads with a cycle of 0; a high thread has its default.
    // thread->context has not been touched yet.
    delete ctx;
    return Prepared::no_period;
  }
  // The first job is due one period after the zero tick. With the zero tick at 13 ms and a period
  // of 4 ms, that is 17 ms.
  ctx->nextDueNs += ctx->periodNs;
  thread->context = ctx;
  return Prepared::ok;
}

// Destroys the attributes on every return path. Make one only after pthread_attr_init succeeded;
// it keeps a reference, so the attributes must outlive it.
class AttrGuard {
 public:
  explicit AttrGuard(pthread_attr_t& attr) : attr_(attr) {}
  ~AttrGuard() { pthread_attr_destroy(&attr_); }
  AttrGuard(const AttrGuard&) = delete;
  AttrGuard& operator=(const AttrGuard&) = delete;

 private:
  pthread_attr_t& attr_;
};

}  // namespace

namespace {

// Creations left until the refused one; 0 refuses none.
std::atomic<uint32_t> g_refused_creation{0};

// Counts a creation down to the one a test refuses.
bool creation_refused() {
  // Set to 3, the calls answer no, no, yes, and then no again since 0 is never counted down. A
  // failed exchange reloads `left`, so two threads creating at once cannot both take the same
  // count.
  uint32_t left = g_refused_creation.load(std::memory_order_relaxed);
  while (left != 0 && !g_refused_creation.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left == 1;
}

}  // namespace

namespace ravn::threads {

void refuse_creation(uint32_t nth) { g_refused_creation.store(nth, std::memory_order_relaxed); }


// Puts the calling thread back to the normal policy. Nothing happens if it already has it or its
// policy cannot be read.
void leave_real_time() {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy == SCHED_OTHER) return;
  // SCHED_OTHER accepts no priority but 0.
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

// Returns 0 or the first error; once a step failed the later ones are skipped.
int set_sched_attributes(pthread_attr_t* attr, bool fifo, int priority, const cpu_set_t* cpus) {
  // EcatMasterThreadDestroy joins the thread, which a detached one would not allow.
  int rc = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_JOINABLE);
  // Without this the new thread inherits its creator's scheduling and the policy and priority
  // below are ignored.
  if (rc == 0) rc = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  if (rc == 0 && fifo) {
    sched_param param{};
    param.sched_priority = priority;
    // The policy goes first: glibc checks the priority against the range of the policy already
    // set, and the default policy would refuse a real-time one.
    rc = pthread_attr_setschedpolicy(attr, SCHED_FIFO);
    if (rc == 0) rc = pthread_attr_setschedparam(attr, &param);
  }
  if (rc == 0 && cpus != nullptr) rc = pthread_attr_setaffinity_np(attr, sizeof(*cpus), cpus);
  return rc;
}

// Runs the loop on the calling thread and returns 1 once the exit test or the stop flag ended it,
// 0 if it could not be prepared. No thread id is ever set, so this context must not be given to
// EcatMasterThreadDestroy, which would join it. The caller leaves here without real-time
// scheduling, because the loop's end drops it.
uint32_t run_inline(EcatMasterThreadJobFn job, EcatMasterThreadExitFn exit_test, tagEcatMaster* master,
                    tagEcatMasterThread* thread, uint32_t priority) {
  if (thread == nullptr) return 0;
  Entry entry = nullptr;
  if (prepare(job, exit_test, master, thread, priority, &entry) != Prepared::ok) return 0;
  entry(&thread->start);
  delete thread->context;
  thread->context = nullptr;
  return 1;
}

}  // namespace ravn::threads

extern "C" {

// Call before creation: prepare reads kind and cycle once, so a running thread keeps its period. A
// cycle of 0 is accepted here, but creation then refuses mid and low threads.
RAVN_EXPORT EcatResult EcatMasterThreadSetParams(tagEcatMasterThread* thread, uint16_t tag, uint16_t kind,
                                                 uint32_t cycleTimeUs) {
  if (thread == nullptr) return ECAT_E_INVALIDPOINTER;
  thread->tag = tag;
  thread->kind = kind;
  thread->cycleTimeUs = cycleTimeUs;
  return ECAT_S_OK;
}

// Returns 1 when the thread runs, 0 on any failure. Attributes are checked before the context is
// allocated, so those failures have nothing to free.
RAVN_EXPORT uint32_t EcatMasterThreadCreate(EcatMasterThreadJobFn job, EcatMasterThreadExitFn exitTest,
                                            tagEcatMaster* master, tagEcatMasterThread* thread, uint32_t priority,
                                            uint32_t stackSize, uint32_t cpu) {
  static const char* const kFn = "EcatMasterThreadCreate";
  if (thread == nullptr) return 0;
  thread->start = tagEcatMasterThreadStart{master, job, exitTest, thread, priority};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    ecat_debug_line(kFn, 239, "pthread_attr_init failed: ret=%d", rc);
    return 0;
  }
  AttrGuard guard(attr);
  // Fails for sizes below the system's minimum, so 0 does not mean a default stack.
  rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc != 0) {
    ecat_debug_line(kFn, 244, "pthread_attr_setstacksize failed: ret=%d", rc);
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < kMaxBoundCpu) {
    CPU_SET(cpu, &set);
    ecat_debug_line(kFn, 259, "thread cpu affinity: %d", static_cast<int>(cpu));
  }
  if (ravn::threads::set_sched_attributes(&attr, true, static_cast<int>(priority), cpu < kMaxBoundCpu ? &set : nullptr) !=
      0)
    return 0;
  Entry entry = nullptr;
  switch (prepare(job, exitTest, master, thread, priority, &entry)) {
    case Prepared::ok:
      break;
    case Prepared::no_memory:
      ecat_debug_line(kFn, 263, "EcatMalloc failed");
      return 0;
    case Prepared::no_period:
      return 0;
  }
  tagEcatMasterThreadContext* ctx = thread->context;
  // thread->context is already set, as the new thread may run before this call returns. For the
  // same reason the loops use pthread_self() and not ctx->id. A refused creation answers EAGAIN,
  // as a lack of resources would, and takes the same failure path.
  rc = creation_refused() ? EAGAIN : pthread_create(&ctx->id, &attr, entry, &thread->start);
  if (rc != 0) {
    ecat_debug_line(kFn, 297, "pthread_create failed: ret=%d", rc);
    // Cleared so the record does not point at the freed context.
    thread->context = nullptr;
    delete ctx;
    return 0;
  }
  ecat_debug_line(kFn, 300, "pthread_create succeeded");
  return 1;
}

// Stops the thread, waits for it and clears the caller's pointer, so a second call does nothing.
// It blocks until the loop notices the flag, which can take a running job plus a wait. Do not call
// it from the thread itself, which cannot join itself.
RAVN_EXPORT void EcatMasterThreadDestroy(tagEcatMasterThreadContext** context) {
  if (context == nullptr) return;
  tagEcatMasterThreadContext* ctx = *context;
  if (ctx != nullptr) {
    ecat_debug_line("EcatMasterThreadDestroy", 322, "+++ ctx=%p", static_cast<void*>(ctx));
    ctx->stop.store(1, std::memory_order_release);
    // The loop uses the context up to its end, so the join must come before the delete.
    pthread_join(ctx->id, nullptr);
    ecat_debug_line("EcatMasterThreadDestroy", 329, "--- ctx=%p", static_cast<void*>(ctx));
    delete ctx;
  }
  *context = nullptr;
}

// 1 from the loop's start until its end; still 0 just after a successful creation if the thread
// has not got that far.
RAVN_EXPORT uint8_t EcatMasterThreadIsStarted(tagEcatMasterThread* thread) {
  if (thread == nullptr) return 0;
  return std::atomic_ref<uint8_t>(thread->started).load(std::memory_order_acquire);
}

RAVN_EXPORT uint64_t EcatMasterThreadGetCurrentThreadId(void) { return static_cast<uint64_t>(pthread_self()); }

// Called by the loop with each job's start time. The first call only remembers it; starts at 100,
// 1100 and 2300 then give intervals 1000 and 1200: minimum 1000, maximum 1200, average 1100.
RAVN_EXPORT void EcatMasterThreadCalcStatistics(tagEcatMasterThread* thread, uint64_t nowNs) {
  if (thread == nullptr || thread->context == nullptr) return;
  tagEcatMasterThreadContext& ctx = *thread->context;
  if (ctx.previousStartNs != 0) {
    const uint64_t d = nowNs - ctx.previousStartNs;
    const uint64_t minimum = load_stat(thread->intervalMinNs);
    // 0 stands for "no minimum yet", so the first interval is taken whatever its length.
    if (minimum == 0 || minimum > d) store_stat(thread->intervalMinNs, d);
    if (d > load_stat(thread->intervalMaxNs)) store_stat(thread->intervalMaxNs, d);
    // An average of 0 means none yet, or that the field was cleared: sum and count restart from
    // this interval.
    if (load_stat(thread->intervalAvgNs) == 0) {
      ctx.intervalSum = d;
      ctx.intervalCount = 1;
      store_stat(thread->intervalAvgNs, d);
    } else {
      ctx.intervalSum += d;
      ctx.intervalCount += 1;
      store_stat(thread->intervalAvgNs, ctx.intervalSum / ctx.intervalCount);
    }
  }
  ctx.previousStartNs = nowNs;
}

}  // extern "C"
