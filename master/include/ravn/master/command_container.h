/* Command containers: the datagram commands that travel together (a cyclic
 * frame, an identification sequence, a hot-connect group, a slave's init
 * commands), with two side lists the send scheduler fills on every pass.
 * No locking: one owner at a time, under the master's lock. */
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

/* An empty container; NULL without memory. */
RAVN_EXPORT tagEcatCommandContainer* EcatCommandContainerCreate(uint8_t kind);
/* Kind 1 drops one reference of each command of the main list (last first);
 * the side lists' commands are never released. NULL does nothing. */
RAVN_EXPORT void EcatCommandContainerDestroy(tagEcatCommandContainer* container);
/* Growing appends: 1 appended, 0 not (NULL, no memory, list full); on 0 the
 * list is as it was and the caller still owns the command. AddCmd also
 * writes the command's container index. */
RAVN_EXPORT uint8_t EcatCommandContainerAddCmd(tagEcatCommandContainer* container, struct tagEcatCommand* command);
RAVN_EXPORT uint8_t EcatCommandContainerAddCmdRead(tagEcatCommandContainer* container,
                                                   struct tagEcatCommand* command);
RAVN_EXPORT uint8_t EcatCommandContainerAddCmdWrite(tagEcatCommandContainer* container,
                                                    struct tagEcatCommand* command);
/* Appends `count` commands to the main list without writing their indexes:
 * 0; 0x8001 (list unchanged) when it cannot grow; 0x8002 past 65535
 * commands; 0x8015 for a NULL container or array. */
RAVN_EXPORT EcatResult EcatCommandContainerAddCmds(tagEcatCommandContainer* container,
                                                   struct tagEcatCommand** commands, uint32_t count);
/* Preallocates the three lists: 0; 0x8015 NULL; 0x8002 already done (or a
 * main list present); 0x8001 no memory. */
RAVN_EXPORT EcatResult EcatCommandContainerInitVector(tagEcatCommandContainer* container, uint16_t capacity);
/* Fixed-capacity appends: 0, or 0x8026 for a NULL command or a full list. */
RAVN_EXPORT EcatResult EcatCommandContainerAddReservedCmd(tagEcatCommandContainer* container,
                                                          struct tagEcatCommand* command);
RAVN_EXPORT EcatResult EcatCommandContainerAddReservedCmdRead(tagEcatCommandContainer* container,
                                                              struct tagEcatCommand* command);
RAVN_EXPORT EcatResult EcatCommandContainerAddReservedCmdWrite(tagEcatCommandContainer* container,
                                                               struct tagEcatCommand* command);

RAVN_EXTERN_C_END

#endif
