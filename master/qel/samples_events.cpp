// The event handler of the samples: a thread that waits on a sync queue for
// the master's events and calls the callbacks whose {code, mask} fit.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravn/master/events.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr int kHandlerPriority = 70;
// Scales both the handler's capacity and the queue's size: 3 callbacks give a capacity of 30
// events and a queue of 31 places.
constexpr uint32_t kSlotsPerCallback = 10;
constexpr uint32_t kStopMask = ECAT_EVENT_SOURCE_MASK;
constexpr uint32_t kWaitForever = 0xFFFFFFFF;
constexpr EcatResult kThreadFailed = 0x8030;

// Puts the low 12 bits of the provider id into bits 16 to 27, so the top hex digit stays 4: id 5
// gives 0x40050001, and id 0x1005 gives the same code. The id must already be filled in when this
// is called.
uint32_t stop_event(const tagQELEventHandler* h) { return 0x40000001u + ((h->providerId & 0xFFFu) << 16); }

bool fits(const tagQELEventEntry& entry, uint32_t code) {
  // The low 28 bits must equal the entry's code once the mask is applied, and the top four bits
  // must have at least one set bit in common. An entry {0x40000001, 0x0000FFFF} fits 0x40070001
  // but not 0x80070001, whose top bits share nothing with it.
  return (((code & entry.mask) ^ entry.code) & 0x0FFFFFFFu) == 0 && (entry.code & code) > 0x0FFFFFFFu;
}

bool stopping(tagQELEventHandler* h) { return std::atomic_ref<uint8_t>(h->stopping).load(std::memory_order_acquire); }

