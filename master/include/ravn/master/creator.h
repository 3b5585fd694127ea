/* Library initialisation and the master creator: the process-wide registry of
 * at most 20 masters, and the questions about the INI text it was made from.
 *
 * Handle lifetime. A caller that works on a master through its handle holds
 * it with EcatMasterCreatorAcquireMaster (or ravn::MasterRef) for the whole
 * call: deleting that master, and tearing the library down, wait until every
 * such call has released it. EcatMasterCreatorFindMaster alone gives no such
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

/* Calls in flight on one master of the list. */
typedef struct tagEcatMasterCreatorEntry {
  void* hMaster; /* NULL: unused */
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
  tagEcatMasterCreatorEntry entries[ECAT_CREATOR_MAX_MASTERS];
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

/* ---- calls in flight ------------------------------------------------------
 * Used by the library's own API layer; not exported. */
/* Resolves hMaster through the process-wide list and holds it: 0x8002 for an
 * unknown handle, one still being created or one being deleted, and while the
 * library is not initialised or being torn down. */
EcatResult EcatMasterCreatorAcquireMaster(void* hMaster, struct tagEcatMaster** master);
/* The same for a handle registered in the object storage under `type`. */
EcatResult EcatMasterCreatorAcquireRelatedMaster(void* handle, uint32_t type, void** hMaster,
                                                 struct tagEcatMaster** master);
/* Ends a hold of this thread; a handle this thread does not hold is ignored. */
void EcatMasterCreatorReleaseMaster(void* hMaster);

#ifdef __cplusplus
}

namespace ravn {

/* Holds a master for one API call. */
class MasterRef {
 public:
  explicit MasterRef(void* hMaster) {
    result_ = EcatMasterCreatorAcquireMaster(hMaster, &master_);
    if (result_ == ECAT_S_OK) handle_ = hMaster;
  }
  /* Resolves a handle of another kind through the object storage. */
  MasterRef(void* handle, uint32_t type) {
    result_ = EcatMasterCreatorAcquireRelatedMaster(handle, type, &handle_, &master_);
    if (result_ != ECAT_S_OK) handle_ = nullptr;
  }
  ~MasterRef() {
    if (handle_ != nullptr) EcatMasterCreatorReleaseMaster(handle_);
  }
  MasterRef(const MasterRef&) = delete;
  MasterRef& operator=(const MasterRef&) = delete;

  EcatResult result() const { return result_; }
  explicit operator bool() const { return result_ == ECAT_S_OK; }
  tagEcatMaster* get() const { return master_; }
  tagEcatMaster* operator->() const { return master_; }
  tagEcatObject* object() const { return static_cast<tagEcatObject*>(handle_); }

 private:
  EcatResult result_ = ECAT_E_INVALIDARG;
  void* handle_ = nullptr;
  tagEcatMaster* master_ = nullptr;
};

/* True while the master is being deleted or the library torn down; blocking
 * waits that hold a master give up when it turns true. */
bool creator_master_closing(const tagEcatObject* hMaster);

}  // namespace ravn

#endif /* __cplusplus */

#endif
