// Map: association list in insertion order, items taken from a unit pool,
// searched linearly with a replaceable comparison routine.
#include "containers_internal.h"

// Associates 64-bit keys with caller-owned pointers, keeping the items on a doubly linked list in
// a memory pool's units. Find is the shared lookup: Insert uses it to drop an older match before
// appending, and Erase uses it to locate its victim. The comparison routine therefore decides what
// counts as the same key throughout. The map does not lock, so calls on a shared map must be
// serialised by the caller.
struct EcatMapItem {
  EcatMapItem* next;
  EcatMapItem* prev;
  uint64_t key;
  void* data;
};

// The count equals the number of linked items: it rises in Insert and falls in map_unlink, and
// must change with the links.
struct EcatMap {
  EcatMemoryPool* pool;
  EcatMapItem* first;
  EcatMapItem* last;
  EcatComparisonRoutine compare;
  uint32_t count;
};

namespace {

constexpr uint32_t kMapStep = 10;

// Works on an item known to be in this map. Its unit is zeroed and may be handed out again, so
// item pointers kept by callers are dead after this.
void map_unlink(EcatMap* map, EcatMapItem* item) {
  if (item->prev != nullptr) item->prev->next = item->next; else map->first = item->next;
  if (item->next != nullptr) item->next->prev = item->prev; else map->last = item->prev;
  --map->count;
  EcatMemoryPoolFreeUnit(map->pool, item);
}

}  // namespace

extern "C" {

EcatResult EcatMapCreate(EcatMap** map) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* m = static_cast<EcatMap*>(ravn::containers::alloc(sizeof(EcatMap)));
  if (m == nullptr) return ECAT_E_OUTOFMEMORY;
  *m = EcatMap{};
  EcatResult rc = EcatMemoryPoolCreate(&m->pool);
  // Must come before any unit is taken; the pool's default unit is smaller than a map item.
  if (rc == ECAT_S_OK) rc = EcatMemoryPoolSetUnitSize(m->pool, sizeof(EcatMapItem));
  if (rc == ECAT_S_OK) rc = EcatMemoryPoolSetAllocationStep(m->pool, kMapStep);
  if (rc != ECAT_S_OK) {
    EcatMemoryPoolDestroy(m->pool);
    ravn::containers::release(m);
    return rc;
  }
  m->compare = ravn::containers::compare_equal;
  *map = m;
  return ECAT_S_OK;
}

EcatResult EcatMapDestroy(EcatMap* map) {
  if (map == nullptr) return ECAT_S_OK;
  // Items go with the pool's blocks; the data pointers in them are not freed.
  EcatMemoryPoolDestroy(map->pool);
  ravn::containers::release(map);
  return ECAT_S_OK;
}

EcatResult EcatMapSetAllocationStep(EcatMap* map, uint32_t step) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMemoryPoolSetAllocationStep(map->pool, step);
}

uint32_t EcatMapGetSize(EcatMap* map) { return map == nullptr ? 0 : map->count; }

// Existing items are not checked again, so keys that were distinct under the old routine may match
// each other under the new one; Find then returns the earliest.
EcatResult EcatMapSetComparisonRoutine(EcatMap* map, EcatComparisonRoutine routine) {
  if (map == nullptr || routine == nullptr) return ECAT_E_INVALIDPOINTER;
  map->compare = routine;
  return ECAT_S_OK;
}

// On an empty map this succeeds and gives a null item.
EcatResult EcatMapGetFirst(EcatMap* map, EcatMapItem** item) {
  if (map == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  *item = map->first;
  return ECAT_S_OK;
}

EcatResult EcatMapGetLast(EcatMap* map, EcatMapItem** item) {
  if (map == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  *item = map->last;
  return ECAT_S_OK;
}

EcatResult EcatMapItemGetNext(EcatMapItem* item, EcatMapItem** next) {
  if (item == nullptr || next == nullptr) return ECAT_E_INVALIDPOINTER;
  *next = item->next;
  return ECAT_S_OK;
}

EcatResult EcatMapItemGetPrev(EcatMapItem* item, EcatMapItem** prev) {
  if (item == nullptr || prev == nullptr) return ECAT_E_INVALIDPOINTER;
  *prev = item->prev;
  return ECAT_S_OK;
}

EcatResult EcatMapItemGetKey(EcatMapItem* item, uint64_t* key) {
  if (item == nullptr || key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = item->key;
  return ECAT_S_OK;
}

EcatResult EcatMapItemGetData(EcatMapItem* item, void** data) {
  if (item == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  *data = item->data;
  return ECAT_S_OK;
}

EcatResult EcatMapFind(EcatMap* map, uint64_t key, EcatMapItem** item) {
  if (map == nullptr || item == nullptr || map->compare == nullptr) return ECAT_E_INVALIDPOINTER;
  for (EcatMapItem* it = map->first; it != nullptr; it = it->next) {
    // The stored key is the left argument and the sought key the right, which matters to a routine
    // that treats them differently.
    if (ravn::containers::is_match(map->compare(it->key, key))) {
      *item = it;
      return ECAT_S_OK;
    }
  }
  return ECAT_E_FAIL;
}

EcatResult EcatMapInsert(EcatMap* map, uint64_t key, void* data) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* old = nullptr;
  // A replaced key moves to the end: inserting 1 into 1, 2, 3 gives 2, 3, 1 and the count stays 3.
  // The unit freed here is available to the request below, so replacing needs no pool growth. The
  // old data pointer is dropped without being freed.
  if (EcatMapFind(map, key, &old) == ECAT_S_OK) map_unlink(map, old);

  void* unit = nullptr;
  const EcatResult rc = EcatMemoryPoolGetUnit(map->pool, &unit);
  if (rc != ECAT_S_OK) return rc;
  auto* item = static_cast<EcatMapItem*>(unit);
  item->next = nullptr;
  item->prev = map->last;
  item->key = key;
  item->data = data;
  // With no last item the map was empty, so the new item becomes first as well.
  if (map->last != nullptr) map->last->next = item; else map->first = item;
  map->last = item;
  ++map->count;
  return ECAT_S_OK;
}

EcatResult EcatMapErase(EcatMap* map, uint64_t key) {
  if (map == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMapItem* item = nullptr;
  const EcatResult rc = EcatMapFind(map, key, &item);
  if (rc != ECAT_S_OK) return rc;
  map_unlink(map, item);
  return ECAT_S_OK;
}

}  // extern "C"
