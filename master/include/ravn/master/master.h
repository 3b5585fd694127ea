/* The master record (tagEcatMaster) with its creation, configuration lists,
 * preparation and teardown; the framework object of a master with the record
 * as module data 3, and the master module that lets a master's own INI
 * section override the folders it inherits. */
#ifndef RAVN_MASTER_MASTER_H
#define RAVN_MASTER_MASTER_H

#include <stdint.h>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"
#include "ravn/master/export.h"
#include "ravn/master/mailbox_eoe.h"
#include "ravn/master/object.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/process_image.h"
#include "ravn/master/result.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/threads.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tagEcatIniParams;
struct tagEcatCommand;
struct tagEcatFrame;
struct tagEcatSlave;
struct tagEcatUser;
struct tagEcatPiTable;
struct tagEcatStateMachine;
struct tagEcatDescMaster;

#define ECAT_MASTER_DEFAULT_CONFIG_NAME "QELMaster"

/* ==== The master record ====================================================
 * One record per master, laid out once: every part of the master lives here,
 * embedded or pointed to, in the order of its groups. Parts that complete
 * their own records do so in their own headers. */

#define ECAT_MASTER_MAX_SLAVES 4096u /* the AL-status watch is indexed by slave number */
#define ECAT_MASTER_LOCK_COUNT 9u
#define ECAT_MASTER_FRAME_STATS 11u
#define ECAT_MASTER_OD_DRIVER_SLOTS 3u

/* Master and slave states. */
#define ECAT_STATE_INIT 1u
#define ECAT_STATE_PREOP 2u
#define ECAT_STATE_BOOT 3u
#define ECAT_STATE_SAFEOP 4u
#define ECAT_STATE_OP 8u

/* Parameter flags: one bit per ENI master parameter given. A master is
 * configured when any of the four lowest bits is set. */
#define ECAT_MASTER_PARAM_NAME 0x1u
#define ECAT_MASTER_PARAM_DESTINATION 0x2u
#define ECAT_MASTER_PARAM_SOURCE 0x4u
#define ECAT_MASTER_PARAM_ETHERTYPE 0x8u
#define ECAT_MASTER_PARAM_MBXSTATES_START 0x10u
#define ECAT_MASTER_PARAM_MBXSTATES_COUNT 0x20u
#define ECAT_MASTER_PARAM_MBXSTATES_FOUND 0x40u
#define ECAT_MASTER_PARAM_DC_TIMEOUT 0x1000u
#define ECAT_MASTER_PARAM_DC_TYPE 0x4000u
#define ECAT_MASTER_PARAM_MAXFRAMESIZE 0x8000u
#define ECAT_MASTER_PARAM_SEPARATEIO 0x10000u
#define ECAT_MASTER_PARAM_DC_REFERENCECLOCK 0x20000u
#define ECAT_MASTER_PARAM_DC_MASTERTIMEASREF 0x40000u
#define ECAT_MASTER_PARAM_DC_USERSHIFT 0x80000u
#define ECAT_MASTER_PARAM_CYCLETIME 0x100000u
#define ECAT_MASTER_PARAM_CONFIGURED 0xFu

#define ECAT_MASTER_ETHERTYPE 0x88A4u

/* Index of each lock in tagEcatMaster::locks, in creation order. */
enum EcatMasterLockId {
  ECAT_MASTER_LOCK = 0, /* pass-through: entering and leaving do nothing */
  ECAT_MASTER_LOCK_EX = 1,
  ECAT_SLAVES_LOCK = 2,
  ECAT_EOE_LOCK = 3,
  ECAT_FOE_LOCK = 4,
  ECAT_MAILBOX_PROCESSING = 5,
  ECAT_SEGMENT_SCANNER = 6,
  ECAT_DIAGNOSTICS = 7,
  ECAT_MB_REQUESTS = 8
};

/* Records of other parts that the master only points to. */
struct tagEcatDCSync;
struct tagEcatTopologyLine;
struct tagEcatCommand;
struct tagEcatS2SConnection;
struct tagEcatS2SCopyInfo;
struct tagEcatEoETunnel;
struct tagEcatODDriver;
struct tagEcatMasterODInterface;
struct tagEcatDetectedSlave;
struct tagEcatMailboxRequest;
struct tagEcatSnapshotTask;

