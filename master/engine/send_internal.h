// Send-path internals shared by the queues, the scheduler, the loggers and
// the answer walk.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/back_off_internal.h"
#include "ravn/master/osal.h"
#include "ravn/master/send_scheduler.h"

namespace ravn::send {

// Holds a named lock for a scope.
class Locked {
 public:
  explicit Locked(tagEcatCriticalSection* lock) : lock_(lock) { EcatEnterCriticalSection(lock_); }
  ~Locked() { EcatLeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

// Frame logger: every step runs under the logger lock and does nothing
// while the logger is off; kNoLogRecord when the item has no valid record.
inline constexpr uint32_t kNoLogRecord = 2;
// The error store's counters: a failed send is a send error, a frame whose
// answer did not come back before its deadline a receive error.
inline constexpr uint16_t kSendErrorCode = 0;
inline constexpr uint16_t kReceiveErrorCode = 1;
enum class LogStep { Assembling, Queueing, Sending, DoneSending, Received, DoneLogging };
// A step while the logger is on (its lock exists).
uint32_t log_step_on(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, LogStep step, uint8_t cyclic);
// The logger's off state is seen inline: every exchange passes several steps.
inline uint32_t log_step(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, LogStep step, uint8_t cyclic) {
  if (logger->lock == nullptr) return kNoLogRecord;
  if (std::atomic_ref<uint8_t>(logger->on).load(std::memory_order_acquire) == 0) return 0;
  return log_step_on(logger, item, step, cyclic);
}
uint32_t log_parsed(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, uint64_t durationNs);
uint32_t log_resend(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, uint8_t cyclic);
void logger_free(tagEcatFrameLogger* logger);

// One step of a wait for a report that the receive thread is finishing. The
// waiter may run at a real-time priority above that thread on the same CPU,
// where a yield hands the CPU to nobody: after a few yields it sleeps.
inline void wait_step(uint32_t step) { ravn::osal::back_off(step, {.spins = 0, .yields = 16}); }

// Wire time of a frame at 100 Mbit/s, preamble, check sequence and gap included.
inline uint64_t wire_time_ns(uint32_t length) { return (length < 60u ? 60u : length) * 80ull + 1920ull; }

// Delayed records (under the acyclic queue lock, taken inside).
tagEcatDelayedFrame* search_delayed(tagEcatSendScheduler* scheduler);
void insert_delayed(tagEcatSendScheduler* scheduler, tagEcatDelayedFrame* record);
void release_delayed(tagEcatSendScheduler* scheduler, tagEcatDelayedFrame* record);

// Polled reception: up to `attempts` frames from the driver into the
// receive path; answers how many came.
uint32_t poll_driver(tagEcatSendScheduler* scheduler, uint32_t attempts);

// Queue steps shared by the scheduler (queue lock held where noted).
bool resend_or_finish(tagEcatSendQueueItem* item, tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler,
                      uint8_t* frame, uint8_t error, uint32_t* reason);  // lock held
void detach_context(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler, void* context);
// Returns once no item of the queue can report into `context` any more: the
// ones still waiting for an answer are finished without a report, and reports
// already running (which may send new frames into it) have ended.
void quiesce_context(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler, void* context);

}  // namespace ravn::send
