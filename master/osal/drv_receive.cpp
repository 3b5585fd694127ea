// The receive handle: the receive step that pulls one frame from the network
// driver, the 32-slot ring of non-cyclic frames, the high and low receive
// threads, and the receive-break monitor with its report.
//
// Cyclic frames (first datagram index 1-64) go to the callback at once, on the
// thread that received them, straight from their ring slot: no copy, no lock,
// no allocation. Everything else waits in the ring for the low thread.
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "osal/drv_internal.h"
#include "osal/osal_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"

namespace {

constexpr int32_t kThreadStack = 1 << 20;
// Bounds how long an idle low thread can go without looking at its stop flag and the debug mask:
// half a second.
constexpr uint64_t kSemaphoreWaitNs = 500'000'000;
constexpr uint64_t kEmptyPauseNs = 200'000;
// Six breaks are reported as they come. After that a break stays silent until more than
// kBreakReportPauseNs has passed since the last report; that one is reported, the count goes back
// to 0 and six more may follow.
constexpr int32_t kReportedBreaks = 6;
constexpr uint64_t kBreakReportPauseNs = 999'999'999;
constexpr uint16_t kNoCounter = 0xFFFF;

// The acquire pairs with the release in publish_index. Whoever sees the write index move also sees
// the frame in its slot, and whoever sees the read index move knows the callback has returned from
// that slot.
uint32_t load_index(uint32_t& index) { return std::atomic_ref<uint32_t>(index).load(std::memory_order_acquire); }
void publish_index(uint32_t& index, uint32_t value) {
  std::atomic_ref<uint32_t>(index).store(value, std::memory_order_release);
}

// The thread record's context must be set to the handle before the thread starts, because the
// entry functions read it first.
EcatDrvRxHandle* handle_of(void* record) {
  return static_cast<EcatDrvRxHandle*>(static_cast<EcatOsalThread*>(record)->context);
}

int current_priority() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return param.sched_priority;
}

void trace_entry(EcatDrvRxHandle* h, const char* trace) {
  const int prio = current_priority();
  EcatMasterSetError(h->master, 1, 0xFFFFFFFFu, trace, reinterpret_cast<void*>(pthread_self()), prio);
  ECAT_DRV_DEBUG("+++, thread prio: %d", prio);
}

// The result of a step is ignored, so a failed receive just leads to the next one. The loop has no
// pause of its own; it runs at the pace of the receive function.
void* rx_thread_high(void* record) {
  EcatDrvRxHandle* h = handle_of(record);
  trace_entry(h, "Thread RX high: pthread:%p, prio=%d");
  auto* self = static_cast<EcatOsalThread*>(record);
  while (!ecat_osal_thread_stopping(self)) ecat_drv_rx_step(h);
  return nullptr;
}

void start_statistics_thread(EcatDrvRxHandle* h) {
  ECAT_DRV_DEBUG("+++");
  h->statistics_thread.context = h;
  const int rc = ecat_osal_start_thread(-1, static_cast<int32_t>(h->statistics_priority), kThreadStack,
                                        ecat_drv_statistics_print_thread, &h->statistics_thread);
  ECAT_DRV_DEBUG("---, started: %d", rc == 0 ? 1 : 0);
}

// True when a post arrived within the wait; false on time-out.
bool wait_for_frame(sem_t* sem) {
  timespec deadline{};
  // Without a deadline the wait counts as a time-out, and the low thread goes round its loop
  // again.
  if (!ravn::osal::monotonic_deadline(kSemaphoreWaitNs, &deadline)) return false;
  // CLOCK_MONOTONIC: a step of the wall clock neither stretches nor cuts the wait.
  const int rc = ravn::osal::retry_eintr([&] { return sem_clockwait(sem, CLOCK_MONOTONIC, &deadline); });
  if (rc != 0) return false;
  ravn::osal::after_clockwait(sem);
  return true;
}

