// The master's system time (the network driver's clock plus an offset kept
// in a three-slot ring), the cycle-aligned time zero, the clock filter, the
// wait for the next cycle, and the driver's timing statistics with their
// report. A null driver (a master before connect) runs on the OS layer's
// monotonic clock.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "osal/drv_internal.h"
#include "ravn/master/osal.h"
#include "osal/osal_clock.h"

namespace {

// A maximum starts far below, and a minimum far above, any ordinary sample, so the first sample
// replaces it. A field without a sample shows this start value in the report.
constexpr int32_t kMaxStart = -2'000'000'001;
constexpr int32_t kMinStart = 2'000'000'001;
// The first nine updates after the counter starts are left out of the statistics.
constexpr uint32_t kSkippedUpdates = 9;
// In microseconds, so 111 seconds. A longer gap, such as one measured from a last update of 0, is
// entered as kJitterReplacement instead.
constexpr int32_t kJitterCap = 111'000'000;
constexpr int32_t kJitterReplacement = 10;
// The wait loop ends once this much or less is left, rather than risk sleeping past the target.
constexpr int64_t kWakeMarginNs = 30'000;
constexpr uint64_t kStopSliceNs = 10'000'000;
constexpr uint64_t kReportWakeNs = 500'000'000;
constexpr uint64_t kReportStepNs = 10'000'000;
constexpr uint64_t kReportPeriodNs = 1'999'999'999;
// The weights are 63/64 and 1/64 and add up to 1, so a steady error is approached but not
// exceeded. From 0, a constant error of 6400 gives 100 after one update and 198.4375 after two.
constexpr double kFilterKeep = 0.984375;
constexpr double kFilterTake = 0.015625;

// Value and slot index of the same publication, kept together because fnSetWakeup receives both.
struct Offset {
  int64_t value;
  uint32_t index;
};

// Reads until the index is the same before and after the slot: a
// publication in between never tears the value.
Offset current_offset(EcatDrvManage* m) {
  std::atomic_ref<uint32_t> index(m->offset_index);
  uint32_t i = index.load(std::memory_order_acquire);
  for (;;) {
    const int64_t value = std::atomic_ref<int64_t>(m->offsets[i % 3]).load(std::memory_order_relaxed);
    const uint32_t again = index.load(std::memory_order_acquire);
    if (again == i) return Offset{value, i};
    i = again;
  }
}

// Single writer: the slot first, then the index that makes it current.
void publish_offset(EcatDrvManage* m, int64_t value) {
  // The relaxed load is enough, as the single writer reads back its own index. The release store
  // makes the slot's new value visible to a reader that sees the new index; after slot 2 comes
  // slot 0.
  std::atomic_ref<uint32_t> index(m->offset_index);
  const uint32_t next = (index.load(std::memory_order_relaxed) + 1) % 3;
  std::atomic_ref<int64_t>(m->offsets[next]).store(value, std::memory_order_relaxed);
  index.store(next, std::memory_order_release);
}

uint64_t hardware_time(EcatDrvManage* m) {
  auto* read = std::atomic_ref<uint64_t (*)(void*)>(m->driver.fnGetSystemTimeNs).load(std::memory_order_acquire);
  // Before the first open binds a network driver its clock is the OS clock.
  return read != nullptr ? read(m->driver.context) : ravn::osal::active_clock().monotonic_ns();
}

// The default offset is a share of the cycle that grows with it: 250,000 ns gives 40 percent, or
// 100,000, and 1,000,000 ns gives half. From 20,000,002 ns up it is fixed at 10,000,000, which is
// where the half has arrived by then.
int32_t pdo_offset_for(uint64_t cycle) {
  uint64_t percent = 50;
  if (cycle < 100'000)
    percent = 30;
  else if (cycle < 500'000)
    percent = 40;
  else if (cycle < 1'000'000)
    percent = 45;
  else if (50 * cycle > 1'000'000'099)
    return 10'000'000;
  return static_cast<int32_t>(cycle * percent / 100);
}

template <class T>
void keep_min(T& field, T value) {
  if (value < stat_load(field)) stat_store(field, value);
}
template <class T>
void keep_max(T& field, T value) {
  if (value > stat_load(field)) stat_store(field, value);
}

// The accumulator sums the run times of one report period, and the maximum keeps the largest such
// sum, not the longest single run.
void add_to(int32_t& accumulator, int32_t& maximum, int32_t value) {
  const int32_t sum = stat_load(accumulator) + value;
  stat_store(accumulator, sum);
  keep_max(maximum, sum);
}

// Clears what the report shows for the current period. The values for the whole run, such as
// run_max and cpu_max, stay.
void restart_period(EcatDrvTimingStats* s) {
  for (EcatDrvThreadStats& t : s->thread) {
    stat_store(t.run_max_period, kMaxStart);
    stat_store(t.jitter_min_period, kMinStart);
    stat_store(t.cpu, 0);
  }
  stat_store(s->period_min_period, kMinStart);
  stat_store(s->period_max_period, kMaxStart);
  stat_store(s->cpu, 0);
  stat_store(s->dc_adjust_min, kMinStart);
  stat_store(s->dc_adjust_max, kMaxStart);
}

// The deviation is positive when the sleep took longer than asked: 900 requested and 960 slept
// give 60.
void record_sleep(EcatDrvTimingStats* s, int32_t requested_us, int32_t slept_us) {
  const int32_t deviation = slept_us - requested_us;
  stat_store(s->sleep, requested_us);
  keep_min(s->sleep_min, requested_us);
  stat_store(s->sleep_deviation, deviation);
  keep_min(s->sleep_deviation_min, deviation);
  keep_max(s->sleep_deviation_max, deviation);
}

uint64_t monotonic_now() { return EcatTimerNsGetCurTimeStampEx(); }

// The stop of the master this driver serves: waits of its threads give up.
bool stop_requested(EcatDrvManage* m) {
  // Without a master there is nobody to ask for a stop, so the wait runs its full length.
  tagEcatMaster* master = m->master;
  return master != nullptr && std::atomic_ref<uint8_t>(master->stopRequest).load(std::memory_order_acquire) != 0;
}

// Sleeps `ns` in slices so that a stop is seen within one; false when it was.
bool sleep_unless_stopped(EcatDrvManage* m, uint64_t ns) {
  // 25 ms are slept as 10, 10 and 5, with a look at the stop flag before each slice. The check
  // after the loop catches a stop that came during the last one.
  while (ns != 0) {
    if (stop_requested(m)) return false;
    const uint64_t slice = std::min(ns, kStopSliceNs);
    EcatTimerNsSleep(slice);
    ns -= slice;
  }
  return !stop_requested(m);
}

// Microseconds times 1000 are nanoseconds, times 100 percent: 200,000 us in 2,000,000,000 ns make
// 10. The product is formed in 64 bits, and an empty span gives 0 instead of a division by zero.
int load_percent(int32_t accumulated_us, uint64_t ns) {
  return ns != 0 ? static_cast<int>(static_cast<int64_t>(accumulated_us) * 100'000 / static_cast<int64_t>(ns)) : 0;
}

uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }

void print_report(EcatDrvManage* m) {
  EcatDrvTimingStats* s = &m->rx.timing;
  const uint64_t monotonic = monotonic_now();
  const uint64_t system = ecat_drv_system_time(m);
  const uint64_t reference = stat_load(s->dc_reference);
  const uint64_t last_update = stat_load(s->last_update_ns);
  // The span runs from the last print to the last update, which is the time the cpu accumulators
  // were filled in, and not up to the present moment.
  const uint64_t span = last_update - stat_load(s->last_print_ns);
  EcatDrvThreadStats& tx = s->thread[0];
  EcatDrvThreadStats& rx = s->thread[1];
  printf(
      "[TOLV] thread state, sys_clock:%08X%08X, local_clock:%08X%08X\r\n"
      "dc adjust:  ref-clock: %08X%08X, stat curr: [%d, %d], curr: %d, is sync: %d, has lost: %d\r\n"
      "cpu usage:  curr: %d%%, max: %d%%\r\n"
      "TX thread:  run         stat=[%dus, %dus, %dus], curr=[%dus, %dus]\r\n"
      "            jitter      stat=[%dus, %dus], curr=[%dus, %dus]\r\n"
      "            usleep      min=%dus, curr=%dus, deviation=[%dus, %dus]\r\n"
      "            cpu         usage: %d%%, max: %d%%\r\n"
      "            tx remain   min: %dus, curr=%dus\r\n"
      "RX thread:  run         total=[%dus, %dus, %dus], run curr=[%dus, %dus]\r\n"
      "            cpu         usage: %d%%, max: %d%%\r\n\r\n",
      hi(monotonic), lo(monotonic), hi(system), lo(system), hi(reference), lo(reference),
      stat_load(s->dc_adjust_min), stat_load(s->dc_adjust_max), stat_load(s->dc_adjust),
      static_cast<int>(stat_load(s->dc_synchronised)), static_cast<int>(stat_load(s->dc_lost)),
      load_percent(stat_load(s->cpu), span), load_percent(stat_load(s->cpu_max), span), stat_load(tx.jitter_min),
      stat_load(tx.jitter_max), stat_load(tx.run_max), stat_load(tx.jitter_min_period), stat_load(tx.run_max_period),
      stat_load(s->period_min), stat_load(s->period_max), stat_load(s->period_min_period),
      stat_load(s->period_max_period), stat_load(s->sleep_min), stat_load(s->sleep),
      stat_load(s->sleep_deviation_min), stat_load(s->sleep_deviation_max), load_percent(stat_load(tx.cpu), span),
      load_percent(stat_load(tx.cpu_max), span), stat_load(s->remain_min), stat_load(s->remain),
      stat_load(rx.jitter_min), stat_load(rx.jitter_max), stat_load(rx.run_max), stat_load(rx.jitter_min_period),
      stat_load(rx.run_max_period), load_percent(stat_load(rx.cpu), span), load_percent(stat_load(rx.cpu_max), span));
  fflush(stdout);
  // The next period starts where this one's span ended: last_print_ns takes the update time read
  // above, not the time of printing.
  restart_period(s);
  stat_store(s->last_print_ns, last_update);
}

// The receive handle is the manager's first field.
EcatDrvManage* manager_of_handle(EcatDrvRxHandle* handle) { return reinterpret_cast<EcatDrvManage*>(handle); }

}  // namespace

// The signed offset is added modulo 2^64, so a negative one sets the time back: an offset of -600
// on a hardware time of 1000 gives 400.
uint64_t ecat_drv_system_time(EcatDrvManage* manage) {
  return static_cast<uint64_t>(current_offset(manage).value) + hardware_time(manage);
}

// Sets the whole-run values and, through restart_period, those of the period. The update counter
// is left alone, so the first updates are not skipped again after a reset.
void ecat_drv_statistics_reset(EcatDrvTimingStats* s) {
  stat_store(s->valid, 0);
  stat_store(s->last_update_ns, 0);
  stat_store(s->last_print_ns, 0);
  stat_store(s->dc_reference, 0);
  stat_store(s->dc_adjust, 0);
  stat_store(s->dc_synchronised, 0);
  stat_store(s->dc_lost, 0);
  stat_store(s->cpu_max, kMaxStart);
  for (EcatDrvThreadStats& t : s->thread) {
    stat_store(t.run_max, kMaxStart);
    stat_store(t.jitter_min, kMinStart);
    stat_store(t.jitter_max, kMaxStart);
    stat_store(t.cpu_max, kMaxStart);
  }
  stat_store(s->period_min, kMinStart);
  stat_store(s->period_max, kMaxStart);
  stat_store(s->previous_cycle_start_ns, 0);
  stat_store(s->sleep_min, kMinStart);
  stat_store(s->sleep, 0);
  stat_store(s->sleep_deviation_min, kMinStart);
  stat_store(s->sleep_deviation_max, kMaxStart);
  stat_store(s->sleep_deviation, 0);
  stat_store(s->remain_min, kMinStart);
  stat_store(s->remain, 0);
  restart_period(s);
}

// Thread 0 is the sender; any other number counts as the receiver. The run time reaches from
// cycle_start_ns to this call, so the caller must call it at the end of its work.
void ecat_drv_statistics_update(EcatDrvTimingStats* s, uint32_t thread, uint64_t cycle_start_ns,
                                int64_t sync_difference_ns) {
  const uint32_t updates = stat_load(s->updates) + 1;
  stat_store(s->updates, updates);
  if (updates <= kSkippedUpdates) return;
  const uint64_t now = monotonic_now();
  const auto run = static_cast<int32_t>(static_cast<int64_t>(now - cycle_start_ns) / 1000);
  int32_t jitter = 0;
  if (thread == 0) {
    // It is the sender's update that starts a new measurement. When statistics are switched off
    // both threads clear `valid`, so switching them on again begins with fresh values.
    if (stat_load(s->valid) == 0) {
      ecat_drv_statistics_reset(s);
      stat_store(s->last_print_ns, now);
      stat_store(s->valid, 1);
    }
    const auto remain = static_cast<int32_t>(sync_difference_ns / 1000);
    keep_min(s->remain_min, remain);
    stat_store(s->remain, remain);
  } else {
    // Both threads write last_update_ns, so this gap is the time since whichever of them was
    // entered last, not strictly since the previous receive.
    const int64_t gap = static_cast<int64_t>(cycle_start_ns - stat_load(s->last_update_ns)) / 1000;
    jitter = gap > kJitterCap ? kJitterReplacement : static_cast<int32_t>(gap);
  }
  stat_store(s->last_update_ns, cycle_start_ns);
  EcatDrvThreadStats& t = s->thread[thread == 0 ? 0 : 1];
  add_to(s->cpu, s->cpu_max, run);
  add_to(t.cpu, t.cpu_max, run);
  keep_max(t.run_max, run);
  keep_min(t.jitter_min, jitter);
  keep_max(t.jitter_max, jitter);
  keep_max(t.run_max_period, run);
  keep_min(t.jitter_min_period, jitter);
  if (thread == 0) {
    const uint64_t previous = stat_load(s->previous_cycle_start_ns);
    // A period needs two cycle starts. After a reset the previous one is 0, and the first cycle
    // just leaves its start behind.
    if (previous != 0) {
      const auto period = static_cast<int32_t>(static_cast<int64_t>(cycle_start_ns - previous) / 1000);
      keep_min(s->period_min, period);
      keep_max(s->period_max, period);
      keep_min(s->period_min_period, period);
      keep_max(s->period_max_period, period);
    }
    stat_store(s->previous_cycle_start_ns, cycle_start_ns);
  }
}

// Looks every half second whether a report is due, sleeping in 10 ms steps so that a stop is
// noticed quickly.
void* ecat_drv_statistics_print_thread(void* record) {
  auto* self = static_cast<EcatOsalThread*>(record);
  auto* h = static_cast<EcatDrvRxHandle*>(self->context);
  EcatDrvTimingStats* s = &h->timing;
  ECAT_DRV_DEBUG("+++, thread prio: %d", static_cast<int>(h->statistics_priority));
  while (!ecat_osal_thread_stopping(self)) {
    // Real time, not the injectable clock: the report paces itself on the wall of the process.
    for (uint64_t slept = 0; slept < kReportWakeNs && !ecat_osal_thread_stopping(self); slept += kReportStepNs)
      ravn::osal::system_clock().sleep_ns(kReportStepNs);
    // The age is measured by the last update and not by the present time, so once the updates
    // cease no further report is printed.
    if (stat_load(s->valid) != 0 && (ecat_debug_mask() & kEcatDbgStatistics) != 0 &&
        stat_load(s->last_update_ns) - stat_load(s->last_print_ns) > kReportPeriodNs)
      print_report(manager_of_handle(h));
  }
  return nullptr;
}

extern "C" {

RAVN_EXPORT uint64_t EcatGetSystemTimeNs(tagEcatDriver* driver) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  return m != nullptr ? ecat_drv_system_time(m) : ravn::osal::active_clock().monotonic_ns();
}

RAVN_EXPORT void EcatSetSystemTimeNs(tagEcatDriver* driver, uint64_t ns) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr) return;
  // The offset is whatever the hardware time lacks to the wanted time, and may be negative. The
  // filter is emptied and the accumulated offset set to the same value, so that
  // EcatTimerUpdateClock goes on from here and not from the old time.
  const auto offset = static_cast<int64_t>(ns - hardware_time(m));
  m->filtered_drift = 0;
  m->accumulated_offset = static_cast<double>(offset);
  publish_offset(m, offset);
}

// Fixes the cycle-aligned start time once per driver and settles the values that depend on the
// cycle on the way.
RAVN_EXPORT int64_t EcatGetSystemTimeNsZero(tagEcatDriver* driver, uint64_t cycleNs) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr) {
    const uint64_t now = EcatGetSystemTimeNs(nullptr);
    // The boundary lies strictly after now: with a cycle of 100, both 1000 and 1050 give 1100.
    return static_cast<int64_t>(cycleNs == 0 ? now : (now / cycleNs + 1) * cycleNs);
  }
  // deliver_cyclic takes its break threshold from this cycle.
  std::atomic_ref<uint64_t>(m->rx.cycle_ns).store(cycleNs, std::memory_order_relaxed);
  int32_t& offset = m->config.pdo_tx_offset_ns;
  // A negative offset means none was chosen, so it is derived from the cycle. A given one is cut
  // to at most one cycle.
  if (offset < 0)
    offset = pdo_offset_for(cycleNs);
  else if (static_cast<uint64_t>(offset) > cycleNs)
    offset = static_cast<int32_t>(cycleNs);
  // The ratio is in thousandths of the cycle: 5 with a cycle of 1,000,000 ns allows 5,000 ns per
  // update. A limit that is already set is kept.
  if (m->max_adjust_ns == 0)
    m->max_adjust_ns = static_cast<int64_t>(m->config.dc_max_adj_ratio) * static_cast<int64_t>(cycleNs) / 1000;
  // Later calls get the time zero of the first, even with another cycle, so threads that ask
  // separately share one grid.
  if (m->time_zero_ns != 0) return static_cast<int64_t>(m->time_zero_ns);
  const uint64_t now = ecat_drv_system_time(m);
  const int64_t boundary = cycleNs == 0 ? 0 : static_cast<int64_t>(cycleNs * (1 + now / cycleNs));
  // With a cycle of 1,000,000, an offset of 500,000 and the time at 5,300,000, the boundary is
  // 6,000,000 and the result 5,500,000. Later in the same cycle, at 5,800,000, the result is the
  // same and already lies in the past. A cycle of 0 gives 0, which also leaves time zero unset.
  const int64_t zero = boundary - offset;
  m->time_zero_ns = static_cast<uint64_t>(zero);
  return zero;
}

