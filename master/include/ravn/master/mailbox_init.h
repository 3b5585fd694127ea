/* Mailbox init commands: the CoE, EoE, AoE and SoE work that the ENI gives a
 * slave for its state transitions, kept in the slave's mailbox, handed to the
 * protocol engines when the slave's transition unit runs a transition, and
 * the record of which of them failed.
 *
 * The loader builds the records (create, set-params, add); the mailbox owns
 * them once added and frees them with itself. Arming and queueing come from
 * the worker; completion reports from the mailbox task under
 * ECAT_SLAVES_LOCK. After loading only the run states and results change. */
#ifndef RAVN_MASTER_MAILBOX_INIT_H
#define RAVN_MASTER_MAILBOX_INIT_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMailBox;
struct tagEcatDescCanInitCmd;
struct tagEcatDescEoEInitCmd;
struct tagEcatDescAoEInitCmd;
struct tagEcatDescSoEInitCmd;

/* Transition codes: source state << 8 | target state (1 INIT, 2 PREOP,
 * 3 BOOT, 4 SAFEOP, 8 OP). */
#define ECAT_TRANSITION_IP 0x0102u
#define ECAT_TRANSITION_IB 0x0103u
#define ECAT_TRANSITION_PI 0x0201u
#define ECAT_TRANSITION_BI 0x0301u
#define ECAT_TRANSITION_PS 0x0204u
#define ECAT_TRANSITION_SI 0x0401u
#define ECAT_TRANSITION_SP 0x0402u
#define ECAT_TRANSITION_SO 0x0408u
#define ECAT_TRANSITION_OI 0x0801u
#define ECAT_TRANSITION_OP 0x0802u
#define ECAT_TRANSITION_OS 0x0804u
#define ECAT_TRANSITION_II 0x0101u
#define ECAT_TRANSITION_PP 0x0202u
#define ECAT_TRANSITION_SS 0x0404u

#define ECAT_MAILBOX_INIT_MAX_TRANSITIONS 16u
#define ECAT_MAILBOX_INIT_MAX_DATA 1486u

/* Results of a transition entry. */
#define ECAT_MAILBOX_INIT_RESULT_NONE 0u
#define ECAT_MAILBOX_INIT_RESULT_FAILED 1u
#define ECAT_MAILBOX_INIT_RESULT_BLOCKED 5u

/* Presence flags of the records (the ENI descriptors' bits). */
#define ECAT_MAILBOX_INIT_HAS_TRANSITIONS 0x1u
#define ECAT_MAILBOX_INIT_HAS_COMMENT 0x2u
#define ECAT_MAILBOX_INIT_HAS_TIMEOUT 0x10u /* EoE: the type */
#define ECAT_MAILBOX_INIT_HAS_CCS 0x20u     /* EoE: the data */
#define ECAT_MAILBOX_INIT_HAS_INDEX 0x40u
#define ECAT_MAILBOX_INIT_HAS_SUBINDEX 0x80u
#define ECAT_MAILBOX_INIT_HAS_DATA 0x100u /* CoE, AoE, SoE */
#define ECAT_MAILBOX_INIT_HAS_EOE_DATA 0x20u
#define ECAT_MAILBOX_INIT_HAS_OPCODE 0x200u
#define ECAT_MAILBOX_INIT_HAS_DRIVE 0x400u
#define ECAT_MAILBOX_INIT_HAS_IDN 0x800u
#define ECAT_MAILBOX_INIT_HAS_ELEMENTS 0x1000u
#define ECAT_MAILBOX_INIT_HAS_ATTRIBUTE 0x2000u

/* Run states. */
#define ECAT_MAILBOX_INIT_PENDING 0u
#define ECAT_MAILBOX_INIT_HANDED_OVER 1u

typedef struct tagEcatMailboxInitCmdTransition {
  uint32_t transition;
  uint16_t result; /* ECAT_MAILBOX_INIT_RESULT_* */
  uint16_t spare;
} tagEcatMailboxInitCmdTransition;

/* One CoE, EoE or AoE init command. The record owns comment and data. */
typedef struct tagEcatMailboxInitCmd {
  tagEcatMailboxInitCmdTransition transitions[ECAT_MAILBOX_INIT_MAX_TRANSITIONS];
  uint8_t transitionCount;
  char* comment;
  union {
    uint16_t timeoutMs; /* CoE, AoE */
    uint8_t eoeType;    /* EoE: 2 unless the ENI gives one */
  };
  uint8_t specifier; /* CoE: 1 download, 2 upload, 5 and 6 complete access */
  uint16_t index;    /* CoE */
  uint16_t subIndex; /* CoE: the low byte is used */
  uint8_t* data;
  uint16_t dataLength;
  uint8_t disabled; /* CoE */
  uint32_t flags;   /* ECAT_MAILBOX_INIT_HAS_* */
  uint8_t runState; /* ECAT_MAILBOX_INIT_PENDING / _HANDED_OVER */
} tagEcatMailboxInitCmd;

