// Framework object: groups of callback slots, handler lists and module data.
#include <cstring>

#include "ravn/master/containers.h"
#include "ravn/master/object.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

namespace {

// Passed to the module map as its allocation step when an object is created.
constexpr uint32_t kModuleMapStep = 10;

// Both halves of an id are bounded before they size anything. The group and slot tables grow up to
// the requested number, so these limits also cap how much memory one registration can ask for.
bool id_valid(EcatCallbackId id) {
  return ECAT_CALLBACK_GROUP(id) < ECAT_CALLBACK_MAX_GROUPS && ECAT_CALLBACK_INDEX(id) < ECAT_CALLBACK_MAX_INDEXES;
}

// The slot of a registered id, NULL otherwise.
tagEcatObjectSlot* registered_slot(tagEcatObject* object, EcatCallbackId id) {
  // Five cases give the same NULL: an id out of range, a group beyond the table, a group entry
  // still empty, an index beyond the slots, and a slot that exists but is not registered. The last
  // arises when a higher index is registered first: index 5 in a new group also creates slots 0 to
  // 4, unregistered.
  if (!id_valid(id)) return nullptr;
  const uint32_t group = ECAT_CALLBACK_GROUP(id);
  const uint32_t index = ECAT_CALLBACK_INDEX(id);
  if (group >= object->group_count) return nullptr;
  tagEcatObjectGroup* g = object->groups[group];
  if (g == nullptr || index >= g->count) return nullptr;
  tagEcatObjectSlot* slot = &g->slots[index];
  return slot->registered ? slot : nullptr;
}

// The registered flag is left alone, so the caller decides whether the id stays usable. The
// contexts the handlers point to are not freed.
void free_handlers(tagEcatObjectSlot* slot) {
  tagEcatObjectHandler* h = slot->first;
  while (h != nullptr) {
    tagEcatObjectHandler* next = h->next;
    EcatFreeEx(h);
    h = next;
  }
  slot->first = nullptr;
}

// Grows the group table to hold `group`; new entries empty.
bool grow_groups(tagEcatObject* object, uint32_t group) {
  // With group_count 2 and group 9 the table grows to 10 entries, and entries 2 to 9 are set to
  // NULL. The object's fields change only after the allocation has succeeded.
  if (group < object->group_count) return true;
  const uint32_t count = group + 1;
  auto* table = static_cast<tagEcatObjectGroup**>(
      EcatReallocEx(object->groups, static_cast<uint32_t>(count * sizeof(tagEcatObjectGroup*))));
  if (table == nullptr) return false;
  for (uint32_t g = object->group_count; g < count; ++g) table[g] = nullptr;
  object->groups = table;
  object->group_count = count;
  return true;
}

// Growing may move the array, so a slot pointer taken earlier must not be used afterwards. Handler
// nodes are allocated separately and keep their addresses. Zeroed slots start out unregistered
// with an empty list.
bool grow_slots(tagEcatObjectGroup* group, uint32_t index) {
  if (index < group->count) return true;
  const uint32_t count = index + 1;
  auto* slots = static_cast<tagEcatObjectSlot*>(
      EcatReallocEx(group->slots, static_cast<uint32_t>(count * sizeof(tagEcatObjectSlot))));
  if (slots == nullptr) return false;
  std::memset(slots + group->count, 0, (count - group->count) * sizeof(tagEcatObjectSlot));
  group->slots = slots;
  group->count = count;
  return true;
}

}  // namespace

