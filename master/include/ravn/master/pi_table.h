/* The process-image variable table of a master: ENI variable names mapped to
 * 16-byte keys. A variable handle is the address of a key; it stays valid
 * until the table is cleaned or destroyed.
 *
 * The table has no lock: it is written only while a configuration is loaded
 * or cleared (the master is stopped then) and only read during operation. */
#ifndef RAVN_MASTER_PI_TABLE_H
#define RAVN_MASTER_PI_TABLE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatVariable;
struct tagEcatPiPositions;

#define ECAT_PI_BUCKET_COUNT 10000u
#define ECAT_PI_DIR_OUTPUT 0u
#define ECAT_PI_DIR_INPUT 1u

typedef struct tagEcatPiVarKey {
  uint8_t direction; /* ECAT_PI_DIR_* */
  uint8_t reserved[3];
  uint32_t dataType; /* ENI code */
  uint32_t bitSize;
  uint32_t bitOffset; /* in the input or output image */
} tagEcatPiVarKey;
#ifdef __cplusplus
static_assert(sizeof(tagEcatPiVarKey) == 16, "the key is 16 bytes");
#else
_Static_assert(sizeof(tagEcatPiVarKey) == 16, "the key is 16 bytes");
#endif

typedef struct tagEcatPiEntry {
  char* name;           /* owned */
  tagEcatPiVarKey* key; /* owned; its address is the handle */
} tagEcatPiEntry;

typedef struct tagEcatPiBucket {
  uint32_t count;
  tagEcatPiEntry* entries; /* insertion order */
} tagEcatPiBucket;

typedef struct tagEcatPiTable {
  uint32_t bucketCount;
  tagEcatPiBucket* buckets;
  /* Internal: the entries by direction, bit offset and bit size, so that a
   * loader's existence check per PDO entry does not walk the whole table.
   * NULL (no memory) leaves the check to the walk. */
  struct tagEcatPiPositions* positions;
} tagEcatPiTable;

/* List flags: direction (none = both) and ownership (none = both). */
#define ECAT_PI_LIST_INPUTS 0x1u
#define ECAT_PI_LIST_OUTPUTS 0x2u
#define ECAT_PI_LIST_SLAVE_PDO 0x4u
#define ECAT_PI_LIST_OTHERS 0x8u

/* NULL without memory. */
RAVN_EXPORT tagEcatPiTable* EcatPiCreate(void);
RAVN_EXPORT EcatResult EcatPiDestroy(tagEcatPiTable* table);
/* Removes every variable (handles dangle afterwards). Without memory for
 * fresh buckets the old ones are emptied in place and 0x8001 answered. */
RAVN_EXPORT EcatResult EcatPiHookClean(tagEcatPiTable* table);
/* A known name gets the new key values in place. 0x8015, 0x802B (no name),
 * 0x8001 (name copy), 0x8003 (other memory). */
RAVN_EXPORT EcatResult EcatPiAddVariable(tagEcatPiTable* table, uint8_t direction,
                                         const struct tagEcatVariable* variable);
/* Exact, case-sensitive name; 0x8400 when absent. */
RAVN_EXPORT EcatResult EcatPiGetVariable(tagEcatPiTable* table, const char* name, tagEcatPiVarKey** key);
RAVN_EXPORT EcatResult EcatPiGetVariableHandle(tagEcatPiTable* table, const char* name, void** handle);
/* Index in table order (bucket, then insertion). 0x8015, 0x800D, 0x8042;
 * the name is copied with at most size - 1 characters and a terminator, and
 * a name that was cut answers 0x8027 with the key given. */
RAVN_EXPORT EcatResult EcatPiGetVariableById(tagEcatPiTable* table, uint32_t index, tagEcatPiVarKey** key,
                                             char* name, uint32_t size);
RAVN_EXPORT EcatResult EcatPiGetVariableHandleById(tagEcatPiTable* table, uint32_t index, void** handle,
                                                   char* name, uint32_t size);
/* The first key in table order with these values; 0x8003 when none. */
RAVN_EXPORT EcatResult EcatPiCheckVariableExists(tagEcatPiTable* table, uint8_t direction, uint32_t bitOffset,
                                                 uint32_t bitSize, tagEcatPiVarKey** key);
RAVN_EXPORT EcatResult EcatPiGetVariablesCount(tagEcatPiTable* table, uint32_t* count);
/* *length = name length + 1; 0x8027 when the buffer is shorter. */
RAVN_EXPORT EcatResult EcatPiGetVariableName(tagEcatPiTable* table, const tagEcatPiVarKey* key, char* name,
                                             uint32_t* length);
RAVN_EXPORT EcatResult EcatPiVariableGetInfo(void* handle, tagEcatPiVarKey** key);
/* Handles in table order that pass the flags and the slave filter; *count:
 * in the array's room, out the matches (0x8027 when they did not fit). */
RAVN_EXPORT EcatResult EcatPiVariableList(tagEcatPiTable* table, void** handles, uint32_t* count,
                                          const uint16_t* slaveAddress, const uint16_t* objectIndex,
                                          const uint8_t* subIndex, uint32_t flags);

RAVN_EXTERN_C_END

#endif
