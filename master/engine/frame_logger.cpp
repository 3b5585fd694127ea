// Frame logger (a timing record per frame in a ring) and raw frame data
// logging (each frame copied into a caller's buffer for the .emlog writer).
#include <atomic>
#include <cstring>

#include "engine/send_internal.h"
#include "master/master_parts.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/statistics.h"

namespace ravn::send {
namespace {

// Shared by the loggers of all schedulers, each of which has its own lock, hence atomic. The first
// handle given out is 1.
std::atomic<uint32_t> g_handleCounter{0};

// Record times count from the moment the logger was enabled, not from an absolute clock.
uint64_t since_start(const tagEcatFrameLogger* logger) { return EcatTimerNsGetCurTimeStampEx() - logger->startNs; }

// A record belongs to the item only while it sits in the used part of the
// ring, is open and still carries the item's sequence: after a fetch and a
// wrap the slot may hold a newer frame.
tagEcatFrameLogRecord* record_of(tagEcatFrameLogger* logger, const tagEcatSendQueueItem* item) {
  // The capacity test must come before the modulo: logger_free sets the capacity to 0 while items
  // may still carry a sequence.
  if (item->loggerSlot == ECAT_SEND_LOGGER_NONE || logger->capacity == 0) return nullptr;
  const uint32_t slot = item->loggerSlot % logger->capacity;
  // Distance from the oldest record, wrapping round the ring. With capacity 8, tail 6 and count 4
  // the used slots are 6, 7, 0 and 1: slot 1 has age 3 and is used, slot 2 has age 4 and is not.
  const uint32_t age = (slot + logger->capacity - logger->tail) % logger->capacity;
  if (age >= logger->count) return nullptr;
  tagEcatFrameLogRecord* record = &logger->ring[slot];
  // loggerSlot holds the full sequence, not the slot. With capacity 8, sequences 9 and 17 both
  // land in slot 1, and only this comparison tells them apart.
  if (record->open == 0 || record->sequence != item->loggerSlot) return nullptr;
  return record;
}

// Slots are taken in sequence order from head, so the sequence names the
// slot as long as head and sequence advance together.
tagEcatFrameLogRecord* open_record(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, uint8_t cyclic) {
  // An item has at most one open record. One left open would hold up the fetch, which stops at the
  // first open record.
  if (tagEcatFrameLogRecord* old = record_of(logger, item)) old->open = 0;
  item->loggerSlot = ECAT_SEND_LOGGER_NONE;
  // A full ring drops the new record, not the oldest: the frame goes unlogged until a fetch makes
  // room.
  if (logger->count == logger->capacity) return nullptr;
  tagEcatFrameLogRecord* record = &logger->ring[logger->head];
  std::memset(record, 0, sizeof(*record));
  // The slot index must equal sequence mod capacity for the lookup above.
  const uint32_t sequence = logger->nextSequence;
  record->sequence = sequence;
  record->acyclic = cyclic ? 0 : 1;
  // Ports and resend sequence start at all ones because 0, left by the memset, is a valid sequence
  // and could pass for a real value.
  record->sendPort = 0xFFFF;
  record->receivePort = 0xFFFF;
  record->resendSequence = 0xFFFFFFFFu;
  record->sendResult = ECAT_SEND_RESULT_DELAYED;
  record->open = 1;
  item->loggerSlot = sequence;
  logger->nextSequence = sequence + 1;
  logger->head = (logger->head + 1) % logger->capacity;
  ++logger->count;
  return record;
}

// Read without the lock first: a frame costs no lock while the logger is
// off. Written only under the lock.
bool is_on(tagEcatFrameLogger* logger) {
  return std::atomic_ref<uint8_t>(logger->on).load(std::memory_order_acquire) != 0;
}
void set_on(tagEcatFrameLogger* logger, uint8_t on) {
  std::atomic_ref<uint8_t>(logger->on).store(on, std::memory_order_release);
}

struct LoggerLock : Locked {
  explicit LoggerLock(tagEcatFrameLogger* logger) : Locked(logger->lock) {}
};

}  // namespace

// Stamps one step of a frame's life into its record. Returns 0 when the step was recorded or the
// logger is off, kNoLogRecord when the item has no record to write to.
uint32_t log_step_on(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, LogStep step, uint8_t cyclic) {
  LoggerLock lock(logger);
  // Tested under the lock, where the flag cannot change and the ring cannot be freed before the
  // step is written.
  if (!is_on(logger)) return 0;
  tagEcatFrameLogRecord* record = nullptr;
  // Assembling starts a new record each time. Queueing and Sending open one only if the item has
  // none, so a frame that is sent without being assembled again is still logged. The later steps
  // never open one, as they would lack the earlier times.
  if (step == LogStep::Assembling) {
    record = open_record(logger, item, cyclic);
  } else {
    record = record_of(logger, item);
    if (record == nullptr && (step == LogStep::Queueing || step == LogStep::Sending))
      record = open_record(logger, item, cyclic);
  }
  if (record == nullptr) return kNoLogRecord;
  const uint64_t now = since_start(logger);
  switch (step) {
    case LogStep::Assembling:
      record->assemblingTime = now;
      break;
    case LogStep::Queueing:
      record->queuedTime = now;
      record->length = static_cast<uint16_t>(item->length);
      record->sendResult = ECAT_SEND_RESULT_DELAYED;
      break;
    case LogStep::Sending:
      record->sendStartTime = now;
      // Provisional: until DoneSending or an early answer overwrites it, the send counts as taking
      // no time.
      record->sendEndTime = now;
      record->length = static_cast<uint16_t>(item->length);
      break;
    case LogStep::DoneSending:
      record->sendPort = item->portUsed;
      record->sendResult = item->sendResult;
      record->sendEndTime = now;
      break;
    case LogStep::Received:
      // An answer delivered inside the driver's send closes the record
      // before the send returns: the answer shows the frame went out.
      if (item->inDriverSend) {
        record->sendPort = item->portUsed;
        record->sendResult = ECAT_S_OK;
        record->sendEndTime = now;
      }
      record->receiveTime = now;
      record->receivePort = item->receivePort;
      record->receivedLength = item->receivedLength;
      break;
    case LogStep::DoneLogging:
      // Closing is what lets the fetch hand the record out. The item forgets its sequence, so
      // later steps cannot reach the record any more.
      record->open = 0;
      item->loggerSlot = ECAT_SEND_LOGGER_NONE;
      break;
  }
  return 0;
}

// Must run before DoneLogging, since record_of finds open records only. The flag is read once
// without the lock to keep the disabled case cheap, and again under it because the logger may have
// been turned off in between.
uint32_t log_parsed(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, uint64_t durationNs) {
  if (logger->lock == nullptr) return kNoLogRecord;
  if (!is_on(logger)) return 0;
  LoggerLock lock(logger);
  if (!is_on(logger)) return 0;
  tagEcatFrameLogRecord* record = record_of(logger, item);
  if (record == nullptr) return kNoLogRecord;
  record->parseResult = item->result;
  record->parseDuration = durationNs;
  return 0;
}

// A resend gets a record of its own, and the closed one points to it: if the frame was logged as
// 12 and the resend becomes 13, record 12 gets resendSequence 13.
uint32_t log_resend(tagEcatFrameLogger* logger, tagEcatSendQueueItem* item, uint8_t cyclic) {
  if (logger->lock == nullptr) return kNoLogRecord;
  if (!is_on(logger)) return 0;
  LoggerLock lock(logger);
  if (!is_on(logger)) return 0;
  tagEcatFrameLogRecord* old = record_of(logger, item);
  if (old != nullptr) old->open = 0;
  item->loggerSlot = ECAT_SEND_LOGGER_NONE;
  // Tested here so that open_record below cannot return null. Room in the ring also means that
  // head is not a used slot, so the new record does not overwrite old, which is still written to
  // afterwards.
  if (logger->count == logger->capacity) return kNoLogRecord;
  tagEcatFrameLogRecord* record = open_record(logger, item, cyclic);
  if (old != nullptr) old->resendSequence = record->sequence;
  record->sendStartTime = since_start(logger);
  record->length = static_cast<uint16_t>(item->length);
  return 0;
}

// Takes no lock itself: the caller holds the logger's lock, so no step is writing into the ring
// while it is freed. Records not yet fetched are lost.
void logger_free(tagEcatFrameLogger* logger) {
  EcatFree(logger->ring);
  logger->ring = nullptr;
  set_on(logger, 0);
  logger->capacity = logger->count = logger->head = logger->tail = 0;
}

}  // namespace ravn::send

