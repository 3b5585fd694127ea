/* Datagram commands: init (kind 0, ENI InitCmd and IdentifyCmd), cyclic
 * (kind 1, ENI cyclic Cmd) and acyclic (kind 2, made at run time). One
 * record serves every user: the loader, the send queues, the answer parser,
 * the state machine, the scheduler and the mailbox protocols. It is a C
 * layout; the wire layout of its datagram is in frame.h.
 *
 * Names other texts give these fields:
 *   reference count ...................... refCount (changed atomically)
 *   direction mark (1 read, 2 write) ..... direction
 *   rebuild mark ......................... rebuild (header written anew)
 *   16-bit index within its container .... containerIndex
 *   working counter of the last answer ... u.init.receivedWkc (acyclic)
 *   tolerance ............................ u.cyclic.maxErrors
 *   miss counter ......................... failureCount
 *   error count .......................... wkcErrorCount
 *   process-data-error-reported mark ..... pdErrorReported
 *   position of its frame in the list .... framePosition
 *   its own position ..................... commandPosition
 *   external-data flag ................... ECAT_INITCMD_BORROWED_DATA */
#ifndef RAVN_MASTER_COMMAND_H
#define RAVN_MASTER_COMMAND_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatError;
struct tagEcatMaster;
struct tagEcatSlave;
struct tagEcatDescInitCmd;
struct tagEcatDescCyclicCmd;

#define ECAT_COMMAND_KIND_INIT 0u
#define ECAT_COMMAND_KIND_CYCLIC 1u
#define ECAT_COMMAND_KIND_ACYCLIC 2u
#define ECAT_COMMAND_KIND_NONE 0xFFFFFFFFu
#define ECAT_COMMAND_OWNER_MASTER 0xFFFFu

#define ECAT_COMMAND_MAX_TRANSITIONS 16u
#define ECAT_COMMAND_MAX_STATES 4u
#define ECAT_COMMAND_INLINE_DATA 8u
#define ECAT_COMMAND_INLINE_DEFAULT 4u
#define ECAT_COMMAND_HEADER_SIZE 10u

/* EtherCAT command codes the master itself looks at. */
#define ECAT_CMD_NOP 0u
#define ECAT_CMD_APRD 1u
#define ECAT_CMD_APWR 2u
#define ECAT_CMD_APRW 3u
#define ECAT_CMD_FPRD 4u
#define ECAT_CMD_FPWR 5u
#define ECAT_CMD_FPRW 6u
#define ECAT_CMD_BRD 7u
#define ECAT_CMD_BWR 8u
#define ECAT_CMD_BRW 9u
#define ECAT_CMD_LRD 10u
#define ECAT_CMD_LWR 11u
#define ECAT_CMD_LRW 12u
#define ECAT_CMD_ARMW 13u
#define ECAT_CMD_FRMW 14u

/* Direction mark of mailbox pieces. */
#define ECAT_COMMAND_DIRECTION_READ 1u
#define ECAT_COMMAND_DIRECTION_WRITE 2u

/* Tolerance of a cyclic command without MaxErrors. */
#define ECAT_COMMAND_DEFAULT_MAX_ERRORS 3u

/* Presence bits of the init and acyclic part. */
#define ECAT_INITCMD_TRANSITION 0x1u
#define ECAT_INITCMD_BEFORESLAVE 0x2u
#define ECAT_INITCMD_COMMENT 0x4u
#define ECAT_INITCMD_REQUIRES 0x8u
#define ECAT_INITCMD_CMD 0x10u
#define ECAT_INITCMD_IDX 0x20u
#define ECAT_INITCMD_ADDR 0x40u
#define ECAT_INITCMD_ADP 0x80u
#define ECAT_INITCMD_ADO 0x100u
#define ECAT_INITCMD_DATA 0x200u
#define ECAT_INITCMD_DATALENGTH 0x400u
#define ECAT_INITCMD_VALIDATE_DATA 0x800u
#define ECAT_INITCMD_VALIDATE_MASK 0x1000u
#define ECAT_INITCMD_VALIDATE_TIMEOUT 0x2000u
#define ECAT_INITCMD_CNT 0x10000u
#define ECAT_INITCMD_RETRIES 0x20000u
#define ECAT_INITCMD_BORROWED_DATA 0x100000u
#define ECAT_INITCMD_LENGTH_ONLY 0x200000u

