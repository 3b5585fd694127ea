// Process-image API of a channel handle: area and per-slave access, the
// asynchronous access modes with the data-swap thread, the card's queues, the
// PI watchdog and the PI enable switch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "ecat_handle.h"
#include "ravn/api_status.h"
#include "ravn/pi_map.h"

namespace {

// Upper bound in bytes for area offsets. clip, slave_span and the clear calls cut lengths against
// it before an ops table is called.
constexpr uint32_t kImage = PI_HOST_IMAGE_SIZE;
constexpr int kSwapThreadPriority = 99;
// The swap thread and the interrupt waits look at their exit flag this often.
constexpr uint32_t kSignalSliceMs = 2;
// Pause between two looks at the card's read counter while the output queue is full.
constexpr auto kQueuePoll = std::chrono::microseconds(100);
// An output entry's last byte carries the clear-queue flag, so an image fills
// at most the bytes before it.
constexpr uint32_t kOutputEntryData = PDO_QUEUE_CLEAR_FLAG_OFFSET;
// Bytes the record takes at the front of a config request and of a query answer; mask and data
// bytes follow it.
constexpr uint32_t kWatchdogHead = sizeof(PI_WATCHDOG_RECORD);

// Wraps a word of the shared PDO memory so that each access is one atomic operation with a chosen
// order. The reference owns nothing, so the word must outlive it, and it must be aligned for a
// 32-bit atomic.
std::atomic_ref<uint32_t> card_word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }

// Everything that is not one of the two input areas counts as output, even a number out of range,
// so callers check the area first.
int _area_to_rw_direct(uint32_t area) {
  return area == LOCAL_INPUT || area == SHADOW_INPUT ? PI_DIR_INPUT : PI_DIR_OUTPUT;
}

// Returns a reference into h->piinfo, not a copy; two fields read from it one after the other are
// two separate reads of that block.
const PI_DIRECTION &direction_block(const ecat_handle *h, uint32_t area) {
  return _area_to_rw_direct(area) == PI_DIR_INPUT ? h->piinfo->input : h->piinfo->output;
}

// The check works in bits while the API works in bytes: offset 4 and length 2 become bit 32 and 16
// bits.
bool slave_range_ready(const ecat_handle *h, uint32_t area, uint32_t offset, uint32_t length) {
  return ecat_check_all_slave_is_active(h->piinfo, h->pdo->slave_ready, _area_to_rw_direct(area),
                                        offset * 8, length * 8);
}

// Clips an area access; false when it starts outside the image.
bool clip(uint32_t area, uint32_t offset, uint32_t *length) {
  // The offset is tested before the subtraction below, so kImage - offset cannot wrap. A request
  // of 10 bytes starting 4 bytes before the end is cut to 4 and still succeeds.
  if (area >= PI_AREA_COUNT || offset >= kImage) return false;
  *length = std::min(*length, kImage - offset);
  return true;
}

// Shared write path of the area and slave calls. The range must already be clipped, since nothing
// here checks it. A null mask is how the plain write calls come through. Note that the table takes
// data before mask, the reverse of this signature.
int locked_write(ecat_handle *h, uint32_t area, uint32_t offset, uint32_t length,
                 const void *mask, const void *data) {
  pi_buff &b = h->pi.area[area];
  int st;
  {
    driver_lock_guard lock(b.mutex);
    // Without the lock neither the buffer nor the heartbeat is touched.
    if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
    st = b.ops->write(b.context, offset, length, static_cast<const uint8_t *>(data),
                      static_cast<const uint8_t *>(mask), &b.info);
  }
  // Runs after the lock is released, and also when the table's write returned an error.
  ecat_heartbeat(h);
  return st;
}

// Counterpart of locked_write with the same precondition on the range. Reads count as a heartbeat
// too, so a caller that only reads still moves the counter.
int locked_read(ecat_handle *h, uint32_t area, uint32_t offset, uint32_t length, void *dst) {
  pi_buff &b = h->pi.area[area];
  int st;
  {
    driver_lock_guard lock(b.mutex);
    if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
    st = b.ops->read(b.context, offset, length, static_cast<uint8_t *>(dst), &b.info);
  }
  ecat_heartbeat(h);
  return st;
}

