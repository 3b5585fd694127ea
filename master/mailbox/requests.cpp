// Mailbox requests: asynchronous CoE SDO transfers and SoE commands with the
// master's list of pending requests. Every entry runs with ECAT_MB_REQUESTS
// held by its caller; the list is only touched under it. The engines
// complete a request in the mailbox task by setting its event.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "mailbox/mailbox_internal.h"
#include "mailbox/requests_internal.h"
#include "mailbox/soe_internal.h"
#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/params.h"
#include "ravn/master/slave.h"

namespace {

using ravn::mailbox::request_list;

// Used when neither the master's own parameters nor the INI parameters give a non-zero request
// limit.
constexpr uint32_t kDefaultCapacity = 1000;
// The engines' answer for "accepted, still in progress". It is not a failure code: Write lists a
// request on exactly this value, and it is also the provisional result until the engine stores the
// real one.
constexpr EcatResult kQueued = 7;
// Returned by Read when the caller's buffer was too small for what is left; calling again
// continues from the read position.
constexpr EcatResult kMoreData = 9;
constexpr EcatResult kNoEvent = 0x8606;
// 0.1 ms between two scans in wait_any; the lock is free during that time.
constexpr uint64_t kPollNs = 100'000;

bool configured(const tagEcatMaster* master) { return (master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) != 0; }

// The list exists from start to stop, and work is queued only while the
// mailbox thread runs.
bool running(tagEcatMaster* master) {
  return request_list(master) != nullptr && ravn::mailbox::queue_allowed(master) == ECAT_S_OK;
}

tagEcatCriticalSection* requests_lock(tagEcatMaster* master) { return master->locks[ECAT_MB_REQUESTS]; }

// Compares pointers without following them, so a stale or foreign request yields -1 instead of a
// bad read. Callers rely on this to check a handle before using its fields.
int find(const tagEcatMaster* master, const tagEcatMailboxRequest* request) {
  if (request_list(master) == nullptr) return -1;
  for (uint32_t i = 0; i < master->mailboxRequestCount; ++i)
    if (request_list(master)[i] == request) return static_cast<int>(i);
  return -1;
}

// Keeps the order of the remaining entries. With 4 entries and the request at 1, two pointers move
// down, slot 3 is cleared and the count becomes 3. The next entry then sits at the same index, so
// a loop that unlists must not advance. An unlisted request is left alone.
void unlist(tagEcatMaster* master, const tagEcatMailboxRequest* request) {
  const int at = find(master, request);
  if (at < 0) return;
  tagEcatMailboxRequest** list = request_list(master);
  std::memmove(list + at, list + at + 1, (master->mailboxRequestCount - at - 1) * sizeof(*list));
  list[--master->mailboxRequestCount] = nullptr;
}

// Tests the event without blocking; once seen it stays seen.
bool event_set(tagEcatMailboxRequest* request) {
  if (request->signalled != 0) return true;
  // No event means the request was not written yet, so there is nothing to complete.
  if (request->event == nullptr) return false;
  // The time-out is in nanoseconds, and wait_one passes 0 to wait without limit, so 1 is the
  // shortest wait that still returns. A successful wait resets the event, hence the latch below:
  // without it the second test of a completed request would fail.
  if (EcatSyncWaitEvent(request->event, 1) != ECAT_S_OK) return false;
  request->signalled = 1;
  return true;
}

// Settles result, data and read position by request type and marks the request finished. Call it
// after the engine has signalled, and before unlisting or freeing.
void complete(tagEcatMaster* master, tagEcatMailboxRequest* request) {
  if (request->type == ECAT_MAILBOX_REQUEST_COE)
    EcatMailboxRequestCoEWaitRequestComplete(master, request);
  else
    EcatMailboxRequestSoEWaitRequestComplete(master, request);
}

// Every request in existence, so that one whose master is gone can still be
// told from a stray pointer. Its lock is taken alone, never with another.
struct Registry {
  // Guards the vector and the owner field of the requests in it.
  std::mutex lock;
  std::vector<tagEcatMailboxRequest*> live;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every master, also at exit
  return *r;
}

// Comes last in both create calls, when nothing can fail any more; their error paths can therefore
// free a half-built request directly.
void enroll(tagEcatMaster* master, tagEcatMailboxRequest* request) {
  std::lock_guard<std::mutex> guard(registry().lock);
  request->owner = master;
  registry().live.push_back(request);
}

// Does not touch the master's list, so a listed request must be unlisted first or the list keeps a
// dangling pointer. The request leaves the registry before its memory goes, so release_orphan
// cannot match a freed one. The inner scope keeps the registry lock from being held during the
// calls that follow.
void free_request(tagEcatMailboxRequest* request) {
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto& live = registry().live;
    live.erase(std::remove(live.begin(), live.end(), request), live.end());
  }
  if (request->event != nullptr) EcatSyncDestroyEvent(request->event);
  EcatFree(request->data);
  EcatFree(request);
}

