// Allocation hooks, the server thread's priority setting and the command ids.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "ravn/rpc/Serialize.h"
#include "ravn/rpc/rpc_types.h"

namespace {

std::atomic<int> g_serverPriority{-1};

class CRPCIdGenerator {
public:
    uint32_t Next() {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return ++m_counter;  // wraps from 0xFFFFFFFF to 0
    }

private:
    std::recursive_mutex m_lock;
    uint32_t m_counter = 0;
};

}  // namespace

// The static is constructed once, on first use, even when threads race to it; ids start at 1 and
// stay unique within the process until the counter wraps.
uint32_t RPCGenerateId() {
    static CRPCIdGenerator generator;
    return generator.Next();
}

extern "C" {

RAVN_RPC_EXPORT void* EcatRPCMalloc(int size) { return size < 0 ? nullptr : std::malloc(static_cast<size_t>(size)); }

RAVN_RPC_EXPORT void EcatRPCFree(void* p) { std::free(p); }

RAVN_RPC_EXPORT void* EcatRPCRealloc(void* p, int size) {
    // A negative size returns null without touching p, so the old block stays allocated and the
    // caller still owns it, as after a failed realloc.
    return size < 0 ? nullptr : std::realloc(p, static_cast<size_t>(size));
}

RAVN_RPC_EXPORT void EcatRpcSetThreadPriority(int priority) { g_serverPriority.store(priority); }

RAVN_RPC_EXPORT int EcatRpcGetThreadPriority(void) { return g_serverPriority.load(); }

}  // extern "C"
