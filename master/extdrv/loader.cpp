// The gateway's way to the OS layer's module loader, behind one table so that
// tests can load an in-process module.
#include <atomic>

#include "extdrv/extdrv_internal.h"
#include "ravn/master/osal.h"

namespace ravn::extdrv {
namespace {

const Loader kSystem = {
    [](const char* driverName, const char* path, void** module) {
      return EcatExternalGatewayLoadModuleEx(driverName, path, module);
    },
    [](const char* name, void** module) { return EcatExternalGatewayLoadModule(name, module); },
    [](void* module, tagEcatExtDrvOperations* operations) {
      return EcatExternalGatewayLoadFunctions(module, operations);
    },
    [](void* module) { return EcatExternalGatewayFreeModule(module); },
};

std::atomic<const Loader*> installed{nullptr};

}  // namespace

const Loader& system_loader() { return kSystem; }

const Loader& active_loader() {
  const Loader* l = installed.load(std::memory_order_acquire);
  return l != nullptr ? *l : kSystem;
}

void set_loader(const Loader* loader) { installed.store(loader, std::memory_order_release); }

}  // namespace ravn::extdrv
