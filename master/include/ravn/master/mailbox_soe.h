/* Servo drive profile over EtherCAT: the command record callers fill and the
 * engine of a slave mailbox that sends it and keeps the drive's
 * notifications and emergencies until a caller takes them.
 *
 * A command record belongs to its caller; once queued (7) the engine uses
 * it until it completes: result word, callback, then event. */
#ifndef RAVN_MASTER_MAILBOX_SOE_H
#define RAVN_MASTER_MAILBOX_SOE_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMailBox;
struct tagEcatSyncEvent;
struct tagEcatIniParams;

/* Results of SoE commands. */
#define ECAT_SOE_RESULT_NOT_SUPPORTED 0x8310u
#define ECAT_SOE_RESULT_ERROR 0x8311u         /* error bit in the answer; code stored */
#define ECAT_SOE_RESULT_HEADER 0x8312u        /* not buildable or not parseable */
#define ECAT_SOE_RESULT_FRAGMENT_LEFT 0x8313u /* fragment sequence broken */

/* Command types. */
#define ECAT_SOE_CMD_READ 0u
#define ECAT_SOE_CMD_WRITE 1u
#define ECAT_SOE_CMD_PROCEDURE 2u /* sent as a write */
#define ECAT_SOE_CMD_ABORT 3u
#define ECAT_SOE_CMD_NOTIFICATION 4u /* take one */
#define ECAT_SOE_CMD_EMERGENCY 5u    /* take one */

struct tagEcatSoECommand;
typedef void (*EcatSoECommandCallback)(struct tagEcatSoECommand* command, void* user);

typedef struct tagEcatSoECommand {
  uint32_t type; /* ECAT_SOE_CMD_* */
  union {
    struct {
      uint8_t driveNo;
      uint8_t* elementFlags; /* in: asked for, out: answered */
      uint16_t idn;
      uint8_t* data;
      uint32_t* length; /* in: room, out: bytes received */
      uint16_t* errorCode;
    } read;
    struct { /* write and procedure command */
      uint8_t driveNo;
      uint8_t* elementFlags;
      uint16_t idn;
      const uint8_t* data;
      uint32_t length;
      uint16_t* errorCode;
    } write;
    struct {
      uint8_t driveNo;
      uint8_t* elementFlags;
      uint16_t idn;
      uint16_t errorCode; /* the code to send */
    } abort;
    struct {
      uint8_t* driveNo;
      uint8_t* elementFlags;
      uint16_t* idn;
      uint16_t* data; /* the notification's two bytes */
    } notification;
    struct {
      uint8_t* driveNo;
      uint8_t* elementFlags;
      uint16_t* idn;
      uint8_t* data;
      uint32_t* length; /* in: room, out: bytes stored */
    } emergency;
  } u;
  uint32_t timeoutMs; /* 0: the engine's default; at most 2^31 - 1 */
  EcatResult* result; /* required */
  struct tagEcatSyncEvent* event; /* NULL: takes (4, 5) are synchronous */
  EcatSoECommandCallback callback; /* may be NULL */
  void* user;
} tagEcatSoECommand;

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || offsetof(tagEcatSoECommand, timeoutMs) == 56, "time-out");
static_assert(sizeof(void*) != 8 || sizeof(tagEcatSoECommand) == 96, "SoE command record");
#endif

typedef struct tagEcatMailboxSoE tagEcatMailboxSoE;
struct tagEcatMailboxSoEInitCmd;

/* Ring sizes "MailboxSoECmdTxQueueSize", "MailboxSoECmdRxNotyfyQueueSize",
 * "MailboxSoECmdRxEmergencyQueueSize" (0: 16), time-out "MailboxSoETimeoutMs"
 * (0: 1000 ms). NULL when out of memory. */
RAVN_EXPORT tagEcatMailboxSoE* EcatMailboxSoECreate(const struct tagEcatIniParams* params);
RAVN_EXPORT EcatResult EcatMailboxSoESetOwner(tagEcatMailboxSoE* engine, struct tagEcatMailBox* mailbox);
/* Readers and running commands complete with 0x8003; then frees the engine. */
RAVN_EXPORT void EcatMailboxSoEDestroy(tagEcatMailboxSoE* engine);
/* 7 when queued (types 4 and 5 without event: the result word); 0x801B
 * bootstrap, 0x8002 bad record or time-out, 0x8001 ring full, 0x803F a
 * reader with an event is registered, 0x8017 the master's mailbox does not
 * run. */
RAVN_EXPORT EcatResult EcatMailboxSoECommandAdd(tagEcatMailboxSoE* engine, tagEcatSoECommand* command);
RAVN_EXPORT uint8_t EcatMailboxSoEGetPriority(tagEcatMailboxSoE* engine);
/* body: behind the mailbox header; length in: room, out: built; request 3,
 * or 0 while an answer is awaited (the mailbox polls); 0x8003 when idle. */
RAVN_EXPORT EcatResult EcatMailboxSoEGetNextCommand(tagEcatMailboxSoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request);
/* body: the SoE header; length: the mailbox header's length field. */
RAVN_EXPORT EcatResult EcatMailBoxSoEParseTelegram(tagEcatMailboxSoE* engine, uint8_t* body, uint16_t length,
                                                   uint16_t valid);
RAVN_EXPORT EcatResult EcatMailboxSoERemoveTimeoutData(tagEcatMailboxSoE* engine);
RAVN_EXPORT EcatResult EcatMailboxSoEProcessTimeoutData(tagEcatMailboxSoE* engine, uint8_t force);
/* An ENI write (opcode 3); 7 when queued. */
RAVN_EXPORT EcatResult EcatMailBoxSoEAddInitObject(tagEcatMailboxSoE* engine, struct tagEcatMailboxSoEInitCmd* command,
                                                   uint16_t position);
RAVN_EXPORT uint8_t EcatMailBoxSoEIsInitObject(tagEcatMailboxSoE* engine);
RAVN_EXPORT void EcatMailBoxSoEAddInitObjectCallback(tagEcatSoECommand* command, void* context);
RAVN_EXPORT uint8_t EcatSoESetError(tagEcatMailboxSoE* engine, uint16_t severity, uint16_t counter,
                                    const char* format, ...);

/* Event of a slave information telegram: (fixed address | code << 16,
 * code | IDN << 16, element flags | drive << 8). */
#define ECAT_EVENT_SOE_SLAVE_INFO 0x200d0001u

RAVN_EXTERN_C_END

#endif
