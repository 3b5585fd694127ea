/* Card API: mailbox services. CoE objects queued on a slave's mailbox; FoE,
 * whose addresses 0xFFF0-0xFFFF name the master's 16 driver-file slots
 * (slot = address & 15): "wireshark" is the frame recording, another plain
 * name an existing card file; other addresses are slave indexes, served by
 * the slave's FoE. The unified object dictionaries (kind 1 the master's own,
 * 2 AoE) and the interface that presents the master's own dictionary.
 * Asynchronous CoE and SoE mailbox requests; AoE, SoE and VoE commands; the
 * mailbox bridge by fixed address. */
#ifndef RAVN_MASTER_API_MAILBOX_H
#define RAVN_MASTER_API_MAILBOX_H

#include <stdint.h>

#include "ravn/master/coe.h"
#include "ravn/master/export.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/mailbox_requests.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/od.h"
#include "ravn/master/result.h"
#include "ravn/master/slave_od.h"

RAVN_EXTERN_C_BEGIN

/* ---- CoE ------------------------------------------------------------------- */

/* Queues the transfer on the slave's CoE mailbox (object->slave the slave
 * index): 7 when queued, and the record's event is set once its status and
 * result are final. 0x8015 null object, 0x8017 master not started, 0x800A
 * no such slave, 0x8032 no mailbox, 0x8033 no CoE, 0x801B mailbox not open. */
RAVN_EXPORT EcatResult EcatAddCoEObject(void* hMaster, tagEcatCoEObject* object);

/* ---- slave object dictionaries ---------------------------------------------
 * The SDO-information cache of one slave (slave index, list type) and the
 * complete-access images laid out from it. The three reads answer 7 when the
 * request went to the slave (the request's event is set once it is done) and
 * 0 when the cache answered. Destroy, the object list and the object
 * description answer 0x8015 on an unconfigured master. */

/* 0x8015 null out, 0x800A no such slave. */
RAVN_EXPORT EcatResult EcatSlaveODCreateObject(void* hMaster, uint16_t slave, uint16_t listType,
                                               tagEcatSlaveOD** od);
RAVN_EXPORT EcatResult EcatSlaveODDestroyObject(void* hMaster, tagEcatSlaveOD* od);
RAVN_EXPORT EcatResult EcatSlaveODGetObjectsIndexes(void* hMaster, uint16_t slave,
                                                    tagEcatSlaveODListRequest* request);
RAVN_EXPORT EcatResult EcatSlaveODGetDescription(void* hMaster, uint16_t slave, tagEcatSlaveOD* od,
                                                 tagEcatSlaveODescRequest* request);
RAVN_EXPORT EcatResult EcatSlaveODGetEntryDescription(void* hMaster, uint16_t slave, tagEcatSlaveOD* od,
                                                      tagEcatSlaveOEntryRequest* request);
/* Loads what the object's complete access needs (list, descriptions,
 * subindex 0) and writes its entry count; blocks until the slave answered. */
RAVN_EXPORT EcatResult EcatMasterODPrepareObjectForCA(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                      uint8_t* entries);
/* The whole prepared object from or to the slave; blocks. */
RAVN_EXPORT EcatResult EcatMasterODObjectCAUploadRequest(void* hMaster, tagEcatSlaveOD* od, uint16_t index);
RAVN_EXPORT EcatResult EcatMasterODObjectCADownloadRequest(void* hMaster, tagEcatSlaveOD* od, uint16_t index);
/* One entry of the uploaded image; *size in: room, out: bytes written. */
RAVN_EXPORT EcatResult EcatMasterODObjectCAGetValue(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                    uint8_t subIndex, uint8_t* data, uint16_t* size);
/* One entry of the image the next download sends. */
RAVN_EXPORT EcatResult EcatMasterODObjectCASetValue(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                    uint8_t subIndex, const uint8_t* data);

/* ---- FoE ------------------------------------------------------------------- */

/* 0x8015 null name, 0x8008 not connected (every address). A slot: 0 with a
 * file, else 0x8050; the file the slot held is closed either way. */
RAVN_EXPORT EcatResult EcatFoEOpen(void* hMaster, uint16_t address, const char* name, uint32_t password,
                                   uint16_t mode);
