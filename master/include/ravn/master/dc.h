/* Distributed clocks of one master: the record (tagEcatDCSync) with one
 * entry per DC slave (tagEcatDCSyncSlave), its modes, status bits and
 * events, and the operations the library exports. The master creates the
 * record and drives it; everything else about it is internal.
 *
 * Threads: the fill runs in the cycle's thread, the evaluation in the
 * driver's receive thread, the maintenance and the transition hold in the
 * worker, the DC time in API threads. The reference state (reference time,
 * its raw low word, period boundary, phase error, the evaluation marks) is
 * published through a sequence word: its writers exclude one another with a
 * small writer lock that the evaluation only tries, skipping its sample when
 * the lock is held, so the cycle never waits.
 *
 * External-master mode: when the offsets are set again after
 * synchronisation, the target time is the reference time plus the signed
 * 32-bit difference between the newly read low word and the raw reference
 * time, as in slave mode. Clearing the reference time's low word before
 * adding that difference would lose the carry of the low word across its
 * wrap. */
#ifndef RAVN_MASTER_DC_H
#define RAVN_MASTER_DC_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatCriticalSection;
struct tagEcatMaster;
struct tagEcatCommand;
struct tagEcatFrame;
struct tagEcatSlave;

/* Modes. */
#define DC_MODE_OFF 0u
#define DC_MODE_MASTER 1u
#define DC_MODE_SLAVE 2u
#define DC_MODE_EXTERNAL_MASTER 4u

/* DC status bits; all ones after creation and after a clean. */
#define ECAT_DC_STATUS_SYNC_LOST 0x1u
#define ECAT_DC_STATUS_EXT_SYNC_LOST 0x2u
#define ECAT_DC_STATUS_PROP_DELAY_FAILED 0x4u

/* One DC period of 33,554,432 ns: the external unit's step. */
#define ECAT_DC_EXTERNAL_STEP 0x2000000u

/* Events: p1 the DC status after the change, or a slave's station address. */
#define ECAT_EVENT_DC_STATUS_SET 0x100E0001u     /* bit 0 or 1 set; bit 2 set with 0x8043 */
#define ECAT_EVENT_DC_STATUS_ERROR 0x200E0001u   /* bit 2 set with another error */
#define ECAT_EVENT_DC_STATUS_CLEARED 0x400E0001u /* a bit cleared */
#define ECAT_EVENT_DC_SLAVE_SET 0x100E0004u      /* a slave's DC error flag set */
#define ECAT_EVENT_DC_SLAVE_RESET 0x200E0004u    /* a slave reported with 0x8043, flag unchanged */
#define ECAT_EVENT_DC_SLAVE_CLEARED 0x400E0004u  /* a slave's DC error flag cleared */

/* One initialisation time-out of the transition hold. */
typedef struct tagEcatDCSyncTimeout {
  uint64_t deadline; /* monotonic ns; 0 not armed */
  uint8_t elapsed;
} tagEcatDCSyncTimeout;

/* One DC slave. */
typedef struct tagEcatDCSyncSlave {
  uint16_t slaveIndex;       /* into the master's configured slave list */
  uint32_t propagationDelay; /* last written to 0x0928 */
  int64_t offset;            /* last written to 0x0920 */
  uint8_t featuresRead;      /* 0x0008 read */
  uint8_t initialised;       /* offset set since the last reset */
  uint8_t is64Bit;           /* 0x0008 bit 3 */
  uint32_t errorFlags;       /* bit 0: a DC error is reported; all ones at creation */
} tagEcatDCSyncSlave;

typedef struct tagEcatDCSync {
  struct tagEcatCriticalSection* lock; /* "ECAT_DC_SYNC": the external-unit settings */
  struct tagEcatMaster* master;
  struct tagEcatCommand* updateCommand;  /* ARMW, or BWR in master mode, on 0x0910 */
  struct tagEcatFrame* updateFrame;      /* the cyclic frame that carries it */
  struct tagEcatCommand* correctCommand; /* APWR on 0x0910 (external-master mode) */
  uint8_t mode;                          /* DC_MODE_* */
  tagEcatDCSyncSlave** slaves;           /* configured order */
  uint16_t slaveCount;
  struct tagEcatSlave* referenceClock; /* none in master mode */
  uint16_t referenceEntry;
  uint8_t masterTimeAsReference;
  uint64_t periodBoundary;
  uint64_t referenceTime;
  uint32_t rawReferenceTime;
  uint8_t synchronised;
  uint8_t externalSynchronised;
  uint8_t propagationDelayDone;
  uint8_t propagationDelayWanted;
  uint64_t referenceTimeAtEvaluation;
  uint64_t updateTimeout; /* the DC period in ns */
  uint64_t userShift;
  uint64_t masterTimeAtEvaluation;
  uint64_t lastDCTime;
  int64_t phaseError;
  uint64_t lowerQuarter;
  uint64_t upperQuarter;
  uint32_t filledOnce;
  uint8_t filledTwice;
  uint64_t externalStep;
  uint64_t receiveStampAtEvaluation;
  tagEcatDCSyncTimeout propagationDelayTimeout;
  tagEcatDCSyncTimeout internalSyncTimeout;
  tagEcatDCSyncTimeout externalSyncTimeout;
  uint8_t externalPending;
  int64_t externalOffset;
  int32_t externalSteps;
  int64_t appliedExternalOffset;
  int32_t externalStepsLeft;
  uint32_t lastEvaluatedCycle;
  uint8_t rangeCheck;
  uint32_t sampleCounter;
  uint32_t checkCounter;
  uint8_t timerAdjustmentHeld;
  uint32_t status; /* ECAT_DC_STATUS_* */
  /* publication of the reference state */
  uint32_t sequence;   /* odd while a writer changes the reference state */
  uint32_t writerLock; /* 1 while a writer holds it */
} tagEcatDCSync;

/* The next maintenance call runs the slave time check. */
RAVN_EXPORT EcatResult EcatDCSyncDCCheckRequest(tagEcatDCSync* dc);
/* Stores the external unit's offset and steps for the next fill of the
 * DC correct datagram. */
RAVN_EXPORT EcatResult EcatDCSyncSetExtUnitCfg(tagEcatDCSync* dc, int64_t offset, int32_t steps);
RAVN_EXPORT EcatResult EcatDCSyncSetExtSyncState(tagEcatDCSync* dc, uint8_t state);
/* The elapsed flag of the external synchronisation time-out. */
RAVN_EXPORT EcatResult EcatDCSyncGetExtSyncStateTimeout(tagEcatDCSync* dc, uint8_t* elapsed);
/* The DC period in ns. */
RAVN_EXPORT EcatResult EcatDCSyncGetDCCycleTime(tagEcatDCSync* dc, uint64_t* cycleTime);

RAVN_EXTERN_C_END

#endif
