/* Small collections of the card library: unit pool, ordered map, list on a
 * pool, circular linked list with a sentinel, fixed data array and notifier.
 * None of them owns the data stored in it; only the notifier has a lock. */
#ifndef RAVN_MASTER_CONTAINERS_H
#define RAVN_MASTER_CONTAINERS_H

#include <stdint.h>

#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* A match is a result whose low byte is 0. The default compares the two
 * 64-bit keys for equality (0 equal, all ones otherwise). */
typedef uint32_t (*EcatComparisonRoutine)(uint64_t itemKey, uint64_t wantedKey);

/* ---- unit pool ---------------------------------------------------------- */

typedef struct EcatMemoryPool EcatMemoryPool;

RAVN_EXPORT EcatResult EcatMemoryPoolCreate(EcatMemoryPool** pool);
RAVN_EXPORT EcatResult EcatMemoryPoolDestroy(EcatMemoryPool* pool);
/* Only before the first block exists; a different size afterwards is refused
 * with 0x8003 because units already carved would be too small for it. */
RAVN_EXPORT EcatResult EcatMemoryPoolSetUnitSize(EcatMemoryPool* pool, uint32_t size);
RAVN_EXPORT EcatResult EcatMemoryPoolSetAllocationStep(EcatMemoryPool* pool, uint32_t step);
RAVN_EXPORT EcatResult EcatMemoryPoolGetUnit(EcatMemoryPool* pool, void** unit);
RAVN_EXPORT EcatResult EcatMemoryPoolFreeUnit(EcatMemoryPool* pool, void* unit);

/* ---- map: association list in insertion order --------------------------- */

typedef struct EcatMap EcatMap;
typedef struct EcatMapItem EcatMapItem;

RAVN_EXPORT EcatResult EcatMapCreate(EcatMap** map);
RAVN_EXPORT EcatResult EcatMapDestroy(EcatMap* map);
RAVN_EXPORT EcatResult EcatMapSetAllocationStep(EcatMap* map, uint32_t step);
RAVN_EXPORT uint32_t EcatMapGetSize(EcatMap* map);
RAVN_EXPORT EcatResult EcatMapSetComparisonRoutine(EcatMap* map, EcatComparisonRoutine routine);
RAVN_EXPORT EcatResult EcatMapGetFirst(EcatMap* map, EcatMapItem** item);
RAVN_EXPORT EcatResult EcatMapGetLast(EcatMap* map, EcatMapItem** item);
RAVN_EXPORT EcatResult EcatMapItemGetNext(EcatMapItem* item, EcatMapItem** next);
RAVN_EXPORT EcatResult EcatMapItemGetPrev(EcatMapItem* item, EcatMapItem** prev);
RAVN_EXPORT EcatResult EcatMapItemGetKey(EcatMapItem* item, uint64_t* key);
RAVN_EXPORT EcatResult EcatMapItemGetData(EcatMapItem* item, void** data);
RAVN_EXPORT EcatResult EcatMapFind(EcatMap* map, uint64_t key, EcatMapItem** item);
/* An existing key is replaced and moves to the end of the order. */
RAVN_EXPORT EcatResult EcatMapInsert(EcatMap* map, uint64_t key, void* data);
RAVN_EXPORT EcatResult EcatMapErase(EcatMap* map, uint64_t key);

/* ---- list on a pool ----------------------------------------------------- */

typedef struct EcatList EcatList;
typedef struct EcatListItem EcatListItem;

RAVN_EXPORT EcatResult EcatListCreate(EcatList** list);
RAVN_EXPORT EcatResult EcatListDestroy(EcatList* list);
RAVN_EXPORT EcatResult EcatListSetAllocationStep(EcatList* list, uint32_t step);
/* The routine compares an item's data (as a 64-bit word) with the wanted key. */
RAVN_EXPORT EcatResult EcatListSetComparisonRoutine(EcatList* list, EcatComparisonRoutine routine);
RAVN_EXPORT EcatResult EcatListGetFirst(EcatList* list, EcatListItem** item);
RAVN_EXPORT EcatResult EcatListGetLast(EcatList* list, EcatListItem** item);
RAVN_EXPORT EcatResult EcatListItemGetNext(EcatListItem* item, EcatListItem** next);
RAVN_EXPORT EcatResult EcatListItemGetPrev(EcatListItem* item, EcatListItem** prev);
RAVN_EXPORT EcatResult EcatListItemGetData(EcatListItem* item, void** data);
RAVN_EXPORT EcatResult EcatListPushFront(EcatList* list, void* data);
RAVN_EXPORT EcatResult EcatListPushBack(EcatList* list, void* data);
/* before == NULL appends. */
RAVN_EXPORT EcatResult EcatListInsert(EcatList* list, EcatListItem* before, void* data);
/* The popped item's data is not handed back: read it first. */
RAVN_EXPORT EcatResult EcatListPopFront(EcatList* list);
RAVN_EXPORT EcatResult EcatListPopBack(EcatList* list);
RAVN_EXPORT EcatResult EcatListErase(EcatList* list, EcatListItem* item);
RAVN_EXPORT EcatResult EcatListFind(EcatList* list, uint64_t key, EcatListItem** item);

