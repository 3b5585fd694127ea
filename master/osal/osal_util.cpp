// Small utilities and the services this build does not offer.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ravn/master/osal.h"

extern "C" {

char* EcatGetEnv(const char* name) { return name != nullptr ? getenv(name) : nullptr; }

int32_t EcatAtoi(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // strtol rather than atoi: out-of-range text saturates instead of being undefined.
    const long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

uint64_t ECAT_DO_DIV(uint64_t* value, uint64_t divisor) {
    if (value == nullptr) {
        return 0;
    }
    const uint64_t dividend = *value;
    if (divisor == 0) {
        *value = 0;
        return dividend;
    }
    *value = dividend / divisor;
    return dividend % divisor;
}

// Formats into a buffer of the calling thread and prints nothing; longer
// texts are cut. Answers the number of characters kept.
int EcatPrintf(const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    static thread_local char text[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) {
        return n;
    }
    return n < static_cast<int>(sizeof(text)) ? n : static_cast<int>(sizeof(text)) - 1;
}

void* EcatEthernetDeviceCreate(void) { return nullptr; }
void EcatEthernetDeviceDestroy(void*) {}
void EcatEthernetDeviceSetOwner(void*, void*) {}
void EcatEthernetDeviceSetSendCallBack(void*, EcatEthernetDeviceSendCallBack) {}
int32_t EcatEthernetDeviceReceive(void*, uint16_t, const uint8_t*) { return -1; }
int32_t EcatEthernetDeviceGetHwAddr(void*, uint8_t*, uint32_t) { return -1; }
int32_t EcatEthernetDeviceUp(void*) { return -1; }
int32_t EcatEthernetDeviceDown(void*) { return -1; }

EcatResult EcatExternalGatewayLoadModule(const char*, void**) { return ECAT_E_NOTIMPL; }
EcatResult EcatExternalGatewayLoadModuleEx(const char*, const char*, void**) { return ECAT_E_NOTIMPL; }
EcatResult EcatExternalGatewayLoadFunctions(void*, void*) { return ECAT_E_NOTIMPL; }
EcatResult EcatExternalGatewayFreeModule(void*) { return ECAT_E_NOTIMPL; }

uint32_t EcatOSALMasterGetCpuLoad(void) { return 0; }

}  // extern "C"