/* The mailbox-state command that hot connect keeps for the cycle. */
typedef struct tagEcatCommand tagEcatHotConnectCmd;

typedef void (*EcatMasterHookFn)(void* context);
typedef EcatMasterHookFn EcatMasterMailboxTimerHook;
/* Task, pre-write and timer hooks: (context, input image, output image). */
typedef uint32_t (*EcatMasterCycleHookFn)(void* context, uint8_t* inputs, uint8_t* outputs);

typedef struct tagEcatMasterHook {
  EcatMasterCycleHookFn function;
  void* context;
} tagEcatMasterHook;

/* A process-image range of the variables API. */
typedef struct tagEcatMasterVarRange {
  uint32_t bitOffset;
  uint32_t bitSize;
} tagEcatMasterVarRange;

/* One inline range, or an array of `count` ranges when count > 1. */
typedef struct tagEcatMasterVarList {
  tagEcatMasterVarRange single;
  tagEcatMasterVarRange* ranges;
  uint32_t count;
} tagEcatMasterVarList;

/* The registration of the user's master object-dictionary interface: the
 * pair {table, context} is the driver handle of the master dictionary. */
typedef struct tagEcatMasterODRegistration {
  const struct tagEcatMasterODInterface* table;
  void* context;
  void* openHandle; /* what the interface's Open wrote */
} tagEcatMasterODRegistration;