extern "C" {

// The parent and data pointers are only stored; destroying the object frees neither. The output is
// cleared before the first allocation, so a failure leaves NULL there.
RAVN_EXPORT EcatResult EcatObjectCreate(tagEcatObject* parent, void* data, tagEcatObject** object) {
  if (object == nullptr) return ECAT_E_INVALIDPOINTER;
  *object = nullptr;
  auto* o = static_cast<tagEcatObject*>(EcatMallocEx(sizeof(tagEcatObject)));
  if (o == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(o, 0, sizeof(*o));
  o->parent = parent;
  o->data = data;
  if (EcatMapCreate(&o->modules) != ECAT_S_OK) {
    EcatFreeEx(o);
    return ECAT_E_OUTOFMEMORY;
  }
  EcatMapSetAllocationStep(o->modules, kModuleMapStep);
  *object = o;
  return ECAT_S_OK;
}

// Frees from the inside out, since each level holds the only pointer to the next: handlers, slots,
// group, group table. A NULL object counts as success.
RAVN_EXPORT EcatResult EcatObjectDestroy(tagEcatObject* object) {
  if (object == nullptr) return ECAT_S_OK;
  for (uint32_t g = 0; g < object->group_count; ++g) {
    tagEcatObjectGroup* group = object->groups[g];
    if (group == nullptr) continue;
    for (uint32_t i = 0; i < group->count; ++i) free_handlers(&group->slots[i]);
    EcatFreeEx(group->slots);
    EcatFreeEx(group);
  }
  EcatFreeEx(object->groups);
  // Entries left in the map are only erased; their records belong to their modules.
  EcatMapDestroy(object->modules);
  EcatFreeEx(object);
  return ECAT_S_OK;
}

// Only tells whether the object pointer is non-NULL; nothing is handed back.
RAVN_EXPORT EcatResult EcatObjectGetContext(tagEcatObject* object) {
  return object != nullptr ? ECAT_S_OK : ECAT_E_INVALIDARG;
}

RAVN_EXPORT EcatResult EcatObjectGetParentObject(tagEcatObject* object, tagEcatObject** parent) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  if (parent == nullptr) return ECAT_E_INVALIDPOINTER;
  *parent = object->parent;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatObjectGetData(tagEcatObject* object, void** data) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  if (data == nullptr) return ECAT_E_INVALIDPOINTER;
  *data = object->data;
  return ECAT_S_OK;
}

// An id must be registered before a handler can be attached to it. If a later step fails, tables
// that have already grown stay with the object until it is destroyed.
RAVN_EXPORT EcatResult EcatObjectRegCallback(tagEcatObject* object, EcatCallbackId id) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  if (!id_valid(id)) return ECAT_E_OUTOFMEMORY;  // the framework's long-standing answer for a bad id
  const uint32_t group = ECAT_CALLBACK_GROUP(id);
  const uint32_t index = ECAT_CALLBACK_INDEX(id);
  if (!grow_groups(object, group)) return ECAT_E_OUTOFMEMORY;
  // Taken only after the group table has grown, because growing can move it. Being a reference, it
  // puts a new group straight into the table.
  tagEcatObjectGroup*& g = object->groups[group];
  if (g == nullptr) {
    g = static_cast<tagEcatObjectGroup*>(EcatMallocEx(sizeof(tagEcatObjectGroup)));
    if (g == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(g, 0, sizeof(*g));
  }
  if (!grow_slots(g, index)) return ECAT_E_OUTOFMEMORY;
  tagEcatObjectSlot& slot = g->slots[index];
  // A second registration fails and leaves the handlers already attached in place.
  if (slot.registered) return ECAT_E_FAIL;
  slot.first = nullptr;
  slot.registered = 1;
  return ECAT_S_OK;
}

// The slot stays in the table, so the same id can be registered again and then starts with no
// handlers.
RAVN_EXPORT EcatResult EcatObjectUnregCallback(tagEcatObject* object, EcatCallbackId id) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  tagEcatObjectSlot* slot = registered_slot(object, id);
  if (slot == nullptr) return ECAT_E_INVALIDARG;
  free_handlers(slot);
  slot->registered = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatObjectAttach(tagEcatObject* object, EcatCallbackId id, EcatObjectHandlerFn fn,
                                        void* context, uint8_t priority) {
  if (object == nullptr || fn == nullptr) return ECAT_E_INVALIDARG;
  tagEcatObjectSlot* slot = registered_slot(object, id);
  if (slot == nullptr) return ECAT_E_FAIL;
  // Insert before the first node of lower priority, so equal priorities keep
  // attach order; every node of equal priority is walked first.
  tagEcatObjectHandler** link = &slot->first;
  // Higher numbers come first. With priorities 5, 3, 3, 1 in the list, a new 3 goes between the
  // second 3 and the 1. Only the same function, context and priority together count as a
  // duplicate; the same pair at another priority gets a second node.
  while (*link != nullptr && (*link)->priority >= priority) {
    const tagEcatObjectHandler* h = *link;
    if (h->priority == priority && h->fn == fn && h->context == context) return ECAT_E_FAIL;
    link = &(*link)->next;
  }
  auto* node = static_cast<tagEcatObjectHandler*>(EcatMallocEx(sizeof(tagEcatObjectHandler)));
  if (node == nullptr) return ECAT_E_OUTOFMEMORY;
  node->priority = priority;
  node->fn = fn;
  node->context = context;
  node->next = *link;
  *link = node;
  return ECAT_S_OK;
}

// Priority is not compared and only the first match goes. A pair attached at two priorities needs
// two calls, and the higher one is removed first.
RAVN_EXPORT EcatResult EcatObjectDetach(tagEcatObject* object, EcatCallbackId id, EcatObjectHandlerFn fn,
                                        void* context) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  tagEcatObjectSlot* slot = registered_slot(object, id);
  if (slot == nullptr) return ECAT_E_FAIL;
  for (tagEcatObjectHandler** link = &slot->first; *link != nullptr; link = &(*link)->next) {
    tagEcatObjectHandler* h = *link;
    if (h->fn == fn && h->context == context) {
      *link = h->next;
      EcatFreeEx(h);
      return ECAT_S_OK;
    }
  }
  return ECAT_E_FAIL;
}

