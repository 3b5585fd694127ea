/* Card API: the master's EtherCAT state and its statistics. */
#ifndef RAVN_MASTER_API_SLAVES_H
#define RAVN_MASTER_API_SLAVES_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"
#include "ravn/rpc/records.h" /* tagEcatStatistics */

RAVN_EXTERN_C_BEGIN

/* 1 INIT, 2 PREOP, 3 BOOT, 4 SAFEOP, 8 OP, else 0x8002; returns at once. */
RAVN_EXPORT EcatResult EcatRequestMasterState(void* hMaster, uint8_t state);
/* The current and the requested state; 0x8007 before a configuration. */
RAVN_EXPORT EcatResult EcatGetMasterState(void* hMaster, uint8_t* state);
RAVN_EXPORT EcatResult EcatGetMasterReqState(void* hMaster, uint8_t* state);
/* 26 words; words 19-22 count send, receive, working-counter and parse
 * errors. 0x8008 when the master is not connected. */
RAVN_EXPORT EcatResult EcatGetStatistics(void* hMaster, tagEcatStatistics* statistics);
RAVN_EXPORT EcatResult EcatResetStatistics(void* hMaster);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_SLAVES_H */
