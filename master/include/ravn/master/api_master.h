/* Card API: the functions that need no master, the library and its INI
 * configuration, and a master's lifecycle (create, load, connect, start,
 * stop, disconnect, free). The functions that read the INI configuration or
 * create a master initialise the library on first use, from the INI file
 * named by ECAT_MASTER_INI_FILE (a path, or "embedded://" with the text),
 * else "/etc/ravn.ini"; an initialisation that fails is answered unchanged
 * (0x8050 for a file that cannot be opened) and a later call tries again. */
#ifndef RAVN_MASTER_API_MASTER_H
#define RAVN_MASTER_API_MASTER_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatObject;
struct tagEcatSyncEvent;

/* ---- without a master ------------------------------------------------------ */
/* Every API function calls it with its own name; it does nothing. */
RAVN_EXPORT void EcatDebugLogger(const char* text);
/* version 0x00010006 (1.6), build (may be null) 0x848F0000. 0x8015 null version. */
RAVN_EXPORT EcatResult EcatGetMasterVersion(uint32_t* version, uint32_t* build);
/* The text of a result: at most size characters are copied and no terminator
 * is added when the text fills the buffer; *length = the whole text's length.
 * 0x8015 null buffer or length, 0x8002 size 0. */
RAVN_EXPORT EcatResult EcatGetErrorMessage(EcatResult code, char* buffer, uint32_t size, uint32_t* length);
/* An auto-reset event; null on failure. */
RAVN_EXPORT struct tagEcatSyncEvent* EcatCreateEvent(void);
RAVN_EXPORT EcatResult EcatDestroyEvent(struct tagEcatSyncEvent* event);
/* Waits timeoutMs (0: without limit) and clears the event: 0 when it was set,
 * 0x8018 when the time ran out. */
RAVN_EXPORT EcatResult EcatWaitEvent(struct tagEcatSyncEvent* event, uint32_t timeoutMs);
/* The master's framework object, null for an unknown handle. */
RAVN_EXPORT struct tagEcatObject* EcatMasterGetObject(void* hMaster);
/* The master's driver table, null for an unknown handle or before connect. */
RAVN_EXPORT struct tagEcatDriver* EcatMasterGetDriver(void* hMaster);

/* ---- the library and its INI configuration -------------------------------------
 * A driver table passed by the caller must have all eleven operations (else
 * 0x8002); with none the library's lookup gives the registry's table, and an
 * operation that table lacks answers 0x8003. The listing calls ask the driver
 * slot of no master: a driver that lists adapters only once a port is open
 * (the R5 driver has no list at all) answers an empty list. */
/* 0x8015 for a null names or count pointer. */
RAVN_EXPORT EcatResult EcatGetAdapterList(struct tagEcatDriver* driver, uint16_t*** names, uint16_t* count);
/* 0x8002 for a null out pointer. */
RAVN_EXPORT EcatResult EcatDriverIsAvailable(struct tagEcatDriver* driver, uint8_t* available);
/* The master of the default section "QELMaster". 0x8015 for a null out
 * pointer, before the library is initialised. */
RAVN_EXPORT EcatResult EcatCreateMaster(void** hMaster);
/* The master of the INI section `name` (null or empty: "QELMaster"); 0x8002
 * for a name longer than 255 characters. */
RAVN_EXPORT EcatResult EcatCreateMasterEx(const char* name, void** hMaster);
/* One key of an INI section (null or empty: "QELMaster"); reserved must be
 * null. 0x8002 for a null value, key or a size of 0. */
RAVN_EXPORT EcatResult EcatMasterGetInitParameter(void* reserved, const char* name, const char* key, uint32_t type,
                                                  void* value, uint32_t size);
/* The number of names in key Masters of section QELMaster. */
RAVN_EXPORT EcatResult EcatMasterGetConfigurationsCount(uint32_t* count);
RAVN_EXPORT EcatResult EcatMasterGetConfigurationName(uint32_t index, char* name, uint32_t* length);
/* The INI text the library was initialised from; *length 0 asks for its
 * length. Does not initialise the library: 0x8003 before. 0x8015 when
 * reserved is set or length is null. */
RAVN_EXPORT EcatResult EcatMasterGetInitString(void* reserved, char* buffer, uint32_t* length);
/* ProcessTaskList of section QELMasterRPC: at most size - 1 characters and a
 * terminator. Size 0 answers 4 and does nothing; a null buffer 0x8015. */