/* ---- circular linked list with a sentinel ------------------------------- */

typedef struct EcatLinkedList {
  struct EcatLinkedList* next;
  struct EcatLinkedList* prev;
  void* data;
} EcatLinkedList;

#define ECAT_LINKED_LIST_ADD_BEFORE 1u

RAVN_EXPORT EcatLinkedList* EcatLinkedListCreate(void);
/* Frees the sentinel only; nodes must have been deleted. */
RAVN_EXPORT void EcatLinkedListFree(EcatLinkedList* sentinel);
/* Mode 1 inserts before the anchor, any other mode after it. */
RAVN_EXPORT EcatLinkedList* EcatLinkedListAdd(EcatLinkedList* anchor, void* data, uint32_t mode);
RAVN_EXPORT void EcatLinkedListDel(EcatLinkedList* node);
RAVN_EXPORT uint8_t EcatLinkedListIsEmpty(EcatLinkedList* sentinel);
/* Pass the sentinel as node to get the first node; NULL after the last. */
RAVN_EXPORT EcatLinkedList* EcatLinkedListGetNext(EcatLinkedList* sentinel, EcatLinkedList* node);
RAVN_EXPORT void* EcatLinkedListGetData(EcatLinkedList* node);

/* ---- fixed-capacity data array; key 0 marks a free item ----------------- */

typedef struct EcatDataArrayItem {
  uint64_t key;
  void* data;
} EcatDataArrayItem;

typedef struct EcatDataArray EcatDataArray;

RAVN_EXPORT EcatResult EcatDataArrayCreate(EcatDataArray** array, uint32_t capacity);
RAVN_EXPORT EcatResult EcatDataArrayDestroy(EcatDataArray* array);
RAVN_EXPORT EcatResult EcatDataArrayInsert(EcatDataArray* array, uint64_t key, EcatDataArrayItem** item);
RAVN_EXPORT EcatResult EcatDataArrayFind(EcatDataArray* array, uint64_t key, EcatDataArrayItem** item);
RAVN_EXPORT EcatResult EcatDataArrayGetFirst(EcatDataArray* array, EcatDataArrayItem** item);
RAVN_EXPORT EcatResult EcatDataArrayErase(EcatDataArray* array, EcatDataArrayItem* item);
RAVN_EXPORT EcatResult EcatDataArrayGetByIndex(EcatDataArray* array, uint32_t index, uint64_t* key);
/* Address of the item's data word; callers store their data through it. */
RAVN_EXPORT void** EcatDataArrayItemHandle(EcatDataArrayItem* item);
/* Gives the item's key. */
RAVN_EXPORT EcatResult EcatDataArrayItemGetData(EcatDataArrayItem* item, uint64_t* key);

/* ---- notifier: callbacks by descending priority, under "ECAT_NOTIFIER" -- */

typedef EcatResult (*EcatNotifierCallback)(void* context);
typedef struct tagEcatNotifier tagEcatNotifier;

RAVN_EXPORT tagEcatNotifier* EcatNotifierCreate(void);
/* Entries must have been removed first. */
RAVN_EXPORT void EcatNotifierFree(tagEcatNotifier* notifier);
RAVN_EXPORT EcatResult EcatNotifierAdd(tagEcatNotifier* notifier, EcatNotifierCallback callback, void* context,
                                    uint16_t priority);
RAVN_EXPORT EcatResult EcatNotifierRemove(tagEcatNotifier* notifier, EcatNotifierCallback callback, void* context);
RAVN_EXPORT EcatResult EcatNotifierRemoveAll(tagEcatNotifier* notifier);
/* Stops at the first callback result with bit 0x8000 set and answers it.
 * Callbacks run with the lock held and must not change this notifier. */
RAVN_EXPORT EcatResult EcatNotifierNotify(tagEcatNotifier* notifier);

RAVN_EXTERN_C_END

#endif
