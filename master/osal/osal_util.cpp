// Small utilities and the services this build does not offer.
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "osal/ethernet_device.h"
#include "ravn/master/osal.h"

namespace ravn::osal {
namespace {

// This system's OS layer offers no Ethernet device.
const EthernetDeviceOps kNullDevice{
    "null",
    [] () -> void* { return nullptr; },
    [](void*) {},
    [](void*, void*) {},
    [](void*, EcatEthernetDeviceSendCallBack) {},
    [](void*, uint16_t, const uint8_t*) -> int32_t { return -1; },
    [](void*, uint8_t*, uint32_t) -> int32_t { return -1; },
    [](void*) -> int32_t { return -1; },
    [](void*) -> int32_t { return -1; },
};

// Null stands for "none installed" and selects kNullDevice. Only the pointer is kept, so an
// installed table must outlive its use here.
std::atomic<const EthernetDeviceOps*> g_device{nullptr};

const EthernetDeviceOps& ethernet_device() {
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // another thread swaps the table in between. The acquire pairs with the release in
    // set_ethernet_device, making the table's contents visible along with its address.
    const EthernetDeviceOps* ops = g_device.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : kNullDevice;
}

}  // namespace

const EthernetDeviceOps& null_ethernet_device() { return kNullDevice; }

// Passing null brings the null device back. The table is looked up anew on every call, so a handle
// made by one table reaches whichever is installed later; swap tables only while no device handle
// is live.
void set_ethernet_device(const EthernetDeviceOps* ops) { g_device.store(ops, std::memory_order_release); }

}  // namespace ravn::osal

extern "C" {

char* EcatGetEnv(const char* name) { return name != nullptr ? getenv(name) : nullptr; }

int32_t EcatAtoi(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // strtol rather than atoi: out-of-range text saturates instead of being undefined.
    const long v = strtol(text, nullptr, 10);
    // Where long has 64 bits, strtol itself does not saturate at the int32_t range: "3000000000"
    // arrives here intact and becomes 2147483647.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Leaves the quotient in *value and returns the remainder: 1000007 divided by 1000 stores 1000 and
// returns 7.
uint64_t ECAT_DO_DIV(uint64_t* value, uint64_t divisor) {
    if (value == nullptr) {
        return 0;
    }
    const uint64_t dividend = *value;
    // A zero divisor would trap or be undefined; quotient 0 with the whole dividend as remainder
    // still satisfies dividend = quotient * divisor + remainder.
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
    // vsnprintf reports the untruncated length, so a 1500-character text answers 1023, the last
    // byte being the terminator.
    return n < static_cast<int>(sizeof(text)) ? n : static_cast<int>(sizeof(text)) - 1;
}

void* EcatEthernetDeviceCreate(void) { return ravn::osal::ethernet_device().create(); }
void EcatEthernetDeviceDestroy(void* device) { ravn::osal::ethernet_device().destroy(device); }
void EcatEthernetDeviceSetOwner(void* device, void* owner) { ravn::osal::ethernet_device().set_owner(device, owner); }
void EcatEthernetDeviceSetSendCallBack(void* device, EcatEthernetDeviceSendCallBack callback) {
    ravn::osal::ethernet_device().set_send_callback(device, callback);
}
int32_t EcatEthernetDeviceReceive(void* device, uint16_t length, const uint8_t* frame) {
    return ravn::osal::ethernet_device().receive(device, length, frame);
}
int32_t EcatEthernetDeviceGetHwAddr(void* device, uint8_t* mac, uint32_t length) {
    return ravn::osal::ethernet_device().get_hw_addr(device, mac, length);
}
int32_t EcatEthernetDeviceUp(void* device) { return ravn::osal::ethernet_device().up(device); }
int32_t EcatEthernetDeviceDown(void* device) { return ravn::osal::ethernet_device().down(device); }

// The gateway loaders leave their output pointers unwritten, so callers must go by the result
// code.
EcatResult EcatExternalGatewayLoadModule(const char*, void**) { return ECAT_E_NOTIMPL; }
EcatResult EcatExternalGatewayLoadModuleEx(const char*, const char*, void**) { return ECAT_E_NOTIMPL; }
EcatResult EcatExternalGatewayLoadFunctions(void*, void*) { return ECAT_E_NOTIMPL; }
EcatResult EcatExternalGatewayFreeModule(void*) { return ECAT_E_NOTIMPL; }

uint32_t EcatOSALMasterGetCpuLoad(void) { return 0; }

}  // extern "C"
