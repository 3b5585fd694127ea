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

RAVN_EXTERN_C_END

#endif
