/* The process image embedded in every master: per-direction user and cycle
 * copies, forcing, the snapshot task, the ENI process variable record and the
 * synchronous mailbox wrappers.
 *
 * Contract of the cycle side (the answer parser, the frames, the cycle):
 * - the answer parser writes inputs with EcatProcessImageSetInputs;
 * - frames read outputs with EcatProcessImageGetOutputs (from-cycle flag 1);
 * - the post-read step calls EcatProcessImageUpdateWithForcedOutputs;
 * - the snapshot step, under the image lock, advances the master's snapshot
 *   counter, calls EcatSnapshotProcessTask on the pending request and clears
 *   the request when the task answers anything but 7 (the library's internal
 *   helper does exactly this); a master that stops ends a pending request
 *   with 0x8003 the same way, so a caller never waits on a request that the
 *   cycle has dropped, and the cycle never touches a request whose caller
 *   has left (the caller withdraws it under the same lock).
 * - the cycle counter is the master record's; the cycle writes it with atomic
 *   stores, the image reads it with atomic loads.
 * Every copy between the images takes the image lock, except the frames'
 * reads of the output cycle image: those count themselves in outputFetchers,
 * and a change of that image (under the lock) waits until none is counted.
 * Each copy is bounded by the image size (at most 8192 bytes). */
#ifndef RAVN_MASTER_PROCESS_IMAGE_H
#define RAVN_MASTER_PROCESS_IMAGE_H

#include <stdint.h>

#include "ravn/master/coe.h"
#include "ravn/master/export.h"
#include "ravn/master/osal.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatDescVariable;

#define ECAT_PI_MAX_SIZE 8192u
#define ECAT_PI_LOCK_NAME "ECAT_PROCESS_IMG_CRIT_SECTION"

typedef struct tagEcatProcessImage {
  uint8_t* inputUser;       /* handed to readers, filled from the cycle image when a read starts */
  uint8_t* outputUser;      /* written by writers */
  uint8_t* inputCycle;      /* inputs as last received */
  uint8_t* outputCycle;     /* outputs the cycle sends */
  uint8_t* forcedInputs;    /* forced values, one byte per image byte */
  uint8_t* forcedOutputs;
  uint8_t* inputForceMask;  /* bits set are forced */
  uint8_t* outputForceMask;
  uint8_t inputForcing;     /* some input mask bit is set */
  uint8_t outputForcing;
  uint32_t inputSize;       /* bytes, at most ECAT_PI_MAX_SIZE */
  uint32_t outputSize;
  struct tagEcatMaster* master; /* its cycle counter stamps accesses */
  uint16_t writers;         /* nesting count of started output writes */
  uint16_t readers;         /* nesting count of started input reads */
  uint32_t lastOutputWrite; /* cycle counter stamps */
  uint32_t lastInputRead;
  uint32_t lastOutputFetch;
  uint32_t lastInputUpdate;
  tagEcatCriticalSection* lock; /* ECAT_PI_LOCK_NAME */
  uint32_t outputFetchers;  /* frames reading the output cycle image without the lock */
  uint32_t outputWriters;   /* changes of the output cycle image at work (under the lock) */
} tagEcatProcessImage;

/* Snapshot request: lives on the caller's stack while the cycle samples. */
typedef struct tagEcatSnapshotTask {
  uint32_t direction; /* 1 inputs, else outputs */
  uint32_t bitOffset;
  uint32_t bitSize;
  uint16_t interval;  /* cycles skipped between samples */
  uint32_t sampleCount;
  uint32_t* values32; /* one slot per sample, or NULL */
  uint64_t* values64; /* used when values32 is NULL */
  uint16_t intervalCounter;
  uint32_t samplesTaken;
  uint32_t cycleMark;
  uint32_t result;    /* 7 while running */
} tagEcatSnapshotTask;

/* ENI Variable. Owns name, mappings (when more than one) and comment. */
typedef struct tagEcatVarMapping {
  uint32_t bitOffset;
  uint32_t bitSize;
} tagEcatVarMapping;

#define ECAT_VAR_NAME 0x1u
#define ECAT_VAR_DATATYPE 0x2u
#define ECAT_VAR_BITSIZE 0x8u
#define ECAT_VAR_BITOFFS 0x10u
#define ECAT_VAR_MAPPINGS 0x20u
#define ECAT_VAR_COMMENT 0x10000u

typedef struct tagEcatVariable {
  char* name;
  uint32_t dataType; /* the ENI reader's code */
  uint32_t bitSize;
  uint32_t bitOffset;
  uint32_t mappingCount;
  tagEcatVarMapping* mappings; /* owned array when mappingCount > 1 */
  tagEcatVarMapping mapping;   /* the single entry when mappingCount == 1 */
  char* comment;
  uint32_t presence; /* ECAT_VAR_* */
} tagEcatVariable;

