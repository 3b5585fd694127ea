/* The slave record (tagEcatSlave): what the ENI says about one configured
 * slave and what the master learns about it at run time, with its events
 * and operations. The ENI loader creates and fills it; the master owns it
 * from EcatMasterAddSlave on. DL status and DL information are read and
 * written under the master's ECAT_SLAVES_LOCK (slave->lock); every other
 * field is written by the thread that owns the master's configuration or by
 * the worker under the master's locks. */
#ifndef RAVN_MASTER_SLAVE_H
#define RAVN_MASTER_SLAVE_H

#include <stdarg.h>
#include <stdint.h>

#include "ravn/master/coe.h"
#include "ravn/master/containers.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/export.h"
#include "ravn/master/mailbox_voe.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatCommand;
struct tagEcatCommandContainer;
struct tagEcatError;
struct tagEcatMaster;
struct tagEcatMailBox;
struct tagEcatCriticalSection;
struct tagEcatSlaveTransitionUnit;
struct tagEcatHotConnectGroup;
struct tagEcatSlaveExplicit;
struct tagEcatSlaveOD;
struct tagEcatCoEObject;

#define ECAT_SLAVE_ABSENT_POSITION 0xFFFFu
#define ECAT_SLAVE_INITIAL_LOST_COUNT 0x8000u
#define ECAT_SLAVE_SYNC_MANAGERS 4u
#define ECAT_SLAVE_PORTS 4u
#define ECAT_SLAVE_DL_INFO_SIZE 10u
#define ECAT_SLAVE_NAME_BUFFER 256u

/* AL state byte: low 4 bits the state, bit 4 the error indication. */
#define ECAT_SLAVE_AL_STATE_MASK 0x0Fu
#define ECAT_SLAVE_AL_ERROR 0x10u
/* States whose slaves have a running mailbox (PREOP, SAFEOP, OP; not INIT). */
#define ECAT_SLAVE_AL_MAILBOX_STATES 0x0Eu

/* Presence flags: which ENI items were given. */
#define ECAT_SLAVE_HAS_NAME 0x1u
#define ECAT_SLAVE_HAS_STATION 0x2u
#define ECAT_SLAVE_HAS_AUTOINC 0x4u
#define ECAT_SLAVE_HAS_IDENTIFICATION 0x8u
#define ECAT_SLAVE_HAS_VENDOR 0x10u
#define ECAT_SLAVE_HAS_PRODUCT 0x20u
#define ECAT_SLAVE_HAS_REVISION 0x40u
#define ECAT_SLAVE_HAS_SERIAL 0x80u
#define ECAT_SLAVE_HAS_OUTPUTS 0x300u
#define ECAT_SLAVE_HAS_INPUTS 0xC00u
#define ECAT_SLAVE_HAS_DC 0x80000u
#define ECAT_SLAVE_HAS_DC_REFCLOCK 0x100000u
#define ECAT_SLAVE_HAS_DC_SHIFTTIME 0x800000u
#define ECAT_SLAVE_HAS_HOTPLUG 0x1000000u
#define ECAT_SLAVE_HAS_ALIAS 0x2000000u

/* Diagnostic flags. */
#define ECAT_SLAVE_DIAG_ABSENT 0x1u
#define ECAT_SLAVE_DIAG_TRANSITION_FAILED 0x10u

/* Status word: low 4 bits the AL state, bits 4-15 the status flags. */
#define ECAT_SLAVE_STATUS_STATE_MASK 0x000Fu
#define ECAT_SLAVE_STATUS_FLAGS_MASK 0xFFF0u
#define ECAT_SLAVE_STATUS_TRANSITION_FAILED 0x0040u
#define ECAT_SLAVE_STATUS_NOT_PRESENT 0x0100u

/* Port physics. */
#define ECAT_SLAVE_PHYSICS_NONE 0u
#define ECAT_SLAVE_PHYSICS_MII 1u   /* 'Y' */
#define ECAT_SLAVE_PHYSICS_EBUS 2u  /* 'K' */