/* Presence bits of the cyclic part. */
#define ECAT_CYCCMD_STATE 0x1u
#define ECAT_CYCCMD_COMMENT 0x2u
#define ECAT_CYCCMD_CMD 0x10u
#define ECAT_CYCCMD_ADDR 0x20u
#define ECAT_CYCCMD_ADP 0x40u
#define ECAT_CYCCMD_ADO 0x80u
#define ECAT_CYCCMD_DATALENGTH 0x100u
#define ECAT_CYCCMD_CNT 0x200u
#define ECAT_CYCCMD_MAXERRORS 0x400u
#define ECAT_CYCCMD_INPUTOFFS 0x1000u
#define ECAT_CYCCMD_OUTPUTOFFS 0x2000u
#define ECAT_CYCCMD_INPUT_DEFAULT 0x4000u
#define ECAT_CYCCMD_OUTPUT_DEFAULT 0x8000u
#define ECAT_CYCCMD_INPUT_MASK 0x10000u
#define ECAT_CYCCMD_OUTPUT_MASK 0x20000u
#define ECAT_CYCCMD_OWNERS 0x40000u

/* Four address bytes as stored: a logical address, or ADP then ADO. */
typedef union tagEcatCommandAddress {
  uint32_t logical;
  struct {
    uint16_t adp;
    uint16_t ado;
  } phys;
} tagEcatCommandAddress;

typedef struct tagEcatCommandTransition {
  uint32_t transition; /* (from << 8) | to */
  uint16_t error;
} tagEcatCommandTransition;

/* An owned buffer that keeps short contents inline. */
typedef struct tagEcatCommandBuffer {
  uint8_t* data; /* points at `inline_` for short contents */
  uint32_t length;
  uint32_t capacity;
  uint8_t inline_[ECAT_COMMAND_INLINE_DATA];
} tagEcatCommandBuffer;

typedef struct tagEcatInitCommandPart {
  tagEcatCommandTransition transitions[ECAT_COMMAND_MAX_TRANSITIONS];
  uint8_t transitionCount;
  uint8_t errorCursor;
  uint8_t beforeSlave;
  char* comment;
  uint8_t requirement; /* 1 "frame", 2 "cycle" */
  uint8_t cmd;
  uint8_t idx;
  tagEcatCommandAddress address;
  tagEcatCommandBuffer data;
  tagEcatCommandBuffer validateData;
  tagEcatCommandBuffer validateMask;
  uint32_t validateTimeoutMs;
  uint16_t cnt; /* expected; the received value of an acyclic command after parsing */
  uint16_t retries;
  uint16_t receivedWkc;
  uint32_t presence;
} tagEcatInitCommandPart;

typedef struct tagEcatCyclicCommandPart {
  uint32_t states[ECAT_COMMAND_MAX_STATES];
  uint8_t stateCount;
  uint8_t stateMask;
  char* comment;
  uint8_t cmd;
  tagEcatCommandAddress address;
  uint32_t dataLength;
  uint16_t cnt;
  uint16_t maxErrors;
  uint32_t inputOffset;  /* bytes in the input image */
  uint32_t outputOffset; /* bytes in the output image */
  uint8_t* inputDefault;
  uint8_t* inputMask;
  uint8_t* inputMasked; /* working buffer for the masked result */
  uint32_t inputDefaultLength;
  uint8_t inputInline[3][ECAT_COMMAND_INLINE_DEFAULT];
  uint8_t* outputDefault;
  uint8_t* outputMask;
  uint32_t outputDefaultLength;
  uint8_t outputInline[2][ECAT_COMMAND_INLINE_DEFAULT];
  uint16_t* owners; /* OwnerPhysAddr, borrowed from the loader */
  uint16_t ownerCount;
  uint32_t presence;
} tagEcatCyclicCommandPart;

typedef struct tagEcatCommand {
  uint32_t refCount;
  uint32_t kind;
  uint16_t owner; /* slave index, ECAT_COMMAND_OWNER_MASTER for the master's own */
  uint16_t containerIndex;
  struct tagEcatError* error;
  uint16_t wkcErrorCount; /* cyclic: consecutive wrong working counters */
  uint16_t failureCount;  /* cyclic: consecutive missed answers */
  uint8_t headerCached;
  uint8_t header[ECAT_COMMAND_HEADER_SIZE];
  uint8_t* dataPosition; /* inside the frame last built */
  uint8_t direction;     /* ECAT_COMMAND_DIRECTION_*, 0 none */
  uint8_t rebuild;       /* set when the length changed behind the cached header */
  uint8_t pdErrorReported;
  uint16_t framePosition;   /* of its frame in the master's frame list */
  uint16_t commandPosition; /* in that frame */
  union {
    tagEcatInitCommandPart init; /* kinds 0 and 2 */
    tagEcatCyclicCommandPart cyclic;
  } u;
} tagEcatCommand;

/* A zeroed record: reference count 1, kind none (cyclic for the second),
 * owner the master; NULL without memory. */
