/* CoE: the SDO request record, the per-slave CoE engine (SDO transfers,
 * aborts, emergencies) and the master's CoE entry.
 *
 * Every engine function runs under the master's ECAT_SLAVES_LOCK: the
 * mailbox task for priority, next telegram, parsing and time-outs, API
 * threads for queueing. A queued request completes exactly once through
 * EcatSyncConfirmMailBoxCoEAddObject; its requester waits on the record's
 * event outside the lock. */
#ifndef RAVN_MASTER_COE_H
#define RAVN_MASTER_COE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatMailBox;
struct tagEcatSyncEvent;
typedef struct tagEcatCoE tagEcatCoE;

/* Kinds of a CoE object: bit 0 download, bit 1 upload; 5 and 6 complete access. */
typedef enum EcatCoECommandType {
  ECAT_COE_SDO_DOWNLOAD = 1,
  ECAT_COE_SDO_UPLOAD = 2,
  ECAT_COE_SDO_CA_DOWNLOAD = 5,
  ECAT_COE_SDO_CA_UPLOAD = 6,
  ECAT_COE_SDO_INFO_OD_LIST = 16,
  ECAT_COE_SDO_INFO_OD_DESCRIPTION = 32,
  ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION = 64
} EcatCoECommandType;

#define ECAT_COE_REQUEST_DONE 4u

/* One SDO transfer as a caller queues it; the caller owns the record, the
 * length word and the buffer. Byte-packed. For an upload without buffer
 * (kind 2, data NULL) the engine allocates one of the announced size with
 * EcatMalloc and stores it here at completion; the caller frees it with
 * EcatFree. */
#pragma pack(push, 1)
typedef struct tagEcatCoEObject {
  uint16_t slave; /* index in the master's slave list */
  uint16_t index;
  uint8_t subIndex;
  uint8_t kind;      /* EcatCoECommandType: 1, 2, 5 or 6 */
  uint32_t* length;  /* in: bytes to download or asked for; out: bytes transferred */
  uint8_t* data;     /* download data, or the upload buffer (may be NULL for kind 2) */
  uint32_t capacity; /* of the upload buffer */
  uint32_t timeoutMs;
  uint8_t status; /* ECAT_COE_REQUEST_DONE once finished */
  EcatResult result;
  struct tagEcatSyncEvent* event;
} tagEcatCoEObject;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(tagEcatCoEObject) == 43, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, length) == 6, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, data) == 14, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, capacity) == 22, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, timeoutMs) == 26, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, status) == 30, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, result) == 31, "CoE object record");
static_assert(__builtin_offsetof(tagEcatCoEObject, event) == 35, "CoE object record");
#endif

/* One stored emergency of a slave (the error register is not kept). */
typedef struct tagEcatEmgMessage {
  uint16_t errorCode;
  uint8_t data[5]; /* telegram bytes 11-15 */
  uint64_t timeNs; /* monotonic time of arrival */
} tagEcatEmgMessage;

#define ECAT_SLAVE_EMG_CAPACITY 64u

/* ---- the engine -------------------------------------------------------------- */
RAVN_EXPORT tagEcatCoE* EcatMailboxCoECreate(void);
RAVN_EXPORT EcatResult EcatMailboxCoESetOwner(tagEcatCoE* engine, struct tagEcatMailBox* mailbox);
/* Frees the engine; queued requesters are not confirmed (the time-out pass
 * with force 1 confirms them before a mailbox goes). */
RAVN_EXPORT void EcatMailboxCoEDestroy(tagEcatCoE* engine);

/* 7 when queued; 0x801B bootstrap mode, 0x8015 a download without data or a
 * NULL length pointer, 0x8002 complete access above subindex 1 or a download
 * above 65,534 bytes, 0x803B when 31 objects wait. */
RAVN_EXPORT EcatResult EcatMailBoxCoEAddObject(tagEcatCoE* engine, tagEcatCoEObject* request);
/* An init command's transfer; 0, or 0x8001 when 7 wait. */
RAVN_EXPORT EcatResult EcatMailBoxCoEAddInitObject(tagEcatCoE* engine, uint16_t index, uint8_t subIndex,
                                                   uint8_t kind, int32_t timeoutMs, uint32_t length,
                                                   const uint8_t* data, uint16_t position);
RAVN_EXPORT uint8_t EcatMailBoxCoEIsInitObject(tagEcatCoE* engine);