// Runs one exchange step of an area under its lock. With force_pending the forced update and the
// transition share one lock hold, so no other holder of this lock can come between them. It does
// not move the heartbeat.
int locked_transition(ecat_handle *h, uint32_t area, bool force_pending) {
  pi_buff &b = h->pi.area[area];
  driver_lock_guard lock(b.mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  if (force_pending) _pi_buff_3p_master_force_update(b.context);
  return b.ops->transition(b.context, &b.info);
}

// A slave's part of an area, clipped: absolute offset and length.
int slave_span(ecat_handle *h, uint32_t area, uint32_t slave, uint32_t offset, uint32_t *length,
               uint32_t *absolute) {
  if (area >= PI_AREA_COUNT) return PCI_ECAT_REGION_OUT_OF_PI;
  uint32_t byte_offset = 0, byte_length = 0;
  if (const int st = EcatSlavePIGetRange(h, area, slave, &byte_offset, &byte_length)) return st;
  // Two cuts follow, first to the slave's part, then to the image. For a slave at byte 10 with 6
  // bytes, offset 4 and length 8 give absolute 14 and length 2. A slave with an empty part refuses
  // each offset.
  if (offset >= byte_length) return PCI_ECAT_REGION_OUT_OF_PI;
  *length = std::min(*length, byte_length - offset);
  *absolute = byte_offset + offset;
  if (*absolute >= kImage) return PCI_ECAT_REGION_OUT_OF_PI;
  *length = std::min(*length, kImage - *absolute);
  return 0;
}

// ---- asynchronous modes ---------------------------------------------------------------------

// One slice of waiting for the channel's process-data interrupt: 0 when it came.
int __EcatPIWaitSignal(ECAT_HANDLE h, uint32_t timeout_ms) {
  // The wait's status is handed on unchanged, because the callers tell a gone board apart from an
  // ordinary time-out.
  return waitInterrupt(h->node, static_cast<uint8_t>(h->pd_irq), timeout_ms);
}

// Wait function of the direct and manual modes. The wait is cut into slices and the clock is
// checked after each, so a time-out of 0 still waits one slice and the total can overrun by about
// one. Time-out and gone board both give 1.
int __Ecat_PI_ASync_WakeupByInterrup(ECAT_HANDLE h, uint32_t timeout_ms) {
  const int64_t start = get_tick_ms();
  do {
    const int st = __EcatPIWaitSignal(h, kSignalSliceMs);
    if (st == 0) return 0;
    if (st == RAVN_WAIT_BOARD_GONE) break;  // no cycle will come
  } while (get_tick_ms() - start < static_cast<int64_t>(timeout_ms));
  return 1;
}

// Wait function of the cycle mode. It waits for the swap thread's post instead of the interrupt,
// so it wakes after the thread has run its transitions.
int __Ecat_PI_ASync_WakeupByCycleSign(ECAT_HANDLE h, uint32_t timeout_ms) {
  return ecat_os_sem_time_wait(h->async.sem, timeout_ms) == 0 ? 0 : -1;
}

// Only these two areas change their ops table with the access mode; the others keep theirs.
void use_tables(ecat_handle *h, bool cycle) {
  for (uint32_t a : {PI_AREA_FAST_OUTPUT, PI_AREA_SHADOW_INPUT})
    _pi_buff_update_ops(&h->pi.area[a], pi_buff_ops_select(a, h->pdo_version, cycle));
}

void *__EcatPIDataSwapThread(void *arg) {
  auto *h = static_cast<ecat_handle *>(arg);
  std::printf("[%s:%d] thread startup.\r\n", "__EcatPIDataSwapThread", __LINE__);
  std::fflush(stdout);
  ecat_pi_async &a = h->async;
  // A stop request is seen after at most about one slice, plus whatever time a running hook takes.
  while (!a.exit_request.load(std::memory_order_acquire)) {
    if (const int st = __EcatPIWaitSignal(h, kSignalSliceMs); st != 0) {
      // A gone board answers every wait at once: wait the slice here instead.
      if (st == RAVN_WAIT_BOARD_GONE) std::this_thread::sleep_for(std::chrono::milliseconds(kSignalSliceMs));
      continue;
    }
    // Both transitions come before the post, so a waiter woken by it finds this cycle's exchange
    // already done. Each takes and releases its own area lock.
    locked_transition(h, PI_AREA_FAST_OUTPUT, false);
    locked_transition(h, PI_AREA_SHADOW_INPUT, false);
    ecat_os_sem_post(a.sem);
    // The hook runs on this thread with no area lock held, so it may call the PI functions, but a
    // slow hook delays the next exchange. It must not switch the mode: leaving cycle mode joins
    // this very thread.
    if (ECAT_PI_CYCLE_HOOK hook = a.hook.load(std::memory_order_acquire))
      hook(a.hook_user.load(std::memory_order_acquire), h);
  }
  std::printf("[%s:%d] thread exit.\r\n", "__EcatPIDataSwapThread", __LINE__);
  std::fflush(stdout);
  return nullptr;
}

// Ends the current mode; EcatPIASyncModeSet and __EcatPIASyncModeDestroy call it with mode_lock
// held. The join guarantees that the swap thread no longer uses the handle once this returns. The
// mode value itself stays as it was.
void __EcatPIASyncModeReset(ecat_handle *h) {
  ecat_pi_async &a = h->async;
  if (a.mode.load() == PI_ASYNC_CYCLE_ACCESS && a.thread) {
    a.exit_request.store(1, std::memory_order_release);
    ecat_os_thread_join(a.thread);
    a.thread = nullptr;
  }
  // A null wait function marks a handle without a working mode: EcatPIInputWaitNotify refuses, and
  // EcatPIASyncModeSet sets a mode up again even if its number is unchanged.
  a.wait.store(nullptr);
}

// Here the waiting caller takes the interrupt itself; no thread is involved.
void __EcatPIASyncDirectAccessModeInit(ecat_handle *h) {
  use_tables(h, false);
  h->async.wait.store(__Ecat_PI_ASync_WakeupByInterrup);
  h->async.mode.store(PI_ASYNC_DIRECT_ACCESS);
}

int __EcatPIASyncCycleAccessModeInit(ecat_handle *h) {
  ecat_pi_async &a = h->async;
  // The last stop left this flag at 1. It has to be cleared before the thread is created, or the
  // new thread would leave at its first check.
  a.exit_request.store(0, std::memory_order_release);
  use_tables(h, true);
  a.wait.store(__Ecat_PI_ASync_WakeupByCycleSign);
  a.mode.store(PI_ASYNC_CYCLE_ACCESS);
  // Created last, so the thread starts with the cycle tables, the wait function and the mode
  // already in place.
  a.thread = ecat_os_thread_create(h, __EcatPIDataSwapThread, kSwapThreadPriority);
  if (!a.thread) {
    // Without its thread the mode would never exchange: go back to direct access.
    __EcatPIASyncDirectAccessModeInit(h);
    // The caller gets an error, yet the handle stays usable: EcatPIASyncModeGet now reports direct
    // access.
    return PCI_ECAT_THREAD_NOT_STARTED;
  }
  return 0;
}

// Uses the cycle tables but starts no thread, so the application drives the exchange itself
// through EcatPIASyncUpdateData, typically after EcatPIInputWaitNotify returns.
void __EcatPIASyncManualAccessModeInit(ecat_handle *h) {
  use_tables(h, true);
  h->async.wait.store(__Ecat_PI_ASync_WakeupByInterrup);
  h->async.mode.store(PI_ASYNC_MANUAL_ACCESS);
}

// Input queue pop with a 64-bit time-out: long time-outs do not wrap.
int input_queue_pop(ecat_handle *h, uint32_t newest, uint64_t timeout_us) {
  pdo_module *p = h->pdo;
  // Even the longest time-out fits: 4294967295 ms arrive as about 4.3e12 us and become about
  // 4.3e15 ns, far below the 64-bit limit.
  const uint64_t timeout_ns = timeout_us * 1000;
  const int64_t start = get_tick_ns();
  uint32_t read = card_word(p->input_queue_read).load(std::memory_order_relaxed);
  // The acquire load keeps the later reads of the entry from moving ahead of the counter that
  // announces it.
  uint32_t write = card_word(p->input_queue_write).load(std::memory_order_acquire);
  while (write == read) {
    const int64_t now = get_tick_ns();
    const uint64_t elapsed = static_cast<uint64_t>(now - start);
    // Tested only while the queue is empty: a time-out of 0 still pops a waiting entry and
    // otherwise fails at once.
    if (elapsed >= timeout_ns) {
      std::printf("[%s:%d]timeout(%" PRIu64 " ns) start:%" PRId64 ", cur:%" PRId64 "\r\n",
                  "EcatPIInputQueuePop_US", __LINE__, timeout_ns, start, now);
      std::fflush(stdout);
      return PCI_ERR_RECV_TIMEOUT;
    }
    // Loaded anew in each round, so a mode switch during a long pop is picked up with the next
    // wait.
    auto wait = h->async.wait.load();
    // Rounded up so that a remainder below 1 ms does not become a wait of 0: 1500000 ns left give
    // 2 ms.
    const uint64_t left_ms = (timeout_ns - elapsed + 999999) / 1000000;
    // A failed wait does not end the pop. The write counter is read again, and only the elapsed
    // time above decides on the time-out.
    if (!wait || wait(h, static_cast<uint32_t>(std::min<uint64_t>(left_ms, UINT32_MAX))) != 0) {
      std::printf("timeout\r\n");
      std::fflush(stdout);
    }
    write = card_word(p->input_queue_write).load(std::memory_order_acquire);
  }
  // The card never holds more than the queue's depth; a larger gap is noise
  // from card memory and leaves the newest entries.
  if (write - read > PDO_QUEUE_DEPTH) read = write - PDO_QUEUE_DEPTH;
  // With read 5 and write 8, the newest entry is 7 and the read counter then moves to 8, dropping
  // 5 and 6. Otherwise entry 5 is taken and the counter moves to 6.
  const uint32_t take = newest ? write - 1 : read;
  // The size comes from shared memory, so it is loaded once and checked before it serves as a copy
  // length.
  const uint32_t size = card_word(p->input_size).load(std::memory_order_acquire);
  if (size > PDO_QUEUE_ENTRY_SIZE) return PCI_ECAT_REGION_OUT_OF_PI;
  pi_buff &b = h->pi.area[PI_AREA_LOCAL_INPUT];
  driver_lock_guard lock(b.mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  // The target depends on the area's mapping flag, read under the lock; EcatPIOutputQueuePush
  // chooses its source the same way.
  uint8_t *dst = b.info.logic_mapping ? h->piNormalBuffInput : h->piNormalCacheInput;
  memcpy_fast(dst, p->input_queue[take % PDO_QUEUE_DEPTH], size);
  // Stored only after the copy, because moving the counter gives the slot back for reuse. The
  // entry counts as consumed even if the transition below fails.
  card_word(p->input_queue_read).store(take + 1, std::memory_order_release);
  return b.ops->transition(b.context, &b.info);
}

// Answers of the card's watchdog commands are passed through unchanged.
int watchdog_exchange(ecat_handle *h, uint16_t cmd, const void *request, uint32_t length,
                      void *answer = nullptr, uint32_t *answer_length = nullptr) {
  // Bounded by the handle's own time-out. With an answer buffer, answer_length holds the room on
  // entry and the received length afterwards.
  return mailbox_query_ex(&h->mail.high, cmd, request, length, answer, answer_length,
                          h->timeout_ms, nullptr, nullptr);
}

}  // namespace

// Adds one to the shared counter, which simply wraps at 32 bits. Area reads and writes, queue
// pushes and accepted master state requests all come through here, so ordinary traffic has the
// same effect as EcatPIWatchDogFeed.
void ecat_heartbeat(ECAT_HANDLE h) {
  card_word(h->pdo->heartbeat_cnt).fetch_add(1, std::memory_order_release);
}

// Brings a new handle into direct access. It takes no mode_lock, so it must finish before other
// threads can use the handle.
int __EcatPIASyncModeInit(ECAT_HANDLE h) {
  ecat_pi_async &a = h->async;
  a.exit_request.store(0);
  a.thread = nullptr;
  a.hook.store(nullptr);
  a.hook_user.store(nullptr);
  // Created once for the handle's lifetime rather than per mode, so mode switches leave it in
  // place.
  a.sem = ecat_os_sem_create();
  if (!a.sem) return PCI_ECAT_GENERAL_ERROR;
  __EcatPIASyncDirectAccessModeInit(h);
  return 0;
}

// The order matters: the reset joins the swap thread first, since that thread posts the semaphore
// destroyed afterwards.
void __EcatPIASyncModeDestroy(ECAT_HANDLE h) {
  {
    std::lock_guard lock(h->async.mode_lock);
    __EcatPIASyncModeReset(h);
  }
  ecat_os_sem_destroy(h->async.sem);
  h->async.sem = nullptr;
}

extern "C" {

// ---- areas ------------------------------------------------------------------------------------

int EcatPIMaskWrite(ECAT_HANDLE h, uint32_t area, uint32_t offset, uint32_t length,
                    const void *mask, const void *data) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!clip(area, offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  if (const int st = locked_write(h, area, offset, length, mask, data)) return st;
  // The bytes are already written when this reports a slave not ready. The check covers the
  // clipped length, not the one the caller passed.
  return slave_range_ready(h, area, offset, length) ? 0 : PCI_ERR_SLAVE_NOT_READY;
}

int EcatPIWrite(ECAT_HANDLE h, uint32_t area, uint32_t offset, uint32_t length, const void *data) {
  return EcatPIMaskWrite(h, area, offset, length, nullptr, data);
}

// Same as EcatPIRead but without the slave check, so the status tells only whether the copy
// worked.
int __EcatPIRead_NotCheck(ECAT_HANDLE h, uint32_t area, uint32_t offset, uint32_t length,
                          void *destination) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!clip(area, offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  return locked_read(h, area, offset, length, destination);
}

// On PCI_ERR_SLAVE_NOT_READY the destination has been filled all the same; the status only
// qualifies the data.
int EcatPIRead(ECAT_HANDLE h, uint32_t area, uint32_t offset, uint32_t length, void *destination) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!clip(area, offset, &length)) return PCI_ECAT_REGION_OUT_OF_PI;
  if (const int st = locked_read(h, area, offset, length, destination)) return st;
  return slave_range_ready(h, area, offset, length) ? 0 : PCI_ERR_SLAVE_NOT_READY;
}

