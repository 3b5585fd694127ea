// The unified object-dictionary access (one driver table per dictionary kind
// and master) and the master dictionary's driver over the user's interface.
// Internal: the card API and the mailbox bridge reach them.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"
#include "ravn/master/od.h"
#include "ravn/master/osal.h"

struct tagEcatSlave;

extern "C" {

// ---- unified access --------------------------------------------------------
// kind above 2: 0x8002; a NULL table empties the slot.
EcatResult EcatUnifiedODAddDriver(tagEcatMaster* master, uint32_t kind, const tagEcatODDriver* driver);
// NULL out or kind above 2: 0x8002; empty slot 0x8004; 0x8001; else the
// driver's Open (a failed open leaves no handle).
EcatResult EcatUnifiedODOpen(tagEcatMaster* master, uint32_t kind, uint64_t address, uint16_t a, uint32_t b,
                             tagEcatODHandle** handle);
// The forwards check only for NULL; a handle is the caller's pointer.
// handle or a zero: 0x8002
EcatResult EcatUnifiedODGetListSize(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t listType, uint64_t a,
                                    uint64_t b, uint64_t c);
// handle, a or b zero: 0x8002
EcatResult EcatUnifiedODGetList(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t listType, uint64_t a,
                                uint64_t b, uint64_t c, uint64_t d);
// handle or any of a..g except f zero: 0x8015
EcatResult EcatUnifiedODGetObjectDescription(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index, uint8_t* a,
                                             uint64_t b, uint8_t* c, uint64_t d, uint8_t* e, uint64_t f, uint8_t* g);
// handle, a, b, c, d or h zero: 0x8015
EcatResult EcatUnifiedODGetEntryDescription(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index,
                                            uint8_t subIndex, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                            uint64_t e, uint64_t f, uint64_t g, uint8_t* h);
// handle, data or d zero: 0x8015. The driver gets (b, a): the card API's
// download swaps them on its way in, so the driver sees the caller's order.
EcatResult EcatUnifiedODDownload(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index, uint8_t a, uint8_t b,
                                 uint64_t data, uint32_t length, uint64_t c, uint8_t* d);
// handle, data, length or d zero: 0x8015; (a, b) in order.
EcatResult EcatUnifiedODUpload(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index, uint8_t a, uint8_t b,
                               uint8_t* data, uint64_t length, uint64_t c, uint8_t* d);
// NULL: 0x8015; else the driver's Close, the handle freed.
EcatResult EcatUnifiedODClose(tagEcatMaster* master, tagEcatODHandle* handle);

// ---- master dictionary -----------------------------------------------------
// No lock: meant to happen before the master runs. 0x803F while a table or a
// context is stored (the first stays); else installs the master dictionary's
// driver as kind 1 and answers that.
EcatResult EcatMasterODInterfaceRegister(tagEcatMaster* master, const tagEcatMasterODInterface* table, void* context);
// Clears the pair; the driver stays installed and answers 0x8004. 0.
EcatResult EcatMasterODInterfaceUnRegister(tagEcatMaster* master);
// The announcement of a slave the master adds: 0 without an interface or
// its entry, 0x8002 for no slave, 0x8001, else the entry's result.
EcatResult EcatMasterODInterfaceSlaveAdd(tagEcatMaster* master, struct tagEcatSlave* slave);
// Address-0 queries: 0x8004 without an interface or entry, else its result.
EcatResult EcatMasterODInterfaceCheckFeature(tagEcatMaster* master, uint16_t address, uint16_t feature,
                                             uint8_t* result);
EcatResult EcatMasterODInterfaceSetBridgeState(tagEcatMaster* master, uint16_t address, uint16_t state);
EcatResult EcatMasterODInterfaceGetBridgeState(tagEcatMaster* master, uint16_t address, uint8_t* state);
EcatResult EcatMasterODInterfaceInitBridge(tagEcatMaster* master, uint16_t address, uint8_t* data, uint16_t length,
                                           uint8_t flag);
EcatResult EcatMasterODInterfaceGetBridgeData(tagEcatMaster* master, uint16_t address, uint16_t size, uint8_t* data,
                                              uint8_t* result);

// The master dictionary's driver table (installed by the registration). Its
// request operations take (..., u64 result out as u32*, completion event as
// tagEcatSyncEvent*).
extern const tagEcatODDriver kEcatMasterODDriver;

}  // extern "C"