/* Another address: 0x8007 unconfigured (open only), else the slave's FoE.
 * A slot: 0x8050 when empty. */
RAVN_EXPORT EcatResult EcatFoEClose(void* hMaster, uint16_t address);
/* A slot: 0x8051 without length, data or an open file (length untouched);
 * else *length the bytes moved, or length 0 and the driver file's error. */
RAVN_EXPORT EcatResult EcatFoEWrite(void* hMaster, uint16_t address, const uint8_t* data, uint32_t* length);
RAVN_EXPORT EcatResult EcatFoERead(void* hMaster, uint16_t address, uint8_t* data, uint32_t* length);

/* ---- unified object dictionaries ---------------------------------------------
 * The numeric arguments pass unchanged to the dictionary's driver; the
 * handle lives from the open to the close. */

/* 0x8002 kind above 2 or a null out pointer, 0x8004 no driver for the kind,
 * else the driver's open. */
RAVN_EXPORT EcatResult EcatODOpen(void* hMaster, uint32_t kind, uint64_t address, uint16_t a, uint32_t b,
                                  tagEcatODHandle** od);
/* 0x8002 null handle or a zero first u64. */
RAVN_EXPORT EcatResult EcatODGetListSize(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a,
                                         uint64_t b, uint64_t c);
/* 0x8002 null handle or a zero first or second u64. */
RAVN_EXPORT EcatResult EcatODGetList(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a, uint64_t b,
                                     uint64_t c, uint64_t d);
/* 0x8015 null handle, or a zero argument after the index but the sixth. */
RAVN_EXPORT EcatResult EcatODGetObjectDescription(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t* a,
                                                  uint64_t b, uint8_t* c, uint64_t d, uint8_t* e, uint64_t f,
                                                  uint8_t* g);
/* 0x8015 null handle, or a zero first to fourth or eighth argument after the
 * subindex. */
RAVN_EXPORT EcatResult EcatODGetEntryDescription(void* hMaster, tagEcatODHandle* od, uint16_t index,
                                                 uint8_t subIndex, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                                 uint64_t e, uint64_t f, uint64_t g, uint8_t* h);
/* 0x8015 null handle, data or last pointer. The driver sees a and b in the
 * order given here, as for the upload. */
RAVN_EXPORT EcatResult EcatODDownload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                      uint64_t data, uint32_t length, uint64_t c, uint8_t* d);
/* 0x8015 null handle, data, length or last pointer. */
RAVN_EXPORT EcatResult EcatODUpload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                    uint8_t* data, uint64_t length, uint64_t c, uint8_t* d);
/* 0x8015 null handle; else the driver's close, and the handle is freed. */
RAVN_EXPORT EcatResult EcatODClose(void* hMaster, tagEcatODHandle* od);

/* The interface that serves the master's own dictionary (kind 1) and the
 * mailbox bridge at fixed address 0; 0x803F while one is registered. The
 * table and the context stay the caller's and must outlive the
 * registration. */
RAVN_EXPORT EcatResult EcatRegisterMasterODInterface(void* hMaster, const tagEcatMasterODInterface* table,
                                                     void* context);
RAVN_EXPORT EcatResult EcatUnRegisterMasterODInterface(void* hMaster);

/* ---- asynchronous mailbox requests ---------------------------------------------
 * One lock per master serialises every call on its requests; a wait lets it
 * go while it blocks. A request lives from its create to its destroy and
 * belongs to the caller. A null request answers 0x8002. */

/* 0x8015 null out, else the request's creation: 0x8007 not configured,
 * 0x8002 no slave with that fixed address. */
RAVN_EXPORT EcatResult EcatMailboxCoERequestCreate(void* hMaster, uint16_t fixedAddress, uint16_t index,
                                                   uint8_t subIndex, uint8_t flags, uint64_t value,
                                                   tagEcatMailboxRequest** request);
/* The last u64 is not used. */
RAVN_EXPORT EcatResult EcatMailboxSoERequestCreate(void* hMaster, uint16_t fixedAddress, uint8_t driveNo,
                                                   uint8_t type, uint8_t elementFlags, uint16_t idn,
                                                   uint16_t errorCode, uint32_t size, uint64_t unused,
                                                   tagEcatMailboxRequest** request);