// Clears the whole image of the area. Unlike a write, it neither checks the slaves nor moves the
// heartbeat.
int EcatPIClear(ECAT_HANDLE h, uint32_t area) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (area >= PI_AREA_COUNT) return PCI_ECAT_REGION_OUT_OF_PI;
  pi_buff &b = h->pi.area[area];
  driver_lock_guard lock(b.mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  return b.ops->clear(b.context, 0, kImage, &b.info);
}

// Hands out the table's direct address and takes no lock, so accesses through that pointer are not
// serialised with the area calls. A table that gives no address yields PCI_ECAT_NOT_SUPPORTED,
// with *address set to null.
int EcatPINMap(ECAT_HANDLE h, uint32_t area, void **address) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (area >= PI_AREA_COUNT) return PCI_ECAT_REGION_OUT_OF_PI;
  if (!address) return PCI_ECAT_INVALID_ARGUMENT;
  pi_buff &b = h->pi.area[area];
  *address = b.ops->nmap(b.context);
  return *address ? 0 : PCI_ECAT_NOT_SUPPORTED;
}

int __set_pi_area_complete_info_pdo_len(ECAT_HANDLE h, uint32_t area, uint32_t length) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return pi_buffs_set_area_pdo_len(&h->pi, area, length);
}

// ---- per slave ----------------------------------------------------------------------------------