// An unknown or out-of-range id is no error: the call succeeds and answers 0.
RAVN_EXPORT EcatResult EcatObjectIsCallbackRegistered(tagEcatObject* object, EcatCallbackId id,
                                                      uint8_t* registered) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  if (registered == nullptr) return ECAT_E_INVALIDPOINTER;
  *registered = registered_slot(object, id) != nullptr ? 1 : 0;
  return ECAT_S_OK;
}

// An unregistered id also counts as empty, so an answer of 1 does not prove that a handler could
// be attached.
RAVN_EXPORT EcatResult EcatObjectIsCallbackEmpty(tagEcatObject* object, EcatCallbackId id, uint8_t* empty) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  if (empty == nullptr) return ECAT_E_INVALIDPOINTER;
  const tagEcatObjectSlot* slot = registered_slot(object, id);
  *empty = (slot == nullptr || slot->first == nullptr) ? 1 : 0;
  return ECAT_S_OK;
}

// An existing entry is never replaced; it has to be taken out before another record can be set
// under the same module id.
RAVN_EXPORT EcatResult EcatObjectSetModuleData(tagEcatObject* object, EcatModuleId module, void* record) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  EcatMapItem* item = nullptr;
  if (EcatMapFind(object->modules, module, &item) == ECAT_S_OK) return ECAT_E_FAIL;
  return EcatMapInsert(object->modules, module, record);
}

RAVN_EXPORT EcatResult EcatObjectGetModuleData(tagEcatObject* object, EcatModuleId module, void** record) {
  if (object == nullptr) return ECAT_E_INVALIDARG;
  if (record == nullptr) return ECAT_E_INVALIDPOINTER;
  *record = nullptr;
  EcatMapItem* item = nullptr;
  if (EcatMapFind(object->modules, module, &item) != ECAT_S_OK) return ECAT_E_FAIL;
  return EcatMapItemGetData(item, record);
}

// Removes the entry without freeing the record, which the caller receives. The pointer is read
// first because the entry is gone after the erase.
RAVN_EXPORT EcatResult EcatObjectTakeModuleData(tagEcatObject* object, EcatModuleId module, void** record) {
  const EcatResult r = EcatObjectGetModuleData(object, module, record);
  if (r != ECAT_S_OK) return r;
  return EcatMapErase(object->modules, module);
}

// The object is not checked here. The attach function receives the argument first and the object
// second, and its result is returned unchanged.
RAVN_EXPORT EcatResult EcatObjectAttachModule(tagEcatObject* object, EcatModuleAttachFn attach, void* argument) {
  if (attach == nullptr) return ECAT_E_INVALIDARG;
  return attach(argument, object);
}

// The detach function has the same signature as an attach function, so the compiler cannot catch
// the two being swapped.
RAVN_EXPORT EcatResult EcatObjectDetachModule(tagEcatObject* object, EcatModuleAttachFn detach, void* argument) {
  if (detach == nullptr) return ECAT_E_INVALIDARG;
  return detach(argument, object);
}

}  // extern "C"