RAVN_EXPORT EcatResult ApiEcatGetMasterProcessTasksList(void* reserved, char* buffer, uint32_t size);
/* Tears the library down (every handle is unknown afterwards); 0x850C when
 * it was not initialised. */
RAVN_EXPORT EcatResult EcatMqelDestroy(void);

/* ---- a master's lifecycle --------------------------------------------------------
 * Order: create, connect, load, start. The master's own answers pass on: a
 * second connect 0x8009, a start before connect 0x8008, a second start
 * 0x802F, a start without configuration 0x8007, a disconnect while started
 * 0x802F, an ENI file load while started 0x802A and before connect 0x8008. */
/* Waits for the calls in flight on the master; 0x803F when called from inside
 * one of them (a hook of that master), 0x8002 for an unknown handle. */
RAVN_EXPORT EcatResult EcatFreeMaster(void* hMaster);
RAVN_EXPORT EcatResult EcatLoadConfigFromFileA(void* hMaster, const char* path);
/* Each 16-bit unit keeps its low byte. A path longer than 255 units, or with
 * a unit whose low byte is 0 (it would end the path early), answers 0x8002. */
RAVN_EXPORT EcatResult EcatLoadConfigFromFileW(void* hMaster, const uint16_t* path);
/* id (optional) names the load: 0 starts one, the running load's id goes on. */
RAVN_EXPORT EcatResult EcatLoadConfigFromString(void* hMaster, const char* text, uint32_t length, uint8_t last,
                                                uint32_t* id);
/* Offset 0xFFFFFFFF asks for the ENI's CRC text: 0x8052 when *length is
 * below its length (terminator included), else it is copied whole. */
RAVN_EXPORT EcatResult EcatDownloadConfigAsString(void* hMaster, char* buffer, uint32_t* length, uint32_t offset,
                                                  uint8_t* last);
/* The ENI's CRC text; *length becomes its length, terminator included: 2
 * with length 0 when the ENI has none; a null buffer answers 0; a shorter
 * buffer 0x8027; else at most *length characters are copied. */
RAVN_EXPORT EcatResult EcatMasterGetCRC(void* hMaster, char* buffer, uint32_t* length);
RAVN_EXPORT EcatResult EcatLoadProjectAsString(void* hMaster, const char* text, uint32_t length, uint8_t first,
                                               uint8_t last);
RAVN_EXPORT EcatResult EcatDownloadProjectAsString(void* hMaster, char* buffer, uint32_t* length, uint32_t offset,
                                                   uint8_t* last);
/* mode 1 adds the second adapter on port 1. 0x8015 when both names are null. */
RAVN_EXPORT EcatResult EcatConnectMaster(void* hMaster, uint32_t mode, const uint16_t* adapter,
                                         const uint16_t* secondAdapter, struct tagEcatDriver* driver);
RAVN_EXPORT EcatResult EcatDisconnectMaster(void* hMaster);
/* *started 1 when connected and the master's threads run. */
RAVN_EXPORT EcatResult EcatIsMasterStarted(void* hMaster, uint8_t* started);
/* Cycle 0: the caller runs each cycle (EcatUpdateProcessImage); else the
 * master's own thread. The priority is not used. */
RAVN_EXPORT EcatResult EcatStartCyclicOperation(void* hMaster, uint32_t cycleUs, uint32_t mailboxCycleUs,
                                                uint32_t priority);
RAVN_EXPORT EcatResult EcatStopCyclicOperation(void* hMaster);
/* 60 .. 2,000,000 ms, else 0x8040. */
RAVN_EXPORT EcatResult EcatSetAutoRecoveryTimeout(void* hMaster, uint32_t timeoutMs);
/* The rescan period in ms; 0 stops the scan. */
RAVN_EXPORT EcatResult EcatSetHotPlugTimeout(void* hMaster, uint32_t timeoutMs);
/* 0 takes the ENI's cycle time. */
RAVN_EXPORT EcatResult EcatSetExternalCycleTime(void* hMaster, uint64_t cycleNs);
/* The about record (see about.h). */
RAVN_EXPORT EcatResult EcatMasterAbout(void* hMaster, char* text, uint32_t* length);
/* An empty id of length 0. */
RAVN_EXPORT EcatResult EcatMasterID(void* hMaster, char* id, uint32_t* length);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_MASTER_H */
