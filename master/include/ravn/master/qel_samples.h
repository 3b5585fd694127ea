/* Ready-made application helpers written against the QEL convenience layer:
 * start-up and shut-down of one master, configuration from a file, CoE, SoE,
 * FoE and emergency helpers, a trace logger thread, a pair of process-data
 * threads paced by a cycle synchronisation object, and an event handler
 * thread that hands master events to callbacks. Most helpers print nothing.
 *
 * Settled points:
 * - Driver table. QELDriverInit leaves a table as it is and QELDriverFree
 *   nulls it, so such a table handed to the connect would be refused as
 *   incomplete (0x8002). The helpers accept a null table and then connect
 *   with none: the library's lookup chooses the driver.
 * - Adapter names are 16-bit strings, as EcatConnectMaster takes them;
 *   QELMasterParseParams hands out 8-bit texts (widen them with
 *   QELchar2wchar).
 * - The process-data threads' output half runs after every cycle of a master
 *   that runs its own process-data thread. It is refused with 0x803F while a
 *   cycle body of the master is in progress; the outputs thread counts that
 *   apart (QELGetUpdateThreadsCounts) and goes on.
 * - One trace logger, one pair of process-data threads and one cycle
 *   synchronisation object per process.
 * - The names these helpers share with the sample server's helpers
 *   (QELGetErrorDescription and the QEL forwarders of qel.h) are C exports
 *   here; the server declares its differing ones as C++ overloads. */
#ifndef RAVN_MASTER_QEL_SAMPLES_H
#define RAVN_MASTER_QEL_SAMPLES_H

#include <pthread.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/qel.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatDriver;

/* ---- start-up and shut-down ---------------------------------------------------------------
 * A null second adapter or an empty one connects without redundancy. */
/* Creates and connects a master; 0 or 0x8009 (already connected) hand it
 * out. 0x8002 null out. */
RAVN_EXPORT EcatResult QELMasterSampleInit(const uint16_t* adapter, const uint16_t* secondAdapter,
                                           struct tagEcatDriver* driver, void** hMaster);
/* Init, statistics reset, the ENI file, external cycle 1 ms, start (cycle,
 * mailbox 5000 us), auto-recovery 100 ms. Cycle 0 leaves the cycle to the
 * caller and switches the calling thread to SCHED_FIFO 95. A failure stops,
 * disconnects and frees the master and leaves *hMaster null. */
RAVN_EXPORT EcatResult QELMasterSampleStartup(const uint16_t* adapter, const uint16_t* secondAdapter,
                                              const char* eniPath, uint32_t cycleTimeUs,
                                              struct tagEcatDriver* driver, void** hMaster);
/* Start-up, then the state is requested and polled once a second for 20 s;
 * 0x800B (after requesting INIT) when it was not reached. Every failure
 * leaves no master. */
RAVN_EXPORT EcatResult QELMasterSampleStartupWithState(const uint16_t* adapter, const uint16_t* secondAdapter,
                                                       const char* eniPath, uint32_t cycleTimeUs,
                                                       struct tagEcatDriver* driver, void** hMaster,
                                                       uint8_t state);
/* INIT (waits 3 s once accepted), stop, disconnect, free: the free's result.
 * The driver table (may be null) is cleared as QELDriverFree does. */
RAVN_EXPORT EcatResult QELMasterSampleFinish(struct tagEcatDriver* driver, void* hMaster);
/* argv[1] ENI path, argv[2] adapter, argv[3] second adapter (else empty).
 * Fewer than 3 arguments: "master.xml", "eth1", empty, 0. Each out buffer
 * must hold maxLength + 1 characters; an argument longer than maxLength and
 * a null out pointer answer 0x8002. */
RAVN_EXPORT EcatResult QELMasterParseParams(int argc, char** argv, char* adapter, char* secondAdapter,
                                            char* eniPath, uint16_t maxLength);
RAVN_EXPORT EcatResult QELDriverInit(struct tagEcatDriver* driver);
/* Nulls the table's operations and context (a null table is accepted). */
RAVN_EXPORT EcatResult QELDriverFree(struct tagEcatDriver* driver);
/* These do nothing. */
RAVN_EXPORT void QELSampleUsage(void);
RAVN_EXPORT void QELShowMasterStatistics(void* hMaster);
RAVN_EXPORT void QELDumpData(const uint8_t* data, uint32_t length);

/* ---- configuration --------------------------------------------------------------------------
 * The ENI file in 1024-byte pieces; 0x8050 when it cannot be opened. */
RAVN_EXPORT EcatResult QELLoadConfiguration(void* hMaster, const char* path);

/* ---- CoE ----------------------------------------------------------------------------------------
 * slave is the slave's index. Each call blocks until the request finished
 * (its time-out ends it); the answer is the request's result. mode: 1
 * download, 2 upload, 5 and 6 complete access. *length: in the bytes to
 * download, out the bytes uploaded. */
RAVN_EXPORT EcatResult QELMbxCoE_CoEObjectAdd(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                              uint8_t mode, uint32_t* length, uint8_t* buffer,
                                              uint32_t bufferSize, uint32_t timeoutMs);