typedef struct tagEcatMaster {
  /* identity */
  tagEcatObject* object; /* owning framework object: always the first field */
  uint8_t allocatedByCreate;

  /* cycle times */
  uint32_t requestedCycleTimeUs; /* from the start; 0 = the application runs the cycle */
  uint64_t cycleTimeNs;          /* the master's cycle, aligns the threads' zero tick */
  uint64_t externalCycleTimeNs;
  uint32_t externalCycleTimeUs;
  uint64_t lastCycleStampNs;
  uint32_t mailboxCycleTimeUs;
  uint32_t configuredCycleTimeUs; /* ENI Cyclic/CycleTime */

  /* frame parameters */
  uint16_t maxFrameSize;    /* ENI MaxFrameSize */
  uint16_t maxDatagramData; /* configured frame data size; 0 = 1486 */
  uint8_t separateIOUpdate;

  /* names */
  char* eniName; /* ENI Info/Name, owned */
  char configName[256];

  /* Ethernet template */
  uint8_t destinationMac[6];
  uint8_t sourceMac[6];
  uint16_t etherType; /* the ENI value with its bytes exchanged */

  uint32_t paramFlags; /* ECAT_MASTER_PARAM_* */

  /* states */
  uint8_t masterState;
  uint8_t requestedState;
  uint8_t cycleState; /* seen by the cycle */

  /* configuration lists */
  struct tagEcatCommand** initCommands;
  uint32_t initCommandCount;
  struct tagEcatSlave** slaves; /* ENI order; slave i also holds lookup key pair i */
  uint16_t slaveCount;
  uint16_t cyclicTaskCount;
  struct tagEcatFrame** frames;
  uint16_t frameCount;
  struct tagEcatFrame* cycleFrame; /* per-cycle frame, made by the preparation */

  /* cycle marks */
  uint16_t missedReadCount;
  uint8_t outputsPending;

  tagEcatProcessImage processImage;
  struct tagEcatDriver* driver; /* NULL until connected: the clock then runs on CLOCK_MONOTONIC */

  /* threads: process data, mailbox, worker */
  tagEcatMasterThread processThread;
  tagEcatMasterThread mailboxThread;
  tagEcatMasterThread workerThread;
  uint32_t processThreadPriority;
  uint32_t mailboxThreadPriority;
  uint32_t workerThreadPriority;

  /* statistics */
  uint32_t cpuLoadPerMille;
  uint32_t busLoadBytesPerSecond;
  uint64_t slaveResponseTimeNs;
  uint32_t statisticsTimeBaseMs;
  _EcatLinkStatistics frameStatistics;

  tagEcatError error;

  /* mailbox states by image */
  uint32_t mbxStatesBitCount;
  uint32_t mbxStatesStartAddr;
  uint32_t mbxStatesImageOffset;
  uint16_t* mbxStatesBitToSlave; /* slaveCount entries, 0xFFFF = none */
  struct tagEcatCommand** mbxStatesCommands;
  uint32_t mbxStatesCommandCount;
  struct tagEcatCommand** mailboxCommands; /* the mailbox task's array, room for every mailbox piece */
  uint16_t mailboxCommandCapacity;
  uint8_t* mbxStatesBits;

  /* distributed clocks */
  uint32_t eniMasterCycleTime;
  struct tagEcatDCSync* dc;
  uint64_t dcUserShiftTimeNs;
  uint8_t dcReferenceClock;
  uint8_t dcMasterTimeAsRef;
  uint64_t dcTimeout; /* ENI value x 1000 */
  uint16_t dcType;

  /* external gateways */
  uint8_t gatewaysInitialised;
  uint8_t gatewaysConfigured;

  /* adapters */
  uint16_t redundancy;
  char adapterName[256];       /* "NIC:" + name */
  char secondAdapterName[256]; /* "NIC:" + name */

  /* scan */
  uint16_t lineState; /* the slave-count scan's network state word */
  uint32_t snapshotCounter;
  uint16_t failedScanCount;
  uint16_t dlStatusChangeCount;
  uint16_t unansweredIdentifyCount; /* identifications in a row cut short by unanswered reads */
  uint16_t previousFoundCounts[2];
  uint16_t redundancyState; /* 0 no redundant port; 1, 2, 3 set by the slave-count scan */
  struct tagEcatCommand* readSlaveCountCommand; /* "Read slave count" */
  uint16_t lastSlaveCounts[2];      /* main and redundant port */
  uint16_t lastSlaveCountStatus[2]; /* read status of each */
  uint16_t* eepromControlSaved;     /* saved EEPROM control words */
  uint16_t eepromControlCount;
  uint16_t* eepromValuesWritten;

  /* hooks */
  tagEcatMasterHook taskHook;
  tagEcatMasterHook preWriteHook;
  tagEcatMasterHook timerHook;
  EcatMasterMailboxTimerHook mailboxTimerHook;
  void* mailboxTimerContext;

  /* loading */
  void* configCache; /* the loader's open reader between pieces; NULL when no document is in progress */
  uint16_t cyclicElementCount;
  char* crcText; /* owned */
  uint32_t crcTextLength; /* with its terminator */
  uint8_t configLoadInProgress;
  uint8_t projectLoadInProgress;
  uint32_t configurationId;

  /* diagnostics */
  uint32_t diagnosticState; /* under ECAT_DIAGNOSTICS */
  uint32_t diagnosticLatched;
  uint32_t nextDiagnosticReadMs;
  struct tagEcatCommand** diagnosticCommands;
  uint32_t diagnosticCommandCount;

  /* recovery */
  uint32_t autoRecoveryTimeoutMs;
  struct tagEcatCommand** recoveryReadCommands;
  struct tagEcatCommand** recoveryWriteCommands;
  struct tagEcatCommand** recoverySendList;
  uint32_t recoveryCommandCount;
  uint16_t* recoverySlaveStates; /* per-slave arrays of the scan */
  uint32_t* recoverySlaveResults;

  /* variables */
  tagEcatMasterVarList inputVariables;
  tagEcatMasterVarList outputVariables;

  uint8_t consistencyReported;

  /* slave-to-slave copy: all of it under the s2sLock word (the copy's own
   * lock, taken before the process image's lock) */
  struct tagEcatS2SConnection* s2sConnections;
  uint16_t s2sConnectionCount; /* read by the cycle without the lock: atomic */
  struct tagEcatS2SCopyInfo* s2sCopyInfoItems;
  uint16_t s2sCopyInfoCount;
  uint8_t* s2sCopyBuffer;
  uint32_t s2sCopyBufferSize;
  uint32_t s2sLock;

  /* control flags */
  uint8_t stopRequest; /* set while the master stops its threads */
  uint8_t initResetRequest;
  uint8_t validConfiguration;
  uint8_t snapshotRequest;
  struct tagEcatSnapshotTask* snapshotTask;

  /* watchdog */
  uint8_t watchdogEnabled;
  uint8_t watchdogFired;
  uint32_t watchdogTimeoutMs;
  uint32_t watchdogDeadlineMs;

  /* rescan */
  uint32_t rescanPeriodMs;
  uint32_t nextScanMs;

  /* active slaves */
  uint32_t activeSlaveCount;
  struct tagEcatSlave** activeSlaves; /* scan order */
  uint16_t* activeSlaveIndexes;

  /* detection tables */
  struct tagEcatDetectedSlave* detectedSlaves; /* 20-byte entries */
  uint16_t detectedEntryCount;
  uint8_t identificationValid;
  uint8_t scanFailed;
  uint32_t detectedCount;
  uint16_t previousDetectedCount;
  struct tagEcatCommand* scanCommand;
  uint8_t* identityTable; /* 16 bytes per slave */
  uint16_t* dlStatusTable;
  uint16_t* previousDlStatusTable;
  uint32_t* readResults;
  uint8_t* detectionFlags;
  uint16_t* stationAddresses;
  uint16_t* alStatuses;
  uint16_t* alStatusCodes;
  uint16_t* errorPositions;
  uint32_t scanTableSize; /* entries of the per-detected tables and the detected-slave table */

  tagEcatHotConnectCmd* hotConnectCommand; /* the mailbox-state command, one use held; NULL without */
  uint8_t hotConnectCommandSkip;           /* its skip bit, kept beside it */
  struct tagEcatTopologyLine* topology;
  uint16_t foundCounts[2];

  tagEcatSendScheduler sendScheduler;
  tagEcatEoETunnel eoeTunnel;
  uint16_t slavesAboveInit;

  char DefaultFolder[256];
  char ShareName[256];

  struct tagEcatUser** users;
  uint16_t userCount;

  uint32_t busStatus; /* 1 after start, then the bus-status word */

  tagEcatCriticalSection* locks[ECAT_MASTER_LOCK_COUNT]; /* EcatMasterLockId order */

  struct tagEcatIniParams* params;

  /* object dictionaries */
  tagEcatMasterODRegistration odInterface;
  const struct tagEcatODDriver* odDrivers[ECAT_MASTER_OD_DRIVER_SLOTS]; /* unified registry: 1 master, 2 AoE */

  struct tagEcatPiTable* variables;

  uint32_t cycleCounter;
  uint64_t cycleSystemTimeNs;

  tagEcatNotifier* notifier;
  struct tagEcatStateMachine* stateMachine;

  /* scan flags */
  uint8_t portsReset;
  uint8_t firstScan;
  uint32_t wrongConfigurationPasses;
  uint8_t networkFound; /* slaves counted since the last offline state; the mailbox task needs it */

  /* pending mailbox requests: capacity mailbox.maxactiverequests */
  struct tagEcatMailboxRequest** mailboxRequests;
  uint32_t mailboxRequestCount;

  /* AL-status watch */
  uint8_t lastAlStatus[ECAT_MASTER_MAX_SLAVES]; /* by slave number */
  uint8_t alStatusSeen;
  uint32_t alStatusStampUs;
  uint32_t alStatusStampS;
  uint32_t alStatusStamp;

  uint32_t firstLinkDownStatus;

  /* lifecycle: connect, disconnect, start and stop of one master run one at
   * a time; the cycle guard keeps two cycles of one master apart */
  tagEcatCriticalSection* lifecycleLock;
  uint8_t cycleBusy;
  uint32_t hookSequence; /* odd while a hook pair is being replaced */
  uint32_t hookCalls[4]; /* calls in progress per pair: task, pre-write, timer, mailbox timer */
} tagEcatMaster;