/* One SoE init command. The record owns comment and data. */
typedef struct tagEcatMailboxSoEInitCmd {
  tagEcatMailboxInitCmdTransition transitions[ECAT_MAILBOX_INIT_MAX_TRANSITIONS];
  uint8_t transitionCount;
  char* comment;
  uint16_t timeoutMs;
  uint8_t* data;
  uint16_t dataLength;
  uint8_t opCode;
  uint8_t driveNo;
  uint16_t idn;
  uint8_t elements;
  uint16_t attribute;
  uint32_t flags;
  uint8_t runState;
  /* The write the SoE engine sends for it while queued, and its answers. */
  tagEcatSoECommand command;
  uint8_t answeredElements;
  uint16_t errorCode;
  EcatResult result;
} tagEcatMailboxSoEInitCmd;

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(tagEcatMailboxInitCmd) == 176, "init command record");
#endif

/* ---- set-up (the loader) ------------------------------------------------------ */
/* A zeroed record; NULL when out of memory. */
RAVN_EXPORT tagEcatMailboxInitCmd* EcatMailboxCoEInitCmdCreate(void);
RAVN_EXPORT tagEcatMailboxInitCmd* EcatMailboxEoEInitCmdCreate(void);
RAVN_EXPORT tagEcatMailboxInitCmd* EcatMailboxAoEInitCmdCreate(void);
RAVN_EXPORT tagEcatMailboxSoEInitCmd* EcatMailboxSoEInitCmdCreate(void);
/* Copies the ENI description; 0 (a comment or data that cannot be copied
 * stays absent). A disabled CoE command keeps nothing but that flag. */
RAVN_EXPORT EcatResult EcatMailboxCoEInitCmdSetParams(tagEcatMailboxInitCmd* command,
                                                      const struct tagEcatDescCanInitCmd* desc);
RAVN_EXPORT EcatResult EcatMailboxEoEInitCmdSetParams(tagEcatMailboxInitCmd* command,
                                                      const struct tagEcatDescEoEInitCmd* desc);
RAVN_EXPORT EcatResult EcatMailboxAoEInitCmdSetParams(tagEcatMailboxInitCmd* command,
                                                      const struct tagEcatDescAoEInitCmd* desc);
RAVN_EXPORT EcatResult EcatMailboxSoEInitCmdSetParams(tagEcatMailboxSoEInitCmd* command,
                                                      const struct tagEcatDescSoEInitCmd* desc);
/* Appends to the protocol's list, which then owns the record; 0x8001 leaves
 * list and record as they were (the caller still owns the record). */
RAVN_EXPORT EcatResult EcatMailboxAddCoEInitCmd(struct tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* command);
RAVN_EXPORT EcatResult EcatMailboxAddEoEInitCmd(struct tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* command);
RAVN_EXPORT EcatResult EcatMailboxAddAoEInitCmd(struct tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* command);
RAVN_EXPORT EcatResult EcatMailboxAddSoEInitCmd(struct tagEcatMailBox* mailbox, tagEcatMailboxSoEInitCmd* command);
/* Frees data, comment and record; 0x8015 for NULL. */
RAVN_EXPORT EcatResult EcatMailboxCoECmdDestroy(tagEcatMailboxInitCmd* command);
RAVN_EXPORT EcatResult EcatMailboxEoECmdDestroy(tagEcatMailboxInitCmd* command);
RAVN_EXPORT EcatResult EcatMailboxAoECmdDestroy(tagEcatMailboxInitCmd* command);
RAVN_EXPORT EcatResult EcatMailboxSoECmdDestroy(tagEcatMailboxSoEInitCmd* command);

/* ---- transitions (the slave's transition unit) ----------------------------------- */
/* Arms the commands of a transition; 0. */
RAVN_EXPORT EcatResult EcatMailboxPrepareTransition(struct tagEcatMailBox* mailbox, uint16_t transition);
/* Queues the armed commands on their engines: the last queue result, 2 when
 * none was made. The mailbox state then tells whether the transition waits
 * (1), failed (2) or goes on. */
RAVN_EXPORT EcatResult EcatMailboxAddNextTransitionCmd(struct tagEcatMailBox* mailbox, uint16_t transition);

/* ---- results (the protocol engines, the slave) ------------------------------------ */
/* Records an init command's result for the slave's current transition and
 * posts event 0x10070004; 0x8003 for an unknown protocol, position or
 * transition (nothing recorded). type: 3 CoE, 2 EoE, 1 AoE, 5 SoE. */
RAVN_EXPORT EcatResult EcatMailboxSetInitCmdState(struct tagEcatMailBox* mailbox, uint8_t type, uint16_t position,
                                                  uint16_t result);
/* mode 0 first failure, 1 next, 2 clear all. kind: 2 CoE, 3 EoE, 5 AoE,
 * 7 SoE; 0x8003 when no further failure is recorded. */
RAVN_EXPORT EcatResult EcatMailboxGetFailInitCmdState(struct tagEcatMailBox* mailbox, uint8_t mode, uint16_t* kind,
                                                      uint16_t* position, uint16_t* result, uint16_t* transition);

/* The event posted by every recorded result: (fixed address, kind << 16 |
 * position, result) with kinds 1 CoE, 2 EoE, 3 AoE, 5 SoE. */
#define ECAT_EVENT_MAILBOX_INIT_CMD 0x10070004u

RAVN_EXTERN_C_END

#endif
