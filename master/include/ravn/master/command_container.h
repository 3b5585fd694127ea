/* Command containers: the datagram commands that travel together (a cyclic
 * frame, an identification sequence, a hot-connect group, a slave's init
 * commands). Completed by the command and frame work; until then the
 * container operations are stand-ins (master/stubs/commands_frames.cpp). */
#ifndef RAVN_MASTER_COMMAND_CONTAINER_H
#define RAVN_MASTER_COMMAND_CONTAINER_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatCommand;

/* Kind 1: the container destroys its commands with itself; other kinds only
 * refer to commands owned elsewhere. */
#define ECAT_COMMAND_CONTAINER_OWNS 1u

typedef struct tagEcatCommandContainer {
  uint8_t kind;
  uint16_t count;
  struct tagEcatCommand** commands;
  uint16_t readCount; /* reserved-read list */
  struct tagEcatCommand** readCommands;
  uint16_t writeCount; /* reserved-write list */
  struct tagEcatCommand** writeCommands;
  uint16_t capacity; /* of the three lists when preallocated, else 0 */
} tagEcatCommandContainer;

RAVN_EXPORT tagEcatCommandContainer* EcatCommandContainerCreate(uint8_t kind);
RAVN_EXPORT void EcatCommandContainerDestroy(tagEcatCommandContainer* container);
RAVN_EXPORT uint8_t EcatCommandContainerAddCmd(tagEcatCommandContainer* container, struct tagEcatCommand* command);
RAVN_EXPORT EcatResult EcatCommandContainerInitVector(tagEcatCommandContainer* container, uint16_t capacity);

RAVN_EXTERN_C_END

#endif
