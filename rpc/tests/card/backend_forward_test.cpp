// The back-end's forwarders, driven by the table: every fwd row reaches its
// public function once with its arguments and result unchanged, through a
// slot filled on the first call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

#include "backend_support.h"

using backend_test::Recorder;
using backend_test::Seen;

namespace {
namespace backend_forward_test {

// A distinct value per argument: pointers as addresses that are never
// dereferenced, integers in the range of their type.
template <class P>
P make_arg(uint64_t seed) {
    if constexpr (std::is_pointer_v<P>) {
        return reinterpret_cast<P>(static_cast<uintptr_t>(0x10000 + seed * 0x40));
    } else {
        return static_cast<P>(0x5A + seed * 0x11);
    }
}

struct Outcome {
    EcatResult result;
    std::vector<uint64_t> args;
};

template <class R, class... P, size_t... I>
Outcome call_with(CRPCExecutorUserToUser& backend, R (CRPCExecutorUserToUser::*member)(P...),
                  std::index_sequence<I...>) {
    std::tuple<P...> args{make_arg<P>(I + 1)...};
    const R result = std::apply([&](P... p) { return (backend.*member)(p...); }, args);
    return {static_cast<EcatResult>(result),
            std::apply([](P... p) { return std::vector<uint64_t>{backend_test::native(p)...}; }, args)};
}

template <class R, class... P>
Outcome call_row(CRPCExecutorUserToUser& backend, R (CRPCExecutorUserToUser::*member)(P...)) {
    return call_with(backend, member, std::index_sequence_for<P...>{});
}

struct Row {
    const char* operation;
    const char* function;
    std::function<Outcome(CRPCExecutorUserToUser&)> call;
    std::function<const void*(const tagBackendEntrySlots&)> slot;
};

#define RAVN_TEST_KIND_fwd(f) 1, f
#define RAVN_TEST_KIND_own(f) 0, f
#define RAVN_TEST_KIND_special 0, none
#define RAVN_TEST_ROW(...) RAVN_TEST_ROW_(__VA_ARGS__)
#define RAVN_TEST_ROW_(forwarded, f, name, ret, params) RAVN_TEST_ROW_##forwarded(f, name, ret, params)
#define RAVN_TEST_ROW_0(f, name, ret, params)
// The operation by its own parameters: a handler of the same name may sit beside it.
#define RAVN_TEST_ROW_1(f, name, ret, params)                                                               \
    {#name, #f,                                                                                             \
     [](CRPCExecutorUserToUser& b) {                                                                        \
         return call_row(b, static_cast<ret(CRPCExecutorUserToUser::*) params>(&CRPCExecutorUserToUser::name)); \
     },                                                                                                     \
     [](const tagBackendEntrySlots& s) { return reinterpret_cast<const void*>(s.f.load()); }},

const std::vector<Row>& forwarded_rows() {
    static const std::vector<Row> rows = {
#define RPC_OP(ret, name, params, args, calls) RAVN_TEST_ROW(RAVN_TEST_KIND_##calls, name, ret, params)
#include "ravn/rpc/backend.def"
#undef RPC_OP
    };
    return rows;
}

TEST(BackendForward, EveryForwardedRowPassesItsArgumentsAndResultUnchanged) {
    const tagBackendEntryPoints table = backend_test::recording_table();
    // Success, an informational code and an error all come back as given.
    for (const EcatResult answer : {ECAT_S_OK, EcatResult{0x0210}, EcatResult{7}, ECAT_E_INVALIDPOINTER}) {
        CRPCExecutorUserToUser backend(&table);
        Recorder::get().answer = answer;
        for (const Row& row : forwarded_rows()) {
            SCOPED_TRACE(row.operation);
            EXPECT_EQ(row.slot(backend.EntrySlots()), nullptr) << "filled before its first call";
            const Outcome first = row.call(backend);
            const std::vector<Seen> seen = Recorder::get().take();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].function, row.function);
            EXPECT_EQ(seen[0].args, first.args);
            EXPECT_EQ(first.result, answer);
            EXPECT_NE(row.slot(backend.EntrySlots()), nullptr);
            // The second call goes through the filled slot alike.
            const Outcome second = row.call(backend);
            EXPECT_EQ(second.result, answer);
            EXPECT_EQ(Recorder::get().take().size(), 1u);
        }
    }
}

TEST(BackendForward, TheRowsCoverTheOperationsThatOnlyForward) {
    // 126 operations: those that only forward, and the rest written by hand.
    EXPECT_EQ(forwarded_rows().size(), 94u);
}

TEST(BackendForward, TheLibraryTableHoldsTheLibrarysOwnFunctions) {
    CRPCExecutorUserToUser backend;
    uint8_t state = 0xEE;
    // A handle that names no master: the public function's own answer.
    int bogus = 0;
    EXPECT_EQ(backend.GetMasterState(&bogus, &state), ::EcatGetMasterState(&bogus, &state));
    EXPECT_EQ(reinterpret_cast<const void*>(backend.EntrySlots().EcatGetMasterState.load()),
              reinterpret_cast<const void*>(&::EcatGetMasterState));
    EXPECT_FALSE(backend.GetFunctionPtr(nullptr, "EcatGetMasterState"));
}

}  // namespace backend_forward_test
}  // namespace
