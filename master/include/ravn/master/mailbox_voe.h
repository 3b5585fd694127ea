/* VoE: the per-slave vendor-telegram engine. It sends telegrams the
 * application queues (the data stay the caller's until confirmed) and hands
 * every VoE telegram of the slave, and every confirmation, to one callback.
 *
 * Every engine call runs under the master's ECAT_SLAVES_LOCK; the callback
 * runs in the mailbox task with that lock held, so it copies what it needs
 * and never waits for a thread that takes the lock. */
#ifndef RAVN_MASTER_MAILBOX_VOE_H
#define RAVN_MASTER_MAILBOX_VOE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMailBox;
typedef struct tagEcatMailboxVoE tagEcatMailboxVoE;

/* VoE header behind the mailbox header: u32 vendor id, u16 vendor type. */
#define ECAT_VOE_HEADER_SIZE 6u
/* Send ring entries; one stays free, so 15 wait at most. */
#define ECAT_VOE_RING_SIZE 16u
/* A time-out of 0 from the caller. */
#define ECAT_VOE_DEFAULT_TIMEOUT_MS 1000u

#define ECAT_VOE_DIRECTION_RECEIVED 0u
#define ECAT_VOE_DIRECTION_CONFIRMED 1u

/* What the callback is told, built on the stack for each call. */
#pragma pack(push, 1)
typedef struct tagEcatVoENotification {
  uint16_t fixedAddress;
  uint32_t vendorId;
  uint16_t vendorType;
  uint64_t user;      /* the entry's for a confirmation, 0 for received data */
  uint32_t direction; /* ECAT_VOE_DIRECTION_* */
  uint16_t length;
  const uint8_t* data; /* received data: valid only during the call */
  EcatResult result;   /* 0, or 0x8018 for a send that timed out */
} tagEcatVoENotification;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(tagEcatVoENotification) == 34, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, vendorId) == 2, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, vendorType) == 6, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, user) == 8, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, direction) == 16, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, length) == 20, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, data) == 22, "VoE notification record");
static_assert(__builtin_offsetof(tagEcatVoENotification, result) == 30, "VoE notification record");
#endif

typedef void (*EcatVoECallback)(tagEcatVoENotification* notification);

RAVN_EXPORT tagEcatMailboxVoE* EcatMailboxVoECreate(void);
RAVN_EXPORT EcatResult EcatMailboxVoESetOwner(tagEcatMailboxVoE* engine, struct tagEcatMailBox* mailbox);
/* Frees the engine only: queued entries are not confirmed (the forced
 * time-out pass at mailbox close did). */
RAVN_EXPORT void EcatMailboxVoEDestroy(tagEcatMailboxVoE* engine);
RAVN_EXPORT EcatResult EcatMailboxVoESetCallBackHandler(tagEcatMailboxVoE* engine, EcatVoECallback callback);
/* 7 queued with a callback, 0 without; 0x801B bootstrap mode or mailbox not
 * open; 0x8002 NULL data, a length above the send length - 12, or a
 * time-out below 0; 0x8001 with 15 queued. */
RAVN_EXPORT EcatResult EcatMailBoxVoEAddWriteData(tagEcatMailboxVoE* engine, uint32_t vendorId, uint16_t vendorType,
                                                  uint64_t user, uint16_t length, const uint8_t* data,
                                                  int32_t timeoutMs);
RAVN_EXPORT uint8_t EcatMailboxVoEGetPriority(tagEcatMailboxVoE* engine);
/* 2 when nothing is queued. */
RAVN_EXPORT EcatResult EcatMailboxVoEGetNextCommand(tagEcatMailboxVoE* engine, uint8_t* body, uint16_t* length,
                                                    uint32_t* request);
/* direction 2: the master's own telegram came back confirmed. Always 0. */
RAVN_EXPORT EcatResult EcatMailBoxVoEParseTelegram(tagEcatMailboxVoE* engine, const uint8_t* telegram,
                                                   uint32_t direction);
RAVN_EXPORT EcatResult EcatMailboxVoECompleteRemove(tagEcatMailboxVoE* engine, uint64_t result);
RAVN_EXPORT EcatResult EcatMailboxVoERemoveTimeoutData(tagEcatMailboxVoE* engine);
RAVN_EXPORT EcatResult EcatMailboxVoEProcessTimeoutData(tagEcatMailboxVoE* engine, uint8_t force);
/* Records under location 0x1000; 0 without an error store. */
RAVN_EXPORT uint32_t EcatVoESetError(tagEcatMailboxVoE* engine, uint16_t severity, uint16_t level,
                                     const char* format, ...);

RAVN_EXTERN_C_END

#endif
