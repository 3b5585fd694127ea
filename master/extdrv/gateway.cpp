// The external gateway: loads each driver module once per master, initialises
// it for every slave that names it (from the slave's ENI data or its
// configuration file in the master's folder), starts and stops it with the
// slave's state, and unloads it when the last slave lets go.
//
// The ENI may come from a remote tool, so its texts never choose code or
// files outside what the owner configured: a module loaded by driver name
// must be a plain name the system resolves from its own library folders, and
// a configuration file must be a plain name inside the master's folder.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "extdrv/extdrv_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "master/master_lifecycle.h"

namespace {

using ravn::extdrv::active_loader;

constexpr uint16_t kNoCode = 0xFFFF;
constexpr size_t kMaxName = 255;
constexpr uint8_t kPreop = 2;

tagEcatSlave* slave_at(tagEcatMaster* master, uint16_t index) {
  if (master == nullptr || index >= master->slaveCount) return nullptr;
  return master->slaves[index];
}

// No '/', '\' or "..", not empty, at most 255 characters.
bool plain_name(const char* name) {
  const size_t n = strnlen(name, kMaxName + 1);
  return n != 0 && n <= kMaxName && std::strpbrk(name, "/\\") == nullptr && std::strstr(name, "..") == nullptr;
}

// A configuration file name that stays inside the folder it is joined to.
bool plain_file(const char* name) {
  return name[0] != '\0' && std::strpbrk(name, "/\\") == nullptr && std::strcmp(name, "..") != 0;
}

void report(tagEcatSlave* slave, const char* format, const char* text) {
  EcatSlaveSetError(slave, ECAT_TRACE_SEVERITY_ERROR, kNoCode, format, static_cast<int>(slave->stationAddress),
                    text != nullptr ? text : "");
}

void unload(tagEcatExtDrvModule* module) {
  active_loader().free_module(module->loaderHandle);
  EcatFreeEx(module);
}

// Loads the module from the INI's path or by the slave's driver name.
EcatResult load(tagEcatSlave* slave, const char* path, tagEcatExtDrvModule** out) {
  const char* tried = path != nullptr ? path : slave->driverName;
  // A path is the owner's and passes as it is; a name must be a plain one.
  if (path != nullptr && strnlen(path, kMaxName + 1) > kMaxName) return ECAT_E_INVALIDARG;
  if (path == nullptr && !plain_name(tried)) {
    report(slave, "%d(Fix addr.) Can't load %s driver\n", tried);
    return ECAT_E_INVALIDARG;
  }
  auto* module = static_cast<tagEcatExtDrvModule*>(EcatMallocEx(sizeof(tagEcatExtDrvModule)));
  if (module == nullptr) return ECAT_E_OUTOFMEMORY;
  *module = {};
  const ravn::extdrv::Loader& loader = active_loader();
  EcatResult r = path != nullptr ? loader.load_path(slave->driverName, path, &module->loaderHandle)
                                 : loader.load_name(tried, &module->loaderHandle);
  if (ECAT_FAILED(r)) {
    report(slave, "%d(Fix addr.) Can't load %s driver\n", tried);
    EcatFreeEx(module);
    return r;
  }
  r = loader.load_functions(module->loaderHandle, &module->operations);
  if (ECAT_FAILED(r)) {
    report(slave, "%d(Fix addr.) Can't obtain necessary functions addresses for: %s driver\n", tried);
    unload(module);
    return r;
  }
  *out = module;
  return ECAT_S_OK;
}

void link(tagEcatMaster* master, tagEcatSlave* slave, tagEcatExtDrvModule* module) {
  slave->gatewayModule = module;
  ++module->referenceCount;
  std::atomic_ref<uint8_t>(master->gatewaysInitialised).store(1);
}

// Initialises the module for the slave; *called: the module's init ran.
EcatResult init_module(tagEcatMaster* master, tagEcatSlave* slave, tagEcatExtDrvModule* module, bool* called) {
  const tagEcatExtDrvOperations& op = module->operations;
  *called = true;
  if (slave->externalDriverData != nullptr && op.initFromData != nullptr)
    return op.initFromData(slave->externalDriverDataLength, slave->externalDriverData, master->object,
                           slave->gatewayAddress);
  *called = false;
  const char* file = slave->driverConfigurationFile;
  if (file == nullptr || op.initFromFile == nullptr || !plain_file(file)) {
    report(slave, "%d(Fix addr.) Wrong init data for external driver: %s\n", file);
    return ECAT_E_INVALIDARG;
  }
  if (master->DefaultFolder[0] == '\0') {
    EcatSlaveSetError(slave, ECAT_TRACE_SEVERITY_ERROR, kNoCode,
                      "%d(Fix addr.) Default folder is not specified for Master. Driver's configuration file can "
                      "not be found.\n",
                      static_cast<int>(slave->stationAddress));
    return ECAT_E_FILE_OPEN;
  }
  char full[2 * ECAT_EXTDRV_PATH_SIZE];
  if (std::snprintf(full, sizeof full, "%s%s", master->DefaultFolder, file) >= static_cast<int>(sizeof full))
    return ECAT_E_INVALIDARG;
  *called = true;
  return op.initFromFile(full, master->object);
}

}  // namespace