// Requests destroyed while pending go once their engine is done with them.
void sweep(tagEcatMaster* master) {
  if (request_list(master) == nullptr) return;
  for (uint32_t i = 0; i < master->mailboxRequestCount;) {
    tagEcatMailboxRequest* request = request_list(master)[i];
    // All three must hold: the caller gave the request up, no thread is blocked on its event, and
    // the engine has signalled. Freeing earlier would pull the event and buffers from under one of
    // them.
    if (request->destroyRequested == 0 || request->waiters != 0 || !event_set(request)) {
      ++i;
      continue;
    }
    // Needed even though nobody reads the result: for a CoE upload it moves the engine's buffer
    // into the request, so that free_request releases it too.
    complete(master, request);
    unlist(master, request);
    free_request(request);
  }
}

// The return value says that the wait succeeded; how the request itself ended goes to *result. The
// request leaves the list but stays with the caller, who can still read it and must destroy it.
EcatResult take(tagEcatMaster* master, tagEcatMailboxRequest* request, EcatResult* result) {
  complete(master, request);
  unlist(master, request);
  *result = request->result;
  return ECAT_S_OK;
}

// Turns the fixed station address into an index into the slave table. Empty table slots are
// skipped, the first match wins, and *index is written on success alone.
EcatResult find_slave(tagEcatMaster* master, uint16_t fixedAddress, uint16_t* index) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  if (master->slaveCount == 0 || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const tagEcatSlave* slave = master->slaves[i];
    if (slave != nullptr && slave->stationAddress == fixedAddress) {
      *index = i;
      return ECAT_S_OK;
    }
  }
  return ECAT_E_INVALIDARG;
}

// The SoE engine of a notification or emergency reader's slave; null for
// any other request or a slave without one.
tagEcatMailboxSoE* reader_engine(tagEcatMaster* master, tagEcatMailboxRequest* request) {
  if (request->type != ECAT_MAILBOX_REQUEST_SOE) return nullptr;
  if (request->soe.type != ECAT_SOE_REQUEST_NOTIFICATION && request->soe.type != ECAT_SOE_REQUEST_EMERGENCY)
    return nullptr;
  // The index was stored at creation, so it is checked against the present slave table before use.
  if (request->slaveIndex >= master->slaveCount || master->slaves == nullptr) return nullptr;
  tagEcatSlave* slave = master->slaves[request->slaveIndex];
  if (slave == nullptr || slave->mailbox == nullptr) return nullptr;
  return static_cast<tagEcatMailboxSoE*>(slave->mailbox->engines[ravn::mailbox::kSlotSoE]);
}

// A notification or emergency reader still waiting for the slave: taken
// back from its ring, it can go at once instead of at its time-out (a
// check's reader that found nothing would block the next check till then).
bool withdrawn(tagEcatMaster* master, tagEcatMailboxRequest* request) {
  tagEcatMailboxSoE* engine = reader_engine(master, request);
  // Not a pure test: when it returns true the reader has already been taken back. The event is
  // tested first, because a signalled reader has its answer and belongs to given_back.
  return engine != nullptr && !event_set(request) && ravn::soe::withdraw_reader(engine, &request->soe.command);
}

