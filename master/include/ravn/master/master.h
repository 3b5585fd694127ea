/* Master objects: the framework object of a master with its tagEcatMaster
 * as module data 3, and the master module that lets a master's own INI
 * section override the folders it inherits. */
#ifndef RAVN_MASTER_MASTER_H
#define RAVN_MASTER_MASTER_H

#include <stdint.h>

#include "ravn/master/error.h"
#include "ravn/master/export.h"
#include "ravn/master/object.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tagEcatDriver;
struct tagEcatIniParams;

#define ECAT_MASTER_DEFAULT_CONFIG_NAME "QELMaster"

/* ==== Stand-in of the master record ========================================
 * Until the master record itself lands, a master carries only what the
 * creator, the master module and the master threads touch. The master-record
 * work replaces this block, EcatMasterCreate/EcatMasterDestroy and the three
 * small services below (master/master/master_record_standin.cpp) with the
 * real record; the field names used elsewhere are the ones listed here. */

typedef void (*EcatMasterMailboxTimerHook)(void* context);

typedef struct tagEcatMaster {
  tagEcatObject* object; /* owning framework object: always the first field */
  uint8_t allocatedByCreate;
  char configName[256];
  struct tagEcatIniParams* params;
  char DefaultFolder[256];
  char ShareName[256];
  tagEcatError error;
  struct tagEcatDriver* driver; /* NULL until connected: the clock then runs on CLOCK_MONOTONIC */
  uint64_t cycleTimeNs;         /* the master's cycle, aligns the threads' zero tick */
  uint32_t autoRecoveryTimeoutMs;
  EcatMasterMailboxTimerHook mailboxTimerHook;
  void* mailboxTimerContext;
} tagEcatMaster;

/* Fills the given record, or allocates one (NULL when memory runs out). */
RAVN_EXPORT tagEcatMaster* EcatMasterCreate(tagEcatMaster* record);
/* NULL does nothing. */
RAVN_EXPORT void EcatMasterDestroy(tagEcatMaster* master);
/* Records one message in the master's trace store (location Master); code
 * 0-3 is counted, (uint32_t)-1 counts nowhere. */
RAVN_EXPORT uint32_t EcatMasterSetError(tagEcatMaster* master, uint16_t severity, uint32_t code, const char* format,
                                        ...);
RAVN_EXPORT uint32_t EcatMasterGetAutoRecoveryTimeoutEx(tagEcatMaster* master);
/* Calls the user's mailbox timer hook when one is set; 0. */
RAVN_EXPORT EcatResult EcatMasterCallMailboxTimerExtCtrlFunc(tagEcatMaster* master);

/* ==== end of the stand-in ================================================== */

/* name NULL or empty: "QELMaster"; longer names are cut to 255 characters. */
RAVN_EXPORT EcatResult EcatMasterObjectCreate(tagEcatObject* creator, const char* configName,
                                              struct tagEcatIniParams* params, const char* defaultFolder,
                                              const char* shareName, tagEcatObject** master);
/* 0, or the code of the failed module-data take (nothing is destroyed then). */
RAVN_EXPORT EcatResult EcatMasterObjectDestroy(tagEcatObject* master);
/* 0x8003 when the name and its NUL need more than size bytes. */
RAVN_EXPORT EcatResult EcatMasterObjectGetConfigName(tagEcatObject* master, char* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