/* Slave events; p1 is always the station address. */
#define ECAT_EVENT_SLAVE_STATE_CHANGED 0x40070001u  /* old + new * 256, new */
#define ECAT_EVENT_SLAVE_ONLINE 0x40070002u         /* active position, online value */
#define ECAT_EVENT_SLAVE_HOTPLUG_OFFLINE 0x20070002u /* 0xFFFFFFFF, 0 */
#define ECAT_EVENT_SLAVE_OFFLINE 0x10070002u        /* 0xFFFFFFFF, 0 */
#define ECAT_EVENT_SLAVE_PDI_WATCHDOG_SET 0x40070006u
#define ECAT_EVENT_SLAVE_PDI_WATCHDOG_CLEAR 0x10070006u
#define ECAT_EVENT_SLAVE_PORT_ERRORS 0x20070008u    /* + port; the four counters in bytes 0-3 */
#define ECAT_EVENT_SLAVE_PORT_CLEAR 0x40070008u     /* + port */
#define ECAT_EVENT_SLAVE_PU_ERRORS 0x2007000Cu
#define ECAT_EVENT_SLAVE_PU_CLEAR 0x4007000Cu
#define ECAT_EVENT_SLAVE_PDI_ERRORS 0x2007000Du
#define ECAT_EVENT_SLAVE_PDI_CLEAR 0x4007000Du

/* Kinds answered by EcatSlaveCheckPiVarHandle. */
#define ECAT_SLAVE_VAR_PDO_ENTRY 4u
#define ECAT_SLAVE_VAR_OTHER 8u

typedef struct tagEcatSlaveRange {
  uint32_t bitStart;
  uint32_t bitLength;
} tagEcatSlaveRange;

typedef struct tagEcatSlavePortDiag {
  uint8_t rxError;
  uint8_t invalidFrame;
  uint8_t lostLink;
  uint8_t forwardedRxError;
} tagEcatSlavePortDiag;

/* A PDO as the ENI describes it, with one variable handle per entry. The
 * slave owns the descriptor's lists and strings. */
typedef struct tagEcatSlavePdo {
  tagEcatDescRxTxPdo desc;
  void** handles; /* desc.EntryCount entries, NULL until post-init */
} tagEcatSlavePdo;

