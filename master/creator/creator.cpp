// The master creator: creation and teardown of the creator, the list of at
// most 20 masters, and the holds that keep a master alive for a call.
//
// A master is deleted by exactly one thread: the one that marks its entry
// closing. That thread waits until every call holding the master has let go
// (the creator lock is not held while it waits, so a call in flight may still
// use the creator), then erases and destroys it. The library teardown marks
// the whole registry closing and waits for every scope and hold the same way.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "creator/creator_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/params.h"
#include "ravn/master/storage.h"

extern "C" {
RAVN_EXPORT tagEcatIniParams* g_pEcatGlobalDefParams = nullptr;
}

namespace ravn::creator {

Registry& registry() {
  static Registry instance;
  return instance;
}

namespace {

constexpr EcatCallbackId kCreatorIds[] = {ECAT_CB_CREATOR_INIT_1, ECAT_CB_CREATOR_INIT_2, ECAT_CB_CREATOR_START,
                                          ECAT_CB_CREATOR_MASTER_CREATE, ECAT_CB_CREATOR_STOP,
                                          ECAT_CB_CREATOR_PROBE};
constexpr EcatCallbackId kCreatorUnregOrder[] = {ECAT_CB_CREATOR_PROBE, ECAT_CB_CREATOR_MASTER_CREATE,
                                                 ECAT_CB_CREATOR_START, ECAT_CB_CREATOR_INIT_2,
                                                 ECAT_CB_CREATOR_INIT_1, ECAT_CB_CREATOR_STOP};

// A hold of this thread on a master; released by the same thread. The entry
// stays the master's while it is held.
struct Held {
  void* hMaster;
  tagEcatMasterCreatorEntry* entry;
  bool counted;  // in t_pins: a hold on a master of the process-wide creator
};

// An entry's fields, each accessed atomically (sequentially consistent unless
// stated): calls read the process-wide table without the mutex.
template <class T>
std::atomic_ref<T> field(T& value) {
  return std::atomic_ref<T>(value);
}
std::atomic_ref<uint32_t> refs_of(tagEcatMasterCreatorEntry* entry) { return field(entry->refs); }

// The holds of this thread. Trivially destructible: exit handlers and static
// objects' destructors run after the thread's C++ thread-locals are gone, and
// an API call from one of them must still find its list whole. Holds last one
// call and nest only shallowly, so a few live inline; beyond them the list
// moves to the heap until the thread holds no more than those again.
class HeldList {
 public:
  Held* begin() { return data(); }
  Held* end() { return data() + count_; }
  bool push_back(const Held& held) {
    if (count_ == capacity()) {
      const uint32_t grown = capacity() * 2;
      auto* bigger = static_cast<Held*>(std::malloc(sizeof(Held) * grown));
      if (bigger == nullptr) return false;
      std::memcpy(bigger, data(), sizeof(Held) * count_);
      std::free(heap_);
      heap_ = bigger;
      heapCapacity_ = grown;
    }
    data()[count_++] = held;
    return true;
  }
  void erase(Held* at) {
    // Usually the last: holds end in the order they began.
    if (at + 1 != end()) std::memmove(at, at + 1, sizeof(Held) * static_cast<size_t>(end() - at - 1));
    --count_;
    if (heap_ != nullptr && count_ <= kInline) {
      std::memcpy(inline_, heap_, sizeof(Held) * count_);
      std::free(heap_);
      heap_ = nullptr;
      heapCapacity_ = 0;
    }
  }

 private:
  static constexpr uint32_t kInline = 8;
  uint32_t capacity() const { return heap_ != nullptr ? heapCapacity_ : kInline; }
  Held* data() { return heap_ != nullptr ? heap_ : inline_; }

  Held inline_[kInline];
  Held* heap_;
  uint32_t heapCapacity_;
  uint32_t count_;
};
static_assert(std::is_trivially_destructible_v<HeldList>);

thread_local HeldList t_held;
thread_local uint32_t t_pins = 0;  // pins of this thread: scopes and counted holds
thread_local uint32_t t_lastEntry = 0;  // where this thread last found a master

void set_global_params(tagEcatIniParams* params) {
  std::atomic_ref<tagEcatIniParams*>(g_pEcatGlobalDefParams).store(params, std::memory_order_release);
}

// ---- entries, under the registry mutex -------------------------------------

tagEcatMasterCreatorEntry* entry_find(tagEcatMasterCreator* record, const void* hMaster) {
  if (record == nullptr || hMaster == nullptr) return nullptr;
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i)
    if (field(record->entries[i].hMaster).load() == hMaster) return &record->entries[i];
  return nullptr;
}

// refs is left alone: a call that found the entry's last master may still
// raise it for a moment before it sees the entry has changed.
tagEcatMasterCreatorEntry* entry_add(tagEcatMasterCreator* record, void* hMaster) {
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i) {
    tagEcatMasterCreatorEntry& e = record->entries[i];
    if (field(e.hMaster).load() != nullptr) continue;
    field(e.master).store(nullptr);
    field(e.closing).store(uint8_t{0});
    field(e.hMaster).store(hMaster);
    return &e;
  }
  return nullptr;
}

