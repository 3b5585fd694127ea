/* A master on the wire: connect and disconnect through a driver table, the
 * cycle-time check, start and stop with the master's threads, and the waits
 * for cycles. Connect, disconnect, start and stop of one master are
 * serialised by its lifecycle lock. */
#ifndef RAVN_MASTER_MASTER_START_H
#define RAVN_MASTER_MASTER_START_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatDriver;

#define ECAT_MASTER_REDUNDANCY_NONE 0u
#define ECAT_MASTER_REDUNDANCY_SECOND_PORT 1u

/* Binds "NIC:" + adapter (and, in mode 1, the second adapter on port 1) and
 * attaches the send scheduler. 0x8015 null driver, 0x8009 already connected,
 * 0x8004 no registry, 0x803F name bound by another master, the driver's
 * open error. Every failure leaves the master not connected. */
RAVN_EXPORT EcatResult EcatMasterConnect(struct tagEcatMaster* master, uint32_t redundancyMode,
                                         const uint16_t* adapter, const uint16_t* secondAdapter,
                                         struct tagEcatDriver* driver);
/* 0x802F while started; else the driver's close result. */
RAVN_EXPORT EcatResult EcatMasterDisconnect(struct tagEcatMaster* master);
/* Driver set and its is_opened reports open. */
RAVN_EXPORT uint8_t EcatMasterIsConnected(struct tagEcatMaster* master);
/* 0, 0x8015 for a null out pointer, 0x8040 for cycle times that do not fit. */
RAVN_EXPORT EcatResult EcatMasterCheckCycleTime(uint32_t cycleUs, uint32_t mailboxCycleUs, uint64_t externalCycleNs,
                                                uint64_t configuredCycleNs, uint64_t* cycleNs,
                                                uint32_t* mailboxUs);
/* Cycle 0: the application runs every cycle; else the master's own
 * process-data thread. The priority argument is not used. A start that
 * fails after starting threads stops them again. */
RAVN_EXPORT EcatResult EcatMasterStart(struct tagEcatMaster* master, uint32_t cycleUs, uint32_t mailboxCycleUs,
                                       uint32_t priority);
/* 0x8008 not connected; 0 when not started or stopped. */
RAVN_EXPORT EcatResult EcatMasterStop(struct tagEcatMaster* master);
/* The stop-request flag: the exit test of the worker and process-data threads. */
RAVN_EXPORT uint32_t EcatMasterIsExitThread(struct tagEcatMaster* master);
/* 0 once the cycle counter advanced by n, 0x8018 after the time-out. */
RAVN_EXPORT EcatResult EcatMasterWaitForNCycle(struct tagEcatMaster* master, uint64_t timeoutNs, uint32_t n);
RAVN_EXPORT EcatResult EcatMasterWaitForNextCycle(struct tagEcatMaster* master, uint64_t timeoutNs);

RAVN_EXTERN_C_END

#endif