int EcatSlavePIGetRange(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t *byte_offset,
                        uint32_t *byte_length) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (area >= PI_AREA_COUNT) return PCI_ECAT_REGION_OUT_OF_PI;
  // The count is capped at the table size, so a larger value in the info block cannot lead to an
  // index beyond the arrays.
  const uint32_t count = std::min<uint32_t>(h->piinfo->slave_count, PI_INFO_MAX_SLAVES);
  if (slave >= count) return PCI_ECAT_INVALID_SLAVE_INDEX;
  const PI_DIRECTION &d = direction_block(h, area);
  // Logical mapping replaces only the offset; the size comes from the slave table in both cases.
  const uint32_t bit_offset = d.laddr.mapping ? d.laddr.slave_addr[slave] : d.slave[slave].bit_offset;
  const uint32_t bits = d.slave[slave].bit_size;
  if (byte_offset) *byte_offset = bit_offset / 8;
  // Counts each byte the slave touches. Bit offset 12 with 6 bits gives byte offset 1 and (6 + 4 +
  // 7) / 8 = 2 bytes, since bits 12 to 17 lie in bytes 1 and 2. The first and last byte may
  // therefore also hold bits outside this slave's part.
  if (byte_length) *byte_length = (bits + bit_offset % 8 + 7) / 8;
  return 0;
}

