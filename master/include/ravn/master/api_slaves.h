/* Card API: the master's and the slaves' EtherCAT states, diagnostics, slave
 * information, data-link registers, EEPROM and register memory, and the
 * distributed-clock status. */
#ifndef RAVN_MASTER_API_SLAVES_H
#define RAVN_MASTER_API_SLAVES_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"
#include "ravn/master/records.h" /* statistics, diagnostics, identity, SII and DL records */

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

/* ---- master state, diagnostics, bus ---------------------------------------- */

/* 1 INIT, 2 PREOP, 3 BOOT, 4 SAFEOP, 8 OP, else 0x8002; returns at once. */
RAVN_EXPORT EcatResult EcatRequestMasterState(void* hMaster, uint8_t state);
/* The current and the requested state; 0x8007 before a configuration. */
RAVN_EXPORT EcatResult EcatGetMasterState(void* hMaster, uint8_t* state);
RAVN_EXPORT EcatResult EcatGetMasterReqState(void* hMaster, uint8_t* state);
/* 26 words; words 19-22 count send, receive, working-counter and parse
 * errors. 0x8008 when the master is not connected. */
RAVN_EXPORT EcatResult EcatGetStatistics(void* hMaster, tagEcatStatistics* statistics);
RAVN_EXPORT EcatResult EcatResetStatistics(void* hMaster);
/* The line state and the two slave counts of the master's scan. */
RAVN_EXPORT EcatResult EcatGetMasterNetworkState(void* hMaster, uint16_t* lineState, uint16_t* countA,
                                                 uint16_t* countB);
/* The master record (optional) and one record per listed slave number; with
 * n not 0 the list and the records are required (0x8015). */
RAVN_EXPORT EcatResult EcatGetDiagnostics(void* hMaster, _ECAT_MASTER_DIAGNOSTIC_INFO* info, uint16_t n,
                                          const uint16_t* slaves, _ECAT_SLAVE_DIAGNOSTIC_INFO* records);
/* The master's diagnostic word (optional), and per listed slave number its
 * flags and identity; with n not 0 all three arrays are required (0x8015). */
RAVN_EXPORT EcatResult EcatGetSlaveDiagnosticStates(void* hMaster, uint32_t* word, uint16_t n, const uint16_t* slaves,
                                                    uint32_t* flags, _ECAT_SII_CONST_CONTENT_SHORT* identities);
/* The process-data watchdog, time-out in ms. */
RAVN_EXPORT EcatResult EcatEnableWatchdog(void* hMaster, uint8_t enable, uint32_t timeout);
RAVN_EXPORT EcatResult EcatWatchdogIsEnabled(void* hMaster, uint8_t* enabled);
/* The master's bus-status word, bit 2 (4) added while the driver reports the
 * link down; 0x8007 unconfigured, 0x803A not started. */
RAVN_EXPORT EcatResult EcatGetBusStatus(void* hMaster, uint32_t* status);
/* 1 link up, 0 down or an unknown handle; 1 also when the driver cannot tell. */
RAVN_EXPORT uint8_t EcatGetLinkState(void* hMaster);
RAVN_EXPORT EcatResult EcatGetFirstLinkDownPortStatus(void* hMaster, uint32_t* status);
/* Counts the slaves on the bus now; 0x8008 when not connected. */
RAVN_EXPORT EcatResult EcatSSGetSlaveCount(void* hMaster, uint16_t* count);
/* The slaves answering in the cycle. While the cycle evaluates the slaves' AL
 * status reads: the non-zero states of the last evaluation; when that is
 * older than the cycle allows (or 1800 s): count 0, answer 5, and one line
 * "Process Cycle Receive Timeout" in the trace store per stall. Otherwise
 * the scan's count, 0x803A without the master thread. */
RAVN_EXPORT EcatResult EcatGetActiveSlaveCount(void* hMaster, uint16_t* count);
/* The same on the master record: 0x8015 null count, 0x8002 null record. */
RAVN_EXPORT EcatResult EcatMasterGetActiveSlaveCount(struct tagEcatMaster* master, uint16_t* count);