// A driver with its own function answers for itself. Otherwise this is the time the last
// EcatTimeForSynchAdd stored.
RAVN_EXPORT int64_t EcatGetTimeForSynchronization(tagEcatDriver* driver) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr) return static_cast<int64_t>(EcatGetSystemTimeNs(nullptr));
  if (m->driver.fnGetTimeForSynchronization != nullptr)
    return m->driver.fnGetTimeForSynchronization(m->driver.context);
  return std::atomic_ref<int64_t>(m->time_for_synchronization).load(std::memory_order_relaxed);
}

// Steers the system time after the reference clock. With `filter` set the error is limited and
// smoothed; without it the whole error is taken as one step.
RAVN_EXPORT void EcatTimerUpdateClock(tagEcatDriver* driver, uint64_t reference, int64_t error_ns, uint8_t filter,
                                      int8_t apply) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr) return;
  if (filter != 0) {
    // The limit keeps one wild measurement from pulling the filter away. While max_adjust_ns is
    // still 0, a filtered error counts as 0.
    const int64_t clamped = std::clamp(error_ns, -m->max_adjust_ns, m->max_adjust_ns);
    m->filtered_drift = kFilterKeep * m->filtered_drift + kFilterTake * static_cast<double>(clamped);
  } else {
    m->filtered_drift = static_cast<double>(error_ns);
  }
  EcatDrvTimingStats* s = &m->rx.timing;
  if (stat_load(s->valid) != 0) {
    const auto adjust = static_cast<int32_t>(m->filtered_drift);
    stat_store(s->dc_reference, reference);
    keep_min(s->dc_adjust_min, adjust);
    keep_max(s->dc_adjust_max, adjust);
    stat_store(s->dc_adjust, adjust);
    stat_store(s->dc_synchronised, filter);
    // Once set, this stays until the statistics are reset, so a report shows that synchronisation
    // was lost even after it came back.
    if (filter == 0) stat_store(s->dc_lost, 1);
  }
  // Without `apply` the filter and the statistics follow the error, but the clock is left as it
  // is.
  if (apply == 0) return;
  // Kept as a double so that parts of a nanosecond add up: a drift of 0.25 moves the published
  // offset by 1 ns after four updates.
  m->accumulated_offset += m->filtered_drift;
  // An unfiltered error is a step: applied once. Left in the filter it would be
  // added again, decaying, on every following update, some 64 times in all.
  if (filter == 0) m->filtered_drift = 0;
  const auto offset = static_cast<int64_t>(m->accumulated_offset);
  publish_offset(m, offset);
  if (m->driver.fnUpdateClock != nullptr)
    m->driver.fnUpdateClock(m->driver.context, reference, offset, std::atomic_ref<uint32_t>(m->offset_index).load());
}

