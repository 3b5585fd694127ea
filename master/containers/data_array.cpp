// Data array: fixed capacity of {key, data} items; key 0 marks a free item.
// The used count is one past the highest used item, so walks stop early.
#include <cstring>

#include "containers_internal.h"

// Keeps key and pointer pairs in one zeroed block that is never resized, so an item keeps its
// address until the array is destroyed. Insert takes the lowest free item and raises used when it
// lands past the old end; lookups scan below used, and Erase lowers used again when the top item
// goes. Callers pass the item pointers they were given back to Erase or to the item accessors.
// Nothing here locks, so callers sharing an array must serialise their calls.
struct EcatDataArray {
  uint32_t capacity;
  uint32_t used;
  EcatDataArrayItem* items;
};

namespace {

// Items handed back by callers must be ours; a stray pointer would be written.
bool array_owns(const EcatDataArray* array, const EcatDataArrayItem* item) {
  const auto base = reinterpret_cast<uintptr_t>(array->items);
  const auto p = reinterpret_cast<uintptr_t>(item);
  if (array->items == nullptr || p < base) return false;
  const uintptr_t offset = p - base;
  // The remainder test refuses pointers into the middle of an item. If an item took 16 bytes,
  // offset 32 would be item 2, while offset 40 would leave 8 and fail.
  return offset % sizeof(EcatDataArrayItem) == 0 && offset / sizeof(EcatDataArrayItem) < array->capacity;
}

}  // namespace

extern "C" {

EcatResult EcatDataArrayCreate(EcatDataArray** array, uint32_t capacity) {
  if (array == nullptr) return ECAT_E_INVALIDPOINTER;
  // Multiplied in 64 bits so that a huge capacity cannot wrap to a small block; the check below
  // keeps the later cast to 32 bits exact.
  const uint64_t bytes = uint64_t{capacity} * sizeof(EcatDataArrayItem);
  if (bytes > UINT32_MAX) return ECAT_E_OUTOFMEMORY;
  auto* a = static_cast<EcatDataArray*>(ravn::containers::alloc(sizeof(EcatDataArray)));
  if (a == nullptr) return ECAT_E_OUTOFMEMORY;
  *a = EcatDataArray{};
  a->capacity = capacity;
  if (capacity != 0) {
    a->items = static_cast<EcatDataArrayItem*>(ravn::containers::alloc(static_cast<uint32_t>(bytes)));
    if (a->items == nullptr) {
      ravn::containers::release(a);
      return ECAT_E_OUTOFMEMORY;
    }
    std::memset(a->items, 0, static_cast<size_t>(bytes));
  }
  *array = a;
  return ECAT_S_OK;
}

EcatResult EcatDataArrayDestroy(EcatDataArray* array) {
  if (array == nullptr) return ECAT_S_OK;
  ravn::containers::release(array->items);
  ravn::containers::release(array);
  return ECAT_S_OK;
}

// Equal keys are not looked for: a second insert of a key takes another item, and Find returns the
// lower one.
EcatResult EcatDataArrayInsert(EcatDataArray* array, uint64_t key, EcatDataArrayItem** item) {
  if (array == nullptr || key == 0 || array->capacity == 0) return ECAT_E_FAIL;
  for (uint32_t i = 0; i < array->capacity; ++i) {
    EcatDataArrayItem& it = array->items[i];
    if (it.key != 0) continue;
    it.key = key;
    it.data = nullptr;
    if (i + 1 > array->used) array->used = i + 1;
    if (item != nullptr) *item = &it;
    return ECAT_S_OK;
  }
  return ECAT_E_FAIL;
}

EcatResult EcatDataArrayFind(EcatDataArray* array, uint64_t key, EcatDataArrayItem** item) {
  if (array == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint32_t i = 0; i < array->used; ++i) {
    if (array->items[i].key == key) {
      *item = &array->items[i];
      return ECAT_S_OK;
    }
  }
  return ECAT_E_FAIL;
}

EcatResult EcatDataArrayGetFirst(EcatDataArray* array, EcatDataArrayItem** item) {
  if (array == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint32_t i = 0; i < array->used; ++i) {
    if (array->items[i].key != 0) {
      *item = &array->items[i];
      return ECAT_S_OK;
    }
  }
  return ECAT_E_FAIL;
}

EcatResult EcatDataArrayErase(EcatDataArray* array, EcatDataArrayItem* item) {
  if (array == nullptr || item == nullptr || !array_owns(array, item)) return ECAT_E_FAIL;
  item->key = 0;
  item->data = nullptr;
  const auto index = static_cast<uint32_t>(item - array->items);
  // Holes below the top stay until the top goes. With items 0 to 2 in use, erasing 1 leaves used
  // at 3; erasing 2 then steps back over the hole and sets used to 1.
  if (index + 1 == array->used) {
    uint32_t used = index;
    while (used > 0 && array->items[used - 1].key == 0) --used;
    array->used = used;
  }
  return ECAT_S_OK;
}

// An index below used may be a hole, which succeeds with key 0, so callers must skip zero keys.
EcatResult EcatDataArrayGetByIndex(EcatDataArray* array, uint32_t index, uint64_t* key) {
  if (array == nullptr || key == nullptr) return ECAT_E_INVALIDPOINTER;
  if (index >= array->used) return ECAT_E_FAIL;
  *key = array->items[index].key;
  return ECAT_S_OK;
}

void** EcatDataArrayItemHandle(EcatDataArrayItem* item) { return item == nullptr ? nullptr : &item->data; }

EcatResult EcatDataArrayItemGetData(EcatDataArrayItem* item, uint64_t* key) {
  if (item == nullptr || key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = item->key;
  return ECAT_S_OK;
}

}  // extern "C"
