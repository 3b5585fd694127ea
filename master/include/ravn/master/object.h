/* Framework object of the card library: callback ids with prioritised handler
 * lists, and one record per module under a module id.
 *
 * tagEcatObject is a C-layout record shared by every card subsystem. Other
 * subsystems may READ it (the mailbox code looks up the event raise handler
 * directly: group table, group 6, slot 5), but every change goes through the
 * functions below. C++ code should raise through ravn::object_raise and
 * ravn::object_call_first, which check the handler signature per id.
 *
 * No lock: handler lists change only while the creator or a master is created
 * or destroyed; the engine's threads only raise. */
#ifndef RAVN_MASTER_OBJECT_H
#define RAVN_MASTER_OBJECT_H

#include <stdint.h>

#include "ravn/master/containers.h"
#include "ravn/master/export.h"
#include "ravn/master/ids.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stored type of every handler, a generic function pointer: a handler is
 * called through the signature of its id (ids.h), and C callers cast to this
 * type when attaching. */
typedef void (*EcatObjectHandlerFn)(void);

typedef struct tagEcatObjectHandler {
  uint8_t priority;
  EcatObjectHandlerFn fn;
  void* context;
  struct tagEcatObjectHandler* next;
} tagEcatObjectHandler;

/* One per index of a group; first == NULL with registered set is a
 * registered id without handlers. */
typedef struct tagEcatObjectSlot {
  tagEcatObjectHandler* first;
  uint32_t registered;
} tagEcatObjectSlot;

typedef struct tagEcatObjectGroup {
  uint32_t count; /* slots, index 0..count-1 */
  tagEcatObjectSlot* slots;
} tagEcatObjectGroup;

typedef struct tagEcatObject {
  struct tagEcatObject* parent; /* the creator object for a master object */
  void* data;                   /* user data given at creation */
  uint32_t group_count;
  tagEcatObjectGroup** groups; /* entry g: ids g<<16|index, or NULL */
  EcatMap* modules;            /* key EcatModuleId, data the module's record (not owned) */
} tagEcatObject;

/* argument, creator object */
typedef EcatResult (*EcatModuleAttachFn)(void* argument, tagEcatObject* object);

RAVN_EXPORT EcatResult EcatObjectCreate(tagEcatObject* parent, void* data, tagEcatObject** object);
/* Frees handler nodes, slots and groups; module records are left to their modules. */
RAVN_EXPORT EcatResult EcatObjectDestroy(tagEcatObject* object);
RAVN_EXPORT EcatResult EcatObjectGetContext(tagEcatObject* object);
RAVN_EXPORT EcatResult EcatObjectGetParentObject(tagEcatObject* object, tagEcatObject** parent);
RAVN_EXPORT EcatResult EcatObjectGetData(tagEcatObject* object, void** data);

/* An invalid id answers 0x8001, as running out of memory does. */
RAVN_EXPORT EcatResult EcatObjectRegCallback(tagEcatObject* object, EcatCallbackId id);
RAVN_EXPORT EcatResult EcatObjectUnregCallback(tagEcatObject* object, EcatCallbackId id);
/* Descending priority; equal priorities run in attach order. */
RAVN_EXPORT EcatResult EcatObjectAttach(tagEcatObject* object, EcatCallbackId id, EcatObjectHandlerFn fn, void* context,
                                        uint8_t priority);
RAVN_EXPORT EcatResult EcatObjectDetach(tagEcatObject* object, EcatCallbackId id, EcatObjectHandlerFn fn,
                                        void* context);
RAVN_EXPORT EcatResult EcatObjectIsCallbackRegistered(tagEcatObject* object, EcatCallbackId id, uint8_t* registered);
/* True also for an id that is not registered. */
RAVN_EXPORT EcatResult EcatObjectIsCallbackEmpty(tagEcatObject* object, EcatCallbackId id, uint8_t* empty);