/* Fills the given record, or allocates one (NULL when memory runs out or a
 * part cannot be made; nothing is left behind then). */
RAVN_EXPORT tagEcatMaster* EcatMasterCreate(tagEcatMaster* record);
/* NULL does nothing. */
RAVN_EXPORT void EcatMasterDestroy(tagEcatMaster* master);
/* Removes the configuration; 0. */
RAVN_EXPORT EcatResult EcatMasterClear(tagEcatMaster* master);
/* Records one message in the master's trace store (location Master); code
 * 0-3 is counted, (uint32_t)-1 counts nowhere. */
RAVN_EXPORT uint32_t EcatMasterSetError(tagEcatMaster* master, uint16_t severity, uint32_t code, const char* format,
                                        ...);
RAVN_EXPORT uint32_t EcatMasterGetAutoRecoveryTimeoutEx(tagEcatMaster* master);
/* Calls the user's mailbox timer hook when one is set; 0. */
RAVN_EXPORT EcatResult EcatMasterCallMailboxTimerExtCtrlFunc(tagEcatMaster* master);

/* Copies the ENI master parameters the descriptor gives and sets their
 * flags; answers the descriptor's flag word. */
RAVN_EXPORT uint32_t EcatMasterSetParams(tagEcatMaster* master, const struct tagEcatDescMaster* desc);
/* Configuration lists: 1 appended, 0 refused or no memory. The lists own
 * what they hold; the Del functions destroy it, last first. */
