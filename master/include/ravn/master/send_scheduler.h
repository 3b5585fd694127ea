/* The send scheduler embedded in every master: two send queues (cyclic and
 * acyclic) with their frame slots, the delayed background frames, the
 * waiters that deliver a frame's result, and the frame and data loggers. */
#ifndef RAVN_MASTER_SEND_SCHEDULER_H
#define RAVN_MASTER_SEND_SCHEDULER_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/frame_logger.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatCommand;
struct tagEcatCriticalSection;
struct tagEcatSyncEvent;
struct tagEcatSendQueue;
struct tagEcatSendQueueItem;
struct tagEcatDelayedFrame;

#define ECAT_SEND_MAX_FRAME 1514u
#define ECAT_SEND_CYCLIC_CAPACITY 32u
#define ECAT_SEND_ACYCLIC_CAPACITY 128u
#define ECAT_SEND_ACYCLIC_WAITERS 16u
#define ECAT_SEND_DELAYED_FRAMES 64u
#define ECAT_SEND_CYCLIC_BASE 1u
#define ECAT_SEND_ACYCLIC_BASE 128u
#define ECAT_SEND_PRIORITY_CYCLIC 254u
#define ECAT_SEND_PRIORITY_CYCLIC_HIGH 255u
#define ECAT_SEND_PRIORITY_USER 127u
#define ECAT_SEND_PORT_AUTO 0u
#define ECAT_SEND_PORT_AUTO_ALL 0xFFFFFFFFu
#define ECAT_SEND_PORT_R5 255u
#define ECAT_SEND_RESULT_DELAYED 7u
#define ECAT_SEND_LOGGER_NONE 0xFFFFFFFFu

/* Item callback events and finish reasons. */
#define ECAT_SEND_EVENT_FINISHED 1u
#define ECAT_SEND_EVENT_QUEUED 3u
#define ECAT_SEND_FINISH_NORMAL 0u
#define ECAT_SEND_FINISH_HANDED_OVER 1u
#define ECAT_SEND_FINISH_ERROR 2u

/* (context, event, item, argument, 0). Called outside the queue lock. */
typedef void (*EcatSendItemCallback)(void* context, uint32_t event, struct tagEcatSendQueueItem* item,
                                     void* argument, uint32_t reserved);
typedef void (*EcatSendPostCallback)(void* context, uint32_t result);

typedef struct tagEcatSendQueueItem {
  EcatSendItemCallback callback;
  void* callbackContext; /* usually a tagEcatSendWaiter */
  struct tagEcatMaster* master; /* R5 offload path only */
  struct tagEcatDelayedFrame* delayed;
  uint32_t portSelection;
  uint8_t resent;
  uint32_t sendResult; /* ECAT_SEND_RESULT_DELAYED while in the delayed list */
  uint16_t portUsed;
  uint32_t length;
  uint8_t received;
  uint32_t result;
  uint16_t receivePort;
  uint16_t receivedLength;
  struct tagEcatCommand** commands;
  uint16_t commandCount;
  uint16_t commandCapacity;
  uint32_t deadline; /* master cycle counter after which the answer is overdue; 0 none */
  struct tagEcatSendQueueItem* previous;
  struct tagEcatSendQueueItem* next;
  uint32_t loggerSlot; /* sequence of its frame-logger record */
  uint8_t isStatic;    /* prepared frames: owns no commands */
  uint64_t sendTime;
  uint8_t moreFollows; /* later frames of the same list are still to be built */
  uint8_t finishing;   /* finishing callbacks running (old and new use of the slot) */
  uint8_t chainPending; /* at finishing: other frames of its list are still out */
  uint8_t inDriverSend; /* the driver's send runs (an answer may come inside it) */
} tagEcatSendQueueItem;

typedef struct tagEcatSendQueue {
  uint8_t kind; /* 1 cyclic, 0 acyclic */
  uint16_t capacity;
  uint16_t readIndex;
  uint16_t writeIndex;
  uint32_t receiveTimeout; /* master cycles */
  tagEcatSendQueueItem* items;
  uint8_t frame[ECAT_SEND_MAX_FRAME];
  struct tagEcatCriticalSection* lock;
  uint32_t callbacksRunning; /* item callbacks called and not yet returned */
} tagEcatSendQueue;

typedef struct tagEcatDelayedFrame {
  tagEcatSendQueue* queue;
  tagEcatSendQueueItem* item;
  uint8_t frame[ECAT_SEND_MAX_FRAME];
  uint8_t sent;
  uint16_t priority;
  uint8_t inUse;
  struct tagEcatDelayedFrame* next;
} tagEcatDelayedFrame;

