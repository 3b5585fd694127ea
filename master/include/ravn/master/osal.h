/* OS abstraction of the card library: memory, files, critical sections,
 * auto-reset events, fixed-size message queues, time and a few stubs. */
#ifndef RAVN_MASTER_OSAL_H
#define RAVN_MASTER_OSAL_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>

#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatDriver;
struct tagEcatIniParams;

/* ---- memory (plain heap, no pool) ---------------------------------------- */
RAVN_EXPORT void* EcatMalloc(uint32_t size);
RAVN_EXPORT void* EcatMallocEx(uint32_t size);
RAVN_EXPORT void EcatFree(void* p);
RAVN_EXPORT void EcatFreeEx(void* p);
RAVN_EXPORT void* EcatRealloc(void* p, uint32_t size);
RAVN_EXPORT void* EcatReallocEx(void* p, uint32_t size);
RAVN_EXPORT void EcatInitMemoryPool(void);
RAVN_EXPORT void EcatDestroyMemoryPool(void);
RAVN_EXPORT void EcatFreeMemoryPool(void);

/* ---- files: the handle is a standard I/O stream (FILE*) ------------------- */
RAVN_EXPORT void* EcatGenericFileOpen(const char* path, const char* mode);
RAVN_EXPORT int EcatGenericFileClose(void* file);
RAVN_EXPORT int EcatGenericFileFlush(void* file);
RAVN_EXPORT int EcatGenericFileRemove(const char* path);
RAVN_EXPORT uint32_t EcatGenericFileRead(void* file, void* buffer, uint32_t size);
RAVN_EXPORT uint32_t EcatGenericFileWrite(void* file, const void* buffer, uint32_t size);
RAVN_EXPORT long EcatGenericFileGetSize(void* file);
RAVN_EXPORT int EcatGenericFileSetPos(void* file, uint32_t offset);
RAVN_EXPORT long EcatGenericFileGetPos(void* file);

/* ---- critical sections ----------------------------------------------------
 * Recursive, process-private, no priority inheritance. While `ignore` is 1,
 * enter, try-enter and leave do nothing. `name` points at the caller's text.
 * The library also makes plain sections for locks that are never taken
 * twice by one thread: not recursive, and without the held count. */
typedef struct tagEcatCriticalSection {
    pthread_mutex_t mutex;
    uint32_t ignore;
    const char* name;
    uint32_t held; /* enter levels not yet left; delete keeps a held section */
    uintptr_t owner; /* the holding thread while held is not 0 */
    uint32_t plain; /* 1: plain section */
} tagEcatCriticalSection;

RAVN_EXPORT void EcatInitializeCriticalSection(tagEcatCriticalSection** section, const char* name);
RAVN_EXPORT void EcatDeleteCriticalSection(tagEcatCriticalSection* section);
RAVN_EXPORT void EcatEnterCriticalSection(tagEcatCriticalSection* section);
RAVN_EXPORT void EcatLeaveCriticalSection(tagEcatCriticalSection* section);
/* 1 when taken or ignored, 0 when busy or failed. */
RAVN_EXPORT uint8_t EcatTryEnterCriticalSection(tagEcatCriticalSection* section);
RAVN_EXPORT void EcatIgnoreCriticalSection(tagEcatCriticalSection* section, uint8_t flag);

/* ---- auto-reset events ----------------------------------------------------
 * Waits are in ns (0 = no limit) and answer 0x8018 on time-out. */
typedef struct tagEcatSyncEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond; /* measures on CLOCK_MONOTONIC */
    uint32_t signalled;
    uint32_t waiters; /* threads inside EcatSyncWaitEvent; destroy refuses while > 0 */
} tagEcatSyncEvent;

RAVN_EXPORT tagEcatSyncEvent* EcatSyncCreateEvent(void);
RAVN_EXPORT EcatResult EcatSyncDestroyEvent(tagEcatSyncEvent* event);
RAVN_EXPORT EcatResult EcatSyncSetEvent(tagEcatSyncEvent* event);
RAVN_EXPORT EcatResult EcatSyncResetEvent(tagEcatSyncEvent* event);
RAVN_EXPORT EcatResult EcatSyncWaitEvent(tagEcatSyncEvent* event, uint64_t timeout_ns);

/* ---- message queues -------------------------------------------------------
 * Fixed-size messages in one allocation. Flag bit 0: one reader at a time (no
 * reader lock); bit 1: one writer at a time (no writer lock). Sends never
 * block; receive time-outs are in ms (0 = try, 0xFFFFFFFF = no limit). */
#define ECAT_MQ_SINGLE_READER 0x1u
#define ECAT_MQ_SINGLE_WRITER 0x2u
#define ECAT_MQ_WAIT_FOREVER 0xFFFFFFFFu

typedef struct tagEcatMessageQueue tagEcatMessageQueue;
typedef EcatResult (*EcatMessageQueueSendFn)(tagEcatMessageQueue* queue, const void* message,
                                             uint32_t length);
