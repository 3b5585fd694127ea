// The event module of a master: handlers with their delivery slots, providers,
// and the raise (0x60005) that hands events to the handlers' sync queues.
//
// Items are acquired from the application's sync queue at attach and recycled
// by the completion that runs in the waiting thread, so a raise allocates
// nothing. Lock order: this module's lock before the sync queue's; the sync
// queue runs completions outside its own lock, so the order never inverts.
#include <algorithm>
#include <iterator>
#include <new>

#include "events/events_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/storage.h"

namespace ravn::events {
namespace {

constexpr uint32_t kItemSize = sizeof(void*);
// Only ever used under the module lock.
constexpr uint32_t kQueueFlags = ECAT_MQ_SINGLE_READER | ECAT_MQ_SINGLE_WRITER;
constexpr uint8_t kPriority = 127;


// Holds the module lock to the end of the scope, early returns included. The scope must end before
// the lock is deleted, as it does in destroy_module.
class Locked {
 public:
  explicit Locked(Module* m) : lock_(m->lock) { EcatEnterCriticalSection(lock_); }
  ~Locked() { EcatLeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

// Compares addresses and does not read through the handle, so one that is no longer in the list
// gives null. The caller holds the module lock for as long as it uses the result.
Handler* find_handler(Module* m, void* handle) {
  auto it = std::find(m->handlers.begin(), m->handlers.end(), static_cast<Handler*>(handle));
  return it == m->handlers.end() ? nullptr : *it;
}

Provider* find_provider(Module* m, void* handle) {
  auto it = std::find(m->providers.begin(), m->providers.end(), static_cast<Provider*>(handle));
  return it == m->providers.end() ? nullptr : *it;
}

// False for a null queue as for an empty one, which lets return_queued run after an attach that
// failed before both queues existed.
bool take_item(tagEcatMessageQueue* queue, void** item) {
  uint32_t length = 0;
  return queue != nullptr && EcatMessageQueueReceive(queue, item, kItemSize, &length, 0) == ECAT_S_OK;
}

bool put_item(tagEcatMessageQueue* queue, void* item) {
  return queue != nullptr && EcatMessageQueueSend(queue, &item, kItemSize) == ECAT_S_OK;
}

// Hands every item still queued in the handler back to its sync queue.
void return_queued(Handler* h) {
  // Afterwards outstanding counts just the items delivered and not yet completed: with 64
  // outstanding and 62 of them queued, it drops to 2.
  tagEcatObject* master = h->module->master;
  for (tagEcatMessageQueue* queue : {h->freeSlots, h->reserve}) {
    void* item = nullptr;
    while (take_item(queue, &item)) {
      ravn::object_call_first<ECAT_CB_SQ_RETURN_ITEM>(master, h->syncQueue, item);
      --h->outstanding;
    }
  }
}

// Queued items must be handed back first, as the handler keeps their pointers nowhere else. The
// fields are cleared so that attach_slots can fill them again.
void free_slots(Handler* h) {
  if (h->freeSlots != nullptr) EcatMessageQueueDestroy(h->freeSlots);
  if (h->reserve != nullptr) EcatMessageQueueDestroy(h->reserve);
  EcatFreeEx(h->slots);
  h->freeSlots = nullptr;
  h->reserve = nullptr;
  h->slots = nullptr;
}

// The last item is back: the handler is detached.
void finish_detach(Handler* h) {
  // Needs the module lock and outstanding at 0. EVENT_ARRIVED is kept for svc_get_status, but last
  // is zeroed, so svc_get_last_event gives an empty event from here on.
  free_slots(h);
  h->last = tagEcatMasterEvent{};
  h->flags = (h->flags & ~(ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACH_PENDING)) | ECAT_EH_FLAG_DETACHED;
  h->status = 0;
}

void release_handle(Module* m, void* handle, EcatObjectStorageKind kind) {
  ravn::object_call_first<ECAT_CB_STORAGE_REMOVE>(m->master, handle, static_cast<uint32_t>(kind));
}

// ---- completion, in the thread that waits on the sync queue ----------------

void on_item_complete(uint64_t argument) {
  // The argument is the slot address given when the item was acquired. svc_handler_destroy refuses
  // while ATTACHED is set, and a detach keeps that flag until outstanding is 0, so destroying the
  // handle cannot free the slot under a pending item.
  auto* slot = reinterpret_cast<SlotContext*>(static_cast<uintptr_t>(argument));
  Handler* h = slot->handler;
  Module* m = h->module;
  tagEcatObject* master = m->master;
  Locked locked(m);
  // Copied out before the slot is queued again, because the next raise may overwrite slot->event.
  h->last = slot->event;
  h->flags |= ECAT_EH_FLAG_EVENT_ARRIVED;
  h->status = 0;
  ravn::object_call_first<ECAT_CB_SQ_SET_RESULT>(master, h->syncQueue,
                                                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)));
  // The completed item is used up; the count rises again only once a replacement is queued.
  --h->outstanding;
  if ((h->flags & ECAT_EH_FLAG_DETACH_PENDING) == 0) {
    void* item = nullptr;
    // A failed acquire leaves the handler one slot fewer.
    if (ECAT_FAILED(ravn::object_call_first<ECAT_CB_SQ_TAKE_ITEM>(master, h->syncQueue, on_item_complete, argument,
                                                                  &item)))
      return;
    // The slot's event, still unchanged, picks the queue to refill: reserve after an overflow
    // event, freeSlots after any other. The new item has the same argument and so reuses this
    // slot.
    tagEcatMessageQueue* target = slot->event.code == ECAT_EVENT_OVERFLOW ? h->reserve : h->freeSlots;
    if (put_item(target, item))
      ++h->outstanding;
    else
      ravn::object_call_first<ECAT_CB_SQ_RETURN_ITEM>(master, h->syncQueue, item);
    return;
  }
  // A detach is waiting. If it left 2 items delivered, the first completion takes outstanding to
  // 1, the second to 0, and the second ends the detach.
  return_queued(h);
  if (h->outstanding == 0) finish_detach(h);  // frees `slot`: nothing reads it after this
}

// ---- services --------------------------------------------------------------

// Kept out of line so a raise that no filter takes stays a few loads.
[[gnu::noinline]] void dispatch(Module* m, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  // The snapshot test may answer kMaybe for an event that no handler wants, so flags and filters
  // are checked again under the lock.
  Locked locked(m);
  for (Handler* h : m->handlers) {
    // Comparing both flags with ATTACHED alone also skips a handler whose detach is pending; new
    // events would keep its outstanding count from reaching 0.
    if ((h->flags & (ECAT_EH_FLAG_ATTACHED | ECAT_EH_FLAG_DETACH_PENDING)) != ECAT_EH_FLAG_ATTACHED) continue;
    // A handler without filters gets nothing, as none_of is true for an empty list. Several
    // matching filters still deliver the event once.
    if (std::none_of(h->filters.begin(), h->filters.end(), [code](const Filter& f) { return filter_matches(f, code); }))
      continue;
    tagEcatMasterEvent event{code, p1, p2, p3};
    tagEcatMessageQueue* from = h->freeSlots;
    void* item = nullptr;
    // With capacity 64 and no completion in between, 63 events take the normal slots, the 64th is
    // replaced by an overflow event without parameters, and the 65th is lost for this handler.
    if (!take_item(from, &item)) {
      from = h->reserve;
      if (!take_item(from, &item)) continue;  // dropped for this handler
      event = tagEcatMasterEvent{ECAT_EVENT_OVERFLOW, 0, 0, 0};
    }
    // The item's argument leads back to its slot. The event is stored before the post because the
    // completion reads it there. outstanding stays as it is, since it counts queued and delivered
    // items alike.
    uint64_t argument = 0;
    EcatResult r = ravn::object_call_first<ECAT_CB_SQ_ITEM_ARG>(m->master, item, &argument);
    if (!ECAT_FAILED(r)) {
      reinterpret_cast<SlotContext*>(static_cast<uintptr_t>(argument))->event = event;
      r = ravn::object_call_first<ECAT_CB_SQ_POST_ITEM>(m->master, h->syncQueue, item);
    }
    // Goes back to the queue it came from, so normal and reserve slots stay apart; the event
    // itself is lost for this handler.
    if (ECAT_FAILED(r)) put_item(from, item);
  }
}

// Returns success even when a handler had no slot left or a post failed, so the caller does not
// learn of lost events.
EcatResult svc_raise(void* context, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  auto* m = static_cast<Module*>(context);
  if (m->accepted.test(code) != FilterSnapshot::Verdict::kRefused) dispatch(m, code, p1, p2, p3);
  return ECAT_S_OK;
}

EcatResult svc_handler_create(void* context, void* sync_queue, void** out) {
  auto* m = static_cast<Module*>(context);
  if (sync_queue == nullptr) return ECAT_E_INVALIDARG;
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* h = new (std::nothrow) Handler;
  if (h == nullptr) return ECAT_E_OUTOFMEMORY;
  h->module = m;
  h->syncQueue = sync_queue;
  // Stored with its master, the handle alone is enough for the exported functions to find that
  // master.
  const EcatResult r = ravn::object_call_first<ECAT_CB_STORAGE_ADD>(
      m->master, static_cast<void*>(h), static_cast<uint32_t>(ECAT_STORAGE_KIND_EVENT_HANDLER),
      static_cast<void*>(m->master));
  if (ECAT_FAILED(r)) {
    delete h;
    return r;
  }
  Locked locked(m);
  try {
    // If this fails, the storage entry is removed before the handler is freed, so the handle never
    // resolves to freed memory.
    m->handlers.push_back(h);
  } catch (const std::bad_alloc&) {
    release_handle(m, h, ECAT_STORAGE_KIND_EVENT_HANDLER);
    delete h;
    return ECAT_E_OUTOFMEMORY;
  }
  *out = h;
  return ECAT_S_OK;
}

// Runs fn on the handler under the module lock; 0x8015 for a handler the
// module does not know.
template <class Fn>
EcatResult with_handler(void* context, void* handle, Fn fn) {
  // fn runs with the lock held, so it can check the flags and change the handler as one step.
  auto* m = static_cast<Module*>(context);
  Locked locked(m);
  Handler* h = find_handler(m, handle);
  return h != nullptr ? fn(h) : ECAT_E_INVALIDPOINTER;
}

EcatResult svc_add_filter(void* context, void* handler, uint32_t code, uint32_t mask) {
  return with_handler(context, handler, [&](Handler* h) {
    // Filters are published at attach and detach, not here, so they may change only while
    // detached. A pending detach still has ATTACHED set and is refused too.
    if ((h->flags & ECAT_EH_FLAG_ATTACHED) != 0) return ECAT_E_BUSY;
    // The class bits of code are kept whatever the mask, as filter_matches needs one in common
    // with the event. A mask of 0 therefore takes every event that shares a class bit. Other bits
    // outside the mask are dropped, so codes that differ only there count as duplicates.
    const Filter f{code & (mask | ECAT_EVENT_CLASS_MASK), mask};
    for (const Filter& e : h->filters)
      if (e.value == f.value && e.mask == f.mask) return ECAT_S_OK;
    try {
      h->filters.push_back(f);
    } catch (const std::bad_alloc&) {
      return ECAT_E_OUTOFMEMORY;
    }
    return ECAT_S_OK;
  });
}

EcatResult svc_set_capacity(void* context, void* handler, uint32_t count) {
  if (count < ECAT_EH_MIN_CAPACITY) return ECAT_E_INVALIDARG;
  return with_handler(context, handler, [&](Handler* h) {
    if ((h->flags & ECAT_EH_FLAG_ATTACHED) != 0) return ECAT_E_BUSY;
    h->capacity = count;
    return ECAT_S_OK;
  });
}

// Acquires one item for `slot` and queues it; 0 or the failing code.
EcatResult acquire_slot(Handler* h, SlotContext* slot, tagEcatMessageQueue* queue) {
  void* item = nullptr;
  const EcatResult r = ravn::object_call_first<ECAT_CB_SQ_TAKE_ITEM>(
      h->module->master, h->syncQueue, on_item_complete,
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slot)), &item);
  if (ECAT_FAILED(r)) return r;
  // The item is not yet queued, so return_queued would not find it and it must be handed back
  // here.
  if (!put_item(queue, item)) {
    ravn::object_call_first<ECAT_CB_SQ_RETURN_ITEM>(h->module->master, h->syncQueue, item);
    return ECAT_E_FAIL;
  }
  ++h->outstanding;
  return ECAT_S_OK;
}

