// Start and end of the OS layer: the driver lookup hook.
#include <atomic>

#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"

extern "C" {

EcatDrvLookupHook pfnEcatInternalDrvLookup = nullptr;

EcatResult EcatMqelInitOsal(const tagEcatIniParams* /*config*/, void** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    std::atomic_ref<EcatDrvLookupHook>(pfnEcatInternalDrvLookup).store(&EcatDrvLookup, std::memory_order_release);
    return ECAT_S_OK;
}

EcatResult EcatMqelDestroyOsal(void) {
    std::atomic_ref<EcatDrvLookupHook>(pfnEcatInternalDrvLookup).store(nullptr, std::memory_order_release);
    return ECAT_S_OK;
}

}  // extern "C"