using ravn::send::LogStep;

extern "C" {

RAVN_EXPORT EcatResult EcatSendSchedulerEnableFrameLogger(tagEcatSendScheduler* scheduler, uint8_t on,
                                                          uint16_t flags, uint32_t count, uint32_t* handle) {
  if (scheduler == nullptr || scheduler->logger.lock == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatFrameLogger* logger = &scheduler->logger;
  EcatEnterCriticalSection(logger->lock);
  EcatResult result = ECAT_S_OK;
  // Bit 0 of flags turns the logger off without a handle; it cannot be combined with turning it
  // on. Turning off a logger that is not on succeeds in either way.
  if (flags & 1u) {
    if (on) result = ECAT_E_INVALIDARG;
    else if (logger->on) ravn::send::logger_free(logger);
  } else if (on) {
    if (logger->on) {
      result = ECAT_E_BUSY;
    } else if (count > ECAT_FRAME_LOGGER_MAX_COUNT) {
      // The ring is read through GetLastFrames: a longer one only holds
      // memory, and a peer's count must not make the card allocate gigabytes.
      result = ECAT_E_INVALIDARG;
      if (scheduler->master != nullptr)
        EcatMasterSetError(scheduler->master, ECAT_TRACE_SEVERITY_ERROR, 0xFFFFFFFFu,
                           "Frame logger: %u records asked, at most %u.", count, ECAT_FRAME_LOGGER_MAX_COUNT);
    } else {
      const uint32_t capacity = count == 0 ? ECAT_FRAME_LOGGER_DEFAULT_COUNT : count;
      const uint32_t bytes = capacity * static_cast<uint32_t>(sizeof(tagEcatFrameLogRecord));
      void* ring = EcatMalloc(bytes);
      if (ring == nullptr) {
        result = ECAT_E_OUTOFMEMORY;
      } else {
        std::memset(ring, 0, static_cast<size_t>(bytes));
        logger->ring = static_cast<tagEcatFrameLogRecord*>(ring);
        logger->capacity = capacity;
        // Sequence and head must restart together: a record's slot is its sequence modulo the
        // capacity.
        logger->nextSequence = logger->head = logger->tail = logger->count = 0;
        logger->startNs = EcatTimerNsGetCurTimeStampEx();
        logger->handle = ravn::send::g_handleCounter.fetch_add(1) + 1;
        if (handle != nullptr) *handle = logger->handle;
        // Switched on last, when the ring and its counters are in place.
        ravn::send::set_on(logger, 1);
      }
    }
  } else if (logger->on) {
    // Only the handle of the current enabling turns the logger off, so a handle kept from an
    // earlier one does not stop somebody else's logging.
    if (handle == nullptr || *handle != logger->handle) result = ECAT_E_INVALIDARG;
    else ravn::send::logger_free(logger);
  }
  EcatLeaveCriticalSection(logger->lock);
  return result;
}

RAVN_EXPORT EcatResult EcatSendSchedulerFrameLoggerIsEnabled(tagEcatSendScheduler* scheduler, uint8_t* on) {
  if (scheduler == nullptr || on == nullptr) return ECAT_E_INVALIDPOINTER;
  *on = std::atomic_ref<uint8_t>(scheduler->logger.on).load(std::memory_order_acquire);
  return ECAT_S_OK;
}

// Hands out the oldest records first and removes them from the ring. Returns 2 when the logger is
// off or empty and 9 when the oldest record is still open; count is 0 in both cases.
RAVN_EXPORT EcatResult EcatSendSchedulerGetLastLoggedFrames(tagEcatSendScheduler* scheduler, uint32_t max,
                                                            uint32_t* count, _ECAT_FRAME_INFO* records) {
  if (scheduler == nullptr || count == nullptr || records == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = 0;
  if (max == 0) return ECAT_E_INVALIDARG;
  tagEcatFrameLogger* logger = &scheduler->logger;
  EcatEnterCriticalSection(logger->lock);
  EcatResult result = ECAT_S_OK;
  if (!logger->on || logger->count == 0) {
    result = 2;
  } else if (logger->ring[logger->tail].open) {
    result = 9;
  } else {
    // Stops at the first open record even if later ones are closed, which keeps the sequence
    // order. With 5 and 6 closed, 7 open and 8 closed, one call returns two records and the next
    // returns 9 until 7 is closed.
    while (*count < max && logger->count > 0 && !logger->ring[logger->tail].open) {
      // Copies the leading bytes of the record, so tagEcatFrameLogRecord must begin with the
      // layout of _ECAT_FRAME_INFO.
      std::memcpy(&records[*count], &logger->ring[logger->tail], sizeof(_ECAT_FRAME_INFO));
      ++*count;
      logger->tail = (logger->tail + 1) % logger->capacity;
      --logger->count;
    }
  }
  EcatLeaveCriticalSection(logger->lock);
  return result;
}

// ---- raw data logging ---------------------------------------------------------

RAVN_EXPORT EcatResult EcatSendSchedulerStartDataLogging(tagEcatSendScheduler* scheduler, uint8_t* buffer,
                                                         uint32_t size, uint8_t masterTime) {
  if (scheduler == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  if (size < ECAT_DATALOG_SLOT_SIZE) return ECAT_E_INVALIDARG;
  tagEcatDataLogger* log = &scheduler->dataLogger;
  EcatEnterCriticalSection(log->lock);
  EcatResult result = ECAT_E_BUSY;
  // The buffer is used in place and not cleared: a slot that starts with a nonzero time counts as
  // unread. It must stay valid until the stop has returned, and be aligned for the atomic 64-bit
  // time words.
  if (!log->started) {
    log->buffer = buffer;
    log->size = size;
    log->writeOffset = 0;
    log->masterTime = masterTime;
    log->overflowReported = 0;
    // Set after the other fields, since senders look at this flag before they take the lock.
    std::atomic_ref<uint8_t>(log->started).store(1, std::memory_order_release);
    result = ECAT_S_OK;
  }
  EcatLeaveCriticalSection(log->lock);
  return result;
}

// Taking the lock waits for a copy in progress. Stopping when nothing was started gives
// ECAT_E_INVALIDARG.
RAVN_EXPORT EcatResult EcatSendSchedulerStopDataLogging(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDataLogger* log = &scheduler->dataLogger;
  EcatEnterCriticalSection(log->lock);
  EcatResult result = ECAT_E_INVALIDARG;
  if (log->started) {
    std::atomic_ref<uint8_t>(log->started).store(0, std::memory_order_release);
    log->buffer = nullptr;
    result = ECAT_S_OK;
  }
  EcatLeaveCriticalSection(log->lock);
  return result;
}

// Reads the flag without the lock, so the answer may be out of date by the time the caller uses
// it.
RAVN_EXPORT EcatResult EcatSendSchedulerIsDataLoggingStarted(tagEcatSendScheduler* scheduler, uint8_t* started) {
  if (scheduler == nullptr || started == nullptr) return ECAT_E_INVALIDPOINTER;
  *started = std::atomic_ref<uint8_t>(scheduler->dataLogger.started).load(std::memory_order_acquire);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerDataLogging(tagEcatSendScheduler* scheduler, const uint8_t* frame,
                                                    uint16_t length, uint16_t port, uint8_t sent) {
  if (scheduler == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDataLogger* log = &scheduler->dataLogger;
  if (!std::atomic_ref<uint8_t>(log->started).load(std::memory_order_acquire)) return ECAT_E_FAIL;
  EcatEnterCriticalSection(log->lock);
  // A stop may have come between the first test and the lock, and it sets the buffer to null.
  if (!log->started) {
    EcatLeaveCriticalSection(log->lock);
    return ECAT_E_FAIL;
  }
  tagEcatMaster* master = scheduler->master;
  uint64_t time = 0;
  uint16_t timeSize = sizeof(time);
  // The master's time is used only if it was asked for and can be read; otherwise the system time
  // stands in, so the frame is logged in any case.
  if (!log->masterTime || master == nullptr || EcatMasterGetTime(master, &time, &timeSize) != ECAT_S_OK)
    time = EcatGetSystemTimeNs(master != nullptr ? master->driver : nullptr);
  // Time 0 marks a free slot, so a frame logged at time 0 would be lost.
  if (time == 0) time = 1;
  uint8_t* buffer = log->buffer;
  const uint32_t size = log->size;
  uint32_t offset = log->writeOffset;
  // A slot is never split across the end of the buffer: a rest shorter than one slot stays unused.
  // The sum is taken in 64 bits so that it cannot wrap for a large buffer.
  if (uint64_t{offset} + ECAT_DATALOG_SLOT_SIZE > size) offset = 0;
  log->writeOffset = offset + ECAT_DATALOG_SLOT_SIZE;
  // The reader is too slow when the slot two ahead is still unread.
  uint32_t ahead = offset + 2 * ECAT_DATALOG_SLOT_SIZE;
  if (uint64_t{offset} + 3 * ECAT_DATALOG_SLOT_SIZE > size) ahead = 0;
  std::atomic_ref<uint64_t> aheadTime(*reinterpret_cast<uint64_t*>(buffer + ahead));
  if (aheadTime.load(std::memory_order_acquire) != 0) {
    // One warning per start of the logging, however many records are lost.
    if (!log->overflowReported && master != nullptr)
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_WARNING, 0xFFFFFFFFu, "Data logger: buffer overflow detected.");
    log->overflowReported = 1;
    // Marks the unread slot as free: its old record is given up in favour of newer frames.
    aheadTime.store(0, std::memory_order_release);
  }
  // The copy stays under the lock: a stop that returned leaves no copy
  // running into the caller's buffer, which the caller may then free.
  const uint16_t n = length > ECAT_SEND_MAX_FRAME ? ECAT_SEND_MAX_FRAME : length;
  uint8_t* slot = buffer + offset;
  // The length covers the frame and the four bytes behind it. For 60 bytes it is 64: the frame
  // fills bytes 10 to 69, byte 70 is 0, byte 71 is 0 for sent and 1 for received, and the port
  // takes 72 and 73.
  const uint16_t recordLength = static_cast<uint16_t>(n + 4u);
  std::memcpy(slot + 8, &recordLength, 2);
  std::memcpy(slot + 10, frame, n);
  slot[10 + n] = 0;
  slot[11 + n] = sent ? 0 : 1;
  std::memcpy(slot + 12 + n, &port, 2);
  // The time goes in last, with release order: a reader that loads a nonzero time with acquire
  // order also sees the finished record.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot)).store(time, std::memory_order_release);
  EcatLeaveCriticalSection(log->lock);
  return ECAT_S_OK;
}

}  // extern "C"
