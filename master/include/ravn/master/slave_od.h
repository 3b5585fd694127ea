/* Slave object dictionaries: the per-slave cache of what the CoE SDO
 * information service tells (object list, object and entry descriptions),
 * the complete-access images laid out from it, the SDO-information requests
 * of the CoE engine, and the master's object-dictionary calls.
 *
 * The cache functions and the engine run under ECAT_SLAVES_LOCK; the
 * master's calls take ECAT_MASTER_LOCK_EX around each step and wait for a
 * request's event outside it. A cache is not meant for two callers at once. */
#ifndef RAVN_MASTER_SLAVE_OD_H
#define RAVN_MASTER_SLAVE_OD_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatSlave;
struct tagEcatSyncEvent;
typedef struct tagEcatCoE tagEcatCoE;
typedef struct tagEcatCoEQueued tagEcatCoEQueued;

/* Value-info flags of an entry. */
#define ECAT_OD_VALUEINFO_UNIT 0x08u
#define ECAT_OD_VALUEINFO_DEFAULT 0x10u
#define ECAT_OD_VALUEINFO_MINIMUM 0x20u
#define ECAT_OD_VALUEINFO_MAXIMUM 0x40u
/* Object access: read and write in PREOP, SAFEOP, OP. */
#define ECAT_OD_ACCESS_READ 0x0007u
#define ECAT_OD_ACCESS_WRITE 0x0038u
/* An entry without a place in an image. */
#define ECAT_OD_UNPLACED 0xFFFFFFFFu

#pragma pack(push, 1)
/* One entry (subindex). Name and value buffers are owned by the entry. */
typedef struct tagEcatSlaveOEntryDesc {
  char* name; /* NULL until the description arrived */
  uint8_t valueInfo;
  uint16_t dataType;
  uint16_t bitLength;
  uint16_t access;
  uint16_t unitType16;   /* low 16 bits of unitType */
  uint8_t* defaultValue; /* ceil(bitLength / 8) bytes each, present with their flag */
  uint8_t* maximumValue;
  uint8_t* minimumValue;
  uint32_t readOffset; /* bit offsets in the images, ECAT_OD_UNPLACED when not placed */
  uint32_t writeOffset;
  uint32_t unitType;
} tagEcatSlaveOEntryDesc;

/* One object. For a maximum subindex of 0 `entries.single` is the only
 * entry (entryCount 1), else `entries.array` is indexed by subindex. */
typedef struct tagEcatSlaveODesc {
  uint8_t maxSubIndex;
  uint8_t objectCode;
  char* name; /* owned; NULL until the description arrived */
  uint16_t entryCount;
  union {
    tagEcatSlaveOEntryDesc** array;
    tagEcatSlaveOEntryDesc* single;
  } entries;
  uint16_t readSize; /* the read image has 2 spare bytes beyond it */
  uint8_t* readImage;
  uint16_t writeSize;
  uint8_t* writeImage;
  uint8_t slaveEntries; /* subindex 0 as uploaded by the preparation */
} tagEcatSlaveODesc;

/* The cache of one slave and OD list type. */
typedef struct tagEcatSlaveOD {
  uint16_t slave; /* index in the master's slave list */
  uint16_t listType;
  uint16_t* indexes; /* NULL until loaded */
  uint16_t count;
  uint16_t useCount;
  tagEcatSlaveODesc** descriptions; /* parallel to indexes */
} tagEcatSlaveOD;

/* Requester records of the three SDO-information requests: a head as long
 * as tagEcatCoEObject's fields before its time-out, then the same tail. */
typedef struct tagEcatSlaveODListRequest {
  tagEcatSlaveOD* od;
  uint8_t reserved[18];
  uint32_t timeoutMs;
  uint8_t status; /* ECAT_COE_REQUEST_DONE once finished */
  EcatResult result;
  struct tagEcatSyncEvent* event;
} tagEcatSlaveODListRequest;

typedef struct tagEcatSlaveODescRequest {
  uint16_t index;
  tagEcatSlaveODesc* description; /* written by the cache */
  uint8_t reserved[16];
  uint32_t timeoutMs;
  uint8_t status;
  EcatResult result;
  struct tagEcatSyncEvent* event;
} tagEcatSlaveODescRequest;