RAVN_EXPORT uint8_t EcatMasterAddCmd(tagEcatMaster* master, struct tagEcatCommand* command);
/* Refuses NULL, station address 0 and a slave beyond ECAT_MASTER_MAX_SLAVES. */
RAVN_EXPORT uint8_t EcatMasterAddSlave(tagEcatMaster* master, struct tagEcatSlave* slave);
RAVN_EXPORT uint8_t EcatMasterAddFrame(tagEcatMaster* master, struct tagEcatFrame* frame);
RAVN_EXPORT uint8_t EcatMasterAddUser(tagEcatMaster* master, struct tagEcatUser* user);
RAVN_EXPORT void EcatMasterDelCmds(tagEcatMaster* master);
RAVN_EXPORT void EcatMasterDelSlaves(tagEcatMaster* master);
RAVN_EXPORT void EcatMasterDelFrames(tagEcatMaster* master);
RAVN_EXPORT void EcatMasterDelUsers(tagEcatMaster* master);
/* 0, or 0x800A when no slave has that station address. */
RAVN_EXPORT EcatResult EcatMasterGetSlaveByFixAddr(tagEcatMaster* master, uint16_t address, struct tagEcatSlave** slave);
/* Prepares a loaded configuration for start. */
RAVN_EXPORT EcatResult EcatMasterPostInitSteps(tagEcatMaster* master);

/* 0, 1 when the text was cut, 0x8015 for a null master or length or a
 * length of 0. Without a buffer *length is the size needed. */
RAVN_EXPORT EcatResult EcatMasterGetFolderName(tagEcatMaster* master, char* buffer, uint16_t* length);
RAVN_EXPORT EcatResult EcatMasterGetFolderShareName(tagEcatMaster* master, char* buffer, uint16_t* length);
/* Copies min(*length, 14) bytes of "logmqel.emlog" (its terminator only
 * when 14 fit); without a buffer *length = 14. */
RAVN_EXPORT EcatResult EcatMasterGetLoggedFileName(tagEcatMaster* master, char* buffer, uint16_t* length);
RAVN_EXPORT const char* EcatMasterGetStateString(tagEcatMaster* master, uint8_t state);
RAVN_EXPORT EcatResult EcatMasterAddTraceMessage(tagEcatMaster* master, const char* text);
RAVN_EXPORT EcatResult EcatMasterInitResources(tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterFreeResources(tagEcatMaster* master);

/* Locking a master by user is not offered: 0x8004 always. */
RAVN_EXPORT EcatResult EcatMasterLock(tagEcatMaster* master, const char* user, const char* password, ...);
RAVN_EXPORT EcatResult EcatMasterUnLock(tagEcatMaster* master, const char* user, const char* password, ...);
RAVN_EXPORT EcatResult EcatMasterGetCurrentUser(tagEcatMaster* master, uint8_t* name, uint16_t* length);
RAVN_EXPORT EcatResult EcatMasterGetMasterIDValue(tagEcatMaster* master, uint8_t* id, uint32_t* length);

/* ==== end of the master record ============================================= */

/* name NULL or empty: "QELMaster"; longer names are cut to 255 characters. */
RAVN_EXPORT EcatResult EcatMasterObjectCreate(tagEcatObject* creator, const char* configName,
                                              struct tagEcatIniParams* params, const char* defaultFolder,
                                              const char* shareName, tagEcatObject** master);
/* 0, or the code of the failed module-data take (nothing is destroyed then). */
RAVN_EXPORT EcatResult EcatMasterObjectDestroy(tagEcatObject* master);
/* 0x8003 when the name and its NUL need more than size bytes. */
RAVN_EXPORT EcatResult EcatMasterObjectGetConfigName(tagEcatObject* master, char* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
