/* The EtherCAT state machine of a master. The state-machine work completes
 * the record; until then it is a marked placeholder and the operations are
 * stand-ins (master/stubs/esm.cpp). */
#ifndef RAVN_MASTER_ESM_H
#define RAVN_MASTER_ESM_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatCommand;

/* Placeholder body: the state-machine work replaces it. */
typedef struct tagEcatStateMachine {
  struct tagEcatMaster* master;
  struct tagEcatCommand** batch;
  uint16_t capacity;
  uint8_t notReached;
} tagEcatStateMachine;

/* 0, or 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatStateMachineCreate(struct tagEcatMaster* master, tagEcatStateMachine** machine);
RAVN_EXPORT void EcatStateMachineDestroy(tagEcatStateMachine* machine);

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
} tagEcatSlaveTransitionUnit;

/* An idle unit; 0, 0x8015 for a NULL out pointer, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitCreate(struct tagEcatSlave* slave, tagEcatSlaveTransitionUnit** unit);
/* Frees the pooled items and the unit; NULL does nothing. 0. */
RAVN_EXPORT EcatResult EcatSlaveTransitionUnitDestroy(tagEcatSlaveTransitionUnit* unit);

RAVN_EXTERN_C_END

#endif
