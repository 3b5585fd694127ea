/* The record of one ENI cyclic frame, and the master's per-cycle frame.
 * Completed by the command and frame work; until then the operations are
 * stand-ins (master/stubs/commands_frames.cpp). */
#ifndef RAVN_MASTER_FRAME_H
#define RAVN_MASTER_FRAME_H

#include <stdint.h>

#include "ravn/master/command_container.h"
#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatError;

#define ECAT_FRAME_TYPE 0x1u
#define ECAT_FRAME_TASK 0x2u
#define ECAT_FRAME_SHIFT 0x4u

typedef struct tagEcatFrame {
  tagEcatCommandContainer* container; /* owned, created with the record */
  uint16_t reserved;
  uint16_t type;
  uint16_t task;  /* CycleTimeFactor: n, or divider << 8 | task slot */
  uint16_t shift; /* CycleTimeShiftFactor */
  uint16_t counters[2];
  uint16_t cyclicOrdinal;
  uint16_t frameOrdinal;
  uint32_t presence;
  struct tagEcatError* error;
} tagEcatFrame;

/* A zeroed record with a new container of that kind; NULL without memory. */
RAVN_EXPORT tagEcatFrame* EcatFrameCreate(uint8_t containerKind);
/* Frees the container and the record; NULL does nothing. */
RAVN_EXPORT void EcatFrameDestroy(tagEcatFrame* frame);

RAVN_EXTERN_C_END

#endif