int EcatPIGetRange(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t *byte_offset,
                   uint32_t *byte_length) {
  return EcatSlavePIGetRange(h, area, slave, byte_offset, byte_length);
}

// The other slave write calls end up here. The offset counts from the slave's first byte, and the
// length is cut to its part. Readiness is asked for this slave alone, after the write, so a
// not-ready status does not mean that nothing was written.
int EcatSlavePIMaskWriteEx(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t offset,
                           uint32_t length, const void *mask, const void *data) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  uint32_t absolute = 0;
  if (const int st = slave_span(h, area, slave, offset, &length, &absolute)) return st;
  if (const int st = locked_write(h, area, absolute, length, mask, data)) return st;
  return EcatSlaveIsReady(h, slave) ? 0 : PCI_ERR_SLAVE_NOT_READY;
}

int EcatSlavePIMaskWrite(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t length,
                         const void *mask, const void *data) {
  return EcatSlavePIMaskWriteEx(h, area, slave, 0, length, mask, data);
}

int EcatSlavePIWriteEx(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t offset,
                       uint32_t length, const void *data) {
  return EcatSlavePIMaskWriteEx(h, area, slave, offset, length, nullptr, data);
}

int EcatSlavePIWrite(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t length,
                     const void *data) {
  return EcatSlavePIMaskWriteEx(h, area, slave, 0, length, nullptr, data);
}

// Works like the slave write: the copy is made first, and only then is the slave's ready bit
// looked at.
int EcatSlavePIReadEx(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t offset,
                      uint32_t length, void *destination) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  uint32_t absolute = 0;
  if (const int st = slave_span(h, area, slave, offset, &length, &absolute)) return st;
  if (const int st = locked_read(h, area, absolute, length, destination)) return st;
  return EcatSlaveIsReady(h, slave) ? 0 : PCI_ERR_SLAVE_NOT_READY;
}

int EcatSlavePIRead(ECAT_HANDLE h, uint32_t area, uint32_t slave, uint32_t length,
                    void *destination) {
  return EcatSlavePIReadEx(h, area, slave, 0, length, destination);
}

int EcatSlavePIClear(ECAT_HANDLE h, uint32_t area, uint32_t slave) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (area >= PI_AREA_COUNT) return PCI_ECAT_REGION_OUT_OF_PI;
  uint32_t byte_offset = 0, byte_length = 0;
  if (const int st = EcatSlavePIGetRange(h, area, slave, &byte_offset, &byte_length)) return st;
  // Tested before the subtraction, which would wrap for a part that starts beyond the image.
  if (byte_offset >= kImage) return PCI_ECAT_REGION_OUT_OF_PI;
  byte_length = std::min(byte_length, kImage - byte_offset);
  pi_buff &b = h->pi.area[area];
  driver_lock_guard lock(b.mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  // The clear's own status: the shadow areas cannot be cleared.
  return b.ops->clear(b.context, byte_offset, byte_length, &b.info);
}

