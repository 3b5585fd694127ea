// List: doubly linked list of data pointers, items taken from a unit pool.
#include "containers_internal.h"

// Holds caller-owned pointers in order, with each item living in a unit of the list's own memory
// pool. Pushes and inserts take a unit and link it; pops and Erase unlink it and hand the unit
// back. Find passes the stored pointers to a replaceable comparison routine, while Insert and
// Erase first walk the list to check that the given item belongs to it. There is no locking, so
// calls on a shared list must be serialised by the caller.
struct EcatListItem {
  EcatListItem* next;
  EcatListItem* prev;
  void* data;
};

// Both first and last are null when the list is empty and both are set otherwise; the push and
// unlink code relies on the two changing together.
struct EcatList {
  EcatMemoryPool* pool;
  EcatListItem* first;
  EcatListItem* last;
  EcatComparisonRoutine compare;
};

namespace {

constexpr uint32_t kListStep = 10;

// Returns an item that is filled in but not linked. Pool growth adds a separate block and does not
// move existing units, so pointers to older items stay valid.
EcatResult list_new_item(EcatList* list, void* data, EcatListItem** out) {
  void* unit = nullptr;
  const EcatResult rc = EcatMemoryPoolGetUnit(list->pool, &unit);
  if (rc != ECAT_S_OK) return rc;
  auto* item = static_cast<EcatListItem*>(unit);
  item->next = nullptr;
  item->prev = nullptr;
  item->data = data;
  *out = item;
  return ECAT_S_OK;
}

// Compares addresses and never reads the item passed in, so a stale or foreign pointer is not
// dereferenced. The price is a walk over the list.
bool list_contains(const EcatList* list, const EcatListItem* item) {
  for (const EcatListItem* it = list->first; it != nullptr; it = it->next)
    if (it == item) return true;
  return false;
}

// The item must be in this list. A missing neighbour means the item was at that end, so first or
// last moves instead; removing a sole item sets both to null. The pool zeroes the unit on return,
// so a caller walking the list must read next before erasing.
void list_unlink(EcatList* list, EcatListItem* item) {
  if (item->prev != nullptr) item->prev->next = item->next; else list->first = item->next;
  if (item->next != nullptr) item->next->prev = item->prev; else list->last = item->prev;
  EcatMemoryPoolFreeUnit(list->pool, item);
}

}  // namespace

extern "C" {

EcatResult EcatListCreate(EcatList** list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* l = static_cast<EcatList*>(ravn::containers::alloc(sizeof(EcatList)));
  if (l == nullptr) return ECAT_E_OUTOFMEMORY;
  *l = EcatList{};
  EcatResult rc = EcatMemoryPoolCreate(&l->pool);
  // The unit size has to be set before the first unit is taken, since the pool refuses a different
  // size once it owns a block.
  if (rc == ECAT_S_OK) rc = EcatMemoryPoolSetUnitSize(l->pool, sizeof(EcatListItem));
  if (rc == ECAT_S_OK) rc = EcatMemoryPoolSetAllocationStep(l->pool, kListStep);
  if (rc != ECAT_S_OK) {
    // If creating the pool itself failed, pool is still null from the reset above, which the
    // destroy call accepts.
    EcatMemoryPoolDestroy(l->pool);
    ravn::containers::release(l);
    return rc;
  }
  l->compare = ravn::containers::compare_equal;
  *list = l;
  return ECAT_S_OK;
}

EcatResult EcatListDestroy(EcatList* list) {
  if (list == nullptr) return ECAT_S_OK;
  // Releasing the pool's blocks frees all items at once, so there is no walk. The data pointers
  // stay the caller's to free.
  EcatMemoryPoolDestroy(list->pool);
  ravn::containers::release(list);
  return ECAT_S_OK;
}

// Affects the next block the pool adds, not those it already has; a step of 0 is refused by the
// pool.
EcatResult EcatListSetAllocationStep(EcatList* list, uint32_t step) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMemoryPoolSetAllocationStep(list->pool, step);
}

