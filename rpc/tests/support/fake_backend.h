// A back-end that records every operation with its native arguments and
// answers 0x8004 (GetDriver: false) until a test installs a body. Buffers a
// body hands out must come from EcatRPCMalloc: the executor frees them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "ravn/rpc/RPCExecutor.h"

namespace rpctest {

struct BackendCall {
    std::string name;
    std::vector<uint64_t> args;  // integers by value, pointers by address
};

template <class T>
uint64_t native_arg(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}
template <class... T>
std::vector<uint64_t> native_args(T... v) {
    return {native_arg(v)...};
}

class FakeBackend : public virtual CRPCExecutor {
public:
    struct Bodies {
#define RPC_OP(ret, name, params, args) std::function<ret params> name;
#include "ravn/rpc/backend.def"
#undef RPC_OP
    } body;

#define RPC_OP(ret, name, params, args)                       \
    ret name params override {                                \
        record(#name, native_args args);                      \
        if (body.name) return body.name args;                 \
        return static_cast<ret>(fallback<ret>());             \
    }
#include "ravn/rpc/backend.def"
#undef RPC_OP

    std::vector<BackendCall> calls() const {
        std::lock_guard<std::mutex> guard(m_callLock);
        return m_calls;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> guard(m_callLock);
        m_calls.clear();
    }
    std::function<void(const BackendCall&)> on_call;

    // The executor's storage, for tests that check what the handlers registered.
    using CEcatObjectStorage::Count;
    using CEcatObjectStorage::Handle2Index;
    using CEcatObjectStorage::Index2Handle;

private:
    template <class R>
    static R fallback() {
        if constexpr (std::is_same_v<R, bool>) {
            return false;
        } else {
            return ECAT_E_NOTIMPL;
        }
    }
    void record(const char* name, std::vector<uint64_t> args) {
        BackendCall call{name, std::move(args)};
        if (on_call) on_call(call);
        std::lock_guard<std::mutex> guard(m_callLock);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_callLock;
    std::vector<BackendCall> m_calls;
};

}  // namespace rpctest
