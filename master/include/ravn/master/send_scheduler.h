/* The send scheduler embedded in every master. The send-path work completes
 * the record (the cyclic scheduling work fills its marked place); until then
 * it is a placeholder and the operations are stand-ins
 * (master/stubs/send_path.cpp, master/stubs/cyclic_scheduling.cpp). */
#ifndef RAVN_MASTER_SEND_SCHEDULER_H
#define RAVN_MASTER_SEND_SCHEDULER_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatCriticalSection;

/* Placeholder body: the send-path work replaces it. */
typedef struct tagEcatSendScheduler {
  struct tagEcatMaster* master;
  uint16_t maxCommandsPerFrame;
  uint16_t maxFrameSize;
  struct tagEcatCriticalSection* cyclicQueueLock;  /* "ECAT_CYCLIC_QUEUE" */
  struct tagEcatCriticalSection* acyclicQueueLock; /* "ECAT_ACYCLIC_QUEUE" */
  /* place of the prepared-frame state of the cyclic scheduling */
} tagEcatSendScheduler;

RAVN_EXPORT EcatResult EcatSendSchedulerCreate(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerInitialize(tagEcatSendScheduler* scheduler, uint16_t maxFrameSize,
                                                   uint16_t maxCommandsPerFrame);
RAVN_EXPORT EcatResult EcatSendSchedulerCleanData(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerDestroy(tagEcatSendScheduler* scheduler);
/* First preparation of the cyclic frames; the hooks may be NULL. */
RAVN_EXPORT EcatResult EcatSendSchedulerPrepareCyclicFramesForSending(tagEcatSendScheduler* scheduler,
                                                                      void* readHook, void* writeHook);

RAVN_EXTERN_C_END

#ifdef __cplusplus
namespace ravn {

/* Clearing a master holds both send queues: ECAT_CYCLIC_QUEUE, then
 * ECAT_ACYCLIC_QUEUE; leaving goes in reverse. */
void send_queues_enter(tagEcatSendScheduler* scheduler);
void send_queues_leave(tagEcatSendScheduler* scheduler);

}  // namespace ravn
#endif

#endif