RAVN_EXPORT EcatResult EcatObjectSetModuleData(tagEcatObject* object, EcatModuleId module, void* record);
RAVN_EXPORT EcatResult EcatObjectGetModuleData(tagEcatObject* object, EcatModuleId module, void** record);
RAVN_EXPORT EcatResult EcatObjectTakeModuleData(tagEcatObject* object, EcatModuleId module, void** record);

RAVN_EXPORT EcatResult EcatObjectAttachModule(tagEcatObject* object, EcatModuleAttachFn attach, void* argument);
RAVN_EXPORT EcatResult EcatObjectDetachModule(tagEcatObject* object, EcatModuleAttachFn detach, void* argument);

/* Modules of the library, attached to the creator object by EcatInitModules
 * (the order is in framework/modules.cpp); each lives with its module. */
RAVN_EXPORT EcatResult EcatIniProviderModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatMasterThreadsModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatMasterSRBModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatEHModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatObjectStorageModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatSyncQueueModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatExtDriverModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatMasterModuleAttach(void* argument, tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatApiModuleAttach(void* argument, tagEcatObject* creator);

/* 0x8003 at the first failing module (the ones attached so far stay). */
RAVN_EXPORT EcatResult EcatInitModules(tagEcatObject* creator, void* argument);

#ifdef __cplusplus
}

namespace ravn {

/* Head of the handler list of a registered id, NULL when the id is invalid,
 * not registered or has no handler. */
inline tagEcatObjectHandler* object_first_handler(const tagEcatObject* object, EcatCallbackId id) {
  const uint32_t group = ECAT_CALLBACK_GROUP(id);
  const uint32_t index = ECAT_CALLBACK_INDEX(id);
  if (object == nullptr || group >= object->group_count) return nullptr;
  const tagEcatObjectGroup* g = object->groups[group];
  if (g == nullptr || index >= g->count) return nullptr;
  return g->slots[index].first;
}

inline bool object_has_handler(const tagEcatObject* object, EcatCallbackId id) {
  return object_first_handler(object, id) != nullptr;
}

/* Calls every handler in list order and stops after the first result with bit
 * 0x8000; answers the last result, 0 without handlers. The next node is read
 * before each call, so a handler may detach itself (not its successor). */
template <EcatCallbackId Id, class... Args>
EcatResult object_raise(tagEcatObject* object, Args... args) {
  using Fn = callback_fn<Id>;
  EcatResult result = 0;
  for (tagEcatObjectHandler* h = object_first_handler(object, Id); h != nullptr;) {
    tagEcatObjectHandler* next = h->next;
    result = reinterpret_cast<Fn>(h->fn)(h->context, args...);
    if (ECAT_FAILED(result)) break;
    h = next;
  }
  return result;
}

/* Calls only the first handler: the id is a service one module provides.
 * 0x8004 when the service is missing. */
template <EcatCallbackId Id, class... Args>
EcatResult object_call_first(tagEcatObject* object, Args... args) {
  using Fn = callback_fn<Id>;
  tagEcatObjectHandler* h = object_first_handler(object, Id);
  if (h == nullptr) return ECAT_E_NOTIMPL;
  return reinterpret_cast<Fn>(h->fn)(h->context, args...);
}

template <EcatCallbackId Id>
EcatResult object_attach(tagEcatObject* object, callback_fn<Id> fn, void* context, uint8_t priority = 127) {
  return EcatObjectAttach(object, Id, reinterpret_cast<EcatObjectHandlerFn>(fn), context, priority);
}

template <EcatCallbackId Id>
EcatResult object_detach(tagEcatObject* object, callback_fn<Id> fn, void* context) {
  return EcatObjectDetach(object, Id, reinterpret_cast<EcatObjectHandlerFn>(fn), context);
}

/* Module data with its record type. */
template <class T>
EcatResult object_module_data(tagEcatObject* object, EcatModuleId module, T** record) {
  void* data = nullptr;
  const EcatResult r = EcatObjectGetModuleData(object, module, &data);
  *record = static_cast<T*>(data);
  return r;
}

}  // namespace ravn

#endif /* __cplusplus */

#endif
