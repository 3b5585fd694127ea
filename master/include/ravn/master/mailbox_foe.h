/* FoE: the per-slave file-transfer engine (one transfer at a time) with its
 * mailbox face, called by the slave's mailbox engine in the mailbox task
 * under ECAT_SLAVES_LOCK, and its client face, called in the application's
 * thread. Between the two lies a byte ring; state, counts and ring are
 * shared under the master's ECAT_FOE_LOCK (taken after ECAT_SLAVES_LOCK). */
#ifndef RAVN_MASTER_MAILBOX_FOE_H
#define RAVN_MASTER_MAILBOX_FOE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMailBox;
struct tagEcatCriticalSection;
typedef struct tagEcatMailboxFoE tagEcatMailboxFoE;

/* Access flags of an open. */
#define ECAT_FOE_OPEN_READ 1u
#define ECAT_FOE_OPEN_WRITE 2u
/* Client calls never wait: 9 "Try again" where they would. */
#define ECAT_FOE_OPEN_NOWAIT 4u

/* The state word: bits 0x10 read requested, 0x40 write requested, 0x20 read
 * running, 0x80 write running, 0x01 accepted by the slave, 0x08 finishing,
 * 0x8000 failed. */
#define ECAT_FOE_STATE_IDLE 0x0000u
#define ECAT_FOE_STATE_READ_REQUESTED 0x0010u
#define ECAT_FOE_STATE_READING 0x0021u
#define ECAT_FOE_STATE_READ_LAST_ACK 0x0029u
#define ECAT_FOE_STATE_WRITE_REQUESTED 0x0040u
#define ECAT_FOE_STATE_WRITING 0x0081u
#define ECAT_FOE_STATE_WRITE_CLOSING 0x0089u
#define ECAT_FOE_STATE_FAILED 0x8000u

/* A transfer that waits on the slave longer than this (ms since its last
 * step) fails with 0x8018 "Timeout": the slave stopped answering. Every
 * client call on that transfer (open, read, write, close) answers 0x8018. */
#define ECAT_FOE_TRANSFER_TIMEOUT_MS 10000u

/* FoE error codes (ETG.1000.6). */
typedef enum EcatFoEErrorCode {
  ECAT_FOE_ERR_NOT_DEFINED = 0x8000,
  ECAT_FOE_ERR_NOT_FOUND = 0x8001,
  ECAT_FOE_ERR_ACCESS_DENIED = 0x8002,
  ECAT_FOE_ERR_DISK_FULL = 0x8003,
  ECAT_FOE_ERR_ILLEGAL = 0x8004,
  ECAT_FOE_ERR_PACKET_NUMBER = 0x8005,
  ECAT_FOE_ERR_EXISTS = 0x8006,
  ECAT_FOE_ERR_NO_USER = 0x8007,
  ECAT_FOE_ERR_BOOTSTRAP_ONLY = 0x8008,
  ECAT_FOE_ERR_NOT_BOOTSTRAP = 0x8009,
  ECAT_FOE_ERR_NO_RIGHTS = 0x800A,
  ECAT_FOE_ERR_PROGRAM = 0x800B
} EcatFoEErrorCode;

/* ---- mailbox face ---------------------------------------------------------- */
RAVN_EXPORT tagEcatMailboxFoE* EcatMailboxFoECreate(void);
/* 0x8015 when either is NULL. */
RAVN_EXPORT EcatResult EcatMailboxFoESetOwner(tagEcatMailboxFoE* engine, struct tagEcatMailBox* mailbox);
/* Binds the master's FoE lock slot. */
RAVN_EXPORT EcatResult EcatMailboxFoECritSecInit(tagEcatMailboxFoE* engine, struct tagEcatCriticalSection** lock);
RAVN_EXPORT uint8_t EcatMailboxFoEGetPriority(tagEcatMailboxFoE* engine);
/* body: the room behind the mailbox header; *length in the room, out the
 * built length; *request 0 nothing, 1 read only, 2 send. */
RAVN_EXPORT EcatResult EcatMailboxFoEGetNextCommand(tagEcatMailboxFoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request);
/* telegram from the mailbox header; length the header's length field;
 * spare: the datagram's direction (2: the master's own, confirmed). */
RAVN_EXPORT EcatResult EcatMailBoxFoEParseTelegram(tagEcatMailboxFoE* engine, const uint8_t* telegram,
                                                   uint16_t length, uint16_t spare);
/* Fails a transfer that waited on the slave too long. */
RAVN_EXPORT EcatResult EcatMailboxFoERemoveTimeoutFrames(tagEcatMailboxFoE* engine);
/* force 1 with a poll pending: fails the transfer with 5 "ForceRemove". */
RAVN_EXPORT EcatResult EcatMailboxFoEProcessTimeoutFrames(tagEcatMailboxFoE* engine, uint8_t force);
/* A transition into INIT: a running transfer fails. */
RAVN_EXPORT EcatResult EcatMailboxFoEStop(tagEcatMailboxFoE* engine);
/* 0, or 0x803F while a client waits on the engine's event. */
RAVN_EXPORT EcatResult EcatMailboxFoEDestroy(tagEcatMailboxFoE* engine);

/* ---- protocol object --------------------------------------------------------- */
RAVN_EXPORT EcatResult EcatFoEProtocolOpen(tagEcatMailboxFoE* engine, const uint8_t* request, uint32_t password,
                                           uint32_t packetNumber, const char* name, uint32_t reserved);
RAVN_EXPORT EcatResult EcatFoEProtocolClose(tagEcatMailboxFoE* engine, uint8_t failed, uint32_t code,
                                            const char* text);
RAVN_EXPORT EcatResult EcatFoEProtocolRead(tagEcatMailboxFoE* engine, uint8_t* dst, uint16_t* length,
                                           uint8_t repeat);
RAVN_EXPORT EcatResult EcatFoEProtocolWrite(tagEcatMailboxFoE* engine, const uint8_t* src, uint16_t length,
                                            uint16_t* fill);
/* Records through the owner's error store under location "Mailbox". */
RAVN_EXPORT uint32_t EcatFoESetError(tagEcatMailboxFoE* engine, uint16_t severity, uint16_t counter,
                                     const char* format, ...);

/* ---- client face ------------------------------------------------------------- */
/* 0x803F busy, 0x8027 name above 255 characters, 0x8002 bad access, 0x8001
 * out of memory, 0x8050 refused or failed, 0x8018 the slave did not answer;
 * 0 (or at once with NOWAIT). */
RAVN_EXPORT EcatResult EcatFoEClientOpen(tagEcatMailboxFoE* engine, const char* name, uint32_t password,
                                         uint16_t access);
/* 0x8041 when the transfer failed, 0x8018 when the slave stopped answering. */
RAVN_EXPORT EcatResult EcatFoEClientClose(tagEcatMailboxFoE* engine);
/* *length in the bytes offered, out the bytes taken; 0x8051 not writable,
 * 0x8018 the slave stopped answering. */
RAVN_EXPORT EcatResult EcatFoEClientWrite(tagEcatMailboxFoE* engine, const uint8_t* data, uint32_t* length);
/* *length in the room, out the bytes delivered (0 with result 0: end of
 * file); 0x8052 not readable, 0x8018 the slave stopped answering. */
RAVN_EXPORT EcatResult EcatFoEClientRead(tagEcatMailboxFoE* engine, uint8_t* buffer, uint32_t* length);

RAVN_EXTERN_C_END

#endif