typedef struct tagEcatSlaveOEntryRequest {
  uint16_t index;
  uint8_t subIndex;
  uint8_t valueInfo;              /* the optional parts asked for */
  tagEcatSlaveOEntryDesc* entry; /* written by the cache */
  uint8_t reserved[14];
  uint32_t timeoutMs;
  uint8_t status;
  EcatResult result;
  struct tagEcatSyncEvent* event;
} tagEcatSlaveOEntryRequest;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(tagEcatSlaveOEntryDesc) == 53, "entry description record");
static_assert(sizeof(tagEcatSlaveODesc) == 41, "object description record");
static_assert(sizeof(tagEcatSlaveOD) == 24, "object dictionary record");
static_assert(__builtin_offsetof(tagEcatSlaveOD, indexes) == 4, "object dictionary record");
static_assert(__builtin_offsetof(tagEcatSlaveOD, descriptions) == 16, "object dictionary record");
static_assert(sizeof(tagEcatSlaveODListRequest) == 43, "OD list request");
static_assert(sizeof(tagEcatSlaveODescRequest) == 43, "object description request");
static_assert(sizeof(tagEcatSlaveOEntryRequest) == 43, "entry description request");
static_assert(__builtin_offsetof(tagEcatSlaveODescRequest, description) == 2, "object description request");
static_assert(__builtin_offsetof(tagEcatSlaveOEntryRequest, entry) == 4, "entry description request");
static_assert(__builtin_offsetof(tagEcatSlaveODListRequest, timeoutMs) == 26, "request tail");
static_assert(__builtin_offsetof(tagEcatSlaveODescRequest, timeoutMs) == 26, "request tail");
static_assert(__builtin_offsetof(tagEcatSlaveOEntryRequest, timeoutMs) == 26, "request tail");
static_assert(__builtin_offsetof(tagEcatSlaveOEntryRequest, status) == 30, "request tail");
static_assert(__builtin_offsetof(tagEcatSlaveOEntryRequest, result) == 31, "request tail");
static_assert(__builtin_offsetof(tagEcatSlaveOEntryRequest, event) == 35, "request tail");
#endif

/* ---- the CoE engine's SDO-information requests -------------------------------------
 * 7 when queued (completed once through the matching confirm), 0x801B in
 * bootstrap mode, 0x8001 when 31 objects wait. */
RAVN_EXPORT EcatResult EcatMailBoxCoEAddSdoODLoadObject(tagEcatCoE* engine, tagEcatSlaveODListRequest* request);
RAVN_EXPORT EcatResult EcatMailBoxCoEAddSdoODescriptionObject(tagEcatCoE* engine,
                                                              tagEcatSlaveODescRequest* request);
RAVN_EXPORT EcatResult EcatMailBoxCoEAddSdoOEntryDescriptionObject(tagEcatCoE* engine,
                                                                   tagEcatSlaveOEntryRequest* request);
/* Write the request from the mailbox header on (*length: the service data);
 * 0x8003 for a NULL object. */
RAVN_EXPORT EcatResult EcatCoEMasterODListBuild(tagEcatCoE* engine, uint8_t* telegram, tagEcatCoEQueued* object,
                                                uint16_t* length);
RAVN_EXPORT EcatResult EcatCoEMasterODescriptionBuild(tagEcatCoE* engine, uint8_t* telegram,
                                                      tagEcatCoEQueued* object, uint16_t* length);
RAVN_EXPORT EcatResult EcatCoEMasterOEntryDescriptionBuild(tagEcatCoE* engine, uint8_t* telegram,
                                                           tagEcatCoEQueued* object, uint16_t* length);
/* own: 1 for the master's request come back written, 0 for an answer. */
RAVN_EXPORT EcatResult EcatCoEMasterODListParse(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength,
                                                uint16_t wkc, tagEcatCoEQueued* object, int8_t own);
RAVN_EXPORT EcatResult EcatCoEMasterODescriptionParse(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength,
                                                      uint16_t wkc, tagEcatCoEQueued* object, int8_t own);
RAVN_EXPORT EcatResult EcatCoEMasterOEntryDescriptionParse(tagEcatCoE* engine, uint8_t* telegram,
                                                           uint16_t areaLength, uint16_t wkc,
                                                           tagEcatCoEQueued* object, int8_t own);

