/* Object-dictionary records shared by the master and its dictionary drivers:
 * the driver table of the unified access (one per dictionary kind), the
 * handle it gives out, and the interface a user registers to present the
 * master's own dictionary (address 0) and to hear of every slave the master
 * configures.
 *
 * Records only; the operations on them are internal to the library. */
#ifndef RAVN_MASTER_OD_H
#define RAVN_MASTER_OD_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

/* Dictionary kinds: 0 has no driver, 1 the master's own, 2 AoE. */
#define ECAT_OD_KIND_NONE 0u
#define ECAT_OD_KIND_MASTER 1u
#define ECAT_OD_KIND_AOE 2u
#define ECAT_OD_KIND_COUNT 3u

/* A dictionary driver. Forwarded calls get the driver's own context (what its
 * Open wrote) in place of the handle. The u64 and u8* arguments are the
 * caller's values, passed on unchanged; their meaning is the driver's. The
 * table is owned by the driver and must outlive its installation. */
typedef EcatResult (*EcatODOpenFn)(struct tagEcatMaster* master, uint64_t address, uint16_t a, uint32_t b,
                                   void** context);
typedef EcatResult (*EcatODGetListSizeFn)(struct tagEcatMaster* master, void* context, uint16_t listType,
                                          uint64_t a, uint64_t b, uint64_t c);
typedef EcatResult (*EcatODGetListFn)(struct tagEcatMaster* master, void* context, uint16_t listType, uint64_t a,
                                      uint64_t b, uint64_t c, uint64_t d);
typedef EcatResult (*EcatODGetObjectDescriptionFn)(struct tagEcatMaster* master, void* context, uint16_t index,
                                                   uint8_t* a, uint64_t b, uint8_t* c, uint64_t d, uint8_t* e,
                                                   uint64_t f, uint8_t* g);
typedef EcatResult (*EcatODGetEntryDescriptionFn)(struct tagEcatMaster* master, void* context, uint16_t index,
                                                  uint8_t subIndex, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                                  uint64_t e, uint64_t f, uint64_t g, uint8_t* h);
typedef EcatResult (*EcatODDownloadFn)(struct tagEcatMaster* master, void* context, uint16_t index, uint8_t a,
                                       uint8_t b, uint64_t data, uint32_t length, uint64_t c, uint8_t* d);
typedef EcatResult (*EcatODUploadFn)(struct tagEcatMaster* master, void* context, uint16_t index, uint8_t a,
                                     uint8_t b, uint8_t* data, uint64_t length, uint64_t c, uint8_t* d);
typedef EcatResult (*EcatODCloseFn)(struct tagEcatMaster* master, void* context);

typedef struct tagEcatODDriver {
  EcatODOpenFn Open;
  EcatODGetListSizeFn GetListSize;
  EcatODGetListFn GetList;
  EcatODGetObjectDescriptionFn GetObjectDescription;
  EcatODGetEntryDescriptionFn GetEntryDescription;
  EcatODDownloadFn Download;
  EcatODUploadFn Upload;
  EcatODCloseFn Close;
} tagEcatODDriver;

/* Handle of an open dictionary; allocated by the open, freed by the close,
 * held by the caller in between. */
typedef struct tagEcatODHandle {
  uint32_t kind;
  const tagEcatODDriver* driver;
  void* context;
} tagEcatODHandle;

#ifdef __cplusplus
static_assert(sizeof(tagEcatODDriver) == 8 * sizeof(void*), "eight operations");
static_assert(sizeof(void*) != 8 || sizeof(tagEcatODHandle) == 24, "the 24-byte handle record");
#endif

/* The user's interface to the master dictionary. Every entry gets the
 * registered context first; any entry may be NULL (its calls answer 0x8004).
 * The arguments after the context are the callers' values, unchanged. */
typedef struct tagEcatMasterODInterface {
  /* A slave was configured: its index in the master's list, fixed address,
   * type text, name ("" when none), 0, vendor, product, revision, serial,
   * mailbox send and receive lengths (0 without), 1. The texts live only
   * for the call. */
  EcatResult (*SlaveAdded)(void* context, uint16_t slave, uint16_t fixedAddress, const char* type,
                           const char* name, uint32_t reserved, uint32_t vendorId, uint32_t productCode,
                           uint32_t revision, uint32_t serialNumber, uint16_t sendLength, uint16_t receiveLength,
                           uint32_t one);
  EcatResult (*Open)(void* context, uint64_t address, uint16_t a, uint32_t b, void** handle);
  EcatResult (*GetListSize)(void* context, uint16_t listType, uint64_t a);
  EcatResult (*GetList)(void* context, uint16_t listType, uint64_t a, uint64_t b);
  EcatResult (*GetObjectDescription)(void* context, uint16_t index, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                     uint8_t* e);
  EcatResult (*GetEntryDescription)(void* context, uint16_t index, uint32_t subIndex, uint8_t* a, uint64_t b,
                                    uint8_t* c, uint64_t d, uint64_t e, uint64_t f);
  EcatResult (*Download)(void* context, uint16_t index, uint32_t subIndex, uint32_t flag, uint64_t data,
                         uint32_t length);
  EcatResult (*Upload)(void* context, uint16_t index, uint8_t subIndex, uint8_t flag, uint8_t* data,
                       uint64_t length);
  /* handle: the driver handle the master's Open gave out */
  EcatResult (*Close)(void* context, void* handle);
  EcatResult (*CheckFeature)(void* context, uint16_t address, uint16_t feature, uint8_t* result);
  EcatResult (*SetBridgeState)(void* context, uint16_t address, uint16_t state);
  EcatResult (*GetBridgeState)(void* context, uint16_t address, uint8_t* state);
  EcatResult (*InitBridge)(void* context, uint16_t address, uint8_t* data, uint16_t length, uint8_t flag);
  EcatResult (*GetBridgeData)(void* context, uint16_t address, uint16_t size, uint8_t* data, uint8_t* result);
} tagEcatMasterODInterface;

#ifdef __cplusplus
static_assert(sizeof(tagEcatMasterODInterface) == 14 * sizeof(void*), "fourteen entries");
#endif

RAVN_EXTERN_C_END

#endif
