// The SRB registry and the per-master records behind it.
//
// Binds and releases arrive on the threads that connect, disconnect and run
// DC of different masters at once, so one mutex guards the whole registry: a
// bind's "does anyone hold it" and its insert are a single step, or two
// masters could both end up holding one adapter.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "srb/srb.h"

// Allocated with EcatMallocEx and zeroed, not constructed, so it may hold only plain members. It
// owns both containers and all texts in them.
struct SRBMasterInfo {
  EcatMap* properties;  // key and data: heap copies of name and value
  EcatList* resources;  // heap copies of the names bound to this master
  uint32_t channelId;
};

// Created with new, because the mutex needs its constructor. The mutex is not recursive: code that
// holds it calls the helpers and the SRBMasterInfo functions, never another SRBManagerInfo
// function, which would lock it again.
struct SRBManagerInfo {
  EcatMap* masters = nullptr;  // key hMaster, data its SRBMasterInfo
  std::mutex lock;
};

namespace {

constexpr uint32_t kPropertyStep = 10;

// Keys and list data are C texts; a match answers 0.
uint32_t compare_text(uint64_t item, uint64_t wanted) {
  const char* a = reinterpret_cast<const char*>(static_cast<uintptr_t>(item));
  const char* b = reinterpret_cast<const char*>(static_cast<uintptr_t>(wanted));
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0 ? 0u : 0xFFFFFFFFu;
}

uint64_t key_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Walks the map in order until fn(item) answers true: that item, or NULL.
template <class Fn>
EcatMapItem* walk(EcatMap* map, Fn fn) {
  EcatMapItem* item = nullptr;
  EcatMapGetFirst(map, &item);
  while (item != nullptr && !fn(item)) {
    EcatMapItem* next = nullptr;
    if (EcatMapItemGetNext(item, &next) != ECAT_S_OK) return nullptr;
    item = next;
  }
  return item;
}

void* master_of(EcatMapItem* item) {
  uint64_t key = 0;
  EcatMapItemGetKey(item, &key);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(key));
}