// Frees an entry of a deleted master. In this order: a call that reads
// closing as cleared then finds the handle gone (it reads them the other way).
void entry_clear(tagEcatMasterCreatorEntry* e) {
  field(e->master).store(nullptr);
  field(e->hMaster).store(nullptr);
  field(e->closing).store(uint8_t{0});
}

// Every entry of the table without a call holding it.
bool entries_unheld(tagEcatMasterCreatorEntry* entries) {
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i)
    if (refs_of(&entries[i]).load() != 0) return false;
  return true;
}

bool held_by_this_thread(const void* hMaster) {
  return std::any_of(t_held.begin(), t_held.end(), [&](const Held& h) { return h.hMaster == hMaster; });
}

// False, nothing held, when the list cannot grow. The entry's refs rise
// before anything about the entry is looked at again (Registry::waiters).
bool hold_add(tagEcatMasterCreatorEntry* entry, void* hMaster, bool counted) {
  if (!t_held.push_back(Held{hMaster, entry, counted})) return false;
  refs_of(entry).fetch_add(1);
  if (counted) ++t_pins;
  return true;
}

// Without the mutex, which only a waiting deletion or teardown needs.
void hold_release(void* hMaster) {
  Held* at = t_held.end();
  while (at != t_held.begin() && (at - 1)->hMaster != hMaster) --at;
  if (at == t_held.begin()) return;
  --at;
  const Held held = *at;
  t_held.erase(at);
  Registry& g = registry();
  refs_of(held.entry).fetch_sub(1);
  if (held.counted) --t_pins;
  if (g.waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.changed.notify_all();
  }
}

// The process-wide creator's entry naming hMaster, looked up without the
// mutex; the caller checks it again once its hold has raised refs.
tagEcatMasterCreatorEntry* entry_find_unlocked(Registry& g, const void* hMaster) {
  tagEcatMasterCreatorEntry* table = g.entries;
  if (field(table[t_lastEntry].hMaster).load(std::memory_order_relaxed) == hMaster) return &table[t_lastEntry];
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i) {
    if (field(table[i].hMaster).load(std::memory_order_relaxed) != hMaster) continue;
    t_lastEntry = i;
    return &table[i];
  }
  return nullptr;
}

// ---- deletion --------------------------------------------------------------

// Deletes one master of the list; 0 also when it is not there or another
// thread is already deleting it.
EcatResult delete_master(tagEcatObject* creator, tagEcatMasterCreator* record, void* hMaster, bool release_storage) {
  Registry& g = registry();
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    tagEcatMasterCreatorEntry* e = entry_find(record, hMaster);
    if (e == nullptr || field(e->closing).load() != 0) return ECAT_S_OK;
    // Waiting for our own hold would never end.
    if (held_by_this_thread(hMaster)) return ECAT_E_BUSY;
    // Closed before refs is looked at; a call raises refs before it looks at
    // closing: one of the two sees the other.
    field(e->closing).store(uint8_t{1});
    ++g.waiters;
    g.changed.wait(lock, [e] { return refs_of(e).load() == 0; });
    --g.waiters;
  }
  Locked locked(record);
  if (release_storage && ravn::object_has_handler(creator, ECAT_CB_STORAGE_REMOVE))
    ravn::object_call_first<ECAT_CB_STORAGE_REMOVE>(creator, hMaster, static_cast<uint32_t>(ECAT_STORAGE_KIND_MASTER));
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    EcatDataArrayItem* item = nullptr;
    if (EcatDataArrayFind(record->masters, reinterpret_cast<uint64_t>(hMaster), &item) == ECAT_S_OK)
      EcatDataArrayErase(record->masters, item);
    if (tagEcatMasterCreatorEntry* e = entry_find(record, hMaster)) entry_clear(e);
  }
  EcatMasterObjectDestroy(static_cast<tagEcatObject*>(hMaster));
  return ECAT_S_OK;
}

