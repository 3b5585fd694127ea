/* Mailbox requests: asynchronous CoE SDO transfers and SoE commands. The
 * application creates a request for one slave, writes it, does other work,
 * waits for it (or for whichever of its requests finishes first), reads the
 * answer and destroys it.
 *
 * Every entry runs with the master's lock "ECAT_MB_REQUESTS" held by its
 * caller; a wait releases it while it blocks. The caller owns a request
 * from creation to destroy; the master's pending list refers to it while a
 * write is outstanding. A request that a thread waits for cannot be
 * destroyed (0x803F). */
#ifndef RAVN_MASTER_MAILBOX_REQUESTS_H
#define RAVN_MASTER_MAILBOX_REQUESTS_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
typedef struct tagEcatMailboxRequest tagEcatMailboxRequest;

#define ECAT_MAILBOX_REQUEST_COE 3u
#define ECAT_MAILBOX_REQUEST_SOE 5u
#define ECAT_MAILBOX_REQUEST_DEFAULT_TIMEOUT_MS 5000u
#define ECAT_MAILBOX_WAIT_FOREVER 0xFFFFFFFFu

/* SoE command types. */
#define ECAT_SOE_REQUEST_READ 0u
#define ECAT_SOE_REQUEST_WRITE 1u
#define ECAT_SOE_REQUEST_PROCEDURE 2u
#define ECAT_SOE_REQUEST_ABORT 3u
#define ECAT_SOE_REQUEST_NOTIFICATION 4u
#define ECAT_SOE_REQUEST_EMERGENCY 5u

/* kind: 1 download, 2 upload, 5 and 6 complete access; the 64-bit argument
 * is not used. 0x8002 null master, no slaves or unknown address, 0x8007 not
 * configured, 0x8001 out of memory. */
RAVN_EXPORT EcatResult EcatMailboxRequestCoERequestCreate(struct tagEcatMaster* master, uint16_t fixedAddress,
                                                          uint16_t index, uint8_t subIndex, uint8_t kind,
                                                          uint64_t unused, tagEcatMailboxRequest** request);
/* As CoE; 0x8002 for a type above 5 or a read without size. */
RAVN_EXPORT EcatResult EcatMailboxRequestSoERequestCreate(struct tagEcatMaster* master, uint16_t fixedAddress,
                                                          uint8_t driveNo, uint8_t type, uint8_t elementFlags,
                                                          uint16_t idn, uint16_t errorCode, uint32_t size,
                                                          tagEcatMailboxRequest** request);
/* 0x803F while a write is in progress. */
RAVN_EXPORT EcatResult EcatMailboxRequestSetTimeout(struct tagEcatMaster* master, tagEcatMailboxRequest* request,
                                                    uint32_t timeoutMs);
/* 7 when queued (then wait for it); another result finishes the request at
 * once. 0x8007 not configured, 0x803A not started, 0x803B too many pending,
 * 0x803F written before, 0x8002 data of another length than the request's
 * buffer, 0x8606 no event. A write refused by its protocol (an error after
 * the event was made) leaves the request to be destroyed. */
RAVN_EXPORT EcatResult EcatMailboxRequestWrite(struct tagEcatMaster* master, tagEcatMailboxRequest* request,
                                               const uint8_t* data, uint32_t length, uint32_t* written);
/* 9 while bytes remain, 0 at the end; 0x8002 size 0 or never written,
 * 0x803F still pending, else the request's error. */
RAVN_EXPORT EcatResult EcatMailboxRequestRead(struct tagEcatMaster* master, tagEcatMailboxRequest* request,
                                              uint8_t* buffer, uint32_t size, uint32_t* read);
/* *request given: wait for it; NULL: for the first of the pending ones to
 * finish, stored in *request. timeoutMs 0 tests, 0xFFFFFFFF waits for ever.
 * 0 with *result the request's result; 0x8018 on time-out (still pending),
 * 0x8015 not pending, 0x8007, 0x803A. */
RAVN_EXPORT EcatResult EcatMailboxRequestWait(struct tagEcatMaster* master, tagEcatMailboxRequest** request,
                                              uint32_t timeoutMs, EcatResult* result);
/* 0; a pending request is freed once it finished. 0x803F while a thread
 * waits for it. */
RAVN_EXPORT EcatResult EcatMailboxRequestDestroy(struct tagEcatMaster* master, tagEcatMailboxRequest* request);
/* The SoE fields; 0x8002 for a CoE request, 0x8015 for a null output. */
RAVN_EXPORT EcatResult EcatMailboxRequestSoEGetElementFlags(struct tagEcatMaster* master,
                                                            tagEcatMailboxRequest* request, uint8_t* flags);
RAVN_EXPORT EcatResult EcatMailboxRequestSoEGetIDN(struct tagEcatMaster* master, tagEcatMailboxRequest* request,
                                                   uint16_t* idn);
RAVN_EXPORT EcatResult EcatMailboxRequestSoEGetErrorCode(struct tagEcatMaster* master,
                                                         tagEcatMailboxRequest* request, uint16_t* errorCode);
RAVN_EXPORT EcatResult EcatMailboxRequestSoEGetDriveNumber(struct tagEcatMaster* master,
                                                           tagEcatMailboxRequest* request, uint8_t* driveNo);
/* The protocol halves of write and completion. */
RAVN_EXPORT EcatResult EcatMailboxRequestCoEWrite(struct tagEcatMaster* master, tagEcatMailboxRequest* request,
                                                  const uint8_t* data, uint32_t length, uint32_t* written);
RAVN_EXPORT EcatResult EcatMailboxRequestSoEWrite(struct tagEcatMaster* master, tagEcatMailboxRequest* request,
                                                  const uint8_t* data, uint32_t length, uint32_t* written);
RAVN_EXPORT EcatResult EcatMailboxRequestCoEWaitRequestComplete(struct tagEcatMaster* master,
                                                                tagEcatMailboxRequest* request);
RAVN_EXPORT EcatResult EcatMailboxRequestSoEWaitRequestComplete(struct tagEcatMaster* master,
                                                                tagEcatMailboxRequest* request);

RAVN_EXTERN_C_END

#endif