RAVN_EXPORT EcatResult QELMbxCoE_SDOUpload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                           uint8_t completeAccess, uint32_t* length, uint8_t* buffer,
                                           uint32_t bufferSize, uint32_t timeoutMs);
/* 0x8002 for a null buffer, a length above 512 or above bufferSize. */
RAVN_EXPORT EcatResult QELMbxCoE_SDODownload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                             uint8_t completeAccess, uint32_t length, uint8_t* buffer,
                                             uint32_t bufferSize, uint32_t timeoutMs);
/* The same two transfers as part of the card API. */
RAVN_EXPORT EcatResult EcatCoeSDOUpload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                        uint8_t completeAccess, uint32_t* length, uint8_t* buffer,
                                        uint32_t bufferSize, uint32_t timeoutMs);
RAVN_EXPORT EcatResult EcatCoeSDODownload(void* hMaster, uint16_t slave, uint16_t index, uint8_t subIndex,
                                          uint8_t completeAccess, uint32_t length, uint8_t* buffer,
                                          uint32_t bufferSize, uint32_t timeoutMs);
/* Walks the slave's object dictionary (list type odOption): every object's
 * description and every entry's. The first failure, else 0. Must not run on
 * the master's mailbox thread. */
RAVN_EXPORT EcatResult QELMbxCoE_PrintODInfo(void* hMaster, uint16_t slave, uint16_t odOption, uint32_t timeoutMs);
RAVN_EXPORT EcatResult QELMbxCoE_GetSDOInfo(void* hMaster, uint16_t slave, uint16_t odOption, uint32_t timeoutMs);

/* ---- SoE ----------------------------------------------------------------------------------------
 * slave is the slave's index; requests time out after 5000 ms. *size: in the
 * buffer's room, out the bytes read. */
RAVN_EXPORT EcatResult QELMbxSoE_Read(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                      uint16_t idn, uint8_t* data, uint32_t* size);
RAVN_EXPORT EcatResult QELMbxSoE_Write(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                       uint16_t idn, const uint8_t* data, uint32_t size);
RAVN_EXPORT EcatResult QELMbxSoE_ProcedureCmd(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                              uint16_t idn, const uint8_t* data, uint32_t size);
RAVN_EXPORT EcatResult QELMbxSoE_AbortCmd(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                          uint16_t idn);
RAVN_EXPORT EcatResult QELMbxSoE_GetNotifyCmd(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                              uint8_t* driveNo, uint8_t* elementFlags, uint16_t* errorCode,
                                              uint16_t* idn);
RAVN_EXPORT EcatResult QELMbxSoE_GetEmergency(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                              uint8_t* driveNo, uint8_t* elementFlags, uint16_t* idn);
/* The checks only test (they do not wait): 0x8018 when nothing came. */
RAVN_EXPORT EcatResult QELMbxSoE_CheckNotifyCmd(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                                uint8_t* driveNo, uint8_t* elementFlags, uint16_t* errorCode,
                                                uint16_t* idn);
RAVN_EXPORT EcatResult QELMbxSoE_CheckEmergency(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                                uint8_t* driveNo, uint8_t* elementFlags, uint16_t* idn);

/* ---- FoE and emergencies --------------------------------------------------------------------------
 * A local file to or from the slave's file; 0x8050 local file not readable,
 * else 0x8003 for any failure. */
RAVN_EXPORT EcatResult QELMbxFoE_Write(void* hMaster, uint16_t slave, const char* localPath, const char* slaveFile);
RAVN_EXPORT EcatResult QELMbxFoE_Read(void* hMaster, uint16_t slave, const char* localPath, const char* slaveFile);
RAVN_EXPORT EcatResult QELMbxEmg_GetMessagesCount(void* hMaster, uint16_t slave, uint16_t* count);
/* Removes the stored emergencies; the last result. */
RAVN_EXPORT EcatResult QELMbxEmg_PrintMessages(void* hMaster, uint16_t slave);

/* ---- small helpers ----------------------------------------------------------------------------------
 * The conversions take no destination size: the destination must hold the
 * source with its terminator. A null argument returns an empty process-wide
 * string. */
RAVN_EXPORT const char* QELwchar2char(char* out, const uint16_t* in);
RAVN_EXPORT const uint16_t* QELchar2wchar(uint16_t* out, const char* in);
/* 1 when the path holds ":\", else 0 (also for null). */
RAVN_EXPORT int CheckFullPath(const char* path);
RAVN_EXPORT EcatResult QELPrintMasterVersion(void);
/* The adapter list of the library's driver lookup (hMaster is not used). */
RAVN_EXPORT EcatResult QELPrintAdapterList(void* hMaster);
/* name must hold QEL_ADAPTER_NAME_UNITS units; 0x8003 index not listed. */
#define QEL_ADAPTER_NAME_UNITS 128u
RAVN_EXPORT EcatResult QELGetAdapterName(uint16_t index, uint16_t* name);
/* The code's text, at most 255 characters, "Unknown" when there is none. The
 * buffer is the calling thread's own and stays valid until that thread asks
 * again. */
