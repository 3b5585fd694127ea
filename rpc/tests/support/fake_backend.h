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
    std::vector<bool> pointer;   // which args are pointers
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
BackendCall native_args(T... v) {
    return {"", {native_arg(v)...}, {std::is_pointer_v<T>...}};
}

class FakeBackend : public virtual CRPCExecutor {
public:
    struct Bodies {
#define RPC_OP(ret, name, params, args, calls) std::function<ret params> name;
#include "ravn/rpc/backend.def"
#undef RPC_OP
    } body;

#define RPC_OP(ret, name, params, args, calls)                \
    ret name params override {                                \
        record(#name, native_args args);                      \
        if (body.name) return body.name args;                 \
        if (answer_with_pattern) {                            \
            fill args;                                        \
            return static_cast<ret>(answer<ret>(true));       \
        }                                                     \
        return static_cast<ret>(answer<ret>(false));          \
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
    // Without a body: answer success, write the width's pattern into every
    // scalar output and hand out the fake objects through void**.
    bool answer_with_pattern = false;
    static constexpr uint8_t kPattern8 = 0xA5;
    static constexpr uint16_t kPattern16 = 0xA55A;
    static constexpr uint32_t kPattern32 = 0xA5A55A5Au;
    int fake_master = 0, fake_object = 0;

    template <class... T>
    void fill(T... v) {
        (fill_one(v), ...);
    }

    // The executor's storage, for tests that check what the handlers registered.
    using CEcatObjectStorage::Count;
    using CEcatObjectStorage::Handle2Index;
    using CEcatObjectStorage::Index2Handle;

private:
    template <class T>
    void fill_one(T v) {
        if constexpr (std::is_same_v<T, void**>) {
            if (v != nullptr) *v = &fake_object;
        } else if constexpr (std::is_pointer_v<T>) {
            using E = std::remove_pointer_t<T>;
            if constexpr (std::is_integral_v<E> && !std::is_const_v<E> && !std::is_same_v<E, char>) {
                if (v != nullptr) *v = static_cast<E>(sizeof(E) == 1 ? kPattern8 : sizeof(E) == 2 ? kPattern16 : kPattern32);
            }
        }
    }
    // Success, or the answer of an operation without a body: 0x8004 (false).
    template <class R>
    static R answer(bool ok) {
        if constexpr (std::is_same_v<R, bool>) {
            return ok;
        } else {
            return ok ? ECAT_S_OK : ECAT_E_NOTIMPL;
        }
    }
    void record(const char* name, BackendCall call) {
        call.name = name;
        if (on_call) on_call(call);
        std::lock_guard<std::mutex> guard(m_callLock);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_callLock;
    std::vector<BackendCall> m_calls;
};

}  // namespace rpctest