// Gives a heap copy that the caller owns, or NULL when there is no memory.
char* copy_text(const char* text) {
  const size_t n = std::strlen(text) + 1;
  // EcatMallocEx takes a 32-bit size. Without this check a length of 4294967296 would be cut to 0
  // and the memcpy would run past the block.
  if (n > UINT32_MAX) return nullptr;
  auto* copy = static_cast<char*>(EcatMallocEx(static_cast<uint32_t>(n)));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// The caller's pointer serves as the search key only for this call; compare_text matches it by
// content. The item found stays in the map.
EcatMapItem* find_property(SRBMasterInfo* info, const char* name) {
  EcatMapItem* item = nullptr;
  return EcatMapFind(info->properties, key_of(name), &item) == ECAT_S_OK ? item : nullptr;
}

EcatListItem* find_resource(SRBMasterInfo* info, const char* name) {
  EcatListItem* item = nullptr;
  return EcatListFind(info->resources, key_of(name), &item) == ECAT_S_OK ? item : nullptr;
}

// Frees the key and value texts but leaves the item in the map with dangling pointers, so the map
// must not be searched afterwards. SRBMasterInfoDestroy uses it just before destroying the map.
void free_property(EcatMapItem* item) {
  uint64_t key = 0;
  void* value = nullptr;
  EcatMapItemGetKey(item, &key);
  EcatMapItemGetData(item, &value);
  EcatFreeEx(reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
  EcatFreeEx(value);
}

SRBMasterInfo* info_of(EcatMapItem* item) {
  void* data = nullptr;
  EcatMapItemGetData(item, &data);
  return static_cast<SRBMasterInfo*>(data);
}

// Under the registry lock: the record of a registered master, or NULL.
SRBMasterInfo* find_master(SRBManagerInfo* registry, void* hMaster) {
  EcatMapItem* item = nullptr;
  if (EcatMapFind(registry->masters, key_of(hMaster), &item) != ECAT_S_OK) return nullptr;
  return info_of(item);
}

// Under the registry lock: the master holding the resource, or NULL.
void* find_holder(SRBManagerInfo* registry, const char* name) {
  EcatMapItem* item =
      walk(registry->masters, [name](EcatMapItem* i) { return SRBMasterInfoResourceExists(info_of(i), name) != 0; });
  return item != nullptr ? master_of(item) : nullptr;
}

}  // namespace

extern "C" {

// ---- one master --------------------------------------------------------------

EcatResult SRBMasterInfoCreate(SRBMasterInfo** info, uint32_t channelId) {
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  *info = nullptr;
  auto* made = static_cast<SRBMasterInfo*>(EcatMallocEx(sizeof(SRBMasterInfo)));
  if (made == nullptr) return ECAT_E_OUTOFMEMORY;
  // Zeroing makes both container pointers NULL, so that SRBMasterInfoDestroy can take a record
  // whose creation stopped at any step below.
  std::memset(made, 0, sizeof(*made));
  made->channelId = channelId;
  EcatResult r = EcatMapCreate(&made->properties);
  // Without the text comparison a lookup would compare pointer values, and a caller's string would
  // not match the stored copy.
  if (r == ECAT_S_OK) r = EcatMapSetComparisonRoutine(made->properties, compare_text);
  if (r == ECAT_S_OK) r = EcatMapSetAllocationStep(made->properties, kPropertyStep);
  if (r == ECAT_S_OK) r = EcatListCreate(&made->resources);
  if (r == ECAT_S_OK) r = EcatListSetComparisonRoutine(made->resources, compare_text);
  if (r != ECAT_S_OK) {
    SRBMasterInfoDestroy(made);
    // An informational result also means the record was not finished. It is turned into an error,
    // or a caller testing with ECAT_FAILED would take it for success while holding NULL.
    return ECAT_FAILED(r) ? r : ECAT_E_OUTOFMEMORY;
  }
  *info = made;
  return ECAT_S_OK;
}

// Frees the texts first, then the containers, then the record. A missing container is skipped,
// which also makes this the cleanup for a half-built record.
EcatResult SRBMasterInfoDestroy(SRBMasterInfo* info) {
  if (info == nullptr) return ECAT_S_OK;
  if (info->properties != nullptr) {
    walk(info->properties, [](EcatMapItem* i) {
      free_property(i);
      return false;
    });
    EcatMapDestroy(info->properties);
  }
  if (info->resources != nullptr) {
    EcatListItem* item = nullptr;
    for (EcatListGetFirst(info->resources, &item); item != nullptr;) {
      void* name = nullptr;
      EcatListItemGetData(item, &name);
      // The name is freed while its item is still in the list. That works because the loop only
      // moves on to the next item and makes no more text comparisons.
      EcatFreeEx(name);
      EcatListItem* next = nullptr;
      if (EcatListItemGetNext(item, &next) != ECAT_S_OK) break;
      item = next;
    }
    EcatListDestroy(info->resources);
  }
  EcatFreeEx(info);
  return ECAT_S_OK;
}

uint8_t SRBMasterInfoResourceExists(SRBMasterInfo* info, const char* name) {
  return info != nullptr && name != nullptr && find_resource(info, name) != nullptr ? 1 : 0;
}

// Looks only at this master's own list. That no other master holds the name is checked by
// SRBManagerInfoBindResource.
EcatResult SRBMasterInfoBindResource(SRBMasterInfo* info, const char* name) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  if (find_resource(info, name) != nullptr) return ECAT_E_BUSY;
  char* copy = copy_text(name);
  if (copy == nullptr) return ECAT_E_OUTOFMEMORY;
  // On success the list holds the copy, and it is freed on unbind or with the record; on failure
  // it is still ours to free.
  const EcatResult r = EcatListPushBack(info->resources, copy);
  if (r != ECAT_S_OK) EcatFreeEx(copy);
  return r;
}

EcatResult SRBMasterInfoUnbindResource(SRBMasterInfo* info, const char* name) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatListItem* item = find_resource(info, name);
  if (item == nullptr) return ECAT_E_FAIL;
  void* copy = nullptr;
  // The text pointer is taken before the erase, since the item is gone afterwards. It is freed
  // only when the erase worked, so an item still in the list keeps a valid name.
  EcatListItemGetData(item, &copy);
  const EcatResult r = EcatListErase(info->resources, item);
  if (r == ECAT_S_OK) EcatFreeEx(copy);
  return r;
}

EcatResult SRBMasterInfoPropertyExists(SRBMasterInfo* info, const char* name) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  // The 1 is an informational result and not a failure, so callers can tell the two answers apart
  // with ECAT_FAILED.
  return find_property(info, name) != nullptr ? 1u : ECAT_E_FAIL;
}