EcatResult attach_slots(Handler* h) {
  // Multiplied in 64 bits: a product that wrapped in 32 would pass the check and allocate fewer
  // slots than the loops below fill.
  const uint64_t bytes = uint64_t{h->capacity} * sizeof(SlotContext);
  if (bytes > UINT32_MAX) return ECAT_E_OUTOFMEMORY;
  EcatResult r = EcatMessageQueueCreate(kItemSize, h->capacity - 1, kQueueFlags, &h->freeSlots);
  if (r == ECAT_S_OK) r = EcatMessageQueueCreate(kItemSize, 1, kQueueFlags, &h->reserve);
  // Failures here and below leave what was built so far to svc_attach, which cleans it up.
  if (r != ECAT_S_OK) return r;
  h->slots = static_cast<SlotContext*>(EcatMallocEx(static_cast<uint32_t>(bytes)));
  if (h->slots == nullptr) return ECAT_E_OUTOFMEMORY;
  // Every slot gets its handler before an item refers to it, as on_item_complete finds the handler
  // through the slot.
  for (uint32_t i = 0; i < h->capacity; ++i) h->slots[i] = SlotContext{tagEcatMasterEvent{}, h};
  for (uint32_t i = 0; i < h->capacity; ++i) {
    // With capacity 64, slots 0 to 62 go to freeSlots and slot 63 to reserve, matching the queue
    // sizes 63 and 1.
    r = acquire_slot(h, &h->slots[i], i + 1 < h->capacity ? h->freeSlots : h->reserve);
    if (r != ECAT_S_OK) return r;
  }
  return ECAT_S_OK;
}

