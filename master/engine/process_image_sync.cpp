// Synchronous entries: snapshots that the cycle completes, and the mailbox
// requests that the mailbox engines complete through the confirms.
#include <algorithm>

#include "engine/process_image_internal.h"
#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/slave_od.h"
#include "ravn/master/threads.h"

namespace {

using ravn::pi::ImageLock;

// One millisecond in nanoseconds. The last fallback must not be zero, because snapshot sleeps for
// one cycle and multiplies its time limit by it.
constexpr uint64_t kDefaultCycleNs = 1'000'000;

// The master's cycle time: as running, else as requested, else as
// configured, else 1 ms.
uint64_t cycle_time_ns(const tagEcatMaster* master) {
  // The running value is already in nanoseconds, while the two fallbacks are in microseconds: a
  // requested 500 gives 500,000. Widening to 64 bits before the multiplication keeps long times
  // from wrapping.
  if (master->cycleTimeNs != 0) return master->cycleTimeNs;
  if (master->requestedCycleTimeUs != 0) return uint64_t{master->requestedCycleTimeUs} * 1000;
  if (master->configuredCycleTimeUs != 0) return uint64_t{master->configuredCycleTimeUs} * 1000;
  return kDefaultCycleNs;
}

// Stops at UINT64_MAX instead of wrapping, so that a huge interval or count gives a very long wait
// and not a short one. The test for b != 0 comes first because it guards the division.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Posts a task that lives on this function's own stack, then sleeps and polls its result until it
// changes or the time limit is over. The two exported callers each pass one value array and leave
// the other null, with maxBits matching the width of its elements.
EcatResult snapshot(tagEcatMaster* master, uint8_t direction, uint32_t bitOffset, uint32_t bitSize,
                    uint16_t interval, uint32_t count, uint32_t* values32, uint64_t* values64, uint32_t maxBits) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (values32 == nullptr && values64 == nullptr) return ECAT_E_INVALIDPOINTER;
  // A slot holds at most maxBits; no samples asked is no request.
  if (bitSize < 1 || bitSize > maxBits || count == 0) return ECAT_E_INVALIDARG;
  tagEcatSnapshotTask task{};
  task.direction = direction;
  task.bitOffset = bitOffset;
  task.bitSize = bitSize;
  task.interval = interval;
  task.sampleCount = count;
  task.values32 = values32;
  task.values64 = values64;
  // This value marks the task as pending; the loop below takes anything else as the final result.
  task.result = ECAT_S_SYNC_NEEDED;
  tagEcatProcessImage* image = &master->processImage;
  {
    // The range check, the busy check and the posting happen under one hold of the image lock. The
    // scope ends before the wait, since each pass of the loop takes the lock again.
    ImageLock lock(image);
    // Direction 1 selects the input image, and every other value selects the outputs.
    const uint32_t size = direction == 1 ? image->inputSize : image->outputSize;
    // Every byte the field touches lies in the image.
    if ((uint64_t{bitOffset} + bitSize + 7) / 8 > size) return ECAT_E_INVALIDARG;
    // The master has one slot for a snapshot, so a second caller is turned away while a request is
    // posted.
    if (master->snapshotRequest) return ECAT_E_BUSY;
    master->snapshotTask = &task;
    master->snapshotRequest = 1;
  }
  // A cycle that stops or is driven by this very caller never finishes the
  // request: the wait ends after the cycles the samples need and two more.
  const uint64_t cycleNs = cycle_time_ns(master);
  // With interval 3 and count 10 this is 4 * 10 + 2 = 42 cycles, or 42 ms at a cycle of 1 ms.
  const uint64_t cycles = saturating_mul(uint64_t{interval} + 1, count) + 2;
  const uint64_t limitNs = saturating_mul(cycles, cycleNs);
  const uint64_t start = EcatTimerNsGetCurTimeStampEx();
  for (;;) {
    // The sleep comes before the lock is taken, and the lock is dropped at the end of each pass,
    // so it is never held while sleeping.
    EcatTimerNsSleep(cycleNs);
    ImageLock lock(image);
    // Checked before the time limit, so a result that arrives in the last pass is still returned.
    if (task.result != ECAT_S_SYNC_NEEDED) return task.result;
    if (EcatTimerNsGetCurTimeStampEx() - start >= limitNs) {
      // The task dies with this function, so its pointer must leave the master before the return.
      // The comparison makes sure that only this caller's own request is withdrawn.
      if (master->snapshotTask == &task) {
        master->snapshotTask = nullptr;
        master->snapshotRequest = 0;
      }
      return ECAT_E_TIMEOUT;
    }
  }
}

