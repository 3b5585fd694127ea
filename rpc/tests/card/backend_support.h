// Fake public functions for the back-end's tests: every entry of the table
// can be replaced by one that records its arguments and answers a set code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "backend.h"

namespace backend_test {

struct Seen {
    std::string function;
    std::vector<uint64_t> args;  // integers by value, pointers by address
};

template <class T>
uint64_t native(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}

// What the recording fakes saw, and what they answer.
struct Recorder {
    std::mutex lock;
    std::vector<Seen> seen;
    EcatResult answer = ECAT_S_OK;

    static Recorder& get() {
        static Recorder recorder;
        return recorder;
    }
    std::vector<Seen> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }
};

template <class Name, class F>
struct Recording;
template <class Name, class R, class... P>
struct Recording<Name, R (*)(P...)> {
    static R call(P... p) {
        Recorder& r = Recorder::get();
        std::lock_guard<std::mutex> guard(r.lock);
        r.seen.push_back({Name::text(), {native(p)...}});
        if constexpr (!std::is_void_v<R>) return static_cast<R>(r.answer);
    }
};

#define RAVN_TEST_NAME(f) \
    struct Name_##f {     \
        static const char* text() { return #f; } \
    };
#define RAVN_TEST_NAME_fwd(f) RAVN_TEST_NAME(f)
#define RAVN_TEST_NAME_own(f) RAVN_TEST_NAME(f)
#define RAVN_TEST_NAME_special
#define RPC_OP(ret, name, params, args, calls) RAVN_TEST_NAME_##calls
#include "ravn/rpc/backend.def"
#undef RPC_OP

// The library's table with every function a row names replaced by its
// recording fake; the hooks' entries stay the library's.
inline tagBackendEntryPoints recording_table() {
    tagBackendEntryPoints table;
#define RAVN_TEST_FAKE(f) table.f = &Recording<Name_##f, decltype(&::f)>::call;
#define RAVN_TEST_FAKE_fwd(f) RAVN_TEST_FAKE(f)
#define RAVN_TEST_FAKE_own(f) RAVN_TEST_FAKE(f)
#define RAVN_TEST_FAKE_special
#define RPC_OP(ret, name, params, args, calls) RAVN_TEST_FAKE_##calls
#include "ravn/rpc/backend.def"
#undef RPC_OP
    return table;
}

// A test over the recording table, with the recorder emptied first.
class RecordingTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::get().take();
        Recorder::get().answer = ECAT_S_OK;
    }
    tagBackendEntryPoints table = recording_table();
};

}  // namespace backend_test
