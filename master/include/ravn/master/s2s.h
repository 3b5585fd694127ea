/* Slave-to-slave copy: connections that copy bits of the input image into
 * the output image every cycle, from ENI MappingOutputs variables, ENI
 * CopyInfo items and the API. The master record holds the lists; a lock word
 * of the master's own (s2sLock) serialises the cycle's copy against the
 * calls that change or list them.
 *
 * Post-init sorts the master's cyclic frames by their ENI frame Type when
 * connections exist, so frame positions reported by the cycle's events
 * follow the sorted order; a configuration without connections keeps the
 * ENI order. */
#ifndef RAVN_MASTER_S2S_H
#define RAVN_MASTER_S2S_H

#include <stdint.h>

#include "ravn/master/cyclic_frames.h"
#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatVariable;
struct tagEcatDescCopyInfo;

/* One end of a connection. */
typedef struct tagEcatS2SEntry {
  uint32_t bitSize;
  uint32_t bitOffset;
} tagEcatS2SEntry;

/* Entry 0 is the source (input image), entries 1 .. count - 1 the
 * destinations (output image). Told apart by the source's offset and size. */
typedef struct tagEcatS2SConnection {
  tagEcatS2SEntry* entries; /* owned */
  uint16_t count;
} tagEcatS2SConnection;

/* An ENI CopyInfo item, in ENI order. */
typedef struct tagEcatS2SCopyInfo {
  uint32_t sourceBitOffset;
  uint32_t destinationBitOffset;
  uint32_t bitSize;
} tagEcatS2SCopyInfo;

/* Appends the item; 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatS2SAddCopyInfoItem(struct tagEcatMaster* master, const struct tagEcatDescCopyInfo* desc);
/* Appends a connection from an input variable and its MappingOutputs list;
 * 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatS2SAddMappingOutputsVariables(struct tagEcatMaster* master,
                                                         const struct tagEcatVariable* variable);
/* After loading: frame sort, validation (0x802B with its message), copy
 * buffer, then the copy-info items as connections. */
RAVN_EXPORT EcatResult EcatS2SPostInitSteps(struct tagEcatMaster* master);
/* Adds a destination: 0, 0x8002 outside the images, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatS2SSetConnection(struct tagEcatMaster* master, uint32_t sourceBitOffset,
                                            uint32_t destinationBitOffset, uint32_t bitSize);
/* Removes a destination; 0 also when there is none; 0x8001 when a shrink fails. */
RAVN_EXPORT EcatResult EcatS2SDeleteConnection(struct tagEcatMaster* master, uint32_t sourceBitOffset,
                                               uint32_t destinationBitOffset, uint32_t bitSize);
/* The copy of one cycle; always 0. */
RAVN_EXPORT EcatResult EcatS2SMapInputsToOutputs(struct tagEcatMaster* master);
/* Calls `function` for every destination of every connection; 0. The
 * function must not call back into the copy's operations. */
RAVN_EXPORT EcatResult EcatS2SMapInputsToOutputsCheck(struct tagEcatMaster* master, void* context,
                                                      EcatS2SCheckCallback function);
/* Listings: offsets are reported by their low 16 bits; 0x8015 for a null count. */
RAVN_EXPORT EcatResult EcatS2SGetS2SConnectedInputs(struct tagEcatMaster* master, uint16_t* sources,
                                                    uint16_t* count);
RAVN_EXPORT EcatResult EcatS2SGetS2SConnectedOutputs(struct tagEcatMaster* master, uint16_t sourceBitOffset,
                                                     uint16_t* destinations, uint16_t* count);
RAVN_EXPORT EcatResult EcatS2SGetS2SConnections(struct tagEcatMaster* master, uint32_t firstPair, uint32_t* sources,
                                                uint32_t* destinations, uint32_t* sizes, uint32_t* count);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_S2S_H */
