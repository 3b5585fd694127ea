// Fake public functions for the back-end's tests: every entry of the table
// can be replaced by one that records its arguments and answers a set code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "backend.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave_od.h"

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

template <class T>
T* allocated(size_t n) {
    auto* p = static_cast<T*>(::EcatMalloc(n * sizeof(T)));
    std::memset(p, 0, n * sizeof(T));
    return p;
}

// A cache of the library's own, as the back-end reads only a cache that
// lives. The entry it may hold is the test's: taken out before it goes.
struct Cache {
    Cache() { EXPECT_EQ(EcatSlaveODCreate(0, 1, &od), ECAT_S_OK); }
    ~Cache() {
        for (uint32_t i = 0; od->descriptions != nullptr && i < od->count; ++i) {
            od->descriptions[i]->entries.single = nullptr;
            od->descriptions[i]->entryCount = 0;
        }
        EcatSlaveODDestroy(od, 1);
    }
    // One object of the index: its description, which holds `entry` alone.
    tagEcatSlaveODesc* describe(uint16_t index, tagEcatSlaveOEntryDesc* entry = nullptr) {
        od->indexes = allocated<uint16_t>(1);
        od->indexes[0] = index;
        od->count = 1;
        od->descriptions = allocated<tagEcatSlaveODesc*>(1);
        tagEcatSlaveODesc* d = od->descriptions[0] = allocated<tagEcatSlaveODesc>(1);
        if (entry != nullptr) {
            d->entryCount = 1;
            d->entries.single = entry;
        }
        return d;
    }
    tagEcatSlaveOD* od = nullptr;
};

}  // namespace backend_test
