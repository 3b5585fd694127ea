/* Library initialisation and the master creator: the process-wide registry of
 * at most 20 masters, and the questions about the INI text it was made from.
 *
 * Handle lifetime. The library's own calls hold a master for as long as they
 * work on it: deleting that master, and tearing the library down, wait until
 * every such call has let go. EcatMasterCreatorFindMaster gives no such
 * guarantee; it only answers whether the handle is known right now. */
#ifndef RAVN_MASTER_CREATOR_H
#define RAVN_MASTER_CREATOR_H

#include <stdint.h>

#include "ravn/master/containers.h"
#include "ravn/master/export.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/result.h"

#ifndef ECAT_E_LIBRARY_NOT_INITIALIZED
#define ECAT_E_LIBRARY_NOT_INITIALIZED ((EcatResult)0x850Cu)
#endif

#define ECAT_CREATOR_MAX_MASTERS 20u
#define ECAT_CREATOR_NAMES_BUFFER 512u

#ifdef __cplusplus
extern "C" {
#endif

struct tagEcatIniParams;
struct tagEcatMaster;

/* Calls in flight on one master of the list. Calls find the process-wide
 * creator's entries without a lock: every field is accessed atomically. */
typedef struct tagEcatMasterCreatorEntry {
  void* hMaster;                 /* NULL: unused */
  struct tagEcatMaster* master;  /* NULL until the master is complete */
  uint32_t refs;
  uint8_t closing; /* being deleted: no new call gets it */
} tagEcatMasterCreatorEntry;

/* Module data ECAT_MODULE_CREATOR of the creator object. */
typedef struct tagEcatMasterCreator {
  EcatDataArray* masters; /* key hMaster, data its tagEcatMaster (NULL while being created) */
  char DefaultFolder[256];
  char ShareName[256];
  char* initString; /* heap copy, or NULL */
  struct tagEcatIniParams* params;
  tagEcatCriticalSection* lock; /* "ECAT_CREATOR_CRIT_SECTION" */
  tagEcatObject* object;
  char namesBuffer[ECAT_CREATOR_NAMES_BUFFER]; /* "Masters" value while counting, under the lock */
  char nameBuffer[ECAT_CREATOR_NAMES_BUFFER];  /* "Masters" value while picking a name, under the lock */
  /* The process-wide creator's entries lie in a table that outlives it, as
   * calls look there without a lock; any other creator's are ownEntries. */
  tagEcatMasterCreatorEntry* entries;
  tagEcatMasterCreatorEntry ownEntries[ECAT_CREATOR_MAX_MASTERS];
} tagEcatMasterCreator;

/* The parameter record in use while the library is initialised. */
RAVN_EXPORT extern struct tagEcatIniParams* g_pEcatGlobalDefParams;

/* ---- library entry ------------------------------------------------------- */
/* source NULL: $ECAT_MASTER_INI_FILE, else "/etc/ravn.ini". 0x8509 when already initialised. */
RAVN_EXPORT EcatResult EcatMqelInit(const char* iniSource);
RAVN_EXPORT EcatResult EcatMasterLibInit(const char* iniSource);
/* 0x850C when not initialised; 0x803F when called from inside a call that holds a master. */
RAVN_EXPORT EcatResult EcatMqelDestroy(void);
RAVN_EXPORT EcatResult EcatMasterLibExit(void);
RAVN_EXPORT EcatResult EcatContextInit(struct tagEcatIniParams* params);
RAVN_EXPORT EcatResult EcatContextFree(void);

/* ---- creator (object NULL: the process-wide creator) ---------------------- */
RAVN_EXPORT EcatResult EcatMasterCreatorCreate(tagEcatObject** creator, const char* initString,
                                               struct tagEcatIniParams* params);
RAVN_EXPORT EcatResult EcatMasterCreatorDestroy(tagEcatObject* creator);
RAVN_EXPORT uint8_t EcatMasterCreatorIsCreated(tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatMasterCreatorGetContext(tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatMasterCreatorCreateMaster(tagEcatObject* creator, const char* configName, void** hMaster,
                                                     struct tagEcatMaster** master);
/* Waits for the calls that hold the master; 0x803F when this thread holds it itself. */
RAVN_EXPORT EcatResult EcatMasterCreatorDeleteMaster(tagEcatObject* creator, void* hMaster);
RAVN_EXPORT EcatResult EcatMasterCreatorDeleteAll(tagEcatObject* creator);
RAVN_EXPORT EcatResult EcatMasterCreatorFindMaster(tagEcatObject* creator, void* hMaster,
                                                   struct tagEcatMaster** master);
/* type: object-storage kind (0 master, 1 PI variable, 2 sync queue, 3 event handler, 4 event provider). */
RAVN_EXPORT EcatResult EcatMasterCreatorFindRelatedMaster(tagEcatObject* creator, void* handle, uint32_t type,
                                                          void** hMaster, struct tagEcatMaster** master);
RAVN_EXPORT EcatResult EcatMasterCreatorGetMasterByIndex(tagEcatObject* creator, uint32_t index, void** hMaster);
RAVN_EXPORT const char* EcatMasterCreatorGetIniString(tagEcatObject* creator);
/* *length 0 asks for the text length. A buffer too small for the text and its
 * NUL gets as much as fits, terminated, and 0x8027. */
RAVN_EXPORT EcatResult EcatMasterCreatorGetInitString(tagEcatObject* creator, char* buffer, uint32_t* length);
RAVN_EXPORT EcatResult EcatMasterCreatorSetInitString(tagEcatObject* creator, const char* text);
RAVN_EXPORT EcatResult EcatMasterCreatorGetInitParameter(tagEcatObject* creator, void* reserved,
                                                         const char* section, const char* key, uint32_t type,
                                                         void* destination, uint32_t size);
RAVN_EXPORT EcatResult EcatMasterCreatorGetConfigurationsCount(tagEcatObject* creator, uint32_t* count);
RAVN_EXPORT EcatResult EcatMasterCreatorGetConfigurationName(tagEcatObject* creator, uint32_t index, char* buffer,
                                                             uint32_t* size);
/* separators NULL: ","; whitespace NULL: space, tab, line feed. */
RAVN_EXPORT EcatResult EcatCreatorExtractMasterName(const char* text, char* destination, uint32_t size,
                                                    const char** next, const char* separators,
                                                    const char* whitespace);

#ifdef __cplusplus
}
#endif

#endif