// A notification or emergency reader served after its caller stopped
// waiting (a check that found nothing, then the telegram came): what it got
// goes back to the slave's store for the next reader instead of with it.
bool given_back(tagEcatMaster* master, tagEcatMailboxRequest* request) {
  tagEcatMailboxSoE* engine = reader_engine(master, request);
  // Runs before complete(), which is possible because the SoE engine writes its result straight
  // into request->result. A failed reader has nothing to give back and takes the ordinary path.
  return engine != nullptr && event_set(request) && request->result == ECAT_S_OK &&
         ravn::soe::give_back(engine, &request->soe.command);
}

tagEcatMailboxRequest* new_request(uint32_t type, uint16_t fixedAddress, uint16_t index) {
  auto* request = static_cast<tagEcatMailboxRequest*>(EcatMalloc(sizeof(tagEcatMailboxRequest)));
  if (request == nullptr) return nullptr;
  // The zeros carry meaning: a null event marks a request not written yet, and null data a buffer
  // not allocated yet.
  std::memset(request, 0, sizeof(*request));
  request->type = type;
  // An unsent request counts as finished, so Destroy can free it at once. Write clears this when
  // the engine queues the work.
  request->finished = 1;
  request->timeoutMs = ECAT_MAILBOX_REQUEST_DEFAULT_TIMEOUT_MS;
  request->fixedAddress = fixedAddress;
  request->slaveIndex = index;
  return request;
}

