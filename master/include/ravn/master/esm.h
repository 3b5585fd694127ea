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

RAVN_EXTERN_C_END

#endif