typedef struct tagEcatSlave {
  struct tagEcatMaster* master;
  char* name; /* owned */
  char* nameBuffer; /* scratch for composed variable names */
  uint32_t nameBufferSize;
  /* Lookup key pair of rank i: the i-th smallest station address of the
   * master's slaves and the number of the slave that has it. */
  uint16_t sortKey;
  uint16_t listIndex;
  uint16_t stationAddress; /* ENI PhysAddr: the fixed address */
  uint16_t autoIncAddress;
  uint16_t configuredIndex; /* the slave's number in the master's list */
  uint32_t identity[4];     /* vendor, product, revision, serial */
  uint8_t processingUnitErrors; /* register 0x030C */
  uint8_t pdiErrors;            /* register 0x030D */
  tagEcatSlavePortDiag portDiag[ECAT_SLAVE_PORTS];
  uint8_t alState; /* low 4 bits the AL state, bit 4 error indication */
  uint8_t errorIndication;
  uint8_t requestedState; /* 0: as the master */
  uint8_t errorClearRequest;
  uint8_t stateEventRaised;
  tagEcatSlaveRange outputRange;
  tagEcatSlaveRange inputRange;
  tagEcatDescSyncMgrSettings* syncManagers; /* 4 records, allocated on first use */
  tagEcatSlavePdo* rxPdos;
  uint32_t rxPdoCount;
  tagEcatSlavePdo* txPdos;
  uint32_t txPdoCount;
  struct tagEcatMailBox* mailbox; /* NULL for slaves without mailbox */
  uint32_t presence; /* ECAT_SLAVE_HAS_* */
  struct tagEcatCommandContainer* initCommands; /* kind 1: owns its commands */
  struct tagEcatError* error;                   /* the master's store */
  uint16_t failedInitCmdCursor;
  uint8_t diagnosticFresh;
  uint32_t diagnosticFlags; /* ECAT_SLAVE_DIAG_* */
  struct tagEcatSlaveOD** objectDictionaries;
  uint32_t objectDictionaryCount;
  uint16_t hotPlug;
  uint16_t segment;
  uint16_t segmentSubIndex;
  uint16_t alias;
  uint16_t activePosition; /* 0xFFFF when absent */
  uint16_t lostCount;
  struct tagEcatHotConnectGroup* hotConnectGroup; /* the group this slave heads */
  uint8_t lastDlHighByte;
  uint16_t portCounter; /* low 15 bits a count, bit 15 a mark */
  uint16_t identificationValue;
  uint16_t identificationAdo;
  struct tagEcatSlaveExplicit* explicitId; /* identification sequence, owned; NULL without */
  uint8_t portPhysics[ECAT_SLAVE_PORTS];
  uint8_t referenceClock;
  uint8_t validated;
  uint64_t dcShiftTimeNs;
  /* external gateway */
  char* driverName;
  char* driverConfigurationFile; /* ENI DriverConfiguratioFile */
  uint8_t* externalDriverData;
  uint32_t externalDriverDataLength;
  uint8_t gatewayRunning;
  struct tagEcatExtDrvModule* gatewayModule; /* the loaded driver module, NULL when none */
  uint16_t gatewayAddress; /* handed to the driver's init-from-data: the slave's station address */
  tagEcatNotifier* stateNotifier;
  struct tagEcatSlaveTransitionUnit* transitionUnit;
  uint8_t online;
  uint8_t dlStatusValid;
  uint8_t dlInfoValid;
  uint16_t dlStatus; /* register 0x0110 */
  uint8_t dlInfo[ECAT_SLAVE_DL_INFO_SIZE];
  uint8_t statusVariablePresent;
  uint16_t statusVariableBitOffset;
  uint16_t statusWord;
  struct tagEcatCriticalSection* lock; /* the master's ECAT_SLAVES_LOCK */
  uint16_t addressMissCount; /* consecutive station-address mismatches of the fast check */
  /* emergencies, oldest first; written by the CoE engine only, read and
   * emptied through its reader, both under ECAT_SLAVES_LOCK */
  uint16_t emgCount;
  tagEcatEmgMessage emgMessages[ECAT_SLAVE_EMG_CAPACITY];
} tagEcatSlave;

/* ---- creation and ENI data ------------------------------------------------- */
/* A new record tied to the master (which may be NULL) and its store; NULL
 * when the record, its notifier, container or transition unit cannot be
 * made. */
RAVN_EXPORT tagEcatSlave* EcatSlaveCreate(struct tagEcatMaster* master);
RAVN_EXPORT void EcatSlaveCritSecInit(tagEcatSlave* slave, struct tagEcatCriticalSection* lock);
/* Copies the items given; answers the descriptor's presence bits. Takes the
 * descriptor's Physics, Driver, DriverConfiguratioFile and ExternalDriverData
 * (they are cleared in the descriptor). */
RAVN_EXPORT uint32_t EcatSlaveSetParams(tagEcatSlave* slave, tagEcatDescSlave* desc);
RAVN_EXPORT void EcatSlaveSetProcessData(tagEcatSlave* slave, const tagEcatDescProcessData* desc);
RAVN_EXPORT tagEcatDescSyncMgrSettings* EcatSlaveAllocSyncManagers(tagEcatSlave* slave);
/* Takes the record's PDO list for numbers 0-3; others are ignored. */
RAVN_EXPORT void EcatSlaveSetSyncManagerSettings(tagEcatSlave* slave, uint32_t number,
                                                 tagEcatDescSyncMgrSettings* settings);
/* Take the descriptor with its lists (cleared in it); the new count, or 0
 * without memory (the descriptor keeps its lists then). */