// The reverse of a lock guard: it leaves ECAT_MB_REQUESTS, which the caller holds, and enters it
// again at the end of the scope. Whatever was read from the list or a request before the scope may
// be outdated after it.
class Unlocked {
 public:
  explicit Unlocked(tagEcatMaster* master) : section_(requests_lock(master)) { EcatLeaveCriticalSection(section_); }
  ~Unlocked() { EcatEnterCriticalSection(section_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  tagEcatCriticalSection* section_;
};

EcatResult wait_one(tagEcatMaster* master, tagEcatMailboxRequest* request, uint32_t timeoutMs, EcatResult* result) {
  // The lookup must come first, since the handle may already be freed. A request marked for
  // destruction counts as gone.
  if (find(master, request) < 0 || request->destroyRequested != 0) return ECAT_E_INVALIDPOINTER;
  if (event_set(request)) return take(master, request, result);
  // A time-out of 0 is a plain poll and does not release the lock.
  if (timeoutMs == 0) return ECAT_E_TIMEOUT;
  // Written atomically: only this lock's holders read it plainly, but a
  // watcher may look without it.
  std::atomic_ref<uint32_t>(request->waiters).fetch_add(1);
  EcatResult waited;
  {
    // Other threads can queue, wait and stop while this one blocks. The raised waiter count keeps
    // Destroy, sweep and end_requests from freeing the request in the meantime.
    Unlocked unlocked(master);
    // Milliseconds become nanoseconds, in 64 bits because 5000 ms is already 5,000,000,000 ns and
    // would overflow 32. Forever is passed as 0.
    waited = EcatSyncWaitEvent(request->event, timeoutMs == ECAT_MAILBOX_WAIT_FOREVER
                                                   ? 0
                                                   : uint64_t{timeoutMs} * 1'000'000u);
  }
  // Lowered before the test below, so that the count there means the other waiters.
  std::atomic_ref<uint32_t>(request->waiters).fetch_sub(1);
  if (waited == ECAT_S_OK) {
    request->signalled = 1;
    // Auto-reset: the next waiter of the same request must see it too.
    if (request->waiters != 0) EcatSyncSetEvent(request->event);
  }
  // Completed meanwhile, by stop or another waiter.
  if (request->finished != 0) {
    *result = request->result;
    return ECAT_S_OK;
  }
  // Tested after the finished flag on purpose: a request completed just as this wait timed out
  // still delivers its result.
  if (waited != ECAT_S_OK) return waited;
  return take(master, request, result);
}

// Scans the list in order and takes the first signalled request; as there is no common event to
// block on, it polls. The scan precedes the time-out test, so a time-out of 0 makes exactly one
// pass.
EcatResult wait_any(tagEcatMaster* master, tagEcatMailboxRequest** request, uint32_t timeoutMs, EcatResult* result) {
  const uint64_t start = EcatTimerNsGetCurTimeStampEx();
  for (;;) {
    for (uint32_t i = 0; i < master->mailboxRequestCount; ++i) {
      tagEcatMailboxRequest* candidate = request_list(master)[i];
      // Another thread's blocked wait owns the event of a waited request.
      if (candidate->destroyRequested != 0 || candidate->waiters != 0 || !event_set(candidate)) continue;
      *request = candidate;
      return take(master, candidate, result);
    }
    if (timeoutMs != ECAT_MAILBOX_WAIT_FOREVER &&
        EcatTimerNsGetCurTimeStampEx() - start >= uint64_t{timeoutMs} * 1'000'000u)
      return ECAT_E_TIMEOUT;
    {
      // The list may change during the sleep, so the next round starts again at index 0.
      Unlocked unlocked(master);
      EcatTimerNsSleep(kPollNs);
    }
    // A stop may have taken the list away while the lock was free.
    if (request_list(master) == nullptr) return ECAT_E_NOT_STARTED;
    sweep(master);
  }
}

}  // namespace

namespace ravn::mailbox {

// The acquire load pairs with the release store in set_request_list: a thread that sees the
// pointer also sees what was written to the list before it was published. The const_cast is there
// because atomic_ref needs a non-const object; nothing is modified.
tagEcatMailboxRequest** request_list(const tagEcatMaster* master) {
  return std::atomic_ref<tagEcatMailboxRequest**>(const_cast<tagEcatMaster*>(master)->mailboxRequests)
      .load(std::memory_order_acquire);
}

void set_request_list(tagEcatMaster* master, tagEcatMailboxRequest** list) {
  std::atomic_ref<tagEcatMailboxRequest**>(master->mailboxRequests).store(list, std::memory_order_release);
}

// The master's own parameters take precedence over the INI ones. Write relies on this number as
// its bound before appending, so the list must have been allocated with at least as many slots.
uint32_t request_capacity(tagEcatMaster* master) {
  const tagEcatIniParams* params = master->params != nullptr ? master->params : EcatGetINIParams();
  const uint32_t n = params != nullptr ? params->mailbox_maxactiverequests : 0;
  return n != 0 ? n : kDefaultCapacity;
}

// Clears the owner instead of freeing, because callers may still hold these handles. From then on
// release_orphan accepts them.
void orphan_requests(tagEcatMaster* master) {
  std::lock_guard<std::mutex> guard(registry().lock);
  for (tagEcatMailboxRequest* request : registry().live)
    if (request->owner == master) request->owner = nullptr;
}

EcatResult release_orphan(tagEcatMailboxRequest* request) {
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    const auto& live = registry().live;
    // Order matters: the pointer must be found among the live ones before its owner is read. A
    // request that still has a master is refused.
    if (std::find(live.begin(), live.end(), request) == live.end() || request->owner != nullptr)
      return ECAT_E_INVALIDARG;
  }
  // Called outside the scope above because free_request takes the same mutex, which is not
  // recursive.
  free_request(request);
  return ECAT_S_OK;
}

// Empties the list at stop. Abandoned requests are freed, signalled ones completed, and the rest
// finished with ECAT_E_NOT_STARTED. Abandoned ones are freed without testing their event, so the
// engines must be done with them by now. Each pass removes the entry at i, so i stays 0 until the
// count reaches 0.
void end_requests(tagEcatMaster* master) {
  if (request_list(master) == nullptr) return;
  for (uint32_t i = 0; i < master->mailboxRequestCount;) {
    tagEcatMailboxRequest* request = request_list(master)[i];
    if (request->destroyRequested != 0 && request->waiters == 0) {
      complete(master, request);
      unlist(master, request);
      free_request(request);
      continue;
    }
    if (event_set(request)) {
      complete(master, request);
    } else {
      request->finished = 1;
      request->result = ECAT_E_NOT_STARTED;
    }
    // event_set may just have consumed the event, so it is set again. A thread blocked in wait_one
    // wakes, finds the request finished and returns the stored result.
    request->signalled = 1;
    EcatSyncSetEvent(request->event);
    unlist(master, request);
  }
}

}  // namespace ravn::mailbox