EcatResult SRBMasterInfoSetProperty(SRBMasterInfo* info, const char* name, const char* value) {
  if (info == nullptr || name == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  // An existing value is not replaced. To change a property, delete it first and then set it
  // again.
  if (find_property(info, name) != nullptr) return ECAT_E_BUSY;
  char* key = copy_text(name);
  char* data = copy_text(value);
  // Either copy failing takes the same path as a failed insert, so both texts are given up
  // together. After a successful insert the map holds them until the property is deleted or the
  // record destroyed.
  EcatResult r = key != nullptr && data != nullptr ? EcatMapInsert(info->properties, key_of(key), data)
                                                    : ECAT_E_OUTOFMEMORY;
  if (r != ECAT_S_OK) {
    EcatFreeEx(key);
    EcatFreeEx(data);
  }
  return r;
}

EcatResult SRBMasterInfoDeleteProperty(SRBMasterInfo* info, const char* name) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* item = find_property(info, name);
  if (item == nullptr) return ECAT_E_FAIL;
  uint64_t key = 0;
  // Key and value are read out before the erase, because the item cannot be used after it. The
  // stored key is needed for the free later: the caller's name has the same text but is another
  // block.
  EcatMapItemGetKey(item, &key);
  void* value = nullptr;
  EcatMapItemGetData(item, &value);
  // Erase compares by text, so it runs while the stored key still exists.
  const EcatResult r = EcatMapErase(info->properties, key);
  if (r != ECAT_S_OK) return r;
  EcatFreeEx(reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
  EcatFreeEx(value);
  return ECAT_S_OK;
}

EcatResult SRBMasterInfoGetProperty(SRBMasterInfo* info, const char* name, char* buffer, uint32_t size) {
  if (info == nullptr || name == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* item = find_property(info, name);
  if (item == nullptr) return ECAT_E_FAIL;
  void* value = nullptr;
  EcatMapItemGetData(item, &value);
  const size_t needed = std::strlen(static_cast<const char*>(value)) + 1;
  // The terminating NUL counts: "libravn.so" has 10 characters and needs 11 bytes, so a size of 10
  // is refused and the buffer stays untouched.
  if (needed > size) return ECAT_E_INVALIDARG;
  std::memcpy(buffer, value, needed);
  return ECAT_S_OK;
}

EcatResult SRBMasterInfoGetChannelId(SRBMasterInfo* info, uint32_t* channelId) {
  if (info == nullptr || channelId == nullptr) return ECAT_E_INVALIDPOINTER;
  *channelId = info->channelId;
  return ECAT_S_OK;
}

// ---- the registry -------------------------------------------------------------

EcatResult SRBManagerInfoCreate(SRBManagerInfo** registry) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  *registry = nullptr;
  auto* made = new (std::nothrow) SRBManagerInfo;
  if (made == nullptr) return ECAT_E_OUTOFMEMORY;
  // No text comparison is set here, unlike in the property map: the keys are the handle values
  // themselves and are not read as text.
  const EcatResult r = EcatMapCreate(&made->masters);
  if (r != ECAT_S_OK) {
    delete made;
    return r;
  }
  *registry = made;
  return ECAT_S_OK;
}

// Takes no lock, since the mutex is deleted together with the registry. The caller must make sure
// that no other registry call is running or will follow.
EcatResult SRBManagerInfoDestroy(SRBManagerInfo* registry) {
  if (registry == nullptr) return ECAT_S_OK;
  walk(registry->masters, [](EcatMapItem* i) {
    SRBMasterInfoDestroy(info_of(i));
    return false;
  });
  EcatMapDestroy(registry->masters);
  delete registry;
  return ECAT_S_OK;
}

EcatResult SRBManagerInfoRegMaster(SRBManagerInfo* registry, void* hMaster, uint32_t channelId) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  // A second registration is refused, so the existing record keeps its properties, resources and
  // channel id.
  if (find_master(registry, hMaster) != nullptr) return ECAT_E_FAIL;
  SRBMasterInfo* info = nullptr;
  EcatResult r = SRBMasterInfoCreate(&info, channelId);
  if (r != ECAT_S_OK) return r;
  // The record goes into the map before CHANNEL_ID is set. The lock is held throughout, so no
  // other thread sees it without the property.
  r = EcatMapInsert(registry->masters, key_of(hMaster), info);
  if (r != ECAT_S_OK) {
    SRBMasterInfoDestroy(info);
    return r;
  }
  // The longest id, 4294967295, takes 10 digits and a NUL, 11 bytes in all, so 16 are enough.
  char id[16];
  std::snprintf(id, sizeof(id), "%" PRIu32, channelId);
  r = SRBMasterInfoSetProperty(info, SRB_PROPERTY_CHANNEL_ID, id);
  if (r != ECAT_S_OK) {
    // Taken out of the map before it is freed, so the map never points to a destroyed record.
    EcatMapErase(registry->masters, key_of(hMaster));
    SRBMasterInfoDestroy(info);
  }
  return r;
}