/* ---- slave states and identities -------------------------------------------- */

/* The configured slaves; a null count answers 0x8002. */
RAVN_EXPORT EcatResult EcatGetSlaveCount(void* hMaster, uint16_t* count);
RAVN_EXPORT EcatResult EcatRequestSlaveState(void* hMaster, uint16_t slave, uint8_t state);
/* While the cycle evaluates AL status reads: the last state read (0 and
 * answer 5 on a stall, as for the active count). Otherwise the slave's AL
 * state, 0x10 added for an error indication; 0 for a slave missed by more
 * than three scans. */
RAVN_EXPORT EcatResult EcatGetSlaveState(void* hMaster, uint16_t slave, uint8_t* state);
/* The same on the master record: 0x8002 for a null record or state, or a
 * slave index not below the slave count. */
RAVN_EXPORT EcatResult EcatMasterGetSlaveState(struct tagEcatMaster* master, uint16_t slave, uint8_t* state);
RAVN_EXPORT EcatResult EcatGetSlaveReqState(void* hMaster, uint16_t slave, uint8_t* state);
/* Asks the next auto-recovery pass to acknowledge the slave's error. */
RAVN_EXPORT EcatResult EcatClearSlaveStateError(void* hMaster, uint16_t slave);
/* The AL status byte of the slave at that bus position; the second output
 * is 0 (reserved byte). Null outputs 0x8002. */
RAVN_EXPORT EcatResult EcatGetSlaveStateByPosIndex(void* hMaster, uint16_t position, uint8_t* state,
                                                   uint8_t* second);
/* Bus positions of n slave indexes; 0x8002 for n 0 and at the first index
 * not below the slave count (the positions before it written). */
RAVN_EXPORT EcatResult EcatGetSlaveActivePosIndex(void* hMaster, uint16_t n, const uint16_t* slaves,
                                                  uint16_t* positions);
RAVN_EXPORT EcatResult EcatGetSlaveFixAddress(void* hMaster, uint16_t slave, uint16_t* address);
/* Bit length and bit start of the slave's input or output region: 0x800A
 * unknown slave, 0x8042 no such region. */
RAVN_EXPORT EcatResult EcatGetSlavePIInputsInfo(void* hMaster, uint16_t slave, uint16_t* bitLength,
                                                uint16_t* bitStart);
RAVN_EXPORT EcatResult EcatGetSlavePIInputsInfoEx(void* hMaster, uint16_t slave, uint32_t* bitLength,
                                                  uint32_t* bitStart);
RAVN_EXPORT EcatResult EcatGetSlavePIOutputsInfo(void* hMaster, uint16_t slave, uint16_t* bitLength,
                                                 uint16_t* bitStart);
RAVN_EXPORT EcatResult EcatGetSlavePIOutputsInfoEx(void* hMaster, uint16_t slave, uint32_t* bitLength,
                                                   uint32_t* bitStart);
/* By fixed address; 0x800A when no configured slave has it. */
RAVN_EXPORT EcatResult EcatMasterGetSlaveName(void* hMaster, uint16_t address, char* name, uint32_t* length);
RAVN_EXPORT EcatResult EcatMasterGetSlaveSIIContent(void* hMaster, uint16_t address,
                                                    _ECAT_SII_CONST_CONTENT_SHORT* content);

/* ---- emergencies --------------------------------------------------------------
 * The CoE emergencies a slave sent, oldest first. 0x8002 for a slave index
 * not below the slave count. */
RAVN_EXPORT EcatResult EcatGetSlaveEmgMessagesCount(void* hMaster, uint16_t slave, uint16_t* count);
/* The oldest emergency: its error code, its five data bytes and its arrival
 * time (ns); with remove set it leaves the store. 2 and nothing written when
 * none is stored. 0x8015 null code or data, 0x8002 null time. */
RAVN_EXPORT EcatResult EcatGetSlaveNextEmgMessage(void* hMaster, uint16_t slave, uint8_t remove, uint16_t* code,
                                                  uint8_t* data, uint64_t* timeNs);