// Answers 1 or 0, not a status code; a null handle or an index out of range counts as not ready.
int EcatSlaveIsReady(ECAT_HANDLE h, uint32_t slave) {
  if (!h || slave >= PDO_MAX_SLAVES) return 0;
  const uint32_t w = card_word(h->pdo->slave_ready[slave / 32]).load(std::memory_order_acquire);
  // One bit per slave, 32 to a word: slave 37 is bit 5 of word 1.
  return (w >> (slave % 32)) & 1u;
}

// Searches in index order, so the lowest index wins if an address occurs twice. Without a match
// *index is left alone.
int EcatSlaveFixAddr2Index(ECAT_HANDLE h, uint16_t fixed_address, uint16_t *index) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!index) return PCI_ECAT_INVALID_ARGUMENT;
  const uint32_t count = std::min<uint32_t>(h->piinfo->slave_count, PI_INFO_MAX_SLAVES);
  for (uint32_t i = 0; i < count; ++i) {
    if (h->piinfo->fixed_addr[i] == fixed_address) {
      *index = static_cast<uint16_t>(i);
      return 0;
    }
  }
  return PCI_ECAT_INVALID_ARGUMENT;
}

// ---- asynchronous modes ------------------------------------------------------------------------

int EcatPIASyncModeSet(ECAT_HANDLE h, uint32_t mode) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Refused before the current mode ends, so the handle keeps a working mode.
  if (mode > PI_ASYNC_MANUAL_ACCESS) {
    std::printf("mode:%d not support.\r\n", static_cast<int>(mode));
    std::fflush(stdout);
    return PCI_ERR_API_NOT_SUPPORT;
  }
  // Keeps two switches, or a switch and the teardown, from stopping and starting the thread at the
  // same time.
  std::lock_guard lock(h->async.mode_lock);
  int st = 0;
  // Setting the mode already in force does nothing, so a running swap thread is not restarted.
  if (mode != h->async.mode.load() || !h->async.wait.load()) {
    __EcatPIASyncModeReset(h);
    if (mode == PI_ASYNC_DIRECT_ACCESS)
      __EcatPIASyncDirectAccessModeInit(h);
    else if (mode == PI_ASYNC_CYCLE_ACCESS)
      st = __EcatPIASyncCycleAccessModeInit(h);
    else
      __EcatPIASyncManualAccessModeInit(h);
  }
  return st;
}

int EcatPIASyncModeGet(ECAT_HANDLE h, uint32_t *mode) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!mode) return PCI_ECAT_INVALID_ARGUMENT;
  *mode = h->async.mode.load();
  return 0;
}

// The hook belongs to the handle, not to the mode: it can be set in advance, is called only by the
// swap thread and survives mode switches. A null hook turns the call off.
int EcatPIAsyncModeCycleCallbackHook(ECAT_HANDLE h, ECAT_PI_CYCLE_HOOK hook, void *user) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // User first: the thread loads the hook, then its user value.
  h->async.hook_user.store(user, std::memory_order_release);
  h->async.hook.store(hook, std::memory_order_release);
  return 0;
}

int EcatPIASyncUpdateData(ECAT_HANDLE h, uint32_t area) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Only the output side forces a pending update before its transition; the input side does a
  // plain one. The current mode is not checked.
  if (area == FAST_OUTPUT) return locked_transition(h, PI_AREA_FAST_OUTPUT, true);
  if (area == SHADOW_INPUT) return locked_transition(h, PI_AREA_SHADOW_INPUT, false);
  return PCI_ECAT_INVALID_ARGUMENT;
}

int EcatPIInputWaitNotify(ECAT_HANDLE h, uint32_t timeout_ms) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Copied to a local so that the test and the call use the same function, even if a mode switch
  // clears the field in between.
  auto wait = h->async.wait.load();
  if (!wait) return PCI_ERR_API_NOT_SUPPORT;
  return wait(h, timeout_ms) == 0 ? 0 : PCI_ERR_RECV_TIMEOUT;
}

// ---- queues ------------------------------------------------------------------------------------

int EcatPIOutputQueuePush(ECAT_HANDLE h, uint32_t clear_queue, uint32_t timeout_ms) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  pdo_module *p = h->pdo;
  const int64_t start = get_tick_us();
  // Widened before the multiplication, which would overflow 32 bits from 4294968 ms on.
  const int64_t timeout_us = int64_t{timeout_ms} * 1000;
  const uint32_t write = card_word(p->output_queue_write).load(std::memory_order_relaxed);
  // The counters run freely, and only the modulo below picks a slot. Their unsigned difference is
  // the fill level even across the wrap: write 1 and read 4294967295 mean 2 entries.
  while (write - card_word(p->output_queue_read).load(std::memory_order_acquire) >=
         PDO_QUEUE_DEPTH) {
    // Checked before sleeping, so a time-out of 0 fails at once on a full queue.
    if (get_tick_us() - start >= timeout_us) return PCI_ERR_SEND_TIMEOUT;
    std::this_thread::sleep_for(kQueuePoll);
  }
  const uint32_t size = card_word(p->output_size).load(std::memory_order_acquire);
  if (size > kOutputEntryData) return PCI_ECAT_REGION_OUT_OF_PI;
  uint8_t *entry = p->output_queue[write % PDO_QUEUE_DEPTH];
  {
    // One lock hold: the image pushed is one writer's whole image.
    pi_buff &b = h->pi.area[PI_AREA_LOCAL_OUTPUT];
    driver_lock_guard lock(b.mutex);
    if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
    // The transition comes first so that the copy takes the image it leaves behind. If it fails,
    // the write counter has not moved and the next push uses the same slot.
    if (const int st = b.ops->transition(b.context, &b.info)) return st;
    memcpy_fast(entry, b.info.logic_mapping ? h->piNormalBuffOutput : h->piNormalCacheOutput, size);
  }
  // The flag after the data: it can never be overwritten by the copy.
  entry[PDO_QUEUE_CLEAR_FLAG_OFFSET] = static_cast<uint8_t>(clear_queue);
  // Publishes the entry. The release order makes the data and the flag visible before the new
  // count, so this store has to stay last.
  card_word(p->output_queue_write).store(write + 1, std::memory_order_release);
  ecat_heartbeat(h);
  return 0;
}