// The record leaves the map first and is then destroyed with its resource names. Since find_holder
// searches only records in the map, the names can be bound again once the lock is released.
EcatResult SRBManagerInfoUnregMaster(SRBManagerInfo* registry, void* hMaster) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  const EcatResult r = EcatMapErase(registry->masters, key_of(hMaster));
  if (r != ECAT_S_OK) return r;
  return SRBMasterInfoDestroy(info);
}

uint8_t SRBManagerInfoResourceExists(SRBManagerInfo* registry, const char* name, void** owner) {
  if (registry == nullptr || name == nullptr) return 0;
  std::lock_guard<std::mutex> lock(registry->lock);
  void* holder = find_holder(registry, name);
  if (holder == nullptr) return 0;
  // The owner is written only on a hit; on a miss the caller's variable keeps its old value.
  if (owner != nullptr) *owner = holder;
  return 1;
}

EcatResult SRBManagerInfoBindResource(SRBManagerInfo* registry, void* hMaster, const char* name, void** owner) {
  if (registry == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  // The search covers all masters before hMaster is looked up. An unregistered master therefore
  // gets ECAT_E_BUSY for a name that is held and ECAT_E_FAIL for a free one.
  if (void* holder = find_holder(registry, name)) {
    if (owner != nullptr) *owner = holder;
    return ECAT_E_BUSY;
  }
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  return SRBMasterInfoBindResource(info, name);
}

EcatResult SRBManagerInfoUnbindResource(SRBManagerInfo* registry, void* hMaster, const char* name) {
  if (registry == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  // Only this master's list is searched, so a master cannot release a resource held by another; it
  // gets ECAT_E_FAIL instead.
  return SRBMasterInfoUnbindResource(info, name);
}

EcatResult SRBManagerInfoSetProperty(SRBManagerInfo* registry, void* hMaster, const char* name, const char* value) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  // The NULL checks on name and value are left to the record's function, so for an unregistered
  // master ECAT_E_FAIL comes before ECAT_E_INVALIDPOINTER.
  return SRBMasterInfoSetProperty(info, name, value);
}

EcatResult SRBManagerInfoDeleteProperty(SRBManagerInfo* registry, void* hMaster, const char* name) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  return SRBMasterInfoDeleteProperty(info, name);
}

EcatResult SRBManagerInfoGetProperty(SRBManagerInfo* registry, void* hMaster, const char* name, char* buffer,
                                     uint32_t size) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  // The value is copied out under the lock. No pointer into the record leaves the registry, where
  // another thread could delete the property meanwhile.
  return SRBMasterInfoGetProperty(info, name, buffer, size);
}

// The count is right only at the moment of the call, as masters may come and go once the lock is
// released. SRBManagerInfoGetMastersList therefore checks the size again itself.
EcatResult SRBManagerInfoGetMastersCount(SRBManagerInfo* registry, uint32_t* count) {
  if (registry == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  *count = EcatMapGetSize(registry->masters);
  return ECAT_S_OK;
}

EcatResult SRBManagerInfoGetMastersList(SRBManagerInfo* registry, void** masters, uint32_t* count) {
  // A NULL list is allowed with a room of 0, which asks for the number alone: with 3 masters
  // registered, *count becomes 3 and the result is ECAT_E_INVALIDARG.
  if (registry == nullptr || count == nullptr || (masters == nullptr && *count != 0)) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  const uint32_t size = EcatMapGetSize(registry->masters);
  if (size > *count) {
    *count = size;
    return ECAT_E_INVALIDARG;
  }
  uint32_t written = 0;
  // Answering true ends the walk at the last counted master, so no more than size handles are
  // written. With an empty map the function is not called at all, and a NULL list is not touched.
  walk(registry->masters, [&](EcatMapItem* i) {
    masters[written++] = master_of(i);
    return written == size;
  });
  *count = written;
  return ECAT_S_OK;
}

EcatResult SRBManagerInfoGetChannelId(SRBManagerInfo* registry, void* hMaster, uint32_t* channelId) {
  if (registry == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> lock(registry->lock);
  SRBMasterInfo* info = find_master(registry, hMaster);
  if (info == nullptr) return ECAT_E_FAIL;
  return SRBMasterInfoGetChannelId(info, channelId);
}

}  // extern "C"