EcatResult EcatListSetComparisonRoutine(EcatList* list, EcatComparisonRoutine routine) {
  if (list == nullptr || routine == nullptr) return ECAT_E_INVALIDPOINTER;
  list->compare = routine;
  return ECAT_S_OK;
}

// An empty list is a success with a null item, so callers must test the item as well as the
// result.
EcatResult EcatListGetFirst(EcatList* list, EcatListItem** item) {
  if (list == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  *item = list->first;
  return ECAT_S_OK;
}

EcatResult EcatListGetLast(EcatList* list, EcatListItem** item) {
  if (list == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  *item = list->last;
  return ECAT_S_OK;
}

EcatResult EcatListItemGetNext(EcatListItem* item, EcatListItem** next) {
  if (item == nullptr || next == nullptr) return ECAT_E_INVALIDPOINTER;
  *next = item->next;
  return ECAT_S_OK;
}

EcatResult EcatListItemGetPrev(EcatListItem* item, EcatListItem** prev) {
  if (item == nullptr || prev == nullptr) return ECAT_E_INVALIDPOINTER;
  *prev = item->prev;
  return ECAT_S_OK;
}

EcatResult EcatListItemGetData(EcatListItem* item, void** data) {
  if (item == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  *data = item->data;
  return ECAT_S_OK;
}

EcatResult EcatListPushFront(EcatList* list, void* data) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatListItem* item = nullptr;
  const EcatResult rc = list_new_item(list, data, &item);
  if (rc != ECAT_S_OK) return rc;
  item->next = list->first;
  if (list->first != nullptr) list->first->prev = item; else list->last = item;
  list->first = item;
  return ECAT_S_OK;
}

EcatResult EcatListPushBack(EcatList* list, void* data) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatListItem* item = nullptr;
  const EcatResult rc = list_new_item(list, data, &item);
  if (rc != ECAT_S_OK) return rc;
  item->prev = list->last;
  if (list->last != nullptr) list->last->next = item; else list->first = item;
  list->last = item;
  return ECAT_S_OK;
}

EcatResult EcatListInsert(EcatList* list, EcatListItem* before, void* data) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (before == nullptr) return EcatListPushBack(list, data);
  if (!list_contains(list, before)) return ECAT_E_FAIL;
  // The front case goes through PushFront because first must move; past this line before->prev is
  // known not to be null.
  if (before == list->first) return EcatListPushFront(list, data);
  EcatListItem* item = nullptr;
  const EcatResult rc = list_new_item(list, data, &item);
  if (rc != ECAT_S_OK) return rc;
  item->prev = before->prev;
  item->next = before;
  before->prev->next = item;
  before->prev = item;
  return ECAT_S_OK;
}

// The data pointer is not handed back, so read it through GetFirst before popping if it is still
// needed.
EcatResult EcatListPopFront(EcatList* list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (list->first == nullptr) return ECAT_E_FAIL;
  list_unlink(list, list->first);
  return ECAT_S_OK;
}

EcatResult EcatListPopBack(EcatList* list) {
  if (list == nullptr) return ECAT_E_INVALIDPOINTER;
  if (list->last == nullptr) return ECAT_E_FAIL;
  list_unlink(list, list->last);
  return ECAT_S_OK;
}

EcatResult EcatListErase(EcatList* list, EcatListItem* item) {
  if (list == nullptr || item == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!list_contains(list, item)) return ECAT_E_FAIL;
  list_unlink(list, item);
  return ECAT_S_OK;
}

EcatResult EcatListFind(EcatList* list, uint64_t key, EcatListItem** item) {
  if (list == nullptr || item == nullptr || list->compare == nullptr) return ECAT_E_INVALIDPOINTER;
  for (EcatListItem* it = list->first; it != nullptr; it = it->next) {
    // The stored pointer goes in as a number on the left and the key on the right; a custom
    // routine can turn the left value back into a pointer and compare a field.
    if (ravn::containers::is_match(list->compare(reinterpret_cast<uintptr_t>(it->data), key))) {
      *item = it;
      return ECAT_S_OK;
    }
  }
  return ECAT_E_FAIL;
}

}  // extern "C"