RAVN_EXPORT uint32_t EcatSlaveAddRxPdo(tagEcatSlave* slave, tagEcatDescRxTxPdo* pdo);
RAVN_EXPORT uint32_t EcatSlaveAddTxPdo(tagEcatSlave* slave, tagEcatDescRxTxPdo* pdo);
/* Owner id of the slave's init commands and mailbox; binds the mailbox on
 * the first call. 0x8015 for a NULL slave. */
RAVN_EXPORT EcatResult EcatSlaveSetCmdIds(tagEcatSlave* slave, uint16_t id, struct tagEcatMaster* master);
/* Binds the status variable and creates the PDO variables. */
RAVN_EXPORT EcatResult EcatSlavePostInit(tagEcatSlave* slave);
RAVN_EXPORT void EcatSlaveFreePdo(tagEcatSlave* slave);
RAVN_EXPORT void EcatSlaveDestroy(tagEcatSlave* slave);
/* At every master start: DL status 0x0003, DL info bytes 0-1 cleared,
 * requested state INIT. */
RAVN_EXPORT void EcatSlaveClean(tagEcatSlave* slave);

/* ---- state and status ------------------------------------------------------ */
/* The previous state (low 4 bits), or 0 when a subscriber refused. A byte
 * whose low nibble equals the stored state but that differs from the stored
 * byte (the error bit) is stored and notified without event or message. */
RAVN_EXPORT uint8_t EcatSlaveSetState(tagEcatSlave* slave, uint8_t state);
RAVN_EXPORT uint8_t EcatSlaveGetReqStateEx(tagEcatSlave* slave);
RAVN_EXPORT EcatResult EcatSlaveGetTransition(tagEcatSlave* slave, uint16_t* transition);
RAVN_EXPORT void EcatSlaveSetStatusState(tagEcatSlave* slave, uint8_t state);
RAVN_EXPORT void EcatSlaveSetStatusFlags(tagEcatSlave* slave, uint16_t flags);
RAVN_EXPORT void EcatSlaveUnsetStatusFlags(tagEcatSlave* slave, uint16_t flags);
RAVN_EXPORT void EcatSlaveUpdateOnlineState(tagEcatSlave* slave, uint8_t online);
RAVN_EXPORT void EcatSlaveSetDLStatus(tagEcatSlave* slave, uint16_t status);
/* 0, 0x8015 for NULL pointers, 0x8003 when no value is valid. */
RAVN_EXPORT EcatResult EcatSlaveGetDLStatus(tagEcatSlave* slave, uint16_t* status);
RAVN_EXPORT void EcatSlaveResetDLStatus(tagEcatSlave* slave);
RAVN_EXPORT void EcatSlaveSetDLInfo(tagEcatSlave* slave, const uint8_t* info);
RAVN_EXPORT EcatResult EcatSlaveGetDLInfo(tagEcatSlave* slave, uint8_t* info);
RAVN_EXPORT void EcatSlaveResetDLInfo(tagEcatSlave* slave);
/* 0 for a NULL slave or a port above 3, else 1. */
RAVN_EXPORT uint8_t EcatSlaveSetPortDiagnostics(tagEcatSlave* slave, uint8_t port, uint8_t rxError,
                                                uint8_t invalidFrame, uint8_t lostLink, uint8_t forwardedRxError);
RAVN_EXPORT void EcatSlaveSetProcessingUnitErrorCounter(tagEcatSlave* slave, uint8_t counter);
RAVN_EXPORT void EcatSlaveSetPDIErrorCounter(tagEcatSlave* slave, uint8_t counter);
/* A line in the master's store at location Slave; 0 without a store. */
RAVN_EXPORT uint32_t EcatSlaveSetError(tagEcatSlave* slave, uint16_t severity, uint16_t code, const char* format,
                                       ...);
/* Parses one answered datagram of a command the slave owns. */
RAVN_EXPORT EcatResult EcatSlaveParseTelegram(tagEcatSlave* slave, struct tagEcatCommand* command,
                                              const uint8_t* header, const uint8_t* data, uint16_t length,
                                              uint16_t wkc);