/* ---- image ------------------------------------------------------------------ */
/* Zeroes the record and makes its lock; 0x8001 when the lock cannot be made. */
RAVN_EXPORT EcatResult EcatProcessImageCreate(tagEcatProcessImage* image);
RAVN_EXPORT EcatResult EcatProcessImageDestroy(tagEcatProcessImage* image);
/* 1 when all eight buffers exist zeroed, counts, stamps and forcing cleared;
 * 0 for a size above 8192 or without memory (the image is left as it was). */
RAVN_EXPORT uint8_t EcatProcessImageCreateProcessImage(tagEcatProcessImage* image, uint32_t inputSize,
                                                       uint32_t outputSize);
/* 0, or 0x850A when a size exceeds 8192. */
RAVN_EXPORT EcatResult EcatProcessImageCheckSize(tagEcatProcessImage* image);
/* Frees the buffers, sizes 0; the record stays usable as an empty image. */
RAVN_EXPORT EcatResult EcatProcessImageDeleteProcessImage(tagEcatProcessImage* image);

/* ---- copies: 1 done, 0 refused (range or missing buffer) -------------------- */
RAVN_EXPORT uint8_t EcatProcessImageGetInputs(tagEcatProcessImage* image, uint32_t offset, void* destination,
                                              uint32_t length, uint8_t fromCycle);
RAVN_EXPORT uint8_t EcatProcessImageSetInputs(tagEcatProcessImage* image, uint32_t offset, const void* data,
                                              uint32_t length);
RAVN_EXPORT uint8_t EcatProcessImageGetOutputs(tagEcatProcessImage* image, uint32_t offset, void* destination,
                                               uint32_t length, uint8_t fromCycle);
/* Writes through the mask (NULL: every bit) into the user copy and publishes. */
RAVN_EXPORT uint8_t EcatProcessImageSetOutputs(tagEcatProcessImage* image, uint32_t offset, const uint8_t* values,
                                               const uint8_t* mask, uint32_t length);

/* ---- consistent reads and writes: 0, 0x210 too late, 0x220 too early ------- */
RAVN_EXPORT EcatResult EcatProcessImageStartReadInputs(tagEcatProcessImage* image, uint8_t** buffer,
                                                       uint32_t* size);
RAVN_EXPORT EcatResult EcatProcessImageDoneReadInputs(tagEcatProcessImage* image);
RAVN_EXPORT EcatResult EcatProcessImageStartReadInputsEx(tagEcatProcessImage* image, uint8_t** buffer,
                                                         uint32_t* size);
RAVN_EXPORT EcatResult EcatProcessImageDoneReadInputsEx(tagEcatProcessImage* image);
RAVN_EXPORT EcatResult EcatProcessImageStartWriteOutputs(tagEcatProcessImage* image, uint8_t** buffer,
                                                         uint32_t* size);
/* wait 1 sleeps (lock released) until no other writer is left; without it a
 * done-write under another writer publishes nothing. A writer that never
 * finishes makes a waiting caller wait for ever: that is the caller's bug. */
RAVN_EXPORT EcatResult EcatProcessImageDoneWriteOutputs(tagEcatProcessImage* image, const uint8_t* data,
                                                        uint32_t length, uint8_t wait);
RAVN_EXPORT EcatResult EcatProcessImageStartWriteOutputsEx(tagEcatProcessImage* image, uint8_t** buffer,
                                                           uint32_t* size);
RAVN_EXPORT EcatResult EcatProcessImageDoneWriteOutputsEx(tagEcatProcessImage* image, const uint8_t* data,
                                                          uint32_t length, uint8_t wait);
/* The cycle images themselves: 0x8015 (inputs) and 0x8002 (outputs) for
 * NULL arguments. */
RAVN_EXPORT EcatResult EcatProcessImageReadInputsShadow(tagEcatProcessImage* image, uint8_t** buffer,
                                                        uint32_t* size);
RAVN_EXPORT EcatResult EcatProcessImageReadOutputsShadow(tagEcatProcessImage* image, uint8_t** buffer,
                                                         uint32_t* size);

/* ---- forcing ---------------------------------------------------------------- */
/* bitCount 1..64 at any bit offset; values: (bitCount + 7) / 8 bytes, LSB
 * first. 0; 0x8002 bad count or refused apply; 0x8042 beyond the image. */
RAVN_EXPORT EcatResult EcatProcessImageForceInput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                  const uint8_t* values, uint32_t bitCount);
RAVN_EXPORT EcatResult EcatProcessImageForceOutput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                   const uint8_t* values, uint32_t bitCount);
/* Merges values through the mask (NULL: every bit) into the input cycle image. */
RAVN_EXPORT uint8_t EcatProcessImageForceInputs(tagEcatProcessImage* image, uint32_t offset, const uint8_t* values,
                                                const uint8_t* mask, uint32_t length);
RAVN_EXPORT EcatResult EcatProcessImageSaveForcedValues(tagEcatProcessImage* image, uint32_t offset,
                                                        const uint8_t* values, const uint8_t* mask, uint32_t length,
                                                        uint8_t output);
