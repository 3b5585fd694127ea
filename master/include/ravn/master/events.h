/* Master events: the master raises events from any thread; an application
 * receives them through an event handler bound to one of its sync queues.
 *
 * Use: create a handler on a sync queue, add filters, attach it, then wait on
 * the queue. A wait whose result is the handler's handle means an event has
 * arrived: read it with GetStatus (flag ECAT_EH_FLAG_EVENT_ARRIVED) and
 * GetLastEvent before waiting again, since the next completion overwrites it.
 * A handler has a fixed number of delivery slots; when all are in flight one
 * reserve slot carries ECAT_EVENT_OVERFLOW instead, and later events are lost
 * until the application has consumed what is queued. */
#ifndef RAVN_MASTER_EVENTS_H
#define RAVN_MASTER_EVENTS_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The unit that travels. code: class bits 28-31, source 12 bits 16-27,
 * number 0-15. */
typedef struct tagEcatMasterEvent {
  uint32_t code;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
} tagEcatMasterEvent;

#ifdef __cplusplus
static_assert(sizeof(tagEcatMasterEvent) == 16, "the event record is 16 bytes");
#else
_Static_assert(sizeof(tagEcatMasterEvent) == 16, "the event record is 16 bytes");
#endif

/* Class bits; a filter only ever matches events that share one with it. */
#define ECAT_EVENT_CLASS_ERROR 0x10000000u
#define ECAT_EVENT_CLASS_WARNING 0x20000000u
#define ECAT_EVENT_CLASS_INFO 0x40000000u
#define ECAT_EVENT_CLASS_RESERVED 0x80000000u /* no raiser uses it so far */
#define ECAT_EVENT_CLASS_MASK 0xF0000000u
#define ECAT_EVENT_SOURCE_MASK 0x0FFF0000u
#define ECAT_EVENT_SOURCE(code) ((((uint32_t)(code)) >> 16) & 0xFFFu)

/* Sent in place of an event that found every delivery slot in flight. */
#define ECAT_EVENT_OVERFLOW 0x10060001u

/* Handler flags (GetStatus). */
#define ECAT_EH_FLAG_ATTACHED 0x02u
#define ECAT_EH_FLAG_DETACH_PENDING 0x04u
#define ECAT_EH_FLAG_DETACHED 0x08u
#define ECAT_EH_FLAG_EVENT_ARRIVED 0x10u

/* Status while a detach waits for delivered events to be waited for; also
 * what Detach answers then. */
#define ECAT_EH_STATUS_DETACH_PENDING ((EcatResult)7u)

#define ECAT_EH_DEFAULT_CAPACITY 10u
#define ECAT_EH_MIN_CAPACITY 2u
/* Provider source ids are handed out from this value down. */
#define ECAT_EH_PROVIDER_MAX_ID 0xFFFu

/* Each answers the library's context code first, then 0x8002 for a handle the
 * library does not know, then 0x8004 when the master has no event module. */
RAVN_EXPORT EcatResult EcatMasterEventHandlerCreate(void* hMaster, void* syncQueue, void** handler);
/* code is stored as code & (mask | class bits); an identical filter answers 0. */
RAVN_EXPORT EcatResult EcatMasterEventHandlerAddFilter(void* handler, uint32_t code, uint32_t mask);
RAVN_EXPORT EcatResult EcatMasterEventHandlerSetCapacity(void* handler, uint32_t count);
/* The sync queue needs at least `capacity` free items. */
RAVN_EXPORT EcatResult EcatMasterEventHandlerAttach(void* handler);
/* Reading clears ECAT_EH_FLAG_EVENT_ARRIVED and the status. */
RAVN_EXPORT EcatResult EcatMasterEventHandlerGetStatus(void* handler, uint32_t* flags, uint32_t* status);
RAVN_EXPORT EcatResult EcatMasterEventHandlerGetLastEvent(void* handler, tagEcatMasterEvent* event);
/* 0 done; 7 while delivered events are still to be waited for: the wait that
 * completes the last of them finishes the detach. */
RAVN_EXPORT EcatResult EcatMasterEventHandlerDetach(void* handler);
/* 0x803F unless detached. */
RAVN_EXPORT EcatResult EcatMasterEventHandlerDestroy(void* handler);
/* 0x8001 also when all 4096 source ids are taken. */
RAVN_EXPORT EcatResult EcatMasterEventProviderCreate(void* hMaster, void** provider, uint32_t* sourceId);
RAVN_EXPORT EcatResult EcatMasterEventProviderDestroy(void* provider);
/* 0x8002 unless the code's source bits are the provider's id. */
RAVN_EXPORT EcatResult EcatMasterEventProviderGenerateEvent(void* provider, uint32_t code, uint32_t param1,
                                                            uint32_t param2, uint32_t param3);

/* EcatEHModuleAttach is declared with the module list (object.h). */

#ifdef __cplusplus
}
#endif

#endif