// Ends a detach whose delivered events are still queued: each wait completes
// one of them, and the last completion finishes the detach.
void detach_and_drain(tagQELEventHandler* h) {
  if (QELMasterEventHandlerDetach(h->handler) != ECAT_EH_STATUS_DETACH_PENDING) return;
  for (;;) {
    uint32_t flags = 0;
    uint32_t status = 0;
    if (ECAT_FAILED(QELMasterEventHandlerGetStatus(h->handler, &flags, &status))) return;
    if ((flags & ECAT_EH_FLAG_DETACHED) != 0) return;
    uint64_t result = 0;
    // Waits with a time-out of 0 and leaves on anything but ECAT_S_OK, so a queue that yields no
    // further completion ends the drain.
    if (QELSyncQueueWait(h->syncQueue, 0, &result) != ECAT_S_OK) return;
  }
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult QELEventHandlerCreate(void* hMaster, tagQELEventHandler** handler) {
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  // Zeroed memory is a valid idle record: not started, no master objects, and a null table that
  // the first realloc treats as a new allocation.
  auto* h = static_cast<tagQELEventHandler*>(std::calloc(1, sizeof(tagQELEventHandler)));
  if (h == nullptr) return ECAT_E_OUTOFMEMORY;
  h->hMaster = hMaster;
  *handler = h;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELEventHandlerAddEvent(tagQELEventHandler* handler, uint32_t code, uint32_t mask,
                                               QELEventCallback callback) {
  if (handler == nullptr) return ECAT_E_INVALIDPOINTER;
  // The running thread reads the table.
  if (handler->started != 0) return ECAT_E_BUSY;
  // The result goes into a local first, because a failed realloc leaves the old table allocated
  // and the record must keep pointing to it.
  void* grown = std::realloc(handler->callbacks, (handler->callbackCount + 1) * sizeof(tagQELEventEntry));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  handler->callbacks = static_cast<tagQELEventEntry*>(grown);
  handler->callbacks[handler->callbackCount++] = tagQELEventEntry{code, mask, callback};
  return ECAT_S_OK;
}

// Builds queue, provider and handler in that order, since the handler needs the queue and the stop
// code needs the provider's id. A failure returns at once and leaves what was made in the record;
// QELEventHandlerStop releases it, as it tests each pointer and not just the started flag.
RAVN_EXPORT EcatResult QELEventHandlerStart(tagQELEventHandler* h) {
  if (h == nullptr) return ECAT_E_INVALIDPOINTER;
  if (h->started != 0) return 0x8003;
  const uint32_t slots = kSlotsPerCallback * h->callbackCount;
  EcatResult r = QELSyncQueueCreate(h->hMaster, slots + 1, &h->syncQueue);
  if (ECAT_FAILED(r)) return r;
  r = QELMasterEventProviderCreate(h->hMaster, &h->provider, &h->providerId);
  if (ECAT_FAILED(r)) return r;
  r = QELMasterEventHandlerCreate(h->hMaster, h->syncQueue, &h->handler);
  if (ECAT_FAILED(r)) return r;
  r = QELMasterEventHandlerSetCapacity(h->handler, slots);
  for (uint32_t i = 0; i < h->callbackCount && !ECAT_FAILED(r); ++i)
    r = QELMasterEventHandlerAddFilter(h->handler, h->callbacks[i].code, h->callbacks[i].mask);
  // The stop event travels through the same handler as the callers' events, so it gets a filter of
  // its own before the attach.
  if (!ECAT_FAILED(r)) r = QELMasterEventHandlerAddFilter(h->handler, stop_event(h), kStopMask);
  if (!ECAT_FAILED(r)) r = QELMasterEventHandlerAttach(h->handler);
  if (ECAT_FAILED(r)) return r;
  // An earlier stop leaves the flag at 1; without this the new thread would end after its first
  // wake-up.
  std::atomic_ref<uint8_t>(h->stopping).store(0, std::memory_order_release);
  if (pthread_create(&h->thread, nullptr, EventHandlerProcess, h) != 0) return kThreadFailed;
  h->started = 1;
  return ECAT_S_OK;
}

RAVN_EXPORT void* EventHandlerProcess(void* record) {
  auto* h = static_cast<tagQELEventHandler*>(record);
  sched_param param{};
  param.sched_priority = kHandlerPriority;
  // The result is not looked at: if the system refuses the real-time policy, the thread goes on
  // with the scheduling it was created with.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  for (;;) {
    uint64_t result = 0;
    if (ECAT_FAILED(QELSyncQueueWait(h->syncQueue, kWaitForever, &result))) break;
    // The queue reports which object completed by its address; any other value goes straight to
    // the stop test.
    if (result == reinterpret_cast<uintptr_t>(h->handler)) {
      uint32_t flags = 0;
      uint32_t status = 0;
      if (!ECAT_FAILED(QELMasterEventHandlerGetStatus(h->handler, &flags, &status))) {
        if ((flags & ECAT_EH_FLAG_EVENT_ARRIVED) != 0) {
          tagEcatMasterEvent event{};
          QELMasterEventHandlerGetLastEvent(h->handler, &event);
          if (event.code == stop_event(h)) {
            std::printf("got brake request\n");
            // A detach that finishes at once ends the loop here. A pending one leaves through the
            // stop flag or a later DETACHED status, and detach_and_drain collects what is still
            // queued.
            const EcatResult d = QELMasterEventHandlerDetach(h->handler);
            if (!ECAT_FAILED(d)) {
              std::printf("detach ok\n");
              if (d != ECAT_EH_STATUS_DETACH_PENDING) {
                std::printf("detach is not s_sync_call\n");
                break;
              }
            }
          } else {
            for (uint32_t i = 0; i < h->callbackCount; ++i) {
              const tagQELEventEntry& entry = h->callbacks[i];
              if (entry.callback != nullptr && fits(entry, event.code))
                entry.callback(event.code, event.param1, event.param2, event.param3);
            }
          }
        }
        // Tested after the dispatch, so an event reported together with the detach still reaches
        // its callbacks.
        if ((flags & ECAT_EH_FLAG_DETACHED) != 0) break;
      }
    }
    // A stop event lost to a full queue still ends the thread: any wake-up
    // after the stop flag does.
    if (stopping(h)) break;
  }
  return nullptr;
}

RAVN_EXPORT EcatResult QELEventHandlerStop(tagQELEventHandler* h) {
  if (h == nullptr) return ECAT_E_INVALIDPOINTER;
  if (h->started != 0) {
    // The flag is set before the event is generated, so the thread woken by that event finds it
    // set.
    std::atomic_ref<uint8_t>(h->stopping).store(1, std::memory_order_release);
    QELMasterEventProviderGenerateEvent(h->provider, stop_event(h), 0, 0, 0);
    // The thread uses the queue and the handler, so it must be gone before they are destroyed.
    // Callbacks run on that thread and so must not call this function.
    pthread_join(h->thread, nullptr);
    h->started = 0;
  }
  if (h->handler != nullptr) detach_and_drain(h);
  if (h->provider != nullptr) QELMasterEventProviderDestroy(h->provider);
  if (h->handler != nullptr) QELMasterEventHandlerDestroy(h->handler);
  if (h->syncQueue != nullptr) QELSyncQueueDestroy(h->syncQueue);
  // Cleared pointers make a second stop do nothing and let QELEventHandlerStart build new objects.
  h->provider = nullptr;
  h->handler = nullptr;
  h->syncQueue = nullptr;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELEventHandlerDestroy(tagQELEventHandler* h) {
  if (h == nullptr) return ECAT_E_INVALIDPOINTER;
  // Its thread still reads the record.
  if (h->started != 0) return ECAT_E_BUSY;
  // Frees only the table and the record. The queue, provider and handler are released by
  // QELEventHandlerStop, which has to come first even after a start that failed.
  std::free(h->callbacks);
  std::free(h);
  return ECAT_S_OK;
}

}  // extern "C"
