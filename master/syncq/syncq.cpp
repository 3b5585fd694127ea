// Sync queues: deferred calls handed from master code to application threads.
//
// Items cycle free queue -> producer (in use) -> pending queue -> waiting
// thread -> free queue. The count of items in use and of waiting threads is
// kept under the module lock, so a destroy never frees a queue that a
// producer or a waiter still touches. Every wait keeps its own result: the
// call running inside a wait sets it through 0x80003 on that same thread.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "creator/creator_internal.h"
#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/storage.h"
#include "ravn/master/syncq.h"

namespace {

struct SyncQueueModule;

}  // namespace

struct tagEcatSyncQueue {
  tagEcatObject* master;
  tagEcatSyncQueueItem* items;
  tagEcatMessageQueue* pending;
  tagEcatMessageQueue* freeItems;
  uint32_t capacity;
  uint32_t inUse;   // taken from the free queue, not yet returned; module lock
  uint32_t waiters; // threads receiving from the pending queue; module lock
};

namespace {

constexpr uint32_t kMessageSize = sizeof(void*);
// Longest single wait of a blocked waiter before it looks whether its master
// is going away.
constexpr uint32_t kWaitSliceMs = 25;

constexpr EcatCallbackId kServiceIds[] = {ECAT_CB_SQ_CREATE,      ECAT_CB_SQ_DESTROY,    ECAT_CB_SQ_WAIT_RUN,
                                          ECAT_CB_SQ_SET_RESULT,  ECAT_CB_SQ_TAKE_ITEM,  ECAT_CB_SQ_RETURN_ITEM,
                                          ECAT_CB_SQ_POST_ITEM,   ECAT_CB_SQ_ITEM_ARG};

struct SyncQueueModule {
  tagEcatObject* master = nullptr;
  std::mutex lock;
  std::vector<tagEcatSyncQueue*> queues;
};

// The result of one wait, on the waiting thread's stack.
struct WaitFrame {
  const tagEcatSyncQueue* queue;
  uint64_t result;
  WaitFrame* outer;
};

thread_local WaitFrame* t_wait = nullptr;

void free_queue(tagEcatSyncQueue* q) {
  if (q == nullptr) return;
  if (q->pending != nullptr) EcatMessageQueueDestroy(q->pending);
  if (q->freeItems != nullptr) EcatMessageQueueDestroy(q->freeItems);
  EcatFreeEx(q->items);
  EcatFreeEx(q);
}

void unregister_queue(tagEcatSyncQueue* q) {
  ravn::object_call_first<ECAT_CB_STORAGE_REMOVE>(q->master, static_cast<void*>(q),
                                                  static_cast<uint32_t>(ECAT_STORAGE_KIND_SYNC_QUEUE));
}

bool owns_item(const tagEcatSyncQueue* q, const void* item) {
  const auto* base = q->items;
  const auto* p = static_cast<const tagEcatSyncQueueItem*>(item);
  return p >= base && p < base + q->capacity;
}

// Under the module lock: a queue handed to a service is one of the master's.
bool listed(const SyncQueueModule* module, const tagEcatSyncQueue* q) {
  return std::find(module->queues.begin(), module->queues.end(), q) != module->queues.end();
}

constexpr uint64_t kNsPerMs = 1'000'000u;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Receives one item address from the pending queue. Long waits go in slices
// so a waiter notices that its master is being freed and lets go of it. The
// deadline is kept in ns and each slice rounded up: whole milliseconds would
// end a sliced wait up to 1 ms before its time-out.
EcatResult receive_pending(tagEcatSyncQueue* q, uint32_t timeout_ms, tagEcatSyncQueueItem** item) {
  uint32_t length = 0;
  if (timeout_ms == 0) return EcatMessageQueueReceive(q->pending, item, kMessageSize, &length, 0);
  const bool forever = timeout_ms == ECAT_MQ_WAIT_FOREVER;
  const uint64_t deadline = forever ? 0 : monotonic_ns() + timeout_ms * kNsPerMs;
  for (;;) {
    if (ravn::creator_master_closing(q->master)) return ECAT_E_ABORTED;
    uint32_t slice = kWaitSliceMs;
    if (!forever) {
      const uint64_t now = monotonic_ns();
      if (now >= deadline) return ECAT_E_TIMEOUT;
      slice = static_cast<uint32_t>(std::min<uint64_t>(slice, (deadline - now + kNsPerMs - 1) / kNsPerMs));
    }
    const EcatResult r = EcatMessageQueueReceive(q->pending, item, kMessageSize, &length, slice);
    if (r != ECAT_E_TIMEOUT) return r;
  }
}

// ---- services --------------------------------------------------------------

EcatResult svc_create(void* context, uint32_t capacity, void** out) {
  auto* module = static_cast<SyncQueueModule*>(context);
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* q = static_cast<tagEcatSyncQueue*>(EcatMallocEx(sizeof(tagEcatSyncQueue)));
  if (q == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(q, 0, sizeof(*q));
  q->master = module->master;
  q->capacity = capacity;
  const uint64_t bytes = uint64_t{capacity} * sizeof(tagEcatSyncQueueItem);
  if (bytes > UINT32_MAX) {
    free_queue(q);
    return ECAT_E_OUTOFMEMORY;
  }
  if (bytes != 0) {
    q->items = static_cast<tagEcatSyncQueueItem*>(EcatMallocEx(static_cast<uint32_t>(bytes)));
    if (q->items == nullptr) {
      free_queue(q);
      return ECAT_E_OUTOFMEMORY;
    }
    std::memset(q->items, 0, static_cast<size_t>(bytes));
  }
  EcatResult r = EcatMessageQueueCreate(kMessageSize, capacity, 0, &q->pending);
  if (r == ECAT_S_OK) r = EcatMessageQueueCreate(kMessageSize, capacity, 0, &q->freeItems);
  for (uint32_t i = 0; r == ECAT_S_OK && i < capacity; ++i) {
    tagEcatSyncQueueItem* item = &q->items[i];
    r = EcatMessageQueueSend(q->freeItems, &item, kMessageSize);
  }
  if (r != ECAT_S_OK) {
    free_queue(q);
    return r;
  }
  r = ravn::object_call_first<ECAT_CB_STORAGE_ADD>(module->master, static_cast<void*>(q),
                                                   static_cast<uint32_t>(ECAT_STORAGE_KIND_SYNC_QUEUE),
                                                   static_cast<void*>(module->master));
  if (ECAT_FAILED(r)) {
    free_queue(q);
    return r;
  }
  try {
    std::lock_guard<std::mutex> lock(module->lock);
    module->queues.push_back(q);
  } catch (const std::bad_alloc&) {
    unregister_queue(q);
    free_queue(q);
    return ECAT_E_OUTOFMEMORY;
  }
  *out = q;
  return ECAT_S_OK;
}

EcatResult svc_destroy(void* context, void* queue) {
  auto* module = static_cast<SyncQueueModule*>(context);
  auto* q = static_cast<tagEcatSyncQueue*>(queue);
  {
    std::lock_guard<std::mutex> lock(module->lock);
    auto it = std::find(module->queues.begin(), module->queues.end(), q);
    if (it == module->queues.end()) return ECAT_E_INVALIDARG;
    if (q->inUse > 0 || q->waiters > 0) return ECAT_E_BUSY;
    module->queues.erase(it);
  }
  unregister_queue(q);
  free_queue(q);
  return ECAT_S_OK;
}

EcatResult svc_wait_run(void* context, void* queue, uint32_t timeout_ms, uint64_t* result) {
  auto* module = static_cast<SyncQueueModule*>(context);
  auto* q = static_cast<tagEcatSyncQueue*>(queue);
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  *result = 0;
  {
    // Counted before the first receive, so a destroy from now on refuses.
    std::lock_guard<std::mutex> lock(module->lock);
    if (!listed(module, q)) return ECAT_E_INVALIDARG;
    ++q->waiters;
  }
  tagEcatSyncQueueItem* item = nullptr;
  EcatResult r = receive_pending(q, timeout_ms, &item);
  {
    std::lock_guard<std::mutex> lock(module->lock);
    --q->waiters;
  }
  if (r != ECAT_S_OK) return r;
  // The item goes back before the call runs, so the call may take it again.
  const EcatSyncQueueItemFn fn = item->fn;
  const uint64_t argument = item->argument;
  r = ravn::object_call_first<ECAT_CB_SQ_RETURN_ITEM>(q->master, queue, static_cast<void*>(item));
  if (ECAT_FAILED(r)) return r;
  WaitFrame frame{q, 0, t_wait};
  t_wait = &frame;
  if (fn != nullptr) fn(argument);
  t_wait = frame.outer;
  *result = frame.result;
  return ECAT_S_OK;
}

// Only the call running inside a wait on this queue, on this thread, can set
// a result: any other set would land in nobody's wait.
EcatResult svc_set_result(void* /*context*/, void* queue, uint64_t value) {
  for (WaitFrame* f = t_wait; f != nullptr; f = f->outer) {
    if (f->queue != queue) continue;
    f->result = value;
    return ECAT_S_OK;
  }
  return ECAT_E_INVALIDARG;
}

EcatResult svc_take(void* context, void* queue, EcatSyncQueueItemFn fn, uint64_t argument, void** out) {
  auto* module = static_cast<SyncQueueModule*>(context);
  auto* q = static_cast<tagEcatSyncQueue*>(queue);
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSyncQueueItem* item = nullptr;
  uint32_t length = 0;
  std::lock_guard<std::mutex> lock(module->lock);
  if (!listed(module, q)) return ECAT_E_INVALIDARG;
  const EcatResult r = EcatMessageQueueReceive(q->freeItems, &item, kMessageSize, &length, 0);
  if (r == ECAT_E_TIMEOUT) return ECAT_E_BUFFER_SIZE;
  if (r != ECAT_S_OK) return r;
  item->fn = fn;
  item->argument = argument;
  ++q->inUse;
  *out = item;
  return ECAT_S_OK;
}

EcatResult svc_return(void* context, void* queue, void* item) {
  auto* module = static_cast<SyncQueueModule*>(context);
  auto* q = static_cast<tagEcatSyncQueue*>(queue);
  if (item == nullptr || !owns_item(q, item)) return ECAT_E_INVALIDARG;
  std::lock_guard<std::mutex> lock(module->lock);
  if (q->inUse == 0) return ECAT_E_INVALIDARG;  // returned twice
  const EcatResult r = EcatMessageQueueSend(q->freeItems, &item, kMessageSize);
  if (r == ECAT_S_OK) --q->inUse;
  return r;
}

EcatResult svc_post(void* /*context*/, void* queue, void* item) {
  auto* q = static_cast<tagEcatSyncQueue*>(queue);
  if (item == nullptr || !owns_item(q, item)) return ECAT_E_INVALIDARG;
  return EcatMessageQueueSend(q->pending, &item, kMessageSize);
}

EcatResult svc_item_arg(void* /*context*/, void* item, uint64_t* argument) {
  if (item == nullptr || argument == nullptr) return ECAT_E_INVALIDPOINTER;
  *argument = static_cast<tagEcatSyncQueueItem*>(item)->argument;
  return ECAT_S_OK;
}

// ---- module ----------------------------------------------------------------

EcatResult on_master_destroy(void* context);

void detach_services(SyncQueueModule* m) {
  tagEcatObject* o = m->master;
  ravn::object_detach<ECAT_CB_SQ_CREATE>(o, svc_create, m);
  ravn::object_detach<ECAT_CB_SQ_DESTROY>(o, svc_destroy, m);
  ravn::object_detach<ECAT_CB_SQ_WAIT_RUN>(o, svc_wait_run, m);
  ravn::object_detach<ECAT_CB_SQ_SET_RESULT>(o, svc_set_result, m);
  ravn::object_detach<ECAT_CB_SQ_TAKE_ITEM>(o, svc_take, m);
  ravn::object_detach<ECAT_CB_SQ_RETURN_ITEM>(o, svc_return, m);
  ravn::object_detach<ECAT_CB_SQ_POST_ITEM>(o, svc_post, m);
  ravn::object_detach<ECAT_CB_SQ_ITEM_ARG>(o, svc_item_arg, m);
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(o, on_master_destroy, m);
}

void destroy_module(SyncQueueModule* m, size_t registered) {
  detach_services(m);
  for (size_t i = 0; i < registered; ++i) EcatObjectUnregCallback(m->master, kServiceIds[i]);
  for (tagEcatSyncQueue* q : m->queues) {
    unregister_queue(q);
    free_queue(q);
  }
  delete m;
}

EcatResult on_master_destroy(void* context) {
  destroy_module(static_cast<SyncQueueModule*>(context), std::size(kServiceIds));
  return ECAT_S_OK;
}

EcatResult attach_services(SyncQueueModule* m) {
  tagEcatObject* o = m->master;
  EcatResult r = ravn::object_attach<ECAT_CB_SQ_CREATE>(o, svc_create, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_DESTROY>(o, svc_destroy, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_WAIT_RUN>(o, svc_wait_run, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_SET_RESULT>(o, svc_set_result, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_TAKE_ITEM>(o, svc_take, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_RETURN_ITEM>(o, svc_return, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_POST_ITEM>(o, svc_post, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SQ_ITEM_ARG>(o, svc_item_arg, m);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_MASTER_DESTROY>(o, on_master_destroy, m);
  return r;
}

EcatResult on_master_create(void* /*creator*/, tagEcatObject* master) {
  auto* m = new (std::nothrow) SyncQueueModule;
  if (m == nullptr) return ECAT_E_OUTOFMEMORY;
  m->master = master;
  size_t registered = 0;
  EcatResult r = ECAT_S_OK;
  for (; registered < std::size(kServiceIds); ++registered) {
    r = EcatObjectRegCallback(master, kServiceIds[registered]);
    if (r != ECAT_S_OK) break;
  }
  if (r == ECAT_S_OK) r = attach_services(m);
  if (r != ECAT_S_OK) {
    destroy_module(m, registered);
    return r;
  }
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatSyncQueueModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  return ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, creator);
}

RAVN_EXPORT EcatResult EcatSyncQueueCreate(void* hMaster, uint32_t capacity, void** queue) {
  const EcatResult r = EcatMasterCreatorGetContext(nullptr);
  if (ECAT_FAILED(r)) return r;
  ravn::MasterRef master(hMaster, ECAT_STORAGE_KIND_MASTER);
  if (!master) return master.result();
  return ravn::object_call_first<ECAT_CB_SQ_CREATE>(master.object(), capacity, queue);
}

RAVN_EXPORT EcatResult EcatSyncQueueDestroy(void* queue) {
  const EcatResult r = EcatMasterCreatorGetContext(nullptr);
  if (ECAT_FAILED(r)) return r;
  ravn::MasterRef master(queue, ECAT_STORAGE_KIND_SYNC_QUEUE);
  if (!master) return master.result();
  return ravn::object_call_first<ECAT_CB_SQ_DESTROY>(master.object(), queue);
}

RAVN_EXPORT EcatResult EcatSyncQueueWait(void* queue, uint32_t timeoutMs, uint64_t* result) {
  const EcatResult r = EcatMasterCreatorGetContext(nullptr);
  if (ECAT_FAILED(r)) return r;
  ravn::MasterRef master(queue, ECAT_STORAGE_KIND_SYNC_QUEUE);
  if (!master) return master.result();
  return ravn::object_call_first<ECAT_CB_SQ_WAIT_RUN>(master.object(), queue, timeoutMs, result);
}

}  // extern "C"