/* mode 0 restart, 1 next, 2 clean up; found: 0 none, 1 an init command,
 * else the mailbox protocol's kind. */
RAVN_EXPORT EcatResult EcatSlaveGetFailInitCmdState(tagEcatSlave* slave, uint8_t mode, uint16_t* found,
                                                    uint16_t* index, uint16_t* value1, uint16_t* value2);
RAVN_EXPORT EcatResult EcatSlaveStateChangeNotifierAdd(tagEcatSlave* slave, EcatNotifierCallback callback,
                                                       void* context, uint16_t priority);
RAVN_EXPORT EcatResult EcatSlaveStateChangeNotifierRemove(tagEcatSlave* slave, EcatNotifierCallback callback,
                                                          void* context);
RAVN_EXPORT EcatResult EcatSlaveStateChangeNotifierNotify(tagEcatSlave* slave);

/* ---- queries and mailbox access -------------------------------------------- */
RAVN_EXPORT EcatResult EcatSlaveGetName(tagEcatSlave* slave, char* buffer, uint32_t* size);
RAVN_EXPORT EcatResult EcatSlaveGetSIIContent(tagEcatSlave* slave, uint32_t* identity);
/* 1, or 0 for a NULL argument. */
RAVN_EXPORT uint8_t EcatSlaveGetConfiguredSIIContent(tagEcatSlave* slave, uint32_t* identity);
RAVN_EXPORT EcatResult EcatSlaveCheckPiVarHandle(tagEcatSlave* slave, void* handle, uint16_t* index,
                                                 uint8_t* subIndex, uint32_t* kind);
RAVN_EXPORT EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress,
                                                  const uint16_t* objectIndex, const uint8_t* subIndex,
                                                  uint32_t kindMask);
/* Appends the datagrams of the mailbox's next telegram to array[*count]:
 * 2 for a slave without mailbox or in INIT, else the mailbox's answer. */
RAVN_EXPORT EcatResult EcatSlaveGetNextMailboxCommand(tagEcatSlave* slave, struct tagEcatCommand** array,
                                                      uint16_t capacity, uint16_t* count);
RAVN_EXPORT EcatResult EcatSlaveGetMailboxStatusBitAddr(tagEcatSlave* slave, uint16_t* address);
RAVN_EXPORT EcatResult EcatSlaveSetMailboxReadEvent(tagEcatSlave* slave);
RAVN_EXPORT EcatResult EcatSlaveAddCoEObject(tagEcatSlave* slave, struct tagEcatCoEObject* object);
RAVN_EXPORT EcatResult EcatSlaveMailboxVoESetCallBackHandler(tagEcatSlave* slave, EcatVoECallback handler);
RAVN_EXPORT EcatResult EcatSlaveMailboxVoEAddWriteData(tagEcatSlave* slave, uint32_t a, uint16_t b, uint64_t c,
                                                       uint16_t length, const uint8_t* data, int32_t timeoutMs);
RAVN_EXPORT EcatResult EcatSlaveInitMailBoxBridge(tagEcatSlave* slave);
RAVN_EXPORT EcatResult EcatSlaveGetMailBoxBridgeData(tagEcatSlave* slave);
RAVN_EXPORT EcatResult EcatSlaveSetMailboxBridgeState(tagEcatSlave* slave);
RAVN_EXPORT EcatResult EcatSlaveGetMailboxBridgeState(tagEcatSlave* slave);
RAVN_EXPORT EcatResult EcatSlaveCreateSlaveOD(tagEcatSlave* slave, uint16_t configuredIndex, uint16_t listType,
                                              struct tagEcatSlaveOD** od);
RAVN_EXPORT EcatResult EcatSlaveDestroySlaveOD(tagEcatSlave* slave, struct tagEcatSlaveOD* od);

RAVN_EXTERN_C_END

#endif
