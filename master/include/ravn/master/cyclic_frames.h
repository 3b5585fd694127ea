/* Cyclic frame scheduling: the ENI cyclic frames prebuilt once per master
 * state (prepared frames, indexes 33-64), the passes that send them, the
 * write pass that follows a read answer, and the per-cycle path used when
 * frames cannot be prepared.
 *
 * Frames with a sub-cycle rate (task word 256 or more) can only run on the
 * card's frame engine: they are offered to it once per preparation and
 * never sent by the master itself. Without the engine their process data is
 * not exchanged, and an error line says so.
 *
 * send_scheduler.h includes this header where the scheduler record needs
 * the prepared frames; either header may be included first. */
#ifndef RAVN_MASTER_SEND_SCHEDULER_H
#include "ravn/master/send_scheduler.h"
#else
#ifndef RAVN_MASTER_CYCLIC_FRAMES_H
#define RAVN_MASTER_CYCLIC_FRAMES_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatSendScheduler;
struct tagEcatCommand;

/* Pass flags, given to a pass and kept with each prepared frame. A frame
 * matches a pass when (pass AND frame flags) != 0. */
#define ECAT_PASS_READ 0x1u
#define ECAT_PASS_WRITE 0x2u
#define ECAT_PASS_COMBINED 0x3u
#define ECAT_PASS_WRITE_OWN_CYCLE 0x10u /* write pass while the master has an own cycle time */
#define ECAT_PASS_ANY_WRITE (ECAT_PASS_WRITE | ECAT_PASS_WRITE_OWN_CYCLE)

/* Task word: low byte task slot 0-31, high byte sub-cycle divider (0 none;
 * 2, 4, 8, 16). A frame of slot n goes every (n + 1)th matching pass. */
#define ECAT_TASK_SLOT(task) ((uint16_t)((task) & 0xFFu))
#define ECAT_TASK_DIVIDER(task) ((uint16_t)((task) >> 8))
#define ECAT_TASK_SUBCYCLE 0x100u
#define ECAT_TASK_SLOTS 32u

#define ECAT_PREPARED_FRAMES_MAX 32u
#define ECAT_PREPARED_COUNTER_PARKED 100u /* a sub-cycle frame after its offer */
#define ECAT_PREPARED_OFFER_MAX_COMMANDS 150u

/* Pass results besides 0. */
#define ECAT_PASS_NOTHING_DUE 2u
#define ECAT_PASS_SEND_FAILED 0x8010u

/* One prebuilt frame. The counter and the current pass are shared between
 * the cycle thread and the receive thread (atomic access); the item's
 * received flag and deadline are read under the cyclic queue's lock. */
typedef struct tagEcatPreparedFrame {
  uint32_t frameFlags;  /* 1 or 3 read frame, 2 or 16 write frame */
  uint32_t currentPass; /* flags of the pass that last sent it */
  uint16_t task;
  uint16_t counter; /* matching passes since it was last sent */
  tagEcatSendQueueItem item; /* static: its commands are the slot container's */
  tagEcatSendWaiter waiter;  /* reports the item's completion to this frame */
  EcatSendPostCallback post; /* the master's post-read or post-write hook */
  void* postContext;
  struct tagEcatSendScheduler* scheduler;
  uint8_t frame[ECAT_SEND_MAX_FRAME];
} tagEcatPreparedFrame;

/* Slave-to-slave copies offered with a prepared frame: (context, source bit
 * offset, destination bit offset, bit size, the connection's entries). */
typedef void (*EcatS2SCheckCallback)(void* context, uint32_t sourceBit, uint32_t destinationBit, uint32_t bitSize,
                                     const void* entries);

/* Groups the ENI cyclic frames by task slot and prebuilds them. 0 when
 * frames were prepared or none are needed; 0x8003 when prepared sending is
 * not possible (shift factor, slot above 0 without "ForcePreparedFrames"):
 * the cycle then uses the per-cycle path. Other errors leave no frame. */
RAVN_EXPORT EcatResult EcatSendSchedulerPrepareCyclicFramesForSending(struct tagEcatSendScheduler* scheduler,
                                                                      EcatSendPostCallback postRead,
                                                                      void* readContext,
                                                                      EcatSendPostCallback postWrite,
                                                                      void* writeContext);
/* Builds the list into consecutive prepared frames from the current count
 * on; 0x8003 beyond 32 frames. */
RAVN_EXPORT EcatResult EcatSendSchedulerPrepareFrame(struct tagEcatSendScheduler* scheduler, uint16_t count,
                                                     struct tagEcatCommand** commands, uint16_t task,
                                                     uint32_t frameFlags, EcatSendPostCallback post,
                                                     void* context);
/* One pass: 0 frames sent; 2 none due; 0x8010 a send failed or a frame went
 * unanswered; the result of a write pass that follows at once. */
RAVN_EXPORT EcatResult EcatSendSchedulerSendPreparedFrames(struct tagEcatSendScheduler* scheduler,
                                                           uint32_t passFlags);
/* The answer of a prepared frame (receive thread): its post hook, then the
 * write pass when a read frame of a combined pass answered and the master
 * updates inputs and outputs separately. */
RAVN_EXPORT EcatResult EcatPostSendPreparedFrameCallback(tagEcatPreparedFrame* frame, uint32_t result);
/* Per-cycle path: sends the read commands and, from their answer, the
 * write commands. Priority must be 255 (0x8002); more write commands than
 * the scratch array holds: 0x8001. */
RAVN_EXPORT EcatResult EcatSendSchedulerSendFrameEx(struct tagEcatSendScheduler* scheduler,
                                                    struct tagEcatCommand** readCommands, uint16_t readCount,
                                                    EcatSendPostCallback readPost, void* readContext,
                                                    struct tagEcatCommand** writeCommands, uint16_t writeCount,
                                                    EcatSendPostCallback writePost, void* writeContext,
                                                    uint32_t portSelection, uint16_t priority);
/* The read answer of the per-cycle path: read hook, then the write frame. */
RAVN_EXPORT EcatResult EcatPostSendFrameCallback(tagEcatSendCycleState* cycle, uint32_t result);
/* Hands one slave-to-slave copy of an offered frame to the frame engine. */
RAVN_EXPORT void EcatSendSchedulerS2SCopyCallback(void* context, uint32_t sourceBit, uint32_t destinationBit,
                                                  uint32_t bitSize, const void* entries);

RAVN_EXTERN_C_END

#endif
#endif
