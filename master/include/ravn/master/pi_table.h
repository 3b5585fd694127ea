/* The process-image variable table of a master. The process-image work
 * completes the record; until then it is a marked placeholder and the
 * operations are stand-ins (master/stubs/process_image.cpp). */
#ifndef RAVN_MASTER_PI_TABLE_H
#define RAVN_MASTER_PI_TABLE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* Placeholder body: the process-image work replaces it. */
typedef struct tagEcatPiTable {
  uint32_t bucketCount;
} tagEcatPiTable;

/* NULL without memory. */
RAVN_EXPORT tagEcatPiTable* EcatPiCreate(void);
RAVN_EXPORT EcatResult EcatPiDestroy(tagEcatPiTable* table);
/* Removes every variable; the table stays. */
RAVN_EXPORT EcatResult EcatPiHookClean(tagEcatPiTable* table);

RAVN_EXTERN_C_END

#endif
