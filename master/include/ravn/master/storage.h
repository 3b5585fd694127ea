/* Object storage: which master owns which handle the API hands out, so a call
 * that gets only such a handle finds its master. One store per library,
 * served on the creator object and on every master object (0xA0000-0xA0003). */
#ifndef RAVN_MASTER_STORAGE_H
#define RAVN_MASTER_STORAGE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

enum EcatObjectStorageKind {
  ECAT_STORAGE_KIND_MASTER = 0,
  ECAT_STORAGE_KIND_PI_VARIABLE = 1,
  ECAT_STORAGE_KIND_SYNC_QUEUE = 2,
  ECAT_STORAGE_KIND_EVENT_HANDLER = 3,
  ECAT_STORAGE_KIND_EVENT_PROVIDER = 4,
  ECAT_STORAGE_KIND_COUNT = 5
};

#define ECAT_STORAGE_GROWTH 10u

typedef struct tagEcatObjectStoragePair {
  uint64_t key;
  uint64_t owner;
} tagEcatObjectStoragePair;

typedef struct tagEcatObjectStorageKindTable {
  uint32_t kind;
  uint32_t count;
  uint32_t capacity;
  tagEcatObjectStoragePair* pairs;
} tagEcatObjectStorageKindTable;

typedef struct tagEcatObjectStorage {
  tagEcatCriticalSection* lock;
  tagEcatObject* creator;
  tagEcatObjectStorageKindTable* kinds;
  uint32_t kindCount;
} tagEcatObjectStorage;

/* EcatObjectStorageModuleAttach is declared with the module list (object.h). */

#ifdef __cplusplus
}
#endif

#endif