EcatResult delete_all(tagEcatObject* creator, tagEcatMasterCreator* record) {
  Registry& g = registry();
  std::vector<void*> skipped;
  for (;;) {
    std::vector<void*> victims;
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i) {
        tagEcatMasterCreatorEntry& e = record->entries[i];
        void* h = field(e.hMaster).load();
        if (h == nullptr || field(e.closing).load() != 0) continue;
        if (std::find(skipped.begin(), skipped.end(), h) != skipped.end()) continue;
        victims.push_back(h);
      }
    }
    if (victims.empty()) break;
    // The store goes with the creator: no pair is released one by one.
    for (void* h : victims)
      if (delete_master(creator, record, h, false) == ECAT_E_BUSY) skipped.push_back(h);
  }
  return skipped.empty() ? ECAT_S_OK : ECAT_E_BUSY;
}

// ---- the creator object ----------------------------------------------------

EcatResult on_probe(void* /*context*/, void* /*any*/, uint8_t* is_creator) {
  if (is_creator != nullptr) *is_creator = 1;
  return ECAT_S_OK;
}

tagEcatMasterCreator* record_of(tagEcatObject* object) {
  void* data = nullptr;
  if (object == nullptr || EcatObjectGetModuleData(object, ECAT_MODULE_CREATOR, &data) != ECAT_S_OK) return nullptr;
  return static_cast<tagEcatMasterCreator*>(data);
}

// Undoes whatever of a creator exists.
void destroy_creator(tagEcatObject* object, bool global) {
  if (tagEcatMasterCreator* record = record_of(object)) {
    if (record->lock != nullptr) EcatEnterCriticalSection(record->lock);
    if (record->masters != nullptr) delete_all(object, record);
    void* taken = nullptr;
    EcatObjectTakeModuleData(object, ECAT_MODULE_CREATOR, &taken);
    if (global) {
      Registry& g = registry();
      std::lock_guard<std::mutex> lock(g.mutex);
      g.record = nullptr;
    }
    EcatDataArrayDestroy(record->masters);
    EcatFreeEx(record->initString);
    if (record->lock != nullptr) {
      EcatLeaveCriticalSection(record->lock);
      EcatDeleteCriticalSection(record->lock);
    }
    EcatFreeEx(record);
  }
  ravn::object_raise<ECAT_CB_CREATOR_STOP>(object);
  ravn::object_detach<ECAT_CB_CREATOR_PROBE>(object, on_probe, object);
  for (EcatCallbackId id : kCreatorUnregOrder) EcatObjectUnregCallback(object, id);
  EcatObjectDestroy(object);
}

char* duplicate(const char* text) {
  const size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) return nullptr;
  auto* copy = static_cast<char*>(EcatMallocEx(static_cast<uint32_t>(n)));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void copy_folder(char (&to)[256], const char* from) {
  std::memset(to, 0, sizeof(to));
  // The zeroed tail ends the text; only the text's own bytes are copied.
  if (from != nullptr) std::memcpy(to, from, strnlen(from, sizeof(to) - 1));
}

// Builds the record of a fresh creator object; 0 or the failing code.
EcatResult build_record(tagEcatObject* object, const char* init_string, tagEcatIniParams* params, bool global) {
  auto* record = static_cast<tagEcatMasterCreator*>(EcatMallocEx(sizeof(tagEcatMasterCreator)));
  if (record == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(record, 0, sizeof(*record));
  record->object = object;
  record->entries = global ? registry().entries : record->ownEntries;
  if (EcatObjectSetModuleData(object, ECAT_MODULE_CREATOR, record) != ECAT_S_OK) {
    EcatFreeEx(record);
    return ECAT_E_FAIL;
  }
  if (EcatDataArrayCreate(&record->masters, ECAT_CREATOR_MAX_MASTERS) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
  EcatInitializeCriticalSection(&record->lock, "ECAT_CREATOR_CRIT_SECTION");
  if (record->lock == nullptr) return ECAT_E_OUTOFMEMORY;
  Locked locked(record);
  if (init_string != nullptr) {
    record->initString = duplicate(init_string);
    if (record->initString == nullptr) return ECAT_E_OUTOFMEMORY;
  }
  record->params = params;
  copy_folder(record->DefaultFolder, params != nullptr ? params->DefaultFolder : nullptr);
  copy_folder(record->ShareName, params != nullptr ? params->ShareName : nullptr);
  return ECAT_S_OK;
}

EcatResult register_ids(tagEcatObject* object) {
  for (EcatCallbackId id : kCreatorIds) {
    const EcatResult r = EcatObjectRegCallback(object, id);
    if (r != ECAT_S_OK) return r;
  }
  return ravn::object_attach<ECAT_CB_CREATOR_PROBE>(object, on_probe, object);
}

}  // namespace

Scope::Scope(tagEcatObject* given) {
  Registry& g = registry();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (given == nullptr || given == g.object) {
      if (g.object == nullptr || g.record == nullptr || g.closing) return;
      object_ = g.object;
      record_ = g.record;
      pinned_ = true;
      ++g.pins;
      ++t_pins;
      return;
    }
  }
  object_ = given;
  record_ = record_of(given);
}