RAVN_EXPORT const char* QELGetErrorDescription(EcatResult code);
/* EEPROM start, DL status and AL status of the slave at that position. */
RAVN_EXPORT EcatResult QELShowSlaveInfo(void* hMaster, uint16_t position);
/* A VoE callback that hands the data to the (empty) dump hook. */
struct tagEcatVoENotification;
RAVN_EXPORT void EcatMbxVoE_EchoCallback(struct tagEcatVoENotification* notification);

/* ---- trace logger -------------------------------------------------------------------------------------
 * A thread that switches the master's trace store on and drains it every
 * millisecond. Start answers 1 when started, 0 otherwise (one logger per
 * process); stop answers 1. */
RAVN_EXPORT int EcatStartTraceLogger(void* hMaster);
RAVN_EXPORT int EcatStopTraceLogger(void);
RAVN_EXPORT void* EcatTraceLoggerThread(void* hMaster);

/* ---- process-data threads -----------------------------------------------------------------------------
 * The outputs thread waits on the cycle synchronisation object
 * "masterSyncObject" and runs the output half after every cycle; the inputs
 * thread reports that it is not supported and ends. One pair per process. */
RAVN_EXPORT EcatResult QELStartUpdateThreads(void* unused, void* hMaster);
RAVN_EXPORT EcatResult QELStopUpdateThreads(void);
RAVN_EXPORT EcatResult PDOOutputsThreadStart(void);
RAVN_EXPORT EcatResult PDOOutputsThreadStop(void);
RAVN_EXPORT EcatResult PDOInputsThreadStart(void);
RAVN_EXPORT EcatResult PDOInputsThreadStop(void);
RAVN_EXPORT void* PDOOutputsUpdateThread(void* unused);
RAVN_EXPORT void* PDOInputsUpdateThread(void* unused);
/* Output halves since the threads started: run, refused with 0x803F (a
 * cycle body was in progress) and failed otherwise. */
RAVN_EXPORT void QELGetUpdateThreadsCounts(uint64_t* run, uint64_t* busy, uint64_t* failed);

/* ---- cycle synchronisation ------------------------------------------------------------------------------
 * The object made by QELSyncCreate (qel.h); null answers 0x8015. Wait: timeoutNs all ones waits
 * without limit; else 0x8018 when the object was not set in time. A
 * successful wait resets the object. */
RAVN_EXPORT EcatResult QELSyncSet(tagQELSync* sync);
RAVN_EXPORT EcatResult QELSyncReset(tagQELSync* sync);
RAVN_EXPORT EcatResult QELSyncWait(tagQELSync* sync, uint64_t timeoutNs);
/* The cycle hook QELSyncCreate installs: sets the object (context). */
RAVN_EXPORT uint32_t QELSyncExtCtrlTaskHandler(void* context, uint8_t* inputs, uint8_t* outputs);

/* ---- event handler --------------------------------------------------------------------------------------
 * Callbacks run on the handler's thread. An entry {code, mask} takes an event
 * when ((event & mask) ^ code) has no bits in 0x0FFFFFFF and code and event
 * share a class bit (0xF0000000). */
typedef void (*QELEventCallback)(uint32_t code, uint32_t param1, uint32_t param2, uint32_t param3);

typedef struct tagQELEventEntry {
  uint32_t code;
  uint32_t mask;
  QELEventCallback callback;
} tagQELEventEntry;

typedef struct tagQELEventHandler {
  void* hMaster;
  void* syncQueue;
  void* handler;
  void* provider;
  uint32_t providerId;
  tagQELEventEntry* callbacks;
  uint32_t callbackCount;
  uint8_t started;
  pthread_t thread;
  uint8_t stopping; /* set by Stop before its stop event; the thread ends at its next wake-up */
} tagQELEventHandler;

/* 0x8015 null out, 0x8001 no memory. */
RAVN_EXPORT EcatResult QELEventHandlerCreate(void* hMaster, tagQELEventHandler** handler);
/* 0x8001 no memory; 0x803F once started. */
RAVN_EXPORT EcatResult QELEventHandlerAddEvent(tagQELEventHandler* handler, uint32_t code, uint32_t mask,
                                               QELEventCallback callback);
/* 0x8003 when started already; 0x8030 when the thread cannot start. */
RAVN_EXPORT EcatResult QELEventHandlerStart(tagQELEventHandler* handler);
/* Ends the thread (also when the handler's queue is full), then frees the
 * provider, the master's handler and the queue; 0. */
RAVN_EXPORT EcatResult QELEventHandlerStop(tagQELEventHandler* handler);
/* 0x8015 for null; frees the callbacks and the record. Stop it first. */
RAVN_EXPORT EcatResult QELEventHandlerDestroy(tagQELEventHandler* handler);
RAVN_EXPORT void* EventHandlerProcess(void* handler);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_QEL_SAMPLES_H */
