/* Card API: the master's trace store, frame and data logging, its folders,
 * log file and time, the user lock (not offered), slave-to-slave copy and raw
 * datagrams that the caller builds and sends. */
#ifndef RAVN_MASTER_API_TRACE_H
#define RAVN_MASTER_API_TRACE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"
#include "ravn/master/records.h" /* _ECAT_FRAME_INFO */

RAVN_EXTERN_C_BEGIN

typedef struct tagEcatRawCommand tagEcatRawCommand;

/* ---- the trace store ------------------------------------------------------------
 * A line is stored only while trace mode bit 0 is set and its severity (1
 * trace, 2 warning, 4 error) and location share a bit with the masks; mode
 * and masks start at 0. Mode and masks are plain words: a line recorded
 * while they change may be filtered with the old or the new value. */
/* The oldest line, removed once read whole; no terminator is added (*length
 * is the part copied). 2 when the store is empty. */
RAVN_EXPORT EcatResult EcatGetLastError(void* hMaster, uint16_t* severity, uint16_t* location, char* text,
                                        uint32_t textSize, uint32_t* length);
/* check must be given; nothing is written to it. */
RAVN_EXPORT EcatResult EcatSetTraceMode(void* hMaster, uint16_t mode, uint32_t* check);
RAVN_EXPORT EcatResult EcatGetTraceMode(void* hMaster, uint16_t* mode);
/* Keeps the newest lines; 0x8002 for 0, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatSetMaxTraceCount(void* hMaster, uint16_t count);
RAVN_EXPORT EcatResult EcatGetMaxTraceCount(void* hMaster, uint16_t* count);
RAVN_EXPORT EcatResult EcatSetTraceCategories(void* hMaster, uint16_t severityMask, uint16_t locationMask);
RAVN_EXPORT EcatResult EcatGetTraceCategories(void* hMaster, uint16_t* severityMask, uint16_t* locationMask);
/* Records "External Gateway: <text>" as a trace line. */
RAVN_EXPORT EcatResult EcatAddTraceMessage(void* hMaster, const char* text, uint32_t length);

/* ---- frame logger and data logging ----------------------------------------------------- */
RAVN_EXPORT EcatResult EcatEnableFrameLogger(void* hMaster, uint8_t enable, uint16_t flags, uint32_t count,
                                             uint32_t* handle);
RAVN_EXPORT EcatResult EcatFrameLoggerIsEnabled(void* hMaster, uint8_t* enabled);
/* At most maximum records, oldest first; *count the records copied. */
RAVN_EXPORT EcatResult EcatGetLastFrames(void* hMaster, uint32_t maximum, uint32_t* count, _ECAT_FRAME_INFO* frames);
/* Copies every frame sent and received into the caller's buffer, one
 * 1528-byte slot each (0x8002 for a buffer below one slot; 0x803F while
 * already logging). masterTime 1 stamps with the master's time, else the
 * system time. The buffer stays the caller's, who keeps it until
 * EcatStopDataLogging (or the master's free) has answered: no copy into it
 * runs after that. */
RAVN_EXPORT EcatResult EcatStartDataLogging(void* hMaster, const uint8_t* target, uint32_t size, uint8_t masterTime);
RAVN_EXPORT EcatResult EcatStopDataLogging(void* hMaster);
RAVN_EXPORT EcatResult EcatIsDataLoggingStarted(void* hMaster, uint8_t* started);
/* The log file "logmqel.emlog" of the master's folder, a piece per call from
 * offset; *last is set on the last piece. */
RAVN_EXPORT EcatResult EcatDownloadLogFileAsByteArray(void* hMaster, uint8_t* buffer, uint32_t* length,
                                                      uint32_t offset, uint8_t* last);

/* ---- folders and time ------------------------------------------------------------------------
 * The INI's DefaultFolder and ShareName: a null name asks for the length
 * needed (terminator included); a smaller buffer gets a cut, terminated copy
 * and the answer 1; *length 0 answers 0x8015. */
