/* The worker pass of a started master (statistics, link, network scan,
 * diagnostic and auto-recovery passes, default inputs, bus status), the scan
 * of the slaves on the line with its port supervision, and the master's
 * external-gateway calls.
 *
 * The scan holds ECAT_MASTER_LOCK_EX from its first slave count to its end,
 * through the EEPROM identification when the line changed: up to
 * `ss.eeprom.read_retries` x the poll period per 4-byte chunk. Start, the
 * mailbox task and API calls that take the same lock wait that long. */
#ifndef RAVN_MASTER_WORKER_H
#define RAVN_MASTER_WORKER_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

/* Worker events (0, 0, 0) and slave-count events (old, new, 0). */
#define ECAT_EVENT_WORKER_BEGIN 0x4003000Eu
#define ECAT_EVENT_WORKER_END 0x4003000Fu
#define ECAT_EVENT_COUNT_A_CHANGED 0x4028001Fu
#define ECAT_EVENT_COUNT_B_CHANGED 0x4028011Fu
/* Bus status (new word, old word, 0). */
#define ECAT_EVENT_BUS_STATUS_ERROR 0x1003000Bu
#define ECAT_EVENT_BUS_STATUS_HOTCONNECT 0x2003000Bu
#define ECAT_EVENT_BUS_STATUS_OK 0x4003000Bu

/* Bus-status word: flags of the configured slaves. */
#define ECAT_BUS_STATE_DIFFERS 0x1u     /* online, requested state not reached */
#define ECAT_BUS_OFFLINE 0x2u           /* not online */
#define ECAT_BUS_HC_STATE_DIFFERS 0x10000u
#define ECAT_BUS_HC_OFFLINE 0x20000u

/* One worker pass; always 1 (the worker thread's job). */
RAVN_EXPORT EcatResult EcatMasterProcessWorkerTasks(struct tagEcatMaster* master);
/* 0 after a scan; 0x8003 also for a scan that was not due or that wrote
 * AUTO_CLOSE to some slave's ports. */
RAVN_EXPORT EcatResult EcatMasterScanActiveSlaves(struct tagEcatMaster* master);
/* Takes the whole line to INIT (with and then without error acknowledge)
 * and clears the INIT-reset request. */
RAVN_EXPORT EcatResult EcatMasterBroadcastInitReset(struct tagEcatMaster* master);

RAVN_EXPORT EcatResult EcatMasterSetCurrentSlaveCount(struct tagEcatMaster* master, uint16_t countA, uint16_t countB);
RAVN_EXPORT EcatResult EcatMasterSetValidConfigurationStatus(struct tagEcatMaster* master, uint8_t valid);
RAVN_EXPORT EcatResult EcatMasterSetOfflineState(struct tagEcatMaster* master);
/* 1: a link reported down marks every slave offline. */
RAVN_EXPORT EcatResult EcatMasterUpdateLinkState(struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterCheckBusStatus(struct tagEcatMaster* master);

/* Period 0 disables the scan (and with it the diagnostic and auto-recovery
 * passes); the next scan is due now. */
RAVN_EXPORT EcatResult EcatMasterSetRescanTimeout(struct tagEcatMaster* master, uint32_t periodMs);
/* 60 .. 2,000,000 ms, else 0x8040. */
RAVN_EXPORT EcatResult EcatMasterSetAutoRecoveryTimeout(struct tagEcatMaster* master, int32_t ms);
RAVN_EXPORT EcatResult EcatMasterScanSlaveCount(struct tagEcatMaster* master, uint16_t* count);
/* Each output optional. A started master answers what its scan stored; a
 * stopped one counts the slaves (the line state is then not written). */
RAVN_EXPORT EcatResult EcatMasterGetNetworkState(struct tagEcatMaster* master, uint16_t* lineState, uint16_t* countA,
                                                 uint16_t* countB);
RAVN_EXPORT EcatResult EcatMasterCleanScanData(struct tagEcatMaster* master);

/* External gateways: the handlers of the master object's external-driver
 * callbacks in list order; the first answering 0 ends with 0, all failing
 * answer their results ORed, none answers 0. 0x8004 without the callbacks. */
RAVN_EXPORT EcatResult EcatMasterInitExternalGateway(struct tagEcatMaster* master, uint16_t slave);
RAVN_EXPORT EcatResult EcatMasterStartExternalGateway(struct tagEcatMaster* master, uint16_t slave);
RAVN_EXPORT EcatResult EcatMasterStopExternalGateway(struct tagEcatMaster* master, uint16_t slave);
RAVN_EXPORT EcatResult EcatMasterFreeExternalGateway(struct tagEcatMaster* master);

RAVN_EXTERN_C_END

#endif