Scope::~Scope() {
  if (!pinned_) return;
  Registry& g = registry();
  std::lock_guard<std::mutex> lock(g.mutex);
  --g.pins;
  --t_pins;
  if (g.waiters > 0) g.changed.notify_all();
}

}  // namespace ravn::creator

namespace ravn {

bool creator_master_closing(const tagEcatObject* hMaster) {
  creator::Registry& g = creator::registry();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.record == nullptr) return false;
  if (g.closing.load()) return true;
  tagEcatMasterCreatorEntry* e = creator::entry_find(g.record, hMaster);
  return e != nullptr && creator::field(e->closing).load() != 0;
}

}  // namespace ravn

using ravn::creator::Locked;
using ravn::creator::Registry;
using ravn::creator::registry;
using ravn::creator::Scope;

extern "C" {

RAVN_EXPORT EcatResult EcatMasterCreatorCreate(tagEcatObject** creator, const char* initString,
                                               tagEcatIniParams* params) {
  Registry& g = registry();
  const bool global = creator == nullptr;
  if (global) {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.object != nullptr || g.creating) return ECAT_E_FAIL;
    g.creating = true;
  }
  auto end_creating = [&] {
    if (!global) return;
    std::lock_guard<std::mutex> lock(g.mutex);
    g.creating = false;
  };

  tagEcatObject* object = nullptr;
  EcatResult r = EcatObjectCreate(nullptr, nullptr, &object);
  if (r != ECAT_S_OK) {
    end_creating();
    return r;
  }
  r = ravn::creator::register_ids(object);
  if (r == ECAT_S_OK) r = ravn::creator::build_record(object, initString, params, global);
  if (r != ECAT_S_OK) {
    ravn::creator::destroy_creator(object, false);
    end_creating();
    return r;
  }
  if (global) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.object = object;
    g.record = ravn::creator::record_of(object);
    g.creating = false;
    ravn::creator::set_global_params(params);
  } else {
    *creator = object;
  }
  r = EcatInitModules(object, nullptr);
  if (r == ECAT_S_OK) r = ravn::object_raise<ECAT_CB_CREATOR_INIT_1>(object);
  if (!ECAT_FAILED(r)) r = ravn::object_raise<ECAT_CB_CREATOR_INIT_2>(object);
  if (!ECAT_FAILED(r)) r = ravn::object_raise<ECAT_CB_CREATOR_START>(object);
  if (ECAT_FAILED(r)) {
    EcatMasterCreatorDestroy(object);
    if (!global) *creator = nullptr;
    return r;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterCreatorDestroy(tagEcatObject* creator) {
  Registry& g = registry();
  bool global = false;
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    if (creator == nullptr) creator = g.object;
    if (creator == nullptr) return ECAT_E_FAIL;
    global = creator == g.object;
    if (global) {
      if (g.closing) return ECAT_S_OK;  // another thread tears it down
      if (ravn::creator::t_pins > 0) return ECAT_E_BUSY;
      // Closed before the holds are looked at; a call raises its entry's refs
      // before it looks at closing: one of the two sees the other.
      g.closing.store(true);
      ++g.waiters;
      g.changed.wait(lock, [&] { return g.pins.load() == 0 && ravn::creator::entries_unheld(g.entries); });
      --g.waiters;
    }
  }
  ravn::creator::destroy_creator(creator, global);
  if (global) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.object = nullptr;
    g.record = nullptr;
    g.closing = false;
    ravn::creator::set_global_params(nullptr);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT uint8_t EcatMasterCreatorIsCreated(tagEcatObject* creator) {
  if (creator != nullptr) return 1;
  Registry& g = registry();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.object != nullptr ? 1 : 0;
}

RAVN_EXPORT EcatResult EcatMasterCreatorGetContext(tagEcatObject* creator) {
  return EcatMasterCreatorIsCreated(creator) ? ECAT_S_OK : ECAT_E_FAIL;
}

RAVN_EXPORT EcatResult EcatMasterCreatorCreateMaster(tagEcatObject* creator, const char* configName, void** hMaster,
                                                     tagEcatMaster** master) {
  if (hMaster == nullptr) return ECAT_E_INVALIDPOINTER;
  *hMaster = nullptr;
  if (master != nullptr) *master = nullptr;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  tagEcatObject* object = scope.object();
  tagEcatMasterCreator* record = scope.record();
  Registry& g = registry();

  tagEcatObject* created = nullptr;
  {
    Locked locked(record);
    EcatResult r = EcatMasterObjectCreate(object, configName, record->params, record->DefaultFolder,
                                          record->ShareName, &created);
    if (r != ECAT_S_OK) return r;
    {
      // Until it is complete the master is held by its creation, so a
      // concurrent delete waits for it instead of pulling it from under us.
      std::lock_guard<std::mutex> lock(g.mutex);
      EcatDataArrayItem* item = nullptr;
      r = EcatDataArrayInsert(record->masters, reinterpret_cast<uint64_t>(created), &item);
      if (r == ECAT_S_OK) {
        tagEcatMasterCreatorEntry* e = ravn::creator::entry_add(record, created);
        if (e == nullptr) {
          EcatDataArrayErase(record->masters, item);
          r = ECAT_E_FAIL;
        } else if (!ravn::creator::hold_add(e, created, scope.pinned())) {
          ravn::creator::entry_clear(e);
          EcatDataArrayErase(record->masters, item);
          r = ECAT_E_OUTOFMEMORY;
        }
      }
    }
    if (r != ECAT_S_OK) {
      EcatMasterObjectDestroy(created);
      return r;
    }
    r = ravn::object_call_first<ECAT_CB_STORAGE_ADD>(object, static_cast<void*>(created),
                                                     static_cast<uint32_t>(ECAT_STORAGE_KIND_MASTER),
                                                     static_cast<void*>(created));
    if (ECAT_FAILED(r)) {
      ravn::creator::hold_release(created);
      ravn::creator::delete_master(object, record, created, false);
      return r;
    }
  }

  EcatResult r = ravn::object_raise<ECAT_CB_CREATOR_MASTER_CREATE>(object, created);
  if (!ECAT_FAILED(r)) r = ravn::object_raise<ECAT_CB_MASTER_CREATED_1>(created);
  if (!ECAT_FAILED(r)) r = ravn::object_raise<ECAT_CB_MASTER_CREATED_2>(created);
  if (!ECAT_FAILED(r)) r = ravn::object_raise<ECAT_CB_MASTER_CONFIGURE>(created);
  if (ECAT_FAILED(r)) {
    ravn::creator::hold_release(created);
    ravn::creator::delete_master(object, record, created, true);
    return r;
  }

  // The master's own INI section; a source that cannot be read leaves the
  // master with the global values, a value its keys refuse ends the creation.
  char* source = nullptr;
  {
    Locked locked(record);
    if (record->initString != nullptr) source = ravn::creator::duplicate(record->initString);
  }
  if (source != nullptr) {
    r = ravn::object_call_first<ECAT_CB_INI_PARSE>(created, static_cast<const char*>(source));
    EcatFreeEx(source);
    if (r == ECAT_E_BAD_INI) {
      ravn::creator::hold_release(created);
      ravn::creator::delete_master(object, record, created, true);
      return r;
    }
  }

  tagEcatMaster* made = nullptr;
  ravn::object_module_data(created, ECAT_MODULE_MASTER, &made);
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    EcatDataArrayItem* item = nullptr;
    if (EcatDataArrayFind(record->masters, reinterpret_cast<uint64_t>(created), &item) == ECAT_S_OK)
      *EcatDataArrayItemHandle(item) = made;
    if (tagEcatMasterCreatorEntry* e = ravn::creator::entry_find(record, created))
      ravn::creator::field(e->master).store(made);
  }
  *hMaster = created;
  if (master != nullptr) *master = made;
  ravn::creator::hold_release(created);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterCreatorDeleteMaster(tagEcatObject* creator, void* hMaster) {
  if (hMaster == nullptr) return ECAT_E_INVALIDARG;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  return ravn::creator::delete_master(scope.object(), scope.record(), hMaster, true);
}

RAVN_EXPORT EcatResult EcatMasterCreatorDeleteAll(tagEcatObject* creator) {
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  // Not under the creator lock: each delete waits for the calls that hold its
  // master, and those calls may need the lock to finish.
  return ravn::creator::delete_all(scope.object(), scope.record());
}

RAVN_EXPORT EcatResult EcatMasterCreatorFindMaster(tagEcatObject* /*creator*/, void* hMaster,
                                                   tagEcatMaster** master) {
  if (hMaster == nullptr || master == nullptr) return ECAT_E_INVALIDARG;
  Registry& g = registry();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.record == nullptr) return ECAT_E_INVALIDARG;
  EcatDataArrayItem* item = nullptr;
  if (EcatDataArrayFind(g.record->masters, reinterpret_cast<uint64_t>(hMaster), &item) != ECAT_S_OK)
    return ECAT_E_INVALIDARG;
  *master = static_cast<tagEcatMaster*>(*EcatDataArrayItemHandle(item));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterCreatorFindRelatedMaster(tagEcatObject* creator, void* handle, uint32_t type,
                                                          void** hMaster, tagEcatMaster** master) {
  if (handle == nullptr || hMaster == nullptr || master == nullptr) return ECAT_E_INVALIDARG;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  Locked locked(scope.record());
  void* owner = nullptr;
  const EcatResult r = ravn::object_call_first<ECAT_CB_STORAGE_FIND_OWNER>(scope.object(), handle, type, &owner);
  if (ECAT_FAILED(r)) return r;
  *hMaster = owner;
  return EcatMasterCreatorFindMaster(nullptr, owner, master);
}

RAVN_EXPORT EcatResult EcatMasterCreatorGetMasterByIndex(tagEcatObject* /*creator*/, uint32_t index,
                                                         void** hMaster) {
  Registry& g = registry();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.record == nullptr || hMaster == nullptr) return ECAT_E_INVALIDARG;
  uint64_t key = 0;
  if (EcatDataArrayGetByIndex(g.record->masters, index, &key) != ECAT_S_OK) return ECAT_E_FAIL;
  *hMaster = reinterpret_cast<void*>(key);
  return ECAT_S_OK;
}