void* rx_thread_low(void* record) {
  EcatDrvRxHandle* h = handle_of(record);
  trace_entry(h, "Thread RX low: pthread:%p, prio=%d");
  auto* self = static_cast<EcatOsalThread*>(record);
  while (!ecat_osal_thread_stopping(self)) {
    if ((ecat_debug_mask() & kEcatDbgStatistics) != 0 && !ecat_osal_thread_running(&h->statistics_thread))
      start_statistics_thread(h);
    // Every queued frame posted once; each frame taken takes its post, so the
    // count never runs ahead of the ring.
    if (!wait_for_frame(&h->wakeup)) continue;
    // Relaxed is enough here: while this thread runs it is the one that moves the read index.
    // reset_ring writes it too, but after both threads were stopped.
    const uint32_t read = std::atomic_ref<uint32_t>(h->read_index).load(std::memory_order_relaxed);
    if (read == load_index(h->write_index)) {
      // A stop request's wake-up, or a post left from before a ring reset.
      EcatTimerNsSleep(kEmptyPauseNs);
      continue;
    }
    // The indexes run on freely and are masked just for the access: with 32 slots, read index 33
    // takes slot 1.
    EcatDrvRxSlot& slot = h->slots[read & (kEcatRxRingSlots - 1)];
    // The callback works directly in the slot. The read index moves after it returns; moved
    // earlier, the receiver could fill the slot again while the callback still reads it.
    h->callback(h->callback_context, slot.frame, slot.length, slot.port);
    publish_index(h->read_index, read + 1);
  }
  return nullptr;
}

// Stops the producer, then the consumer. Callers rely on it before they change the callback, reset
// the ring or destroy the semaphore.
void stop_receive_threads(EcatDrvRxHandle* h) {
  ecat_osal_kill_thread(&h->high);
  if (ecat_osal_thread_running(&h->low)) {
    // Wake the low thread now instead of at the end of its wait.
    std::atomic_ref<uint8_t>(h->low.stop).store(1, std::memory_order_release);
    // The stop flag is set before this post, so that the woken thread finds it. The ring may be
    // empty then, which the low thread treats as a wake-up without a frame.
    sem_post(&h->wakeup);
  }
  ecat_osal_kill_thread(&h->low);
}

// The length in the text is that of the cyclic frame before the gap; the port and the formatted
// datagrams belong to the frame that ended it. A gap of 2,500,000 ns prints as T:2500us.
void report_break(EcatDrvRxHandle* h, uint64_t gap_ns, const EcatDrvRxSlot& slot) {
  int n = snprintf(h->text, sizeof(h->text), "RX-BREAK L:%dB,T:%dus,C:p=%d,cmds=", h->previous_length,
                   static_cast<int>(gap_ns / 1000), slot.port);
  if (n < 0) return;
  // snprintf returns the length it wanted, not what fitted. The cap keeps the append position and
  // the remaining size inside the text buffer.
  n = std::min<int>(n, static_cast<int>(sizeof(h->text)) - 1);
  n += ecat_frame_format(h->text + n, sizeof(h->text) - static_cast<size_t>(n), slot.frame, slot.length);
  if (h->master != nullptr)
    EcatErrorSetErrorSplit(&h->master->error, 4, ECAT_TRACE_LOCATION_MASTER, kNoCounter, h->text,
                           static_cast<uint32_t>(n));
}

// Checks the gap since the previous cyclic frame, then hands the frame on. It runs on whichever
// thread called ecat_drv_rx_step, so the time the callback takes delays the next receive.
void deliver_cyclic(EcatDrvRxHandle* h, EcatDrvRxSlot& slot) {
  uint64_t now = EcatTimerNsGetCurTimeStampEx();
  // A zero last_cyclic_ns means no cyclic frame has come yet, so the first one cannot count as a
  // break.
  if (h->last_cyclic_ns != 0 && now - h->last_cyclic_ns > h->break_threshold_ns) {
    bool report = false;
    if (h->break_count < kReportedBreaks) {
      ++h->break_count;
      report = true;
    } else if (now - h->last_report_ns > kBreakReportPauseNs) {
      h->break_count = 0;
      report = true;
    }
    if (report) {
      report_break(h, now - h->last_cyclic_ns, slot);
      h->last_report_ns = now;
      // Reporting takes time itself. Taking the stamp anew keeps that time out of the next gap,
      // which could otherwise look like a further break.
      now = EcatTimerNsGetCurTimeStampEx();
    }
  }
  const uint64_t cycle = std::atomic_ref<uint64_t>(h->cycle_ns).load(std::memory_order_relaxed);
  // The threshold is worked out at the first cyclic frame, from a ratio in percent: ratio 150 and
  // a cycle of 1,000,000 ns give 1,500,000 ns. With the cycle still 0, the initial threshold
  // stays.
  if (h->last_cyclic_ns == 0 && cycle != 0)
    h->break_threshold_ns =
        static_cast<uint64_t>(static_cast<int64_t>(h->config->rx_drop_error_ratio) * static_cast<int64_t>(cycle) / 100);
  h->previous_length = slot.length;
  h->last_cyclic_ns = now;
  h->callback(h->callback_context, slot.frame, slot.length, slot.port);
  // Done after the callback, so the run time measured from `now` includes it.
  if ((ecat_debug_mask() & kEcatDbgStatistics) != 0)
    ecat_drv_statistics_update(&h->timing, 1, now, 0);
  else
    stat_store(h->timing.valid, 0);
}