RAVN_EXPORT EcatResult EcatMailboxSoEGetElementFlags(void* hMaster, tagEcatMailboxRequest* request, uint8_t* flags);
RAVN_EXPORT EcatResult EcatMailboxSoEGetIDN(void* hMaster, tagEcatMailboxRequest* request, uint16_t* idn);
RAVN_EXPORT EcatResult EcatMailboxSoEGetErrorCode(void* hMaster, tagEcatMailboxRequest* request, uint16_t* code);
RAVN_EXPORT EcatResult EcatMailboxSoEGetDriveNumber(void* hMaster, tagEcatMailboxRequest* request, uint8_t* drive);
RAVN_EXPORT EcatResult EcatMailboxSetTimeout(void* hMaster, tagEcatMailboxRequest* request, uint32_t timeoutMs);
/* 0x8015 data missing with a length; 7 when queued. */
RAVN_EXPORT EcatResult EcatMailboxWrite(void* hMaster, tagEcatMailboxRequest* request, const uint8_t* data,
                                        uint32_t length, uint32_t* written);
/* 0x8015 null data; 9 while bytes remain, 0 at the end. */
RAVN_EXPORT EcatResult EcatMailboxRead(void* hMaster, tagEcatMailboxRequest* request, uint8_t* data, uint32_t size,
                                       uint32_t* read);
/* *request given: waits for it; null: for the first pending one, stored in
 * *request. 0 with *status the request's result, 0x8018 on time-out. */
RAVN_EXPORT EcatResult EcatMailboxWait(void* hMaster, tagEcatMailboxRequest** request, uint32_t timeoutMs,
                                       EcatResult* status);
/* A request outlives its master: once the master is freed (its stop ended the
 * request) it is still destroyed here, with that master's handle or another. */
RAVN_EXPORT EcatResult EcatMailboxDestroy(void* hMaster, tagEcatMailboxRequest* request);

struct tagEcatSoECommand;

/* ---- AoE, SoE and VoE -------------------------------------------------------------- */

/* An AoE command record with its source and target net ids; 7 when queued. */
RAVN_EXPORT EcatResult EcatAoECommandAdd(void* hMaster, uint16_t slave, void* command);
RAVN_EXPORT EcatResult EcatSoECommandAdd(void* hMaster, uint16_t slave, struct tagEcatSoECommand* command);
/* 0x8015 null handler. */
RAVN_EXPORT EcatResult EcatMasterVoESetCallBackHandler(void* hMaster, uint16_t slave, void* handler);
/* 0x8015 null data, then 0x8027 length 0, both before the handle. */
RAVN_EXPORT EcatResult EcatMasterVoEAddWriteData(void* hMaster, uint16_t slave, uint32_t a, uint16_t b, uint64_t c,
                                                 uint16_t length, const uint8_t* data, uint32_t timeoutMs);

/* ---- the mailbox bridge ---------------------------------------------------------------
 * Fixed address 0 is the master's own dictionary: the registered interface's
 * bridge entries, 0x8004 without one. Another address is a configured slave
 * (0x800A none): feature 1 (has a mailbox) is all a slave answers, 0x8002
 * other features, 0x8004 the other four calls. */
RAVN_EXPORT EcatResult ApiEcatCheckSlaveFeatureByFixAddr(void* hMaster, uint16_t address, uint16_t feature,
                                                         uint8_t* present);
RAVN_EXPORT EcatResult ApiEcatSetSlaveMailboxBridgeStateByFixAddr(void* hMaster, uint16_t address, uint16_t state);
RAVN_EXPORT EcatResult ApiEcatGetSlaveMailboxBridgeStateByFixAddr(void* hMaster, uint16_t address, uint8_t* state);
RAVN_EXPORT EcatResult ApiEcatInitSlaveMailBoxBridgeByFixAddr(void* hMaster, uint16_t address, const uint8_t* data,
                                                              uint16_t length, uint8_t flag);
RAVN_EXPORT EcatResult ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(void* hMaster, uint16_t address, uint16_t size,
                                                                 uint8_t* data, uint8_t* flag);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_MAILBOX_H */
