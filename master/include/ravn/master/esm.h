/* The EtherCAT state machine of a master: carries the slaves through their
 * states by the ENI init commands of each transition and derives the
 * master's state from theirs.
 *
 * Transition codes are (from << 8) | to on the low nibbles of the states, so a
 * slave goes INIT -> OP by 0x0101 (II), 0x0102, 0x0202 (PP), 0x0204, 0x0404
 * (SS), 0x0408. A slave's stored AL state byte carries the done mark 0x80
 * between passes (see diagnostics.h). */
#ifndef RAVN_MASTER_ESM_H
#define RAVN_MASTER_ESM_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatCommand;

typedef struct tagEcatStateMachine {
  struct tagEcatMaster* master;
  struct tagEcatCommand** batch; /* the batch being collected */
  uint16_t capacity;
  uint8_t notReached; /* latch of the "requested state not reached" event */
} tagEcatStateMachine;

/* 0, or 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatStateMachineCreate(struct tagEcatMaster* master, tagEcatStateMachine** machine);
RAVN_EXPORT void EcatStateMachineDestroy(tagEcatStateMachine* machine);
/* Sets the master's current state from its slaves' states (low nibbles) and
 * its requested state: INIT without slaves; else, over the distinct slave
 * states lowest first (BOOT, INIT, PREOP, SAFEOP, OP, others), the first equal
 * to the requested gives the requested, the first above it is taken, and when
 * all are below the highest is. Kept as specified: requested OP with slaves in
 * PREOP and OP reports OP. 0. */
RAVN_EXPORT EcatResult EcatStateMachineCalculateMasterState(tagEcatStateMachine* machine);

struct tagEcatSlave;

/* Transition unit states. */
#define ECAT_TU_RUNNING 0u
#define ECAT_TU_IDLE 1u /* idle, or finished successfully */
#define ECAT_TU_FAILED 2u

/* One pending init command of a running transition (pooled and reused). */
typedef struct tagEcatSlaveTransitionItem {
  struct tagEcatCommand* command;
  uint8_t validate;         /* the command has a validation time-out */
  uint32_t deadlineMs;
  uint32_t earliestSendMs;  /* 0 = at once */
  uint32_t errorFlagDeadlineMs; /* collection time + 2000 */
  uint8_t alErrorFlag;
  uint16_t retryLimit;
  uint16_t attempts;
  uint16_t commandIndex;    /* in the slave's list */
  EcatResult lastFailure;   /* the last failed answer's result, recorded once a run */
} tagEcatSlaveTransitionItem;

/* One per slave, owned by the slave record: that slave's progress through
 * the transitions. */
typedef struct tagEcatSlaveTransitionUnit {
  struct tagEcatSlave* slave;
  uint32_t cycleMark; /* master cycle of a batch sent with a "cycle" requirement */
  uint32_t state;     /* ECAT_TU_* */
  uint16_t cursor;    /* next init command of the slave to examine */
  uint8_t target;     /* 0: nothing to do */
  uint16_t transition;
  uint16_t poolSize;
  uint16_t inUse;
  tagEcatSlaveTransitionItem** items;
  /* The unit's own read of the slave's AL status that closes a transition:
   * the slave is recorded at the target only once it answered so. */
  struct tagEcatCommand* statusRead;
  uint8_t confirmed;      /* the status read answered the target */
  uint8_t controlWritten; /* an init command of the transition wrote the AL control */
  uint8_t statusAnswered; /* the status read got an answer, `lastStatus` */
  uint8_t lastStatus;
} tagEcatSlaveTransitionUnit;

/* An idle unit; 0, 0x8015 for a NULL out pointer, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCreate(struct tagEcatSlave* slave, tagEcatSlaveTransitionUnit** unit);
/* Frees the pooled items and the unit; NULL does nothing. 0. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitDestroy(tagEcatSlaveTransitionUnit* unit);

/* The next free item, zeroed; the pool grows by one. 0, or 0x8001. Pending
 * items are items[0 .. inUse), the rest of the pool is free. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitItemRequest(tagEcatSlaveTransitionUnit* unit,
                                                          tagEcatSlaveTransitionItem** item);
/* Later pending items move forward, the item is kept for reuse. 0, or 0x8003
 * for an item that is not pending. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitItemRelease(tagEcatSlaveTransitionUnit* unit,
                                                          tagEcatSlaveTransitionItem* item);


/* The running or failed transition, or the next one towards the slave's
 * requested state (its own, else the master's). */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitGetTransition(tagEcatSlaveTransitionUnit* unit, uint16_t* transition,
                                                            uint8_t* target);
/* Resets a failed unit and starts the slave's next transition. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitInitTransition(tagEcatSlaveTransitionUnit* unit);
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitInitTransitionEx(tagEcatSlaveTransitionUnit* unit, uint16_t transition,
                                                               uint8_t target);
/* Adds the slave's next commands to the growable batch: 0 added, 2 finished,
 * 4 waiting for the mailbox, 9 later (next cycle or earliest send time),
 * 0x8014 failed. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitGetNextCmd(tagEcatSlaveTransitionUnit* unit,
                                                         struct tagEcatCommand*** batch, uint16_t* capacity,
                                                         uint16_t* count);
/* Validates an answered init command of the slave (receive thread); 0 for a
 * command that is not pending. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitParseCmd(tagEcatSlaveTransitionUnit* unit,
                                                       struct tagEcatCommand* command, const uint8_t* header,
                                                       const uint8_t* data, uint16_t length, uint16_t wkc);
/* Retry limits and time-outs. A command without validation that runs out of
 * retries fails the unit like a time-out does (error entry 4 instead of 2):
 * the slave is not recorded at a target it never confirmed. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCheckStatus(tagEcatSlaveTransitionUnit* unit);
/* A still running unit fails; status flag 0x40 follows the outcome. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCompleteTransition(tagEcatSlaveTransitionUnit* unit);

/* One step over all slaves (the worker's auto-recovery pass runs it): the
 * slave commands' result, 0x8001, or the first failing completion. */
RAVN_EXPORT EcatResult EcatStateMachineHookAutorecovery(tagEcatStateMachine* machine);
RAVN_EXPORT EcatResult EcatStateMachineDoTransitMasterCommands(tagEcatStateMachine* machine, uint16_t transition,
                                                               uint8_t beforeSlaves);
/* The master's BRD and BWR commands as APRD and APWR per listed slave. */
RAVN_EXPORT EcatResult EcatStateMachineDoTransitMasterCommandsSeparately(tagEcatStateMachine* machine,
                                                                         struct tagEcatSlave** slaves,
                                                                         uint16_t count, uint8_t beforeSlaves);
/* Runs the listed slaves' init commands to completion: the last per-slave
 * error, or 0x8010 when a frame could not be sent. */
RAVN_EXPORT EcatResult EcatStateMachineDoTransitSlavesCommands(tagEcatStateMachine* machine,
                                                               struct tagEcatSlave** slaves, uint16_t count);

RAVN_EXTERN_C_END

#endif
