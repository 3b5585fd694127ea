/* The master's statistics record and its reset, the slaves' DL status and
 * DL information (from the values the worker keeps while the master runs,
 * from the network otherwise), the master time and three DC accessors.
 *
 * The statistics are read and reset without a lock: the worker and the
 * thread loops write them word by word, so a reader may see words of two
 * different seconds, but never a torn word. */
#ifndef RAVN_MASTER_STATISTICS_H
#define RAVN_MASTER_STATISTICS_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"
#include "ravn/master/records.h" /* tagEcatStatistics */

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

#ifdef __cplusplus
#define RAVN_STATISTICS_ASSERT(expr, text) static_assert(expr, text)
#else
#define RAVN_STATISTICS_ASSERT(expr, text) _Static_assert(expr, text)
#endif
RAVN_STATISTICS_ASSERT(sizeof(tagEcatStatistics) == 104, "26 words");
RAVN_STATISTICS_ASSERT(__builtin_offsetof(tagEcatStatistics, collisions) == 10 * 4, "word 10");
RAVN_STATISTICS_ASSERT(__builtin_offsetof(tagEcatStatistics, cycleAverageUs) == 11 * 4, "word 11");
RAVN_STATISTICS_ASSERT(__builtin_offsetof(tagEcatStatistics, mailboxAverageUs) == 15 * 4, "word 15");
RAVN_STATISTICS_ASSERT(__builtin_offsetof(tagEcatStatistics, sendErrors) == 19 * 4, "word 19");
RAVN_STATISTICS_ASSERT(__builtin_offsetof(tagEcatStatistics, slaveResponseUs) == 25 * 4, "word 25");

/* 0, 0x8015 for NULL, 0x8008 when not connected (nothing written then). */
RAVN_EXPORT EcatResult EcatMasterGetStatistics(struct tagEcatMaster* master, tagEcatStatistics* statistics);
RAVN_EXPORT EcatResult EcatMasterResetStatistics(struct tagEcatMaster* master);

/* Register 0x0110 of each listed slave: 0x8002 for a count of 0, 0x8015 for
 * NULL, 0x8008 when not connected; else 0 or the network read's result.
 * Fixed address 0xFFFF: that output is left as it is. */
RAVN_EXPORT EcatResult EcatMasterGetDLStatus(struct tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                             uint16_t* status);
RAVN_EXPORT EcatResult EcatMasterGetDLStatusByFixAddress(struct tagEcatMaster* master, uint16_t count,
                                                         const uint16_t* addresses, uint16_t* status);
/* Registers 0x0000-0x0009 (10 bytes per slave); a master not connected or
 * not started reads them all from the network. */
RAVN_EXPORT EcatResult EcatMasterGetDLInfo(struct tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                           uint8_t* info);
RAVN_EXPORT EcatResult EcatMasterGetDLInfoByFixAddress(struct tagEcatMaster* master, uint16_t count,
                                                       const uint16_t* addresses, uint8_t* info);

/* The DC time, else the master system time, in ns: 0x8015 for NULL, 0x8001
 * when *size is below 8; else *size = 8. */
RAVN_EXPORT EcatResult EcatMasterGetTime(struct tagEcatMaster* master, uint64_t* time, uint16_t* size);

RAVN_EXPORT EcatResult EcatMasterSetDCUserShiftTime(struct tagEcatMaster* master, uint32_t shiftTime);
RAVN_EXPORT EcatResult EcatMasterGetDCMasterShiftTime(struct tagEcatMaster* master, uint64_t* shiftTime);
RAVN_EXPORT EcatResult EcatMasterInitDCReceiveTime(struct tagEcatMaster* master);

RAVN_EXTERN_C_END

#endif