/* ---- the cache --------------------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatSlaveODCreate(uint16_t slave, uint16_t listType, tagEcatSlaveOD** od);
/* release 0: nothing; else everything the cache holds and the cache. 0. */
RAVN_EXPORT EcatResult EcatSlaveODDestroy(tagEcatSlaveOD* od, uint8_t release);
RAVN_EXPORT EcatResult EcatSlaveODGetIndexArr(struct tagEcatSlave* slave, tagEcatSlaveODListRequest* request);
RAVN_EXPORT EcatResult EcatSlaveODGetObjectDescription(struct tagEcatSlave* slave, tagEcatSlaveOD* od,
                                                       tagEcatSlaveODescRequest* request);
RAVN_EXPORT EcatResult EcatSlaveODGetObjectEntryDescription(struct tagEcatSlave* slave, tagEcatSlaveOD* od,
                                                            tagEcatSlaveOEntryRequest* request);
RAVN_EXPORT EcatResult EcatSlaveOEntryDescCreate(tagEcatSlaveOEntryDesc** entry);
/* Frees the entry's values and name, not the entry. */
RAVN_EXPORT EcatResult EcatSlaveOEntryDescDestroy(tagEcatSlaveOEntryDesc* entry);
RAVN_EXPORT EcatResult EcatSlaveODEntryDescriptionsDestroy(tagEcatSlaveODesc* description);
RAVN_EXPORT EcatResult EcatSlaveODescDestroy(tagEcatSlaveODesc* description);
RAVN_EXPORT EcatResult EcatSlaveODPrepareCABuffers(tagEcatSlaveODesc* description, uint8_t entries);
RAVN_EXPORT EcatResult EcatSlaveODGetCAValue(tagEcatSlaveODesc* description, uint8_t subIndex, uint8_t* data,
                                             uint16_t* length);
RAVN_EXPORT EcatResult EcatSlaveODSetCDValue(tagEcatSlaveODesc* description, uint8_t subIndex,
                                             const uint8_t* data);
/* Bit copies, least significant bit first. */
RAVN_EXPORT EcatResult CAGetValue(const uint8_t* image, uint8_t* out, uint16_t bits, uint32_t bitOffset);
RAVN_EXPORT EcatResult CASetValue(uint8_t* image, const uint8_t* in, uint16_t bits, uint32_t bitOffset);

/* ---- the master's calls ------------------------------------------------------------ */
RAVN_EXPORT EcatResult EcatMasterSlaveODCreate(struct tagEcatMaster* master, uint16_t slave, uint16_t listType,
                                               tagEcatSlaveOD** od);
RAVN_EXPORT EcatResult EcatMasterSlaveODDestroy(struct tagEcatMaster* master, tagEcatSlaveOD* od);
RAVN_EXPORT EcatResult EcatMasterSlaveODGetIndexes(struct tagEcatMaster* master, uint16_t slave,
                                                   tagEcatSlaveODListRequest* request);
RAVN_EXPORT EcatResult EcatMasterSlaveODGetObjectDescription(struct tagEcatMaster* master, uint16_t slave,
                                                             tagEcatSlaveOD* od, tagEcatSlaveODescRequest* request);
RAVN_EXPORT EcatResult EcatMasterSlaveODGetObjectEntryDescription(struct tagEcatMaster* master, uint16_t slave,
                                                                  tagEcatSlaveOD* od,
                                                                  tagEcatSlaveOEntryRequest* request);
RAVN_EXPORT EcatResult EcatMasterSlaveODPrepareObjectForCA(struct tagEcatMaster* master, tagEcatSlaveOD* od,
                                                           uint16_t index, uint8_t* entries);
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCAUploadRequest(struct tagEcatMaster* master, tagEcatSlaveOD* od,
                                                              uint16_t index);
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCADownloadRequest(struct tagEcatMaster* master, tagEcatSlaveOD* od,
                                                                uint16_t index);
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCAGetValue(struct tagEcatMaster* master, tagEcatSlaveOD* od,
                                                         uint16_t index, uint8_t subIndex, uint8_t* data,
                                                         uint16_t* size);
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCASetValue(struct tagEcatMaster* master, tagEcatSlaveOD* od,
                                                         uint16_t index, uint8_t subIndex, const uint8_t* data);

RAVN_EXTERN_C_END

#endif