// Without the registry mutex: the hold raises the entry's refs first and
// then checks that the entry still names the master and that neither it nor
// the library is closing. A deletion or teardown closes first and then waits
// for refs, so either it waits for this hold or this hold sees it and goes.
// Cleared entries clear closing last, so a cleared closing read here means
// the handle read after it is no longer the old one.
EcatResult EcatMasterCreatorAcquireMaster(void* hMaster, tagEcatMaster** master) {
  if (hMaster == nullptr || master == nullptr) return ECAT_E_INVALIDARG;
  *master = nullptr;
  Registry& g = registry();
  tagEcatMasterCreatorEntry* e = ravn::creator::entry_find_unlocked(g, hMaster);
  if (e == nullptr) return ECAT_E_INVALIDARG;
  if (!ravn::creator::hold_add(e, hMaster, true)) return ECAT_E_OUTOFMEMORY;
  using ravn::creator::field;
  tagEcatMaster* found = nullptr;
  if (!g.closing.load() && field(e->closing).load() == 0 && field(e->hMaster).load() == hMaster)
    found = field(e->master).load();  // null while still being created
  if (found == nullptr) {
    ravn::creator::hold_release(hMaster);
    return ECAT_E_INVALIDARG;
  }
  *master = found;
  return ECAT_S_OK;
}

EcatResult EcatMasterCreatorAcquireRelatedMaster(void* handle, uint32_t type, void** hMaster,
                                                 tagEcatMaster** master) {
  if (handle == nullptr || hMaster == nullptr || master == nullptr) return ECAT_E_INVALIDARG;
  *hMaster = nullptr;
  *master = nullptr;
  Scope scope(nullptr);
  if (!scope) return ECAT_E_INVALIDARG;
  Locked locked(scope.record());
  void* owner = nullptr;
  EcatResult r = ravn::object_call_first<ECAT_CB_STORAGE_FIND_OWNER>(scope.object(), handle, type, &owner);
  if (ECAT_FAILED(r)) return r;
  r = EcatMasterCreatorAcquireMaster(owner, master);
  if (r == ECAT_S_OK) *hMaster = owner;
  return r;
}

void EcatMasterCreatorReleaseMaster(void* hMaster) {
  if (hMaster != nullptr) ravn::creator::hold_release(hMaster);
}

}  // extern "C"
