// External driver modules: the per-master record with the module paths of the
// two known driver names, the gateway that loads a module once per master and
// initialises, starts, stops and frees it for the slaves that name it, and the
// seam through which it reaches the OS layer's module loader.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"
#include "ravn/master/object.h"

struct tagEcatSlave;

// Operations a module offers; any may be missing. hMaster is the master's
// object.
typedef EcatResult (*EcatExtDrvInitFromFileFn)(const char* path, tagEcatObject* hMaster);
typedef EcatResult (*EcatExtDrvInitFromDataFn)(uint32_t length, const uint8_t* data, tagEcatObject* hMaster,
                                               uint16_t address);
typedef EcatResult (*EcatExtDrvFreeFn)(tagEcatObject* hMaster);
typedef EcatResult (*EcatExtDrvSlaveFn)(tagEcatObject* hMaster, uint16_t slave);

// What the loader's LoadFunctions fills in.
struct tagEcatExtDrvOperations {
  EcatExtDrvInitFromFileFn initFromFile;
  EcatExtDrvInitFromDataFn initFromData;
  EcatExtDrvFreeFn free;
  EcatExtDrvSlaveFn start;
  EcatExtDrvSlaveFn stop;
};

// One loaded module of one master; freed when its last slave lets go.
struct tagEcatExtDrvModule {
  void* loaderHandle;
  tagEcatExtDrvOperations operations;
  uint32_t referenceCount;  // slaves linked to it
  uint32_t lastCycle;       // master cycle of the last cycle call
};

#define ECAT_EXTDRV_PATH_SIZE 256u
#define ECAT_EXTDRV_CAN_INTERFACE "CANInterfaceDrv"
#define ECAT_EXTDRV_CAN_GATEWAY "QELEtherCAT4CANGatewayDriver"

// Module data 9 of a master object.
struct tagEcatExtDriver {
  tagEcatObject* master;
  char canInterfacePath[ECAT_EXTDRV_PATH_SIZE];  // INI "CANInterfaceDrv"
  char canGatewayPath[ECAT_EXTDRV_PATH_SIZE];    // INI "QELEtherCAT4CANGatewayDriver"
};
static_assert(sizeof(void*) != 8 || sizeof(tagEcatExtDriver) == 520, "the 520-byte record");

extern "C" {

// Record cleared; with a master object: module data 9 and the ids
// 0x90000-0x90003 registered with their handlers. A failure destroys it.
EcatResult EcatExtDriverCreate(tagEcatObject* master, tagEcatExtDriver** record);
EcatResult EcatExtDriverDestroy(tagEcatExtDriver* record);

// The module linked to any slave of the master naming that driver, or NULL.
tagEcatExtDrvModule* EcatExternalGatewayFindModule(tagEcatMaster* master, const char* driverName);
// path: the module file named by the INI, or NULL to load by driver name.
EcatResult EcatExternalGatewayInit(tagEcatMaster* master, uint16_t slave, const char* path);
// Stops and unlinks every slave, frees and unloads each module once. 0.
EcatResult EcatExternalGatewayFree(tagEcatMaster* master);
EcatResult EcatExternalGatewayStart(tagEcatMaster* master, uint16_t slave);
EcatResult EcatExternalGatewayStop(tagEcatMaster* master, uint16_t slave);

// The cycle calls of the gateways, once per cycle and gateway for slaves
// above PREOP whose gateway runs. A module has no cycle operation, so none is
// ever called: 2 ("none ran"); 0x8015 for no master.
EcatResult EcatMasterCallExtGatewayFunc(tagEcatMaster* master);

}  // extern "C"

namespace ravn::extdrv {

// The OS layer's module loader as the gateway reaches it. The library uses
// only the default table (the OS layer's functions, which answer 0x8004);
// tests install their own.
struct Loader {
  // A module file by path (from the INI).
  EcatResult (*load_path)(const char* driverName, const char* path, void** module);
  // A module by plain name, resolved from the system's library folders.
  EcatResult (*load_name)(const char* name, void** module);
  EcatResult (*load_functions)(void* module, tagEcatExtDrvOperations* operations);
  EcatResult (*free_module)(void* module);
};

const Loader& system_loader();
const Loader& active_loader();
// nullptr restores the system loader; the table must outlive its use.
void set_loader(const Loader* loader);

}  // namespace ravn::extdrv