// The counters are loaded one after the other, so the result is a momentary figure while either
// side is moving.
int EcatPIOutputQueueSize(ECAT_HANDLE h, uint32_t *size) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!size) return PCI_ECAT_INVALID_ARGUMENT;
  *size = card_word(h->pdo->output_queue_write).load(std::memory_order_acquire) -
          card_word(h->pdo->output_queue_read).load(std::memory_order_acquire);
  return 0;
}

int EcatPIInputQueuePop_US(ECAT_HANDLE h, uint32_t newest, uint32_t timeout_us) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return input_queue_pop(h, newest, timeout_us);
}

// Multiplied in 64 bits, so millisecond time-outs above 4294967 do not wrap on the way to
// microseconds.
int EcatPIInputQueuePop(ECAT_HANDLE h, uint32_t newest, uint32_t timeout_ms) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return input_queue_pop(h, newest, uint64_t{timeout_ms} * 1000);
}

int EcatPIInputQueueSize(ECAT_HANDLE h, uint32_t *size) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!size) return PCI_ECAT_INVALID_ARGUMENT;
  *size = card_word(h->pdo->input_queue_write).load(std::memory_order_acquire) -
          card_word(h->pdo->input_queue_read).load(std::memory_order_acquire);
  return 0;
}

// ---- watchdog -----------------------------------------------------------------------------------

int EcatPIWatchDogStart(ECAT_HANDLE h, uint32_t timeout_us, const char *command_line) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  const char *text = command_line ? command_line : "";
  // The terminating zero is sent too, so a null command line goes out as a single zero byte.
  const size_t n = std::strlen(text) + 1;
  if (n > MAIL_STAGING_SIZE) return PCI_ECAT_INVALID_ARGUMENT;
  std::vector<uint8_t> req;
  // The exception is turned into a status here so that it does not leave a function with C
  // linkage.
  try {
    req.resize(sizeof timeout_us + n);
  } catch (const std::bad_alloc &) {
    return PDO_WDG_ERR_MALLOC;
  }
  // The request is the time-out followed directly by the text: the line "ab" makes 4 + 3 = 7
  // bytes.
  std::memcpy(req.data(), &timeout_us, sizeof timeout_us);
  std::memcpy(req.data() + sizeof timeout_us, text, n);
  return watchdog_exchange(h, MAIL_CMD_PI_WATCHDOG_START, req.data(),
                           static_cast<uint32_t>(req.size()));
}

int EcatPIWatchDogStop(ECAT_HANDLE h) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return watchdog_exchange(h, MAIL_CMD_PI_WATCHDOG_STOP, nullptr, 0);
}

int EcatPIWatchDogFeed(ECAT_HANDLE h) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  ecat_heartbeat(h);
  return 0;
}

int EcatPIWatchDogConfig(ECAT_HANDLE h, uint32_t slave, uint32_t type, const void *mask,
                         const void *data, uint32_t size) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Type 0 is the only one accepted, and the record below carries it as a fixed 0.
  if (!data || type != 0) return PCI_ECAT_INVALID_ARGUMENT;
  // Record, optional mask, data and four trailing bytes that stay zero; size 8 with a mask needs
  // the record plus 20. The sum is 64-bit so that a huge size cannot wrap below the limit.
  const uint64_t total = kWatchdogHead + uint64_t{size} * (mask ? 2 : 1) + 4;
  if (total > MAIL_STAGING_SIZE) return PCI_ECAT_INVALID_ARGUMENT;
  std::vector<uint8_t> req;
  try {
    req.assign(total, 0);
  } catch (const std::bad_alloc &) {
    return PCI_ECAT_NO_MEMORY;
  }
  const PI_WATCHDOG_RECORD head{slave, 0, 0, size};
  std::memcpy(req.data(), &head, sizeof head);
  uint8_t *p = req.data() + kWatchdogHead;
  // Without a mask the data follows the record directly. The record is the same in both forms;
  // only the total length differs.
  if (mask) {
    std::memcpy(p, mask, size);
    p += size;
  }
  std::memcpy(p, data, size);
  return watchdog_exchange(h, MAIL_CMD_PI_WATCHDOG_CONFIG, req.data(),
                           static_cast<uint32_t>(req.size()));
}