RAVN_EXPORT tagEcatCommand* EcatCommandCreate(void);
RAVN_EXPORT tagEcatCommand* EcatCommandCyclicCreate(void);
/* Frees the kind's buffers and the record whatever the reference count says;
 * holders that share a command drop their reference instead. */
RAVN_EXPORT void EcatCommandDestroy(tagEcatCommand* command);

/* Filling from ENI descriptors. The presence word is rebuilt from the
 * descriptor's; a field whose buffer cannot be allocated stays absent.
 * 0, or 0x8015 for a NULL argument. The init fill takes the kind of the
 * command as it is (0 or 2) and makes a command of no kind an init one. */
RAVN_EXPORT EcatResult EcatCommandInitSetParams(tagEcatCommand* command, const struct tagEcatDescInitCmd* desc);
RAVN_EXPORT EcatResult EcatCommandCyclicSetParams(tagEcatCommand* command, const struct tagEcatDescCyclicCmd* desc);
/* Every present field of another init or acyclic command except Cnt. */
RAVN_EXPORT EcatResult EcatCommandInitCopyParams(tagEcatCommand* command, const tagEcatCommand* source);

/* 1 when the record is complete enough to be sent, else 0. The cyclic check
 * also gives MaxErrors its default. */
RAVN_EXPORT uint8_t EcatCommandInitVerifyParams(const tagEcatCommand* command);
RAVN_EXPORT uint8_t EcatCommandCyclicVerifyParams(tagEcatCommand* command);
RAVN_EXPORT uint8_t EcatCommandInitIsAvaliableTransition(const tagEcatCommand* command, uint32_t transition);
/* 1 without owner list, or when a listed slave is in a state of the
 * command's state mask; 0 otherwise (also with no slaves). */
RAVN_EXPORT uint8_t EcatCommandCyclicIsOwnerOnline(const tagEcatCommand* command, uint16_t slaveCount,
                                                    struct tagEcatSlave* const* slaves);

/* Writes the datagram (12 + n bytes) at `buffer`: 1 written, 0 when `room`
 * is too small or an argument is NULL. */
RAVN_EXPORT uint8_t EcatCommandBuildEthercatTelegram(tagEcatCommand* command, struct tagEcatMaster* master,
                                                     uint8_t frameIndex, uint8_t* buffer, uint32_t room,
                                                     uint32_t* outLength, uint8_t last);
RAVN_EXPORT uint8_t EcatCommandInitBuildEthercatTelegram(tagEcatCommand* command, struct tagEcatMaster* master,
                                                         uint8_t frameIndex, uint8_t* buffer, uint32_t room,
                                                         uint32_t* outLength, uint8_t last);
RAVN_EXPORT uint8_t EcatCommandCyclicBuildEthercatTelegram(tagEcatCommand* command, struct tagEcatMaster* master,
                                                           uint8_t frameIndex, uint8_t* buffer, uint32_t room,
                                                           uint32_t* outLength, uint8_t last);

/* Checks one answered datagram: its 10-byte header, `dataLength` data bytes
 * and working counter. 0, or 0x8016, 0x801A, 0x8037, 0x8038 with a message
 * in the command's error store. */
RAVN_EXPORT EcatResult EcatCommandValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                           const uint8_t* data, uint16_t dataLength, uint16_t wkc);
RAVN_EXPORT EcatResult EcatCommandInitValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                               const uint8_t* data, uint16_t dataLength,
                                                               uint16_t wkc);
RAVN_EXPORT EcatResult EcatCommandAcyclicValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                                  const uint8_t* data, uint16_t dataLength,
                                                                  uint16_t wkc);
RAVN_EXPORT EcatResult EcatCommandCyclicValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                                 const uint8_t* data, uint16_t dataLength,
                                                                 uint16_t wkc);

/* The comment, or NULL. */
RAVN_EXPORT const char* EcatCommandGetComment(const tagEcatCommand* command);
/* A message into the command's error store (location command); 0 without
 * a store, else the store's answer. */
RAVN_EXPORT uint32_t EcatCommandSetError(tagEcatCommand* command, uint16_t severity, uint16_t code,
                                         const char* format, ...);

/* Per-transition errors of init commands: 0, or 0x8003 when the command does
 * not list the transition (GetNext: when no error is left). */
RAVN_EXPORT EcatResult EcatCommandInitSetError(tagEcatCommand* command, uint32_t transition, uint16_t error);
RAVN_EXPORT EcatResult EcatCommandInitGetNextError(tagEcatCommand* command, uint32_t* transition, uint16_t* error);
RAVN_EXPORT EcatResult EcatCommandInitResetError(tagEcatCommand* command);
RAVN_EXPORT EcatResult EcatCommandInitCleanupErrors(tagEcatCommand* command);

RAVN_EXTERN_C_END

#endif
