// Object storage: one store per library of {handle, owner} pairs in five
// kinds, served on the creator object and on every master object.
#include <cstring>
#include <iterator>

#include "ravn/master/error.h"
#include "ravn/master/storage.h"

namespace {

// Keeps one list of key and owner pairs per kind and answers add, remove, find and remove-all
// calls on it through object callbacks. The creator's start builds the store and attaches the four
// services to the creator; a master created afterwards gets the same four with the same store as
// context, so a pair added through one object is found through another. One lock serialises the
// services' access to the tables. Masters have to be destroyed before the creator stops, because
// the stop frees the store that their services point to.
constexpr EcatCallbackId kServiceIds[] = {ECAT_CB_STORAGE_ADD, ECAT_CB_STORAGE_REMOVE, ECAT_CB_STORAGE_FIND_OWNER,
                                          ECAT_CB_STORAGE_REMOVE_ALL};

// Per master: the link to the one store.
struct MasterLink {
  tagEcatObject* master;
  // Borrowed: freeing the link leaves the store alone, since the creator and the other masters
  // share it.
  tagEcatObjectStorage* storage;
};

// Holds the store's lock for one scope, so the early returns in the services release it too. It
// must not be alive when free_storage deletes the lock.
class StoreLock {
 public:
  explicit StoreLock(tagEcatObjectStorage* storage) : lock_(storage->lock) { EcatEnterCriticalSection(lock_); }
  ~StoreLock() { EcatLeaveCriticalSection(lock_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

uint64_t word(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Removes pair `index`, keeping the order of the rest.
void erase_pair(tagEcatObjectStorageKindTable& table, uint32_t index) {
  // Closes the gap by moving the later pairs down one place: with count 5 and index 1, three pairs
  // move. For the last pair the size is 0 and only the count changes. The caller holds the lock
  // and passes an index below count.
  std::memmove(&table.pairs[index], &table.pairs[index + 1],
               static_cast<size_t>(table.count - index - 1) * sizeof(tagEcatObjectStoragePair));
  --table.count;
}

// ---- services --------------------------------------------------------------

EcatResult svc_add(void* context, void* key, uint32_t kind, void* owner) {
  auto* storage = static_cast<tagEcatObjectStorage*>(context);
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  if (kind >= storage->kindCount) return ECAT_E_INVALIDARG;
  StoreLock locked(storage);
  tagEcatObjectStorageKindTable& table = storage->kinds[kind];
  if (table.count == table.capacity) {
    // The sum and the byte count are formed in 64 bits because the reallocation takes a 32-bit
    // size; a product that no longer fits is refused instead of wrapping to a small block. The
    // table's fields change only once the new block is there.
    const uint64_t capacity = uint64_t{table.capacity} + ECAT_STORAGE_GROWTH;
    const uint64_t bytes = capacity * sizeof(tagEcatObjectStoragePair);
    if (bytes > UINT32_MAX) return ECAT_E_OUTOFMEMORY;
    auto* pairs = static_cast<tagEcatObjectStoragePair*>(EcatReallocEx(table.pairs, static_cast<uint32_t>(bytes)));
    if (pairs == nullptr) return ECAT_E_OUTOFMEMORY;
    table.pairs = pairs;
    table.capacity = static_cast<uint32_t>(capacity);
  }
  // Existing keys are not looked up first, so adding a key twice stores two pairs. Find then
  // answers the older one, and a remove takes out that one and uncovers the newer.
  table.pairs[table.count++] = tagEcatObjectStoragePair{word(key), word(owner)};
  return ECAT_S_OK;
}

EcatResult svc_remove(void* context, void* key, uint32_t kind) {
  auto* storage = static_cast<tagEcatObjectStorage*>(context);
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  if (kind >= storage->kindCount) return ECAT_E_INVALIDARG;
  StoreLock locked(storage);
  tagEcatObjectStorageKindTable& table = storage->kinds[kind];
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.pairs[i].key != word(key)) continue;
    erase_pair(table, i);
    return ECAT_S_OK;
  }
  return ECAT_E_INVALIDARG;
}

EcatResult svc_find_owner(void* context, void* key, uint32_t kind, void** owner) {
  auto* storage = static_cast<tagEcatObjectStorage*>(context);
  if (key == nullptr || owner == nullptr) return ECAT_E_INVALIDPOINTER;
  if (kind >= storage->kindCount) return ECAT_E_INVALIDARG;
  StoreLock locked(storage);
  const tagEcatObjectStorageKindTable& table = storage->kinds[kind];
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.pairs[i].key != word(key)) continue;
    *owner = reinterpret_cast<void*>(table.pairs[i].owner);
    return ECAT_S_OK;
  }
  // A key that is not in the table gives the same code as a kind out of range, and *owner stays
  // unwritten.
  return ECAT_E_INVALIDARG;
}

EcatResult svc_remove_all(void* context, void* owner, uint32_t kind) {
  auto* storage = static_cast<tagEcatObjectStorage*>(context);
  if (owner == nullptr) return ECAT_E_INVALIDPOINTER;
  if (kind >= storage->kindCount) return ECAT_E_INVALIDARG;
  StoreLock locked(storage);
  tagEcatObjectStorageKindTable& table = storage->kinds[kind];
  // Compacts in place in one pass: owners A, B, A, C with A removed leave B, C and kept = 2. As
  // kept never passes i, no unread pair is overwritten. The order stays, the capacity is not
  // reduced, and an owner without pairs still gives success.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < table.count; ++i)
    if (table.pairs[i].owner != word(owner)) table.pairs[kept++] = table.pairs[i];
  table.count = kept;
  return ECAT_S_OK;
}

// ---- wiring ----------------------------------------------------------------

// Registers and attaches the four services on an object; undoes its own
// steps and answers 0x8003 on any failure.
EcatResult offer_services(tagEcatObject* object, tagEcatObjectStorage* storage) {
  size_t registered = 0;
  bool ok = true;
  for (; registered < std::size(kServiceIds) && ok; ++registered)
    ok = EcatObjectRegCallback(object, kServiceIds[registered]) == ECAT_S_OK;
  // The loop counts the failed registration too before it ends, so that one is taken off again. If
  // the third id fails, registered goes from 3 to 2 and only the first two are unregistered below.
  if (!ok) --registered;
  ok = ok && ravn::object_attach<ECAT_CB_STORAGE_ADD>(object, svc_add, storage) == ECAT_S_OK &&
       ravn::object_attach<ECAT_CB_STORAGE_REMOVE>(object, svc_remove, storage) == ECAT_S_OK &&
       ravn::object_attach<ECAT_CB_STORAGE_FIND_OWNER>(object, svc_find_owner, storage) == ECAT_S_OK &&
       ravn::object_attach<ECAT_CB_STORAGE_REMOVE_ALL>(object, svc_remove_all, storage) == ECAT_S_OK;
  if (ok) return ECAT_S_OK;
  // Unregistering frees whatever handlers were attached.
  for (size_t i = 0; i < registered; ++i) EcatObjectUnregCallback(object, kServiceIds[i]);
  return ECAT_E_FAIL;
}

// Mirrors offer_services with the same handlers and the same store as context. It uses the store
// only as that context, so it has to run before free_storage.
void withdraw_services(tagEcatObject* object, tagEcatObjectStorage* storage) {
  ravn::object_detach<ECAT_CB_STORAGE_ADD>(object, svc_add, storage);
  ravn::object_detach<ECAT_CB_STORAGE_REMOVE>(object, svc_remove, storage);
  ravn::object_detach<ECAT_CB_STORAGE_FIND_OWNER>(object, svc_find_owner, storage);
  ravn::object_detach<ECAT_CB_STORAGE_REMOVE_ALL>(object, svc_remove_all, storage);
  for (EcatCallbackId id : kServiceIds) EcatObjectUnregCallback(object, id);
}

// Also takes a half-built store from make_storage, hence the tests for null. The lock goes after
// the tables and before the record that holds its pointer.
void free_storage(tagEcatObjectStorage* storage) {
  if (storage == nullptr) return;
  if (storage->kinds != nullptr)
    for (uint32_t k = 0; k < storage->kindCount; ++k) EcatFreeEx(storage->kinds[k].pairs);
  EcatFreeEx(storage->kinds);
  if (storage->lock != nullptr) EcatDeleteCriticalSection(storage->lock);
  EcatFreeEx(storage);
}

tagEcatObjectStorage* make_storage(tagEcatObject* creator) {
  auto* storage = static_cast<tagEcatObjectStorage*>(EcatMallocEx(sizeof(tagEcatObjectStorage)));
  if (storage == nullptr) return nullptr;
  std::memset(storage, 0, sizeof(*storage));
  storage->creator = creator;
  EcatInitializeCriticalSection(&storage->lock, nullptr);
  const uint32_t bytes = ECAT_STORAGE_KIND_COUNT * sizeof(tagEcatObjectStorageKindTable);
  storage->kinds = static_cast<tagEcatObjectStorageKindTable*>(EcatMallocEx(bytes));
  // A lock that could not be made shows up here as a null pointer, because the record was zeroed
  // before the call.
  if (storage->lock == nullptr || storage->kinds == nullptr) {
    free_storage(storage);
    return nullptr;
  }
  std::memset(storage->kinds, 0, bytes);
  // Set only after the tables are zeroed. Until then kindCount is 0, so free_storage does not read
  // pair pointers from uninitialised tables when just the lock is missing. If a later pair
  // allocation fails, the tables not yet reached hold null.
  storage->kindCount = ECAT_STORAGE_KIND_COUNT;
  for (uint32_t k = 0; k < ECAT_STORAGE_KIND_COUNT; ++k) {
    tagEcatObjectStorageKindTable& table = storage->kinds[k];
    table.kind = k;
    table.capacity = ECAT_STORAGE_GROWTH;
    table.pairs = static_cast<tagEcatObjectStoragePair*>(
        EcatMallocEx(ECAT_STORAGE_GROWTH * sizeof(tagEcatObjectStoragePair)));
    if (table.pairs == nullptr) {
      free_storage(storage);
      return nullptr;
    }
  }
  return storage;
}

EcatResult on_master_create(void* context, tagEcatObject* master);
EcatResult on_storage_destroy(void* context);

EcatResult on_master_destroy(void* context) {
  auto* link = static_cast<MasterLink*>(context);
  // The link supplies the object and context for both detach steps, so it is freed last.
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(link->master, on_master_destroy, link);
  withdraw_services(link->master, link->storage);
  EcatFreeEx(link);
  return ECAT_S_OK;
}

EcatResult on_master_create(void* context, tagEcatObject* master) {
  auto* storage = static_cast<tagEcatObjectStorage*>(context);
  auto* link = static_cast<MasterLink*>(EcatMallocEx(sizeof(MasterLink)));
  if (link == nullptr) return ECAT_E_OUTOFMEMORY;
  *link = MasterLink{master, storage};
  if (offer_services(master, storage) != ECAT_S_OK) {
    EcatFreeEx(link);
    return ECAT_E_FAIL;
  }
  // Without this handler nothing would withdraw the services or free the link when the master
  // goes, so a failed attach undoes the whole setup.
  if (ravn::object_attach<ECAT_CB_MASTER_DESTROY>(master, on_master_destroy, link) != ECAT_S_OK) {
    withdraw_services(master, storage);
    EcatFreeEx(link);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

EcatResult on_storage_destroy(void* context) {
  auto* storage = static_cast<tagEcatObjectStorage*>(context);
  // Read out first, since the creator is still needed while the handlers are taken off and the
  // store is freed at the end.
  tagEcatObject* creator = storage->creator;
  ravn::object_detach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, storage);
  ravn::object_detach<ECAT_CB_CREATOR_STOP>(creator, on_storage_destroy, storage);
  withdraw_services(creator, storage);
  free_storage(storage);
  return ECAT_S_OK;
}

EcatResult on_creator_start(void* context) {
  auto* creator = static_cast<tagEcatObject*>(context);
  tagEcatObjectStorage* storage = make_storage(creator);
  if (storage == nullptr) return ECAT_E_OUTOFMEMORY;
  if (offer_services(creator, storage) != ECAT_S_OK) {
    free_storage(storage);
    return ECAT_E_FAIL;
  }
  if (ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, storage) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_CREATOR_STOP>(creator, on_storage_destroy, storage) != ECAT_S_OK) {
    // Reached when either attach failed, so the create handler may or may not be attached here. It
    // has to be off before the store is freed, or the next new master would be given a dangling
    // context.
    ravn::object_detach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, storage);
    withdraw_services(creator, storage);
    free_storage(storage);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

}  // namespace

// Only hooks the creator's start; the store is not allocated until that callback runs. The creator
// is passed twice, as the object to attach to and as the context on_creator_start receives.
extern "C" RAVN_EXPORT EcatResult EcatObjectStorageModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  return ravn::object_attach<ECAT_CB_CREATOR_START>(creator, on_creator_start, creator);
}