RAVN_EXPORT EcatResult EcatGetMasterFolderName(void* hMaster, char* name, uint16_t* length);
RAVN_EXPORT EcatResult EcatGetMasterFolderShareName(void* hMaster, char* name, uint16_t* length);
/* "logmqel.emlog": null name → *length 14; a shorter buffer receives
 * *length characters without terminator. */
RAVN_EXPORT EcatResult EcatGetMasterLoggedFileName(void* hMaster, char* name, uint16_t* length);
/* The distributed-clock time in ns, else the system time; 0x8001 for *size
 * below 8, then *size = 8. */
RAVN_EXPORT EcatResult EcatGetMasterTime(void* hMaster, uint64_t* time, uint16_t* size);

/* ---- users: not offered ------------------------------------------------------------------------
 * The lock calls answer 0x8004 (0x8015 for a null user first); the current
 * user is always none (empty name, length 0). */
RAVN_EXPORT EcatResult EcatLockMaster(void* hMaster, const char* user, uint16_t length);
RAVN_EXPORT EcatResult EcatLockMasterEx(void* hMaster, const char* user, uint16_t length, uint64_t second,
                                        uint16_t secondLength);
RAVN_EXPORT EcatResult EcatUnLockMaster(void* hMaster, const char* user, uint16_t length, uint64_t second,
                                        uint16_t secondLength);
RAVN_EXPORT EcatResult EcatGetCurrentUser(void* hMaster, char* user, uint16_t* length);

/* ---- slave-to-slave copy: the master's connections' answers ------------------------------------ */
RAVN_EXPORT EcatResult EcatSetConnection(void* hMaster, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                         uint32_t bitSize);
RAVN_EXPORT EcatResult EcatDeleteConnection(void* hMaster, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                            uint32_t bitSize);
RAVN_EXPORT EcatResult EcatGetS2SConnectedInputs(void* hMaster, uint16_t* sources, uint16_t* count);
/* destinations: the address of a uint16_t array, carried as a 64-bit word. */
RAVN_EXPORT EcatResult EcatGetS2SConnectedOutputs(void* hMaster, uint16_t sourceBitOffset, uint64_t destinations,
                                                  uint16_t* count);
RAVN_EXPORT EcatResult EcatGetS2SConnections(void* hMaster, uint32_t firstPair, uint32_t* sources,
                                             uint32_t* destinations, uint32_t* sizes, uint32_t* count);

/* ---- raw datagrams -------------------------------------------------------------------------------
 * A command holds one datagram (flags: ECAT_RAW_FLAG_* of master_cycle.h);
 * the caller owns it until EcatMasterCommandDestroy. hMaster must name a
 * master; the command is not tied to it. The last argument of get and set
 * data selects the part (ECAT_RAW_PART_*, ECAT_RAW_ITEM_*). The send needs a
 * configured, started master (0x8007, 0x803A), answers 0x8015 for a null
 * list with a count, sends one frame per group (a group ends after a command
 * with flag 4) in the acyclic traffic and waits for the answers. Raw
 * datagrams reach any register of any slave: the API checks no rights. */
RAVN_EXPORT EcatResult EcatMasterCommandCreate(void* hMaster, uint32_t address, uint8_t command, uint16_t length,
                                               uint32_t flags, tagEcatRawCommand** handle);
RAVN_EXPORT EcatResult EcatMasterCommandDestroy(void* hMaster, tagEcatRawCommand* handle);
RAVN_EXPORT EcatResult EcatMasterCommandGetData(void* hMaster, tagEcatRawCommand* handle, void* data,
                                                uint32_t* length, uint32_t selector);
RAVN_EXPORT EcatResult EcatMasterCommandSetData(void* hMaster, tagEcatRawCommand* handle, const uint8_t* data,
                                                uint32_t length, uint32_t selector);
RAVN_EXPORT EcatResult EcatMasterCommandsSend(void* hMaster, tagEcatRawCommand** list, uint16_t count);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_TRACE_H */