EcatResult svc_attach(void* context, void* handler) {
  return with_handler(context, handler, [&](Handler* h) {
    if ((h->flags & ECAT_EH_FLAG_DETACHED) == 0) return ECAT_E_BUSY;
    const EcatResult r = attach_slots(h);
    if (r != ECAT_S_OK) {
      // return_queued must come first, as it reads the queues that free_slots destroys. DETACHED
      // stays set, so the attach can be tried again.
      return_queued(h);
      free_slots(h);
      h->status = r;
      return r;
    }
    // Replaces all flags, which drops an EVENT_ARRIVED left from an earlier attach. It must
    // precede publish, which copies only the filters of handlers marked attached.
    h->flags = ECAT_EH_FLAG_ATTACHED;
    h->status = 0;
    h->module->accepted.publish(h->module->handlers);
    return ECAT_S_OK;
  });
}

EcatResult svc_get_status(void* context, void* handler, uint32_t* flags, uint32_t* status) {
  if (flags == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  return with_handler(context, handler, [&](Handler* h) {
    *flags = h->flags;
    *status = h->status;
    h->flags &= ~ECAT_EH_FLAG_EVENT_ARRIVED;
    h->status = 0;
    return ECAT_S_OK;
  });
}

EcatResult svc_get_last_event(void* context, void* handler, void* event) {
  if (event == nullptr) return ECAT_E_INVALIDPOINTER;
  return with_handler(context, handler, [&](Handler* h) {
    *static_cast<tagEcatMasterEvent*>(event) = h->last;
    return ECAT_S_OK;
  });
}

EcatResult svc_detach(void* context, void* handler) {
  return with_handler(context, handler, [&](Handler* h) {
    // Detaching a detached handler succeeds. Repeating the call during a pending detach returns
    // the pending status again.
    if ((h->flags & ECAT_EH_FLAG_ATTACHED) == 0) return ECAT_S_OK;
    return_queued(h);
    EcatResult r = ECAT_S_OK;
    if (h->outstanding == 0) {
      finish_detach(h);
    } else {
      h->flags |= ECAT_EH_FLAG_DETACH_PENDING;
      h->status = ECAT_EH_STATUS_DETACH_PENDING;
      r = ECAT_EH_STATUS_DETACH_PENDING;
    }
    // Either branch has changed the flags so that publish leaves this handler out;
    // on_item_complete can therefore finish the detach later without publishing.
    h->module->accepted.publish(h->module->handlers);
    return r;
  });
}

EcatResult svc_handler_destroy(void* context, void* handler) {
  auto* m = static_cast<Module*>(context);
  Locked locked(m);
  auto it = std::find(m->handlers.begin(), m->handlers.end(), static_cast<Handler*>(handler));
  if (it == m->handlers.end()) return ECAT_E_INVALIDPOINTER;
  // Covers a pending detach too, whose delivered items still point at the slots.
  if (((*it)->flags & ECAT_EH_FLAG_ATTACHED) != 0) return ECAT_E_BUSY;
  release_handle(m, handler, ECAT_STORAGE_KIND_EVENT_HANDLER);
  delete *it;
  m->handlers.erase(it);
  return ECAT_S_OK;
}

EcatResult svc_provider_create(void* context, void** out, uint32_t* source_id) {
  auto* m = static_cast<Module*>(context);
  if (out == nullptr || source_id == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(m);
  // The highest id below 4096 that no provider of this master holds.
  uint32_t id = ECAT_EH_PROVIDER_MAX_ID + 1;
  while (id > 0 && m->idsInUse.test(id - 1)) --id;
  // The loop stops one above the free id. On a new master it stays at 4096 and gives 4095; with
  // 4095 held it stops at 4095 and gives 4094; with all held it reaches 0.
  if (id-- == 0) return ECAT_E_OUTOFMEMORY;  // all 4096 taken
  auto* p = new (std::nothrow) Provider{id};
  if (p == nullptr) return ECAT_E_OUTOFMEMORY;
  const EcatResult r = ravn::object_call_first<ECAT_CB_STORAGE_ADD>(
      m->master, static_cast<void*>(p), static_cast<uint32_t>(ECAT_STORAGE_KIND_EVENT_PROVIDER),
      static_cast<void*>(m->master));
  if (ECAT_FAILED(r)) {
    delete p;
    return r;
  }
  try {
    m->providers.push_back(p);
  } catch (const std::bad_alloc&) {
    release_handle(m, p, ECAT_STORAGE_KIND_EVENT_PROVIDER);
    delete p;
    return ECAT_E_OUTOFMEMORY;
  }
  // Marked after the last step that can fail, so a failed create leaves the id free.
  m->idsInUse.set(id);
  *out = p;
  *source_id = id;
  return ECAT_S_OK;
}

EcatResult svc_provider_destroy(void* context, void* provider) {
  auto* m = static_cast<Module*>(context);
  Locked locked(m);
  auto it = std::find(m->providers.begin(), m->providers.end(), static_cast<Provider*>(provider));
  if (it == m->providers.end()) return ECAT_E_INVALIDPOINTER;
  release_handle(m, provider, ECAT_STORAGE_KIND_EVENT_PROVIDER);
  m->idsInUse.reset((*it)->sourceId);
  delete *it;
  m->providers.erase(it);
  return ECAT_S_OK;
}

EcatResult svc_provider_generate(void* context, void* provider, uint32_t code, uint32_t p1, uint32_t p2,
                                 uint32_t p3) {
  auto* m = static_cast<Module*>(context);
  {
    // The lock covers only the lookup and the source check. The raise starts without it, and
    // dispatch takes it when a filter may match.
    Locked locked(m);
    const Provider* p = find_provider(m, provider);
    if (p == nullptr) return ECAT_E_INVALIDPOINTER;
    if (ECAT_EVENT_SOURCE(code) != p->sourceId) return ECAT_E_INVALIDARG;
  }
  return ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(m->master, code, p1, p2, p3);
}

// ---- module ------------------------------------------------------------------

template <EcatCallbackId Id>
constexpr EcatObjectHandlerFn handler_of(callback_fn<Id> fn) {
  // The cast drops the signature, but the parameter has the type that belongs to Id, so a service
  // that does not fit its id fails to compile.
  return reinterpret_cast<EcatObjectHandlerFn>(fn);
}

struct Service {
  EcatCallbackId id;
  EcatObjectHandlerFn fn;
};

// The ids this module registers on a master, with the service of each.
const Service kServices[] = {
    {ECAT_CB_EH_HANDLER_CREATE, handler_of<ECAT_CB_EH_HANDLER_CREATE>(svc_handler_create)},
    {ECAT_CB_EH_ADD_FILTER, handler_of<ECAT_CB_EH_ADD_FILTER>(svc_add_filter)},
    {ECAT_CB_EH_SET_CAPACITY, handler_of<ECAT_CB_EH_SET_CAPACITY>(svc_set_capacity)},
    {ECAT_CB_EH_ATTACH, handler_of<ECAT_CB_EH_ATTACH>(svc_attach)},
    {ECAT_CB_EH_GET_STATUS, handler_of<ECAT_CB_EH_GET_STATUS>(svc_get_status)},
    {ECAT_CB_EH_RAISE_EVENT, handler_of<ECAT_CB_EH_RAISE_EVENT>(svc_raise)},
    {ECAT_CB_EH_GET_LAST_EVENT, handler_of<ECAT_CB_EH_GET_LAST_EVENT>(svc_get_last_event)},
    {ECAT_CB_EH_DETACH, handler_of<ECAT_CB_EH_DETACH>(svc_detach)},
    {ECAT_CB_EH_HANDLER_DESTROY, handler_of<ECAT_CB_EH_HANDLER_DESTROY>(svc_handler_destroy)},
    {ECAT_CB_EH_PROVIDER_CREATE, handler_of<ECAT_CB_EH_PROVIDER_CREATE>(svc_provider_create)},
    {ECAT_CB_EH_PROVIDER_DESTROY, handler_of<ECAT_CB_EH_PROVIDER_DESTROY>(svc_provider_destroy)},
    {ECAT_CB_EH_PROVIDER_GENERATE, handler_of<ECAT_CB_EH_PROVIDER_GENERATE>(svc_provider_generate)},
};

EcatResult on_master_destroy(void* context);

// The services and the teardown, detached in one go; detaching one that was
// never attached does nothing.
void detach_all(Module* m) {
  for (const Service& s : kServices) EcatObjectDetach(m->master, s.id, s.fn, m);
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(m->master, on_master_destroy, m);
}

// Also undoes a half-built module: registered is the number of ids registered so far. Services are
// detached before the records they use are freed.
void destroy_module(Module* m, size_t registered) {
  detach_all(m);
  for (size_t i = registered; i-- > 0;) EcatObjectUnregCallback(m->master, kServices[i].id);
  {
    Locked locked(m);
    for (Handler* h : m->handlers) {
      return_queued(h);
      release_handle(m, h, ECAT_STORAGE_KIND_EVENT_HANDLER);
      free_slots(h);
      delete h;
    }
    for (Provider* p : m->providers) {
      release_handle(m, p, ECAT_STORAGE_KIND_EVENT_PROVIDER);
      delete p;
    }
    m->handlers.clear();
    m->providers.clear();
    m->accepted.publish(m->handlers);
  }
  // Stays outside the block above, because Locked leaves the lock at the end of it.
  EcatDeleteCriticalSection(m->lock);
  delete m;
}

// Items already posted stay with the sync queue, whose module frees them after
// this one: its teardown is attached later, and runs later.
EcatResult on_master_destroy(void* context) {
  destroy_module(static_cast<Module*>(context), std::size(kServices));
  return ECAT_S_OK;
}

EcatResult on_master_create(void* /*creator*/, tagEcatObject* master) {
  auto* m = new (std::nothrow) Module;
  if (m == nullptr) return ECAT_E_OUTOFMEMORY;
  m->master = master;
  EcatInitializeCriticalSection(&m->lock, nullptr);
  // Failure shows only as a null lock. destroy_module cannot clean up here, since it takes that
  // lock.
  if (m->lock == nullptr) {
    delete m;
    return ECAT_E_OUTOFMEMORY;
  }
  size_t registered = 0;
  EcatResult r = ECAT_S_OK;
  // If the entry at index 4 fails, registered stays 4 and destroy_module unregisters 3 down to 0.
  for (; registered < std::size(kServices); ++registered) {
    r = EcatObjectRegCallback(master, kServices[registered].id);
    if (r != ECAT_S_OK) break;
  }
  for (size_t i = 0; r == ECAT_S_OK && i < std::size(kServices); ++i)
    r = EcatObjectAttach(master, kServices[i].id, kServices[i].fn, m, kPriority);
  if (r != ECAT_S_OK) {
    destroy_module(m, registered);
    return ECAT_E_FAIL;
  }
  // Attached last, so on_master_destroy runs only for a complete module and can pass the full
  // count of ids.
  if (ravn::object_attach<ECAT_CB_MASTER_DESTROY>(master, on_master_destroy, m) != ECAT_S_OK) {
    destroy_module(m, registered);
    return ECAT_E_OUTOFMEMORY;
  }
  return ECAT_S_OK;
}

}  // namespace
}  // namespace ravn::events

// Hooks master creation on the creator, so on_master_create gives each new master a module record
// of its own.
extern "C" RAVN_EXPORT EcatResult EcatEHModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  return ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, ravn::events::on_master_create, creator);
}