// Both threads must be stopped. The leftover posts go with the indexes, or the low thread would
// wake once for each frame that is no longer there.
void reset_ring(EcatDrvRxHandle* h) {
  publish_index(h->read_index, 0);
  publish_index(h->write_index, 0);
  while (sem_trywait(&h->wakeup) == 0) {
  }
}

}  // namespace

// Prepares the handle without starting a thread. The callback is null, so
// ecat_drv_rx_handle_start_thread refuses until ecat_drv_rx_handle_set_callback has given one.
void ecat_drv_rx_handle_init(EcatDrvRxHandle* handle, void* hMaster, tagEcatMaster* master, EcatOsalConfig* config,
                             EcatDrvRecvFn recv, void* recv_context) {
  EcatDrvRxHandle* h = handle;
  h->hMaster = hMaster;
  h->master = master;
  h->recv = recv;
  h->recv_context = recv_context;
  h->config = config;
  h->statistics_context = h;
  h->statistics_priority = 0;
  ecat_osal_init_thread(&h->statistics_thread);
  ecat_osal_init_thread(&h->high);
  ecat_osal_init_thread(&h->low);
  ecat_drv_statistics_reset(&h->timing);
  h->read_index = 0;
  h->write_index = 0;
  sem_init(&h->wakeup, 0, 0);
  h->callback = nullptr;
  h->callback_context = nullptr;
  h->cycle_ns = 0;
  h->previous_length = 0;
  h->last_cyclic_ns = 0;
  h->break_count = 0;
  h->break_threshold_ns = kEcatInitialBreakThresholdNs;
  h->last_report_ns = 0;
  h->text[0] = '\0';
  // This may be null when the recorder cannot be created. Receiving works without it, since
  // ecat_pcap_is_recording answers false for null.
  h->recorder = ecat_pcap_create("ECAT_PCAP_FILE");
  h->initialised = 1;
}

// Starts a capture from the moment the adapter opens, if a size is configured. Adapter "eth0"
// records to "eth0_record.pcap"; a name with a slash in it is no plain file name, so the capture
// then stays in memory.
void ecat_drv_rx_handle_open(EcatDrvRxHandle* handle, const char* adapter) {
  if (handle->initialised == 0 || handle->config->record_max_size == 0) return;
  const std::string file = std::string(adapter) + "_record.pcap";
  ecat_pcap_start(handle->recorder, static_cast<uint32_t>(handle->config->record_max_size), file.c_str(),
                  handle->config->base_thread_prio);
}

EcatResult ecat_drv_rx_handle_set_callback(EcatDrvRxHandle* handle, EcatDrvReceiveCallback callback,
                                           void* context) {
  ECAT_DRV_DEBUG("*** callback=%p, context=%p", reinterpret_cast<void*>(callback), context);
  // Callback and context are two separate stores, so no thread may run between them. The threads
  // are not restarted here: ecat_drv_rx_handle_start_thread has to follow.
  if (handle->initialised != 0) stop_receive_threads(handle);
  handle->callback = callback;
  handle->callback_context = context;
  return ECAT_S_OK;
}