/* Per-cycle state of the cyclic waiter (filled by the cyclic scheduling). */
typedef struct tagEcatSendCycleState {
  struct tagEcatSendScheduler* scheduler;
  EcatSendPostCallback readPost;
  void* readContext;
  EcatSendPostCallback writePost;
  void* writeContext;
  uint16_t priority;
  uint32_t portSelection;
  struct tagEcatCommand** scratch;
  uint16_t scratchCount;
  uint16_t scratchCapacity;
} tagEcatSendCycleState;

typedef struct tagEcatSendWaiter {
  struct tagEcatSyncEvent* event; /* made on first use */
  uint8_t useEvent;
  EcatSendPostCallback post; /* called with the result instead of signalling */
  void* postContext;
  tagEcatSendCycleState cycle;
  tagEcatSendQueueItem* firstItem;
  tagEcatSendQueue* queue;
  uint64_t timeoutNs;
  uint16_t priority;
  uint32_t result;
  uint16_t receivePort;
  struct tagEcatCriticalSection* lock; /* guards `busy` */
  uint8_t busy;
  uint8_t completed;
} tagEcatSendWaiter;

/* Frame-logger state; a ring of `capacity` records. */
typedef struct tagEcatFrameLogger {
  uint8_t on;
  uint32_t handle;
  uint64_t startNs;
  uint32_t nextSequence;
  uint32_t head;
  uint32_t tail;
  uint32_t count;
  uint32_t capacity;
  tagEcatFrameLogRecord* ring;
  struct tagEcatCriticalSection* lock; /* "ECAT_SEND_SCHEDULER_LOGGER_LOCK" */
} tagEcatFrameLogger;

typedef struct tagEcatDataLogger {
  uint8_t started;
  uint8_t* buffer; /* the caller's */
  uint32_t size;
  uint32_t writeOffset;
  uint8_t masterTime; /* 1 master time, 0 the driver's system time */
  uint8_t overflowReported;
  struct tagEcatCriticalSection* lock; /* "ECAT_SEND_SCHEDULER_DATA_LOGGER_LOCK" */
} tagEcatDataLogger;

/* The prepared frames of the cyclic scheduling. */
#include "ravn/master/cyclic_frames.h"

struct tagEcatCommandContainer;

typedef struct tagEcatSendScheduler {
  struct tagEcatMaster* master;
  uint64_t lineBusyUntil;
  uint64_t sendPeriodEnd;
  uint32_t primaryLineBytes;
  tagEcatSendWaiter cyclicWaiter;
  tagEcatSendQueue cyclicQueue;
  /* prepared-frame state of the cyclic scheduling (cyclic_frames.h) */
  uint8_t containersGrouped;
  struct tagEcatCommandContainer* slotContainers[ECAT_TASK_SLOTS]; /* made on first use */
  uint16_t preparedCount;
  uint8_t preparedPresent; /* read by the cycle */
  tagEcatPreparedFrame preparedFrames[ECAT_PREPARED_FRAMES_MAX];
  struct tagEcatCriticalSection* acyclicWaiterLock; /* "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK" */
  tagEcatSendWaiter acyclicWaiters[ECAT_SEND_ACYCLIC_WAITERS];
  tagEcatSendQueue acyclicQueue; /* its lock also guards the delayed list */
  uint16_t maxCommandsPerFrame;
  uint16_t maxFrameSize;
  tagEcatSendQueueItem cyclicItems[ECAT_SEND_CYCLIC_CAPACITY];
  tagEcatSendQueueItem acyclicItems[ECAT_SEND_ACYCLIC_CAPACITY];
  tagEcatDelayedFrame* delayedHead;
  tagEcatDelayedFrame* delayedFrames; /* ECAT_SEND_DELAYED_FRAMES records */
  uint8_t callbackAttached;
  uint8_t receiveBuffer[ECAT_SEND_MAX_FRAME];
  tagEcatFrameLogger logger;
  tagEcatDataLogger dataLogger;
} tagEcatSendScheduler;

