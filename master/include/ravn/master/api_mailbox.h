/* Card API: mailbox services. CoE objects queued on a slave's mailbox; FoE,
 * whose addresses 0xFFF0-0xFFFF name the master's 16 driver-file slots
 * (slot = address & 15): "wireshark" is the frame recording, another plain
 * name an existing card file; other addresses are slave indexes: 0x8007
 * unconfigured, else 0x8004 (no FoE to slaves yet). The unified object
 * dictionaries (kind 1 the master's own, 2 AoE) and the interface that
 * presents the master's own dictionary. */
#ifndef RAVN_MASTER_API_MAILBOX_H
#define RAVN_MASTER_API_MAILBOX_H

#include <stdint.h>

#include "ravn/master/coe.h"
#include "ravn/master/export.h"
#include "ravn/master/od.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* ---- CoE ------------------------------------------------------------------- */

/* Queues the transfer on the slave's CoE mailbox (object->slave the slave
 * index): 7 when queued, and the record's event is set once its status and
 * result are final. 0x8015 null object, 0x8017 master not started, 0x800A
 * no such slave, 0x8032 no mailbox, 0x8033 no CoE, 0x801B mailbox not open. */
RAVN_EXPORT EcatResult EcatAddCoEObject(void* hMaster, tagEcatCoEObject* object);

/* ---- FoE ------------------------------------------------------------------- */

/* 0x8015 null name, 0x8008 not connected (every address). A slot: 0 with a
 * file, else 0x8050; the file the slot held is closed either way. */
RAVN_EXPORT EcatResult EcatFoEOpen(void* hMaster, uint16_t address, const char* name, uint32_t password,
                                   uint16_t mode);
/* A slot: 0x8050 when empty. */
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

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_MAILBOX_H */