extern "C" {

tagEcatExtDrvModule* EcatExternalGatewayFindModule(tagEcatMaster* master, const char* driverName) {
  if (master == nullptr || driverName == nullptr) return nullptr;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const tagEcatSlave* s = master->slaves[i];
    if (s != nullptr && s->gatewayModule != nullptr && s->driverName != nullptr &&
        std::strcmp(s->driverName, driverName) == 0)
      return s->gatewayModule;
  }
  return nullptr;
}

EcatResult EcatExternalGatewayInit(tagEcatMaster* master, uint16_t index, const char* path) {
  tagEcatSlave* slave = slave_at(master, index);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (path == nullptr && slave->driverName == nullptr) return ECAT_E_INVALIDARG;
  if (slave->externalDriverData == nullptr && slave->driverConfigurationFile == nullptr) return ECAT_E_INVALIDARG;
  if (slave->driverName == nullptr) return ECAT_E_INVALIDARG;  // nothing to share the module by
  tagEcatExtDrvModule* module = EcatExternalGatewayFindModule(master, slave->driverName);
  const bool loadedHere = module == nullptr;
  if (loadedHere) {
    const EcatResult r = load(slave, path, &module);
    if (ECAT_FAILED(r)) return r;
  }
  bool called = false;
  const EcatResult r = init_module(master, slave, module, &called);
  if (!ECAT_FAILED(r)) {
    link(master, slave, module);
    return ECAT_S_OK;
  }
  if (called) report(slave, "%d(Fix addr.) Can't initialize external driver: %s\n", slave->driverConfigurationFile);
  // Nothing of this call stays behind: the module is unloaded, not only freed.
  if (loadedHere) unload(module);
  return r;
}

EcatResult EcatExternalGatewayFree(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* s = master->slaves[i];
    if (s == nullptr || s->gatewayModule == nullptr) continue;
    if (ravn::master::load(s->gatewayRunning) != 0) {
      EcatMasterStopExternalGateway(master, i);
      ravn::master::store(s->gatewayRunning, 0);
    }
    tagEcatExtDrvModule* module = s->gatewayModule;
    s->gatewayModule = nullptr;
    if (--module->referenceCount == 0) {
      if (module->operations.free != nullptr) module->operations.free(master->object);
      unload(module);
    }
  }
  std::atomic_ref<uint8_t>(master->gatewaysInitialised).store(0);
  return ECAT_S_OK;
}

EcatResult EcatExternalGatewayStart(tagEcatMaster* master, uint16_t index) {
  tagEcatSlave* slave = slave_at(master, index);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (slave->gatewayModule == nullptr || slave->gatewayModule->operations.start == nullptr) return ECAT_E_FAIL;
  return slave->gatewayModule->operations.start(master->object, index);
}

EcatResult EcatExternalGatewayStop(tagEcatMaster* master, uint16_t index) {
  tagEcatSlave* slave = slave_at(master, index);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  if (slave->gatewayModule == nullptr || slave->gatewayModule->operations.stop == nullptr) return ECAT_E_FAIL;
  return slave->gatewayModule->operations.stop(master->object, index);
}

EcatResult EcatMasterCallExtGatewayFunc(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* s = master->slaves[i];
    // The worker starts and stops gateways and sets the states while the
    // cycle walks them.
    if (s == nullptr || ravn::master::load(s->gatewayRunning) == 0 || s->gatewayModule == nullptr) continue;
    if ((ravn::master::load(s->alState) & ECAT_SLAVE_AL_STATE_MASK) <= kPreop) continue;
    tagEcatExtDrvModule* module = s->gatewayModule;
    const auto cycle = ravn::master::load(master->cycleCounter);
    if (module->lastCycle == cycle) continue;
    module->lastCycle = cycle;
    // A module offers no cycle operation: nothing to call.
  }
  return ECAT_S_NO_MORE_ITEMS;
}

}  // extern "C"