bool mailbox_ready(tagEcatMailBox* mailbox) { return mailbox != nullptr && EcatMailboxGetState(mailbox) == 3; }

// Packed records: fields are written one by one, never through references.
template <typename Request>
EcatResult confirm(Request* request, EcatResult result) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  // Result first, then status, then the event: a thread woken by the event finds both fields
  // filled. The event is optional.
  request->result = result;
  request->status = ECAT_MBX_REQUEST_DONE;
  if (request->event != nullptr) EcatSyncSetEvent(request->event);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

// The direction still chooses between inputs and outputs here. Samples go to 32-bit slots, so a
// field of 33 bits is refused.
RAVN_EXPORT EcatResult EcatSyncGetPIInputsSnapshot(tagEcatMaster* master, uint8_t direction, uint32_t bitOffset,
                                                   uint32_t bitSize, uint16_t interval, uint32_t count,
                                                   uint32_t* values) {
  return snapshot(master, direction, bitOffset, bitSize, interval, count, values, nullptr, 32);
}

RAVN_EXPORT EcatResult EcatSyncGetProcessImageSnapshot(tagEcatMaster* master, uint8_t direction,
                                                       uint32_t bitOffset, uint32_t bitSize, uint16_t interval,
                                                       uint32_t count, uint64_t* values) {
  return snapshot(master, direction, bitOffset, bitSize, interval, count, nullptr, values, 64);
}

// The owner's mailbox state is tested before the request is handed on, so a refused request is
// left untouched. The other add functions below follow the same pattern.
RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddObject(tagEcatCoE* engine, tagEcatCoEObject* request) {
  if (!mailbox_ready(ravn::coe_owner(engine))) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailBoxCoEAddObject(engine, request);
}

RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddSdoODLoadObject(tagEcatCoE* engine, tagEcatSlaveODListRequest* request) {
  if (!mailbox_ready(ravn::coe_owner(engine))) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailBoxCoEAddSdoODLoadObject(engine, request);
}

RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddSdoODescriptionObject(tagEcatCoE* engine,
                                                                  tagEcatSlaveODescRequest* request) {
  if (!mailbox_ready(ravn::coe_owner(engine))) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailBoxCoEAddSdoODescriptionObject(engine, request);
}

RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(tagEcatCoE* engine,
                                                                       tagEcatSlaveOEntryRequest* request) {
  if (!mailbox_ready(ravn::coe_owner(engine))) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailBoxCoEAddSdoOEntryDescriptionObject(engine, request);
}

RAVN_EXPORT EcatResult EcatSyncMailBoxSoECommandAdd(tagEcatMailboxSoE* engine, tagEcatSoECommand* command) {
  if (!mailbox_ready(ravn::soe_owner(engine))) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailboxSoECommandAdd(engine, command);
}

// Does the work of confirm itself because a CoE request also takes back a length and a data
// pointer. The length is written whatever the result is, if the request has a place for it. Only
// the pointer is stored, not the bytes, so the buffer must stay valid for as long as the requester
// reads it.
RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddObject(tagEcatCoEObject* request, EcatResult result,
                                                          uint8_t* data, uint32_t length) {
  if (request == nullptr) return ECAT_E_INVALIDPOINTER;
  // Packed record: fields are written one by one, never through references.
  if (request->length != nullptr) *request->length = length;
  // A complete-access upload gets the engine's buffer too, but keeps its
  // own pointer when none comes back.
  if (request->kind == ECAT_COE_SDO_UPLOAD || (request->kind == ECAT_COE_SDO_CA_UPLOAD && data != nullptr))
    request->data = data;
  request->result = result;
  request->status = ECAT_MBX_REQUEST_DONE;
  if (request->event != nullptr) EcatSyncSetEvent(request->event);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddSdoODLoadObject(tagEcatSlaveODListRequest* request,
                                                                   EcatResult result) {
  return confirm(request, result);
}

RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddSdoODescriptionObject(tagEcatSlaveODescRequest* request,
                                                                         EcatResult result) {
  return confirm(request, result);
}

RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddSdoOEntryDescriptionObject(tagEcatSlaveOEntryRequest* request,
                                                                              EcatResult result) {
  return confirm(request, result);
}

}  // extern "C"