EcatResult ecat_drv_rx_handle_start_thread(EcatDrvRxHandle* handle, uint64_t cycle_ns, int32_t rx_high_prio,
                                           int32_t rx_low_prio, int32_t base_prio, int32_t cpu) {
  EcatDrvRxHandle* h = handle;
  if (h->initialised == 0 || h->callback == nullptr) return ECAT_E_FAIL;
  stop_receive_threads(h);
  EcatOsalConfig* config = h->config;
  // The limit keeps a huge unsigned cycle from turning negative in the cast and being taken for
  // one that is too short.
  const int64_t cycle = static_cast<int64_t>(std::min<uint64_t>(cycle_ns, INT64_MAX));
  // The threads are already stopped at this point, so a refused cycle leaves the handle without
  // receive threads.
  if (cycle < config->main_cycle_min) {
    ECAT_DRV_DEBUG("cycle is error, main:%d, min:%d", static_cast<int>(cycle_ns), config->main_cycle_min);
    return ECAT_E_INVALID_TIME;
  }
  reset_ring(h);
  h->statistics_priority = static_cast<uint32_t>(base_prio);
  // A long cycle gets its own receive thread. For a shorter one the high thread stays off, and
  // EcatTimeForSynchAdd drains the receiver on the cyclic thread after its wait.
  if (cycle > config->single_thread_max_cycle) {
    ECAT_DRV_DEBUG("pdo multi thread, main:%d, max:%d", static_cast<int>(cycle_ns), config->single_thread_max_cycle);
    h->high.context = h;
    const int rc = ecat_osal_start_thread(cpu, rx_high_prio, kThreadStack, rx_thread_high, &h->high);
    ECAT_DRV_DEBUG("ecat_start_thread rx high: ret=%d", rc);
  } else {
    ECAT_DRV_DEBUG("pdo single thread, main:%d, max:%d", static_cast<int>(cycle_ns), config->single_thread_max_cycle);
    const auto cycle32 = static_cast<int32_t>(cycle_ns);
    const auto raised = static_cast<int32_t>(static_cast<int64_t>(config->pdo_tx_offset_ns) + 30'000);
    // Receiving on the cyclic thread moves the offset 30,000 ns up, but not past the cycle:
    // 300,000 becomes 330,000, while 90,000 with a cycle of 100,000 becomes 100,000. The sum is
    // formed in 64 bits so that it cannot overflow before the cut.
    config->pdo_tx_offset_ns = std::min(cycle32, raised);
  }
  h->low.context = h;
  const int rc = ecat_osal_start_thread(cpu, rx_low_prio, kThreadStack, rx_thread_low, &h->low);
  if (rc != 0) {
    ECAT_DRV_DEBUG("ecat_start_thread rx low: ret=%d", rc);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

// A second call returns at once. The semaphore and the recorder go after the threads that use
// them.
void ecat_drv_rx_handle_deinit(EcatDrvRxHandle* handle) {
  if (handle->initialised == 0) return;
  // The low thread starts the statistics thread: stop it first, or it may
  // start one after the statistics thread was stopped.
  stop_receive_threads(handle);
  ecat_osal_kill_thread(&handle->statistics_thread);
  handle->callback = nullptr;
  sem_destroy(&handle->wakeup);
  ecat_pcap_release(handle->recorder);
  handle->recorder = nullptr;
  handle->initialised = 0;
}

bool ecat_drv_rx_high_running(EcatDrvRxHandle* handle) { return ecat_osal_thread_running(&handle->high); }

// One thread at a time may call this, as it is the ring's single producer. A failed receive is
// passed back unchanged, which is what ends the drain loop in EcatTimeForSynchAdd.
EcatResult ecat_drv_rx_step(EcatDrvRxHandle* handle) {
  EcatDrvRxHandle* h = handle;
  const uint32_t write = std::atomic_ref<uint32_t>(h->write_index).load(std::memory_order_relaxed);
  // The unsigned difference stays right when the indexes wrap: write 2 and read 0xFFFFFFFE give 4
  // queued frames. At a difference of 32 the ring is full, and the frame goes into the spare slot
  // behind it.
  const bool in_ring = write - load_index(h->read_index) < kEcatRxRingSlots;
  EcatDrvRxSlot& slot = in_ring ? h->slots[write & (kEcatRxRingSlots - 1)] : h->slots[kEcatRxRingSlots];
  const EcatResult r = h->recv(h->recv_context, slot.frame, kEcatRxFrameBytes, &slot.length, &slot.port);
  if (ECAT_FAILED(r)) return r;
  // The callback, the recorder and the frame check all read up to this length, so it must not pass
  // the slot's buffer.
  slot.length = std::min(slot.length, kEcatRxFrameBytes);
  // Recorded before the frame is sorted, so a frame that a full ring drops still shows up in the
  // capture.
  if (ecat_pcap_is_recording(h->recorder)) ecat_pcap_record(h->recorder, slot.frame, slot.length, slot.port);
  if (ecat_osal_is_ecat_pdo_frame(slot.frame, slot.length) == 0) {
    // A full ring drops it; the spare slot only serves cyclic frames.
    if (in_ring) {
      // Published before the post, so that the woken low thread finds the frame. A cyclic frame is
      // not published at all: its slot is simply filled again by the next step.
      publish_index(h->write_index, write + 1);
      sem_post(&h->wakeup);
    }
    return ECAT_S_OK;
  }
  deliver_cyclic(h, slot);
  return ECAT_S_OK;
}
