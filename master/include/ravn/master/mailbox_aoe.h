/* ADS over EtherCAT: the command record callers fill, the engine of a slave
 * mailbox that sends it, and the AoE object-dictionary driver's address.
 *
 * A command record belongs to its caller; once queued (7) the engine uses
 * it until it completes: result word, callback, then event. The callback
 * runs in the mailbox task and may free the record. */
#ifndef RAVN_MASTER_MAILBOX_AOE_H
#define RAVN_MASTER_MAILBOX_AOE_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"
#include "ravn/master/records.h" /* tagEcatMailboxAoENetId */

RAVN_EXTERN_C_BEGIN

struct tagEcatMailBox;
struct tagEcatMaster;
struct tagEcatSyncEvent;
struct tagEcatIniParams;

/* Results of AoE commands. */
#define ECAT_AOE_RESULT_ERROR_CODE 0x8300u /* error code in the answer's header */
#define ECAT_AOE_RESULT_ADS 0x8301u        /* ADS result not 0 */
#define ECAT_AOE_RESULT_HEADER 0x8302u     /* not buildable or not parseable */
#define ECAT_AOE_RESULT_NOT_SUPPORTED 0x8303u

/* ADS command ids. */
#define ECAT_AOE_CMD_READ 2u
#define ECAT_AOE_CMD_WRITE 3u
#define ECAT_AOE_CMD_WRITE_CONTROL 5u
#define ECAT_AOE_CMD_READ_WRITE 9u
#define ECAT_AOE_CMD_FRAGMENT 0x0902u

struct tagEcatAoECommand;
typedef void (*EcatAoECommandCallback)(struct tagEcatAoECommand* command, void* user);

typedef struct tagEcatAoECommand {
  tagEcatMailboxAoENetId* targetNetId;
  uint16_t targetPort;
  tagEcatMailboxAoENetId* sourceNetId;
  uint16_t sourcePort;
  uint32_t commandId;   /* ECAT_AOE_CMD_* */
  uint32_t indexGroup;  /* WriteControl: ADS state in the low 16 bits */
  uint32_t indexOffset; /* WriteControl: device state in the low 16 bits */
  uint32_t* readLength; /* in: room of data, out: bytes received */
  uint32_t writeLength;
  uint8_t* data; /* write data out, read data in */
  uint32_t* amsError;  /* may be NULL */
  uint32_t* adsResult; /* may be NULL */
  uint32_t timeoutMs;  /* 0: the engine's default; at most 2^31 - 1 */
  EcatResult* result;
  struct tagEcatSyncEvent* event; /* may be NULL */
  EcatAoECommandCallback callback; /* may be NULL */
  void* user;
} tagEcatAoECommand;

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, sourceNetId) == 16, "source net id");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, commandId) == 28, "command id");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, readLength) == 40, "read length");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, writeLength) == 48, "write length");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, data) == 56, "data");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, timeoutMs) == 80, "time-out");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, result) == 88, "result");
static_assert(sizeof(void*) != 8 || offsetof(tagEcatAoECommand, event) == 96, "event");
static_assert(sizeof(void*) != 8 || sizeof(tagEcatAoECommand) == 120, "AoE command record");
#endif

/* The address an AoE dictionary is opened with; the caller's, used by
 * reference while the handle lives. */
typedef struct tagEcatAoEODAddress {
  uint16_t slave; /* position in the master's slave list */
  tagEcatMailboxAoENetId* targetNetId;
  uint16_t targetPort;
  tagEcatMailboxAoENetId* sourceNetId;
  uint16_t sourcePort;
} tagEcatAoEODAddress;

typedef struct tagEcatMailboxAoE tagEcatMailboxAoE;

/* ---- the engine (one per slave mailbox listing AoE) ------------------------------ */
/* Queue size "MailboxAoECmdQueueSize" (0: 256), time-out "MailboxAoETimeoutMs"
 * (0: 1000 ms). NULL when out of memory. */
RAVN_EXPORT tagEcatMailboxAoE* EcatMailboxAoECreate(const struct tagEcatIniParams* params);
RAVN_EXPORT EcatResult EcatMailboxAoESetOwner(tagEcatMailboxAoE* engine, struct tagEcatMailBox* mailbox);
/* Completes every entry still running with 0x8003, then frees the engine. */
RAVN_EXPORT void EcatMailboxAoEDestroy(tagEcatMailboxAoE* engine);
/* 7 when queued; 0x801B bootstrap, 0x8015 missing pointers, 0x8002 bad
 * command or time-out, 0x8001 queue full, 0x803F no free command number,
 * 0x8017 the master's mailbox does not run. */
RAVN_EXPORT EcatResult EcatMailboxAoECommandAdd(tagEcatMailboxAoE* engine, tagEcatAoECommand* command);
RAVN_EXPORT uint8_t EcatMailboxAoEGetPriority(tagEcatMailboxAoE* engine);
/* body: behind the mailbox header; length in: room, out: built; request:
 * 2 write, 3 write and read back, 0 nothing (0 while an answer is awaited:
 * the mailbox polls; 0x8003 when idle). */
RAVN_EXPORT EcatResult EcatMailboxAoEGetNextCommand(tagEcatMailboxAoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request);
/* body: the AoE header; length: the mailbox header's length field. */
RAVN_EXPORT EcatResult EcatMailBoxAoEParseTelegram(tagEcatMailboxAoE* engine, uint8_t* body, uint16_t length,
                                                   uint16_t valid);
RAVN_EXPORT EcatResult EcatMailboxAoERemoveTimeoutData(tagEcatMailboxAoE* engine);
RAVN_EXPORT EcatResult EcatMailboxAoEProcessTimeoutData(tagEcatMailboxAoE* engine, uint8_t force);
/* A whole AoE Write request of at least 50 bytes from the ENI; 7 when queued. */
RAVN_EXPORT EcatResult EcatMailBoxAoEAddInitObject(tagEcatMailboxAoE* engine, uint32_t timeoutMs, uint32_t length,
                                                   const uint8_t* data, uint16_t position);
RAVN_EXPORT uint8_t EcatMailBoxAoEIsInitObject(tagEcatMailboxAoE* engine);
RAVN_EXPORT void EcatMailBoxAoEAddInitObjectCallback(tagEcatAoECommand* command, void* context);
RAVN_EXPORT uint8_t EcatAoESetError(tagEcatMailboxAoE* engine, uint16_t severity, uint16_t counter,
                                    const char* format, ...);

/* ---- the dictionary driver (kind 2) --------------------------------------------- */
RAVN_EXPORT EcatResult EcatAoEODDriverInit(struct tagEcatMaster* master);

RAVN_EXTERN_C_END

#endif