/* ---- data link, EEPROM, register memory -------------------------------------
 * n slaves, then n positions or fixed addresses; a data buffer holds
 * n x length bytes in the order of the list. EEPROM addresses are byte
 * offsets. */
RAVN_EXPORT EcatResult EcatGetDLStatus(void* hMaster, uint16_t n, const uint16_t* positions,
                                       _ECAT_REG_DL_STATUS* status);
RAVN_EXPORT EcatResult EcatGetDLStatusByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                   _ECAT_REG_DL_STATUS* status);
/* Registers 0x0000-0x0009: 10 bytes per slave. */
RAVN_EXPORT EcatResult EcatGetDLInfo(void* hMaster, uint16_t n, const uint16_t* positions, uint8_t* info);
RAVN_EXPORT EcatResult EcatGetDLInfoByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                 uint8_t* info);
/* 0x8015 null list or data, 0x8002 n 0 (the fixed-address write: also
 * length 0), 0x8008 not connected. */
RAVN_EXPORT EcatResult EcatReadEEPROMByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                uint16_t address, uint16_t length, uint8_t* data);
RAVN_EXPORT EcatResult EcatReadEEPROMByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                  uint16_t address, uint16_t length, uint8_t* data);
RAVN_EXPORT EcatResult EcatWriteEEPROMByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                 uint16_t address, uint16_t length, const uint8_t* data);
RAVN_EXPORT EcatResult EcatWriteEEPROMByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                   uint16_t address, uint16_t length, const uint8_t* data);
/* Rewrites the checksum of EEPROM word 7 of the slave at that position, then
 * reads it back into *checksum (low byte; skipped for a null pointer). */
RAVN_EXPORT EcatResult EcatUpdateEEPROMChecksumByPosIndex(void* hMaster, uint16_t position, uint16_t* checksum);
/* The first 128 EEPROM bytes of the slave at that position; count 1. */
RAVN_EXPORT EcatResult EcatSSGetSIIContentEnumByPosIndex(void* hMaster, uint16_t position, uint16_t* count,
                                                         _ECAT_SII_CONTENT* content);
RAVN_EXPORT EcatResult EcatReadMemoryByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                uint16_t offset, uint16_t length, uint8_t* data);
RAVN_EXPORT EcatResult EcatWriteMemoryByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                 uint16_t offset, uint16_t length, const uint8_t* data);

/* ---- distributed clocks ------------------------------------------------------ */

/* 0x8015 for a null status. */
RAVN_EXPORT EcatResult EcatGetDCStatus(void* hMaster, uint32_t* status);
/* The same on the master record; 0x8002 for a null record. */
RAVN_EXPORT EcatResult EcatMasterGetDCStatus(struct tagEcatMaster* master, uint32_t* status);
RAVN_EXPORT EcatResult EcatSetDCUserShiftTime(void* hMaster, uint32_t shift);
/* 0x8043 while not synchronised. */
RAVN_EXPORT EcatResult EcatGetDCMasterShiftTime(void* hMaster, uint64_t* shift);
/* Latches the slaves' port receive times (a BWR of 4 bytes to 0x0900). */
RAVN_EXPORT EcatResult EcatInitPortsDCReceiveTime(void* hMaster);

/* ---- init commands and state changes ----------------------------------------------- */

/* The init command the slave refused (selector 0 the first, 1 the next, 2
 * clears): its kind, position, result and transition. 0x8015 for any null
 * output. */
RAVN_EXPORT EcatResult EcatGetFailedSlaveInitCmd(void* hMaster, uint16_t slave, uint8_t selector, uint16_t* kind,
                                                 uint16_t* position, uint16_t* result, uint16_t* transition);
/* A callback on the slave's state changes, and its removal. */
RAVN_EXPORT EcatResult EcatSlaveStateChangeCallbackAdd(void* hMaster, uint16_t slave,
                                                       EcatResult (*callback)(void* context), void* context,
                                                       uint16_t priority);
RAVN_EXPORT EcatResult EcatSlaveStateChangeCallbackRemove(void* hMaster, uint16_t slave,
                                                          EcatResult (*callback)(void* context), void* context);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_SLAVES_H */
