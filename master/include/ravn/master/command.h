/* Datagram commands: init (kind 0), cyclic (kind 1) and acyclic (kind 2).
 * The record is pure data, laid out as the command work needs it; that work
 * completes the operations, which until then are stand-ins
 * (master/stubs/commands_frames.cpp). */
#ifndef RAVN_MASTER_COMMAND_H
#define RAVN_MASTER_COMMAND_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatError;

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
#define ECAT_CMD_APRD 1u
#define ECAT_CMD_APWR 2u
#define ECAT_CMD_FPRD 4u
#define ECAT_CMD_FPWR 5u
#define ECAT_CMD_BRD 7u
#define ECAT_CMD_BWR 8u
#define ECAT_CMD_LRD 10u
#define ECAT_CMD_LWR 11u
#define ECAT_CMD_LRW 12u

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
  uint16_t wkcErrorCount;
  uint16_t failureCount;
  uint8_t headerCached;
  uint8_t header[ECAT_COMMAND_HEADER_SIZE];
  uint8_t* dataPosition; /* inside the frame last built */
  union {
    tagEcatInitCommandPart init; /* kinds 0 and 2 */
    tagEcatCyclicCommandPart cyclic;
  } u;
} tagEcatCommand;

RAVN_EXPORT tagEcatCommand* EcatCommandCreate(void);
RAVN_EXPORT tagEcatCommand* EcatCommandCyclicCreate(void);
/* Does not look at the reference count. */
RAVN_EXPORT void EcatCommandDestroy(tagEcatCommand* command);

RAVN_EXTERN_C_END

#endif
