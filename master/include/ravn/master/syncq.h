/* Sync queues: master code hands a deferred call (function and argument) to
 * an application thread, which runs it inside EcatSyncQueueWait.
 *
 * A producer takes a free item (0x80004), fills it and posts it (0x80006); a
 * waiting thread takes it, gives the item back first, then runs the call. The
 * call may set the result that its own wait returns (0x80003): every wait has
 * a result of its own, so concurrent waiters never see each other's. */
#ifndef RAVN_MASTER_SYNCQ_H
#define RAVN_MASTER_SYNCQ_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/ids.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagEcatSyncQueue tagEcatSyncQueue;

typedef struct tagEcatSyncQueueItem {
  EcatSyncQueueItemFn fn;
  uint64_t argument;
} tagEcatSyncQueueItem;

/* Each answers the library's context error (0x8003 before initialisation),
 * 0x8002 for an unknown handle, 0x8004 for a master without sync queues. */
RAVN_EXPORT EcatResult EcatSyncQueueCreate(void* hMaster, uint32_t capacity, void** queue);
/* 0x803F while items are taken or a thread waits on it. */
RAVN_EXPORT EcatResult EcatSyncQueueDestroy(void* queue);
/* timeoutMs 0: try once; 0xFFFFFFFF: no limit. 0x8018 on time-out, 0x8041
 * when the master is freed or the library torn down meanwhile. */
RAVN_EXPORT EcatResult EcatSyncQueueWait(void* queue, uint32_t timeoutMs, uint64_t* result);

/* EcatSyncQueueModuleAttach is declared with the module list (object.h). */

#ifdef __cplusplus
}
#endif

#endif