extern "C" {

// Builds the request without queueing it; that happens in Write. No data buffer is allocated here:
// a download gets one in Write, an upload takes over the engine's on completion.
RAVN_EXPORT EcatResult EcatMailboxRequestCoERequestCreate(tagEcatMaster* master, uint16_t fixedAddress,
                                                          uint16_t index, uint8_t subIndex, uint8_t kind,
                                                          uint64_t /*unused*/, tagEcatMailboxRequest** request) {
  uint16_t slave = 0;
  const EcatResult found = find_slave(master, fixedAddress, &slave);
  if (found != ECAT_S_OK) return found;
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatMailboxRequest* r = new_request(ECAT_MAILBOX_REQUEST_COE, fixedAddress, slave);
  if (r == nullptr) return ECAT_E_OUTOFMEMORY;
  r->coe.slave = slave;
  r->coe.index = index;
  r->coe.subIndex = subIndex;
  r->coe.kind = kind;
  // Points into the request itself, so the structure must stay at its address; the list
  // accordingly holds pointers, not copies.
  r->coe.length = &r->dataLength;
  r->coe.timeoutMs = ECAT_MAILBOX_REQUEST_DEFAULT_TIMEOUT_MS;
  enroll(master, r);
  *request = r;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxRequestSoERequestCreate(tagEcatMaster* master, uint16_t fixedAddress,
                                                          uint8_t driveNo, uint8_t type, uint8_t elementFlags,
                                                          uint16_t idn, uint16_t errorCode, uint32_t size,
                                                          tagEcatMailboxRequest** request) {
  // Emergency is the highest type value accepted.
  if (type > ECAT_SOE_REQUEST_EMERGENCY) return ECAT_E_INVALIDARG;
  uint16_t slave = 0;
  const EcatResult found = find_slave(master, fixedAddress, &slave);
  if (found != ECAT_S_OK) return found;
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  // A read needs its buffer now, since the engine stores the answer there.
  if (type == ECAT_SOE_REQUEST_READ && size == 0) return ECAT_E_INVALIDARG;
  tagEcatMailboxRequest* r = new_request(ECAT_MAILBOX_REQUEST_SOE, fixedAddress, slave);
  if (r == nullptr) return ECAT_E_OUTOFMEMORY;
  if (size != 0) {
    r->data = static_cast<uint8_t*>(EcatMalloc(size));
    if (r->data == nullptr) {
      // Plain EcatFree is enough: the request is not in the registry yet and has no event.
      EcatFree(r);
      return ECAT_E_OUTOFMEMORY;
    }
    std::memset(r->data, 0, size);
    // For a read this is the room in the buffer; SoEWrite saves it before the engine can replace
    // it with the answer's length.
    r->dataLength = size;
  }
  r->driveNo = driveNo;
  r->elementFlags = elementFlags;
  r->idn = idn;
  r->errorCode = errorCode;
  r->soe.type = type;
  // The type is kept twice: soe.type steers the switches here, and command.type travels with the
  // command to the engine.
  r->soe.command.type = type;
  r->soe.command.timeoutMs = ECAT_MAILBOX_REQUEST_DEFAULT_TIMEOUT_MS;
  enroll(master, r);
  *request = r;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxRequestSetTimeout(tagEcatMaster* /*master*/, tagEcatMailboxRequest* request,
                                                    uint32_t timeoutMs) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  // The event is created by Write, so its presence means the time-out may already be in use by the
  // engine.
  if (request->event != nullptr) return ECAT_E_BUSY;
  request->timeoutMs = timeoutMs;
  request->coe.timeoutMs = timeoutMs;
  request->soe.command.timeoutMs = timeoutMs;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxRequestWrite(tagEcatMaster* master, tagEcatMailboxRequest* request,
                                               const uint8_t* data, uint32_t length, uint32_t* written) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  if (!running(master)) return ECAT_E_NOT_STARTED;
  // Checked before anything is allocated or queued; the append further down has no bound of its
  // own.
  if (master->mailboxRequestCount >= ravn::mailbox::request_capacity(master)) return ECAT_E_ARRAY_BOUNDS;
  if (request->event != nullptr) return ECAT_E_BUSY;
  if (data != nullptr) {
    if (request->data == nullptr) {
      // At least one byte, so that an empty write still gets a non-null buffer.
      request->data = static_cast<uint8_t*>(EcatMalloc(length != 0 ? length : 1u));
      if (request->data == nullptr) return ECAT_E_OUTOFMEMORY;
      request->dataLength = length;
    } else if (request->dataLength != length) {
      // An existing buffer is not resized: an SoE request created with size 16 takes exactly 16
      // bytes.
      return ECAT_E_INVALIDARG;
    }
    // The engine works on this copy, so the caller may reuse its buffer as soon as Write returns.
    if (length != 0) std::memcpy(request->data, data, length);
  }
  // Must exist before the engine gets the request, because the mailbox task may signal completion
  // before Write returns.
  request->event = EcatSyncCreateEvent();
  if (request->event == nullptr) return kNoEvent;
  request->signalled = 0;
  const EcatResult r = request->type == ECAT_MAILBOX_REQUEST_COE
                           ? EcatMailboxRequestCoEWrite(master, request, data, length, written)
                           : EcatMailboxRequestSoEWrite(master, request, data, length, written);
  // A refused request does not enter the list and keeps finished at 1, so Destroy frees it at
  // once.
  if (ECAT_FAILED(r)) return r;
  if (r == kQueued) {
    // The engine may already be done by now. That loses nothing: the event stays set until someone
    // waits on it, and other callers cannot look at the list before the lock is released.
    request_list(master)[master->mailboxRequestCount++] = request;
    request->finished = 0;
  } else {
    // Another non-failing code means that the request was settled on the spot; its result is
    // available without a wait.
    request->finished = 1;
    request->result = r;
  }
  if (written != nullptr) *written = length;
  return r;
}

RAVN_EXPORT EcatResult EcatMailboxRequestCoEWrite(tagEcatMaster* master, tagEcatMailboxRequest* request,
                                                  const uint8_t* data, uint32_t length, uint32_t* /*written*/) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatCoEObject& coe = request->coe;
  // An upload brings no data of its own, so a buffer or a length from the caller is an error.
  if ((coe.kind & ECAT_COE_SDO_UPLOAD) != 0) {
    if (data != nullptr) return ECAT_E_INVALIDPOINTER;
    if (length != 0) return ECAT_E_INVALIDARG;
  }
  coe.event = request->event;
  coe.length = &request->dataLength;
  coe.status = 0;
  // Set before the object is queued; set afterwards, it could overwrite the engine's result.
  coe.result = kQueued;
  if (data != nullptr) {
    coe.data = request->data;
    coe.capacity = request->dataLength;
    // A download's own data are not read back.
    request->readPosition = request->dataLength;
  }
  // Taken inside ECAT_MB_REQUESTS. Code that needs both must keep this order, or two threads can
  // deadlock.
  EcatEnterCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
  const EcatResult r = EcatMasterAddCoEObject(master, &coe);
  EcatLeaveCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
  return r;
}

RAVN_EXPORT EcatResult EcatMailboxRequestSoEWrite(tagEcatMaster* master, tagEcatMailboxRequest* request,
                                                  const uint8_t* /*data*/, uint32_t /*length*/,
                                                  uint32_t* /*written*/) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSoECommand& c = request->soe.command;
  // Saved because a read or emergency hands dataLength to the engine by address; completion
  // compares the two to limit the length.
  request->soe.room = request->dataLength;
  switch (request->soe.type) {
    case ECAT_SOE_REQUEST_READ:
      c.u.read = {request->driveNo, &request->elementFlags, request->idn, request->data, &request->dataLength,
                  &request->errorCode};
      break;
    case ECAT_SOE_REQUEST_EMERGENCY:
      // Drive number, flags and IDN go by address here, so what the engine stores there is what
      // the getters return.
      c.u.emergency = {&request->driveNo, &request->elementFlags, &request->idn, request->data,
                       &request->dataLength};
      break;
    case ECAT_SOE_REQUEST_WRITE:
    case ECAT_SOE_REQUEST_PROCEDURE:
      // The length goes by value, unlike for a read: nothing is reported back through it.
      c.u.write = {request->driveNo, &request->elementFlags, request->idn, request->data, request->dataLength,
                   &request->errorCode};
      break;
    case ECAT_SOE_REQUEST_ABORT:
      c.u.abort = {request->driveNo, &request->elementFlags, request->idn, request->errorCode};
      break;
    case ECAT_SOE_REQUEST_NOTIFICATION:
      // The notification's two bytes land where the error code is read.
      c.u.notification = {&request->driveNo, &request->elementFlags, &request->idn, &request->errorCode};
      break;
    default: return ECAT_E_INVALIDARG;
  }
  c.event = request->event;
  c.result = &request->result;
  // As with CoE, this must precede the hand-over, since the engine writes through c.result.
  request->result = kQueued;
  return EcatMasterSoECommandAdd(master, request->slaveIndex, &c);
}