/* The protocol-engine contract of the mailbox engine. */
RAVN_EXPORT uint8_t EcatMailboxCoEGetPriority(tagEcatCoE* engine);
RAVN_EXPORT EcatResult EcatMailboxCoEGetNextCommand(tagEcatCoE* engine, uint8_t* telegram, uint16_t* room,
                                                    uint32_t* request);
RAVN_EXPORT EcatResult EcatMailBoxCoEParseTelegram(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength,
                                                   uint16_t wkc, int8_t own);
RAVN_EXPORT EcatResult EcatMailboxCoERemoveTimeoutObjects(tagEcatCoE* engine, int8_t force);
RAVN_EXPORT EcatResult EcatMailboxCoEProcessTimeoutObjects(tagEcatCoE* engine, uint8_t force);
/* Finishes the head object of ring 1 (init) or 2 (application). */
RAVN_EXPORT EcatResult EcatMailboxCoECompleteRemove(tagEcatCoE* engine, uint32_t ring, EcatResult result);

/* The engine's queued object, opaque outside the engine. */
typedef struct tagEcatCoEQueued tagEcatCoEQueued;
RAVN_EXPORT tagEcatCoEQueued* EcatMailboxCoEGetActiveBuffer(tagEcatCoE* engine);
RAVN_EXPORT uint16_t EcatMailboxCoEGetIndex(const tagEcatCoEQueued* object);
RAVN_EXPORT uint8_t EcatMailboxCoEGetSubIndex(const tagEcatCoEQueued* object);
RAVN_EXPORT const char* EcatMailboxCoEGetCommandTypeName(const tagEcatCoEQueued* object);
/* Records in the error store under location 0x1000; the store's result
 * (low 8 bits), 0 without a store. */
RAVN_EXPORT uint8_t EcatCoESetError(tagEcatCoE* engine, uint16_t severity, uint16_t level, const char* format, ...);

/* Builds and parses of the SDO transfers; the telegram starts at the mailbox
 * header, room is the active send length - 6 (out: the service data built). */
RAVN_EXPORT EcatResult EcatCoEMasterDownloadBuild(tagEcatCoE* engine, uint8_t* telegram, tagEcatCoEQueued* object,
                                                  uint16_t* room);
RAVN_EXPORT EcatResult EcatCoEMasterUploadBuild(tagEcatCoE* engine, uint8_t* telegram, tagEcatCoEQueued* object,
                                                uint16_t* room);
RAVN_EXPORT EcatResult EcatCoEMasterDownloadParse(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength,
                                                  uint16_t wkc, tagEcatCoEQueued* object, int8_t own);
RAVN_EXPORT EcatResult EcatCoEMasterUploadParse(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength,
                                                uint16_t wkc, tagEcatCoEQueued* object, int8_t own);

/* ---- aborts and emergencies ------------------------------------------------------ */
RAVN_EXPORT EcatResult EcatCoEMasterAbortParse(tagEcatCoE* engine, uint8_t* telegram, uint16_t areaLength,
                                               uint16_t wkc, tagEcatCoEQueued* object, uint64_t own);
RAVN_EXPORT EcatResult EcatCoEMasterEmergencyMessageParse(tagEcatCoE* engine, uint8_t* telegram,
                                                          uint16_t areaLength, int16_t service,
                                                          tagEcatCoEQueued* object, int8_t own);
/* Writes the abort request from the CoE header on; *length 10. */
RAVN_EXPORT EcatResult EcatCoEMasterAbortBuild(uint8_t* coe, uint16_t index, uint8_t subIndex, uint32_t code,
                                               uint16_t* length);
/* The "unsupported access" answer to a slave-initiated SDO request; 0x8003
 * when the telegram (from its mailbox header) is not one. */
RAVN_EXPORT EcatResult EcatCoEMasterAbortAnswerBuild(const uint8_t* telegram, uint8_t* coe, uint16_t* length);

/* ---- the master's entry ------------------------------------------------------------ */
/* 7 when queued: the caller waits for the record's event. 0x8017 master not
 * started, 0x800A slave number not below the slave count, 0x8032 no
 * mailbox, 0x8033 no CoE, 0x801B mailbox not open, else the engine's error. */
RAVN_EXPORT EcatResult EcatMasterAddCoEObject(struct tagEcatMaster* master, tagEcatCoEObject* request);

RAVN_EXTERN_C_END

#endif