typedef EcatResult (*EcatMessageQueueReceiveFn)(tagEcatMessageQueue* queue, void* buffer,
                                                uint32_t* length, uint32_t timeout_ms);

struct tagEcatMessageQueue {
    uint32_t message_size;
    uint32_t capacity;
    uint32_t flags;
    sem_t queued;      /* messages waiting, initially 0 */
    sem_t reader_lock; /* only without ECAT_MQ_SINGLE_READER */
    uint32_t read_index;
    sem_t free_slots; /* initially capacity */
    sem_t writer_lock; /* only without ECAT_MQ_SINGLE_WRITER */
    uint32_t write_index;
    EcatMessageQueueSendFn send;
    EcatMessageQueueReceiveFn receive;
    uint8_t* slots; /* capacity * message_size bytes, inside the same allocation */
};

RAVN_EXPORT EcatResult EcatMessageQueueCreate(uint32_t message_size, uint32_t capacity, uint32_t flags,
                                           tagEcatMessageQueue** queue);
RAVN_EXPORT EcatResult EcatMessageQueueDestroy(tagEcatMessageQueue* queue);
RAVN_EXPORT EcatResult EcatMessageQueueSend(tagEcatMessageQueue* queue, const void* message,
                                         uint32_t length);
RAVN_EXPORT EcatResult EcatMessageQueueReceive(tagEcatMessageQueue* queue, void* buffer,
                                            uint32_t buffer_size, uint32_t* length,
                                            uint32_t timeout_ms);
RAVN_EXPORT EcatResult EcatMessageQueueGetFlags(tagEcatMessageQueue* queue, uint32_t* flags);
RAVN_EXPORT EcatResult EcatMessageQueueGetMessageSize(tagEcatMessageQueue* queue, uint32_t* size);

/* ---- time -----------------------------------------------------------------
 * Time stamps are monotonic ns. */
RAVN_EXPORT uint8_t EcatTimerNsGetCurTimeStamp(uint64_t* ns);
RAVN_EXPORT uint64_t EcatTimerNsGetCurTimeStampEx(void);
RAVN_EXPORT void EcatTimerNsSleep(uint64_t ns);
RAVN_EXPORT uint8_t EcatTimerGetMinClockResolution(uint64_t* resolution);
RAVN_EXPORT void EcatAdjustSystemTimeClock(struct tagEcatDriver* clock, uint64_t reference,
                                        uint64_t target, uint8_t smooth);
RAVN_EXPORT void EcatSetDefaultSystemTimeClockData(void);

/* ---- utilities ------------------------------------------------------------ */
RAVN_EXPORT char* EcatGetEnv(const char* name);
RAVN_EXPORT int32_t EcatAtoi(const char* text);
/* Quotient stored in place, remainder returned; by 0: quotient 0, value returned. */
RAVN_EXPORT uint64_t ECAT_DO_DIV(uint64_t* value, uint64_t divisor);
RAVN_EXPORT int EcatPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* ---- services this build does not offer ---------------------------------- */
typedef void (*EcatEthernetDeviceSendCallBack)(void* owner, uint16_t length, uint8_t* frame);

RAVN_EXPORT void* EcatEthernetDeviceCreate(void);
RAVN_EXPORT void EcatEthernetDeviceDestroy(void* device);
RAVN_EXPORT void EcatEthernetDeviceSetOwner(void* device, void* owner);
RAVN_EXPORT void EcatEthernetDeviceSetSendCallBack(void* device, EcatEthernetDeviceSendCallBack callback);
RAVN_EXPORT int32_t EcatEthernetDeviceReceive(void* device, uint16_t length, const uint8_t* frame);
RAVN_EXPORT int32_t EcatEthernetDeviceGetHwAddr(void* device, uint8_t* mac, uint32_t length);
RAVN_EXPORT int32_t EcatEthernetDeviceUp(void* device);
RAVN_EXPORT int32_t EcatEthernetDeviceDown(void* device);

RAVN_EXPORT EcatResult EcatExternalGatewayLoadModule(const char* path, void** module);
RAVN_EXPORT EcatResult EcatExternalGatewayLoadModuleEx(const char* name, const char* path, void** module);
RAVN_EXPORT EcatResult EcatExternalGatewayLoadFunctions(void* module, void* operations);
RAVN_EXPORT EcatResult EcatExternalGatewayFreeModule(void* module);

RAVN_EXPORT uint32_t EcatOSALMasterGetCpuLoad(void);

/* ---- start and end -------------------------------------------------------- */
typedef EcatResult (*EcatDrvLookupHook)(void* hMaster, struct tagEcatDriver** driver);
/* Finds a master's driver when the caller brings none; set by EcatMqelInitOsal. */
RAVN_EXPORT extern EcatDrvLookupHook pfnEcatInternalDrvLookup;

RAVN_EXPORT EcatResult EcatMqelInitOsal(const struct tagEcatIniParams* config, void** out);
RAVN_EXPORT EcatResult EcatMqelDestroyOsal(void);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_OSAL_H */