int EcatPIWatchDogQuery(ECAT_HANDLE h, uint32_t slave, uint32_t *type, uint32_t *timeout,
                        void *mask_out, void *data_out, uint32_t *size) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // *size is the capacity of each output array on entry and the number of bytes per array on
  // success.
  if (!size || *size < 1) return PCI_ECAT_INVALID_ARGUMENT;
  const uint32_t capacity = *size;
  // Room for mask and data at full capacity plus 20 bytes: a capacity of 8 gives 36.
  const uint64_t room = uint64_t{capacity} * 2 + 20;
  if (room > MAIL_STAGING_SIZE) return PCI_ECAT_INVALID_ARGUMENT;
  std::vector<uint8_t> answer;
  try {
    answer.assign(room, 0);
  } catch (const std::bad_alloc &) {
    return PCI_ECAT_NO_MEMORY;
  }
  const uint32_t req[5] = {slave, 0, 0, capacity, 0};
  uint32_t got = static_cast<uint32_t>(room);
  if (const int st = watchdog_exchange(h, MAIL_CMD_PI_WATCHDOG_QUERY, req, sizeof req,
                                       answer.data(), &got))
    return st;
  // The card's size must fit the caller's arrays and the answer itself.
  PI_WATCHDOG_RECORD head{};
  if (got < kWatchdogHead) return PCI_ERR_RECV_BUFF_TOO_SMALL;
  std::memcpy(&head, answer.data(), sizeof head);
  const uint32_t n = head.size;
  if (n > capacity || kWatchdogHead + uint64_t{n} * 2 > got) return PCI_ERR_RECV_BUFF_TOO_SMALL;
  if (mask_out) std::memcpy(mask_out, answer.data() + kWatchdogHead, n);
  // The data starts after the n mask bytes actually sent, not after the caller's capacity. Outputs
  // are written only once the checks above have passed, so a failed query leaves them untouched.
  if (data_out) std::memcpy(data_out, answer.data() + kWatchdogHead + n, n);
  if (type) *type = head.type;
  if (timeout) *timeout = head.timeout;
  *size = n;
  return 0;
}

int EcatPIWatchDogEnable(ECAT_HANDLE h, uint32_t timeout_ms) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return watchdog_exchange(h, MAIL_CMD_PI_WATCHDOG_ENABLE, &timeout_ms, sizeof timeout_ms);
}

// ---- enables and states -------------------------------------------------------------------------

int EcatPIEnableSet(ECAT_HANDLE h, uint32_t enable) {
  if (!h) return PCI_ECAT_INVALID_ARGUMENT;
  // Disabling only clears the shared word and sends no mail, so it works without an answer from
  // the card.
  if (enable == 0) {
    card_word(h->pdo->pi_enable).store(0, std::memory_order_release);
    return 0;
  }
  const int st = mailbox_query_ex(&h->mail.high, MAIL_CMD_PI_ENABLE, nullptr, 0, nullptr, nullptr,
                                  h->timeout_ms, nullptr, nullptr);
  // The word is set only after the card has accepted the command; on failure it keeps its value.
  // Any nonzero enable is stored as 1.
  if (st == 0) card_word(h->pdo->pi_enable).store(1, std::memory_order_release);
  return st;
}

int EcatPIEnableGet(ECAT_HANDLE h, uint32_t *enable) {
  if (!h || !enable) return PCI_ECAT_INVALID_ARGUMENT;
  *enable = card_word(h->pdo->pi_enable).load(std::memory_order_acquire);
  return 0;
}

int EcatPIEnable(ECAT_HANDLE h) { return EcatPIEnableSet(h, 1); }
int EcatPIDisable(ECAT_HANDLE h) { return EcatPIEnableSet(h, 0); }

int EcatRequestMasterState(ECAT_HANDLE h, uint8_t state) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  const int st = mailbox_query_ex(&h->mail.high, MAIL_CMD_REQUEST_MASTER_STATE, &state,
                                  sizeof state, nullptr, nullptr, h->timeout_ms, nullptr, nullptr);
  // Only an accepted request counts as a heartbeat.
  if (st == 0) ecat_heartbeat(h);
  return st;
}

// The RM calls never touch the handle, so null is accepted. The value set is not stored, and the
// getter reports 1 regardless.
int EcatRMEnableSet(ECAT_HANDLE, uint32_t) { return 0; }
int EcatRMEnable(ECAT_HANDLE) { return 0; }
int EcatRMEnableGet(ECAT_HANDLE, uint32_t *enable) {
  if (enable) *enable = 1;
  return 0;
}

}  // extern "C"