RAVN_EXPORT EcatResult EcatMailboxRequestCoEWaitRequestComplete(tagEcatMaster* /*master*/,
                                                                tagEcatMailboxRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  request->finished = 1;
  tagEcatCoEObject& coe = request->coe;
  request->result = coe.result;
  // Complete-access kinds follow their plain kind's bit.
  if ((coe.kind & ECAT_COE_SDO_UPLOAD) != 0) {
    // The engine's buffer is ours now, whatever the result.
    if (coe.data != request->data) {
      // Frees the earlier buffer before taking the new one. If the engine delivered none, data
      // becomes null and the length is cleared below.
      EcatFree(request->data);
      request->data = coe.data;
    }
    if (request->data == nullptr) request->dataLength = 0;
    if (!ECAT_FAILED(request->result)) request->readPosition = 0;
  } else if (!ECAT_FAILED(request->result)) {
    // A successful download has nothing to read, so Read reports 0 bytes.
    request->dataLength = 0;
    request->readPosition = 0;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxRequestSoEWaitRequestComplete(tagEcatMaster* /*master*/,
                                                                tagEcatMailboxRequest* request) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  request->finished = 1;
  // A read over the room answers the whole length (result 1) but holds only
  // the room.
  if (request->dataLength > request->soe.room &&
      (request->soe.type == ECAT_SOE_REQUEST_READ || request->soe.type == ECAT_SOE_REQUEST_EMERGENCY))
    request->dataLength = request->soe.room;
  // A notification carries its two bytes (also given as the error code): the
  // data holds them, not the whole buffer.
  if (request->soe.type == ECAT_SOE_REQUEST_NOTIFICATION) {
    // With a room of 16, n is 2; with a room of 1 only the low byte fits; without a buffer it is
    // 0.
    const uint32_t n = request->soe.room < 2u ? request->soe.room : 2u;
    // Low byte first: error code 0x1234 gives 0x34, 0x12.
    const uint8_t bytes[2] = {static_cast<uint8_t>(request->errorCode), static_cast<uint8_t>(request->errorCode >> 8)};
    if (request->data != nullptr && n != 0 && !ECAT_FAILED(request->result)) std::memcpy(request->data, bytes, n);
    request->dataLength = ECAT_FAILED(request->result) ? 0 : n;
  }
  // The payload is dropped once the engine has signalled. A procedure command keeps its buffer
  // until it is destroyed.
  if (request->soe.type == ECAT_SOE_REQUEST_WRITE) {
    EcatFree(request->data);
    request->data = nullptr;
    request->dataLength = 0;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxRequestWait(tagEcatMaster* master, tagEcatMailboxRequest** request,
                                              uint32_t timeoutMs, EcatResult* result) {
  if (master == nullptr || request == nullptr || result == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!configured(master)) return ECAT_E_NOT_CONFIGURED;
  if (!running(master)) return ECAT_E_NOT_STARTED;
  // With nothing pending even a wait for any request returns at once instead of running into its
  // time-out.
  if (master->mailboxRequestCount == 0) return ECAT_E_INVALIDPOINTER;
  // This may free the very request the caller names if it was destroyed earlier; wait_one then
  // misses it in the list without touching it.
  sweep(master);
  // A null *request means any request, and the one taken is stored there.
  if (*request != nullptr) return wait_one(master, *request, timeoutMs, result);
  return wait_any(master, request, timeoutMs, result);
}

RAVN_EXPORT EcatResult EcatMailboxRequestRead(tagEcatMaster* /*master*/, tagEcatMailboxRequest* request,
                                              uint8_t* buffer, uint32_t size, uint32_t* read) {
  if (request == nullptr || read == nullptr) return ECAT_E_INVALIDPOINTER;
  if (size == 0 || request->event == nullptr) return ECAT_E_INVALIDARG;
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  // Completion is recorded by a wait or by stop, not by the engine's signal alone, so a request
  // has to be waited for before it is read.
  if (request->finished == 0) return ECAT_E_BUSY;
  if (ECAT_FAILED(request->result)) return request->result;
  // The comparison guards the unsigned subtraction against a position at or past the end.
  const uint32_t left = request->readPosition < request->dataLength ? request->dataLength - request->readPosition : 0;
  if (request->data == nullptr || left == 0) {
    *read = 0;
    return ECAT_S_OK;
  }
  // Ten bytes read with a buffer of 4 arrive as 4 and 4, both with kMoreData, then 2 with
  // ECAT_S_OK; a further call reports 0 bytes.
  const uint32_t n = size < left ? size : left;
  std::memcpy(buffer, request->data + request->readPosition, n);
  request->readPosition += n;
  *read = n;
  return n < left ? kMoreData : ECAT_S_OK;
}

// Frees at once what no engine holds: finished or unlisted requests, withdrawn readers, and
// readers whose answer went back to the store. Anything else is marked and left to a sweep. The
// handle is invalid for the caller in each of these cases, but not after ECAT_E_BUSY.
RAVN_EXPORT EcatResult EcatMailboxRequestDestroy(tagEcatMaster* master, tagEcatMailboxRequest* request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  // Its waiter still reads it.
  if (request->waiters != 0) return ECAT_E_BUSY;
  if (request->finished == 0 && find(master, request) >= 0 && !withdrawn(master, request)) {
    if (given_back(master, request)) {
      complete(master, request);
      unlist(master, request);
      free_request(request);
    } else {
      // The engine may still write into the request, so it stays listed. If its event is already
      // set, the sweep below frees it within this call; otherwise a later wait, destroy or stop
      // does.
      request->destroyRequested = 1;
    }
  } else {
    unlist(master, request);
    free_request(request);
  }
  sweep(master);
  return ECAT_S_OK;
}

// The getters do not check for completion: before it they return the creation values or whatever
// the engine has stored so far. The type is checked because these fields are filled for SoE
// requests alone.
#define RAVN_SOE_GETTER(Name, Type, field)                                                             \
  RAVN_EXPORT EcatResult EcatMailboxRequestSoEGet##Name(tagEcatMaster* /*master*/,                     \
                                                        tagEcatMailboxRequest* request, Type* out) {   \
    if (request == nullptr) return ECAT_E_INVALIDPOINTER;                                              \
    if (request->type != ECAT_MAILBOX_REQUEST_SOE) return ECAT_E_INVALIDARG;                           \
    if (out == nullptr) return ECAT_E_INVALIDPOINTER;                                                  \
    *out = request->field;                                                                             \
    return ECAT_S_OK;                                                                                  \
  }
RAVN_SOE_GETTER(ElementFlags, uint8_t, elementFlags)
RAVN_SOE_GETTER(IDN, uint16_t, idn)
RAVN_SOE_GETTER(ErrorCode, uint16_t, errorCode)
RAVN_SOE_GETTER(DriveNumber, uint8_t, driveNo)
#undef RAVN_SOE_GETTER

}  // extern "C"