/* 0; 0x8002 for a count outside 1..64; a range beyond the image does nothing. */
RAVN_EXPORT EcatResult EcatProcessImageUnforceInput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                    uint32_t bitCount);
RAVN_EXPORT EcatResult EcatProcessImageUnforceOutput(tagEcatProcessImage* image, uint32_t bitOffset,
                                                     uint32_t bitCount);
RAVN_EXPORT EcatResult EcatProcessImageUnforceValue(tagEcatProcessImage* image, uint32_t bitOffset,
                                                    uint32_t bitCount, uint8_t output);
/* Copies up to *length mask bytes; *length = the bytes copied. */
RAVN_EXPORT EcatResult EcatProcessImageGetInputsMask(tagEcatProcessImage* image, uint8_t* destination,
                                                     uint32_t* length);
RAVN_EXPORT EcatResult EcatProcessImageGetOutputsMask(tagEcatProcessImage* image, uint8_t* destination,
                                                      uint32_t* length);
RAVN_EXPORT EcatResult EcatProcessImageUpdateWithForcedOutputs(struct tagEcatMaster* master);

/* ---- snapshots ---------------------------------------------------------------- */
/* One cycle's step of a request: 7 continue, 0 finished. Called with the
 * image lock held. */
RAVN_EXPORT EcatResult EcatSnapshotProcessTask(struct tagEcatMaster* master, tagEcatSnapshotTask* task);
/* Posts a request and waits for the cycle to finish it; the wait is bounded
 * to ((interval + 1) * count + 2) cycle times, then 0x8018. 0x8002 for a
 * range beyond the image or a count of 0, 0x8015 without destination,
 * 0x803F while another request is pending. */
RAVN_EXPORT EcatResult EcatSyncGetPIInputsSnapshot(struct tagEcatMaster* master, uint8_t direction,
                                                   uint32_t bitOffset, uint32_t bitSize, uint16_t interval,
                                                   uint32_t count, uint32_t* values);
RAVN_EXPORT EcatResult EcatSyncGetProcessImageSnapshot(struct tagEcatMaster* master, uint8_t direction,
                                                       uint32_t bitOffset, uint32_t bitSize, uint16_t interval,
                                                       uint32_t count, uint64_t* values);

/* ---- ENI variables ------------------------------------------------------------ */
/* NULL without memory; the descriptor stays the reader's. */
RAVN_EXPORT tagEcatVariable* EcatVariableCreate(const struct tagEcatDescVariable* desc);
RAVN_EXPORT void EcatVariableDestroy(tagEcatVariable* variable);

/* ---- synchronous mailbox requests ------------------------------------------------
 * The CoE request record; the mailbox engines fill it and complete it through
 * the confirm functions, the requester waits on its event. */
struct tagEcatCoE;
struct tagEcatMailboxSoE;
struct tagEcatSoECommand;

#define ECAT_MBX_REQUEST_DONE 4u

/* tagEcatCoEObject: ravn/master/coe.h */

/* The SDO-information request records: ravn/master/slave_od.h; the SoE
 * command record: ravn/master/mailbox_soe.h. */
struct tagEcatSlaveODListRequest;
struct tagEcatSlaveODescRequest;
struct tagEcatSlaveOEntryRequest;

/* Forward to the engine while the owner mailbox's state is 3, else 0x8017. */
RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddObject(struct tagEcatCoE* engine, tagEcatCoEObject* request);
RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddSdoODLoadObject(struct tagEcatCoE* engine,
                                                             struct tagEcatSlaveODListRequest* request);
RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddSdoODescriptionObject(struct tagEcatCoE* engine,
                                                                  struct tagEcatSlaveODescRequest* request);
RAVN_EXPORT EcatResult EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(struct tagEcatCoE* engine,
                                                                       struct tagEcatSlaveOEntryRequest* request);
RAVN_EXPORT EcatResult EcatSyncMailBoxSoECommandAdd(struct tagEcatMailboxSoE* engine,
                                                   struct tagEcatSoECommand* command);
/* Completion: status 4, result stored, *length := length, for kind 2 the
 * data pointer stored back, the event set; 0 (0x8015 for NULL). The SDO
 * information confirms: status 4, result, event. */
RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddObject(tagEcatCoEObject* request, EcatResult result,
                                                          uint8_t* data, uint32_t length);
RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddSdoODLoadObject(struct tagEcatSlaveODListRequest* request,
                                                                   EcatResult result);
RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddSdoODescriptionObject(struct tagEcatSlaveODescRequest* request,
                                                                         EcatResult result);
RAVN_EXPORT EcatResult EcatSyncConfirmMailBoxCoEAddSdoOEntryDescriptionObject(struct tagEcatSlaveOEntryRequest* request,
                                                                              EcatResult result);

/* Output clients are not kept: 0, nothing done. */
RAVN_EXPORT EcatResult EcatProcessImageAddOutputClient(void* client);
RAVN_EXPORT EcatResult EcatProcessImageRemoveOutputClient(void* client);

RAVN_EXTERN_C_END

#endif