// Waits until the target time, stores the time for synchronisation and then, if no high receive
// thread runs, takes in the waiting frames.
RAVN_EXPORT void EcatTimeForSynchAdd(tagEcatDriver* driver, uint64_t targetNs, int64_t remainingNs) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr) {
    const uint64_t now = EcatGetSystemTimeNs(nullptr);
    if (targetNs > now) EcatTimerNsSleep(targetNs - now);
    return;
  }
  EcatDrvTimingStats* s = &m->rx.timing;
  const bool valid = stat_load(s->valid) != 0;
  std::atomic_ref<int64_t> synchronization(m->time_for_synchronization);
  if (m->driver.fnWaitUntil != nullptr) {
    const uint64_t before = monotonic_now();
    const int64_t woke = m->driver.fnWaitUntil(m->driver.context, targetNs, remainingNs);
    synchronization.store(woke, std::memory_order_relaxed);
    // The wake-up time goes to the driver in its own hardware time, so the offset is taken off
    // again. Value and index come from one publication, so the driver can match them.
    if (m->driver.fnSetWakeup != nullptr) {
      const Offset o = current_offset(m);
      m->driver.fnSetWakeup(m->driver.context, static_cast<uint64_t>(woke - o.value), o.value, o.index);
    }
    if (valid)
      record_sleep(s, static_cast<int32_t>(remainingNs / 1000),
                   static_cast<int32_t>(static_cast<int64_t>(monotonic_now() - before) / 1000));
  } else {
    // The remainder is taken anew from the clock on every pass, so a short
    // sleep is topped up and a long one is not slept twice. The monotonic
    // clock bounds the whole wait by what was asked (and an eighth, so that a
    // clock the DC control slows still reaches its target): a step of the
    // system time back does not lengthen it by the step.
    const uint64_t start = monotonic_now();
    // A target already passed gives a negative difference and so a bound of 0: nothing is slept,
    // but the time is still stored and the receiver drained.
    const int64_t asked = static_cast<int64_t>(targetNs - ecat_drv_system_time(m));
    // 800,000 ns asked allow 900,000 ns of monotonic time.
    const uint64_t bound = asked > 0 ? static_cast<uint64_t>(asked) + static_cast<uint64_t>(asked) / 8 : 0;
    int64_t remaining = remainingNs;
    for (;;) {
      const uint64_t spent = monotonic_now() - start;
      if (spent >= bound) break;
      // The first pass starts from the caller's remainder, later ones from the clock. Both are cut
      // to what is left of the bound, and INT64_MAX keeps that cast from turning negative.
      remaining = std::min(remaining, static_cast<int64_t>(std::min<uint64_t>(bound - spent, INT64_MAX)));
      // Less than a microsecond is not slept; the pass just reads the clock again.
      if (remaining / 1000 > 0) {
        const int64_t requested_us = remaining / 1000;
        const uint64_t before = monotonic_now();
        const bool stopped = !sleep_unless_stopped(m, static_cast<uint64_t>(requested_us) * 1000);
        if (valid)
          record_sleep(s, static_cast<int32_t>(requested_us),
                       static_cast<int32_t>(static_cast<int64_t>(monotonic_now() - before) / 1000));
        // A stop leaves at once: no synchronisation time is stored and the receiver is not
        // drained.
        if (stopped) return;
      }
      remaining = static_cast<int64_t>(targetNs - ecat_drv_system_time(m));
      if (remaining <= kWakeMarginNs) break;
    }
    // Adds back the offset that EcatGetSystemTimeNsZero took off, so for a target on that grid
    // this is the cycle boundary: 5,500,000 plus 500,000 gives 6,000,000.
    const int64_t boundary = static_cast<int64_t>(targetNs) + m->config.pdo_tx_offset_ns;
    synchronization.store(boundary, std::memory_order_relaxed);
    if (m->driver.fnSetWakeup != nullptr) {
      const Offset o = current_offset(m);
      m->driver.fnSetWakeup(m->driver.context, static_cast<uint64_t>(boundary - o.value), o.value, o.index);
    }
  }
  // Single-thread mode: the cyclic thread drains the receiver itself.
  if (m->rx.initialised != 0 && !ecat_drv_rx_high_running(&m->rx)) {
    // Goes on until a step returns something other than ECAT_S_OK, such as the receive function's
    // result when it has no frame. The cyclic callbacks run inside this loop, on the caller's
    // thread.
    while (ecat_drv_rx_step(&m->rx) == ECAT_S_OK) {
    }
  }
}

RAVN_EXPORT void EcatDriverSetStatistics(tagEcatDriver* driver, uint32_t thread, uint64_t cycleStartNs,
                                         int64_t syncDifferenceNs) {
  EcatDrvManage* m = ravn::drv::manager_of(driver);
  if (m == nullptr) return;
  if ((ecat_debug_mask() & kEcatDbgStatistics) == 0) {
    // Marks the values as stale, so that the sender's next update after switching on begins with a
    // reset.
    stat_store(m->rx.timing.valid, 0);
    return;
  }
  ecat_drv_statistics_update(&m->rx.timing, thread, cycleStartNs, syncDifferenceNs);
}

}  // extern "C"