/* ---- life ---------------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatSendSchedulerCreate(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerInitialize(tagEcatSendScheduler* scheduler, uint16_t maxFrameSize,
                                                   uint16_t maxCommandsPerFrame);
/* Receives through the driver's callback when it offers one, else polls. */
RAVN_EXPORT EcatResult EcatSendSchedulerAttach(tagEcatSendScheduler* scheduler, struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatSendSchedulerDetach(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerCleanData(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerDestroy(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerStartSendPeriod(tagEcatSendScheduler* scheduler, uint64_t periodNs);
RAVN_EXPORT EcatResult EcatSendSchedulerSendQueueSetRecvTimeout(tagEcatSendQueue* queue, uint32_t cycles);

/* ---- sending and waiting ------------------------------------------------- */
/* Wait 0: only queued. Otherwise *waiter is handed to GetSendFrameResult. */
RAVN_EXPORT EcatResult EcatSendSchedulerSendFrame(tagEcatSendScheduler* scheduler, struct tagEcatCommand** commands,
                                                  uint16_t count, uint32_t portSelection, uint64_t waitNs,
                                                  uint16_t priority, tagEcatSendWaiter** waiter);
RAVN_EXPORT EcatResult EcatSendSchedulerGetSendFrameResult(tagEcatSendScheduler* scheduler,
                                                           tagEcatSendWaiter* waiter, uint16_t* receivePort);
RAVN_EXPORT EcatResult EcatSendSchedulerSendFrameInternal(tagEcatSendScheduler* scheduler,
                                                          struct tagEcatCommand** commands, uint16_t count,
                                                          uint16_t priority, uint32_t portSelection,
                                                          EcatSendItemCallback callback, void* context);
RAVN_EXPORT EcatResult EcatSendQueueSendFrame(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler,
                                              uint8_t* frame, uint16_t priority, struct tagEcatCommand** commands,
                                              uint16_t count, uint8_t indexBase, uint32_t portSelection,
                                              EcatSendItemCallback callback, void* context, uint8_t resent);
RAVN_EXPORT EcatResult EcatSendQueueSendFrameInternal(tagEcatSendQueue* queue, tagEcatSendQueueItem* item,
                                                      tagEcatSendScheduler* scheduler, uint8_t* frame);
RAVN_EXPORT EcatResult EcatSendQueueSearchFrame(tagEcatSendScheduler* scheduler, tagEcatSendQueue* queue,
                                                uint16_t needed, uint16_t* slot);
RAVN_EXPORT EcatResult EcatSendSchedulerSendDelayedFrames(tagEcatSendScheduler* scheduler, uint8_t force);
RAVN_EXPORT EcatResult EcatSendSchedulerProcessDelayedFrames(tagEcatSendScheduler* scheduler);

/* ---- reception ----------------------------------------------------------- */
RAVN_EXPORT void EcatSendSchedulerDrvRecvCallback(void* scheduler, uint8_t* frame, uint16_t length,
                                                  uint16_t port);
RAVN_EXPORT EcatResult EcatSendQueueProcessReceivedFrame(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler,
                                                         uint8_t* frame, uint16_t length, uint16_t index,
                                                         uint8_t indexBase, uint16_t receivePort);
RAVN_EXPORT EcatResult EcatSendQueueProcessReceiveTimeouts(tagEcatSendQueue* queue, tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendFrameCleanCommands(tagEcatSendQueueItem* item, tagEcatSendScheduler* scheduler,
                                                  tagEcatSendQueue* queue, uint32_t reason);
RAVN_EXPORT void EcatRecvCallback(void* waiter, uint32_t event, tagEcatSendQueueItem* item, void* argument,
                                  uint32_t reserved);

/* ---- queues -------------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatSendQueueInitialize(tagEcatSendQueue* queue, uint8_t kind, tagEcatSendQueueItem* items,
                                               uint16_t capacity, uint16_t commandCapacity);
RAVN_EXPORT EcatResult EcatSendQueueClean(tagEcatSendQueue* queue);
RAVN_EXPORT EcatResult EcatSendQueueDestroy(tagEcatSendQueue* queue);

/* ---- data logging -------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatSendSchedulerStartDataLogging(tagEcatSendScheduler* scheduler, uint8_t* buffer,
                                                         uint32_t size, uint8_t masterTime);
RAVN_EXPORT EcatResult EcatSendSchedulerStopDataLogging(tagEcatSendScheduler* scheduler);
RAVN_EXPORT EcatResult EcatSendSchedulerIsDataLoggingStarted(tagEcatSendScheduler* scheduler, uint8_t* started);
/* One frame into the next slot. A reader that has fallen behind loses the
 * unread slot two ahead (its time word is cleared, so the reader goes on out
 * of order); "Data logger: buffer overflow detected." is stored once a start. */
RAVN_EXPORT EcatResult EcatSendSchedulerDataLogging(tagEcatSendScheduler* scheduler, const uint8_t* frame,
                                                    uint16_t length, uint16_t port, uint8_t sent);

/* ---- frame logger -------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatSendSchedulerEnableFrameLogger(tagEcatSendScheduler* scheduler, uint8_t on,
                                                          uint16_t flags, uint32_t count, uint32_t* handle);
RAVN_EXPORT EcatResult EcatSendSchedulerFrameLoggerIsEnabled(tagEcatSendScheduler* scheduler, uint8_t* on);
RAVN_EXPORT EcatResult EcatSendSchedulerGetLastLoggedFrames(tagEcatSendScheduler* scheduler, uint32_t max,
                                                            uint32_t* count, _ECAT_FRAME_INFO* records);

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
