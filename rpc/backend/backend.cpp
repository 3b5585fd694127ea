// The back-end's construction and the operations that only forward: each
// row of the table marked fwd(F) becomes one call of F through its slot.
#include "backend.h"

namespace {

const tagBackendEntryPoints kLibraryEntryPoints{};

}  // namespace

CRPCExecutorUserToUser::CRPCExecutorUserToUser() : CRPCExecutorUserToUser(nullptr) {}

CRPCExecutorUserToUser::CRPCExecutorUserToUser(const tagBackendEntryPoints* table)
    : m_table(table != nullptr ? table : &kLibraryEntryPoints) {}

CRPCExecutorUserToUser::~CRPCExecutorUserToUser() {
    // The logger thread calls this object's hooks: it ends before any of
    // them is gone, whether or not the owner stopped logging first.
    end_logger_thread();
    CleanupResources();
    if (m_exitEvent != nullptr) {
        ::EcatSyncDestroyEvent(m_exitEvent);
        m_exitEvent = nullptr;
    }
    // A request an engine still holds cannot be freed with its back-end.
    reap_parked(true);
}

#define RAVN_BACKEND_KIND_fwd(f) 1, f
#define RAVN_BACKEND_KIND_own(f) 0, f
#define RAVN_BACKEND_KIND_special 0, none
#define RAVN_BACKEND_ARGS(...) __VA_ARGS__
#define RAVN_BACKEND_DEFINE(...) RAVN_BACKEND_DEFINE_(__VA_ARGS__)
#define RAVN_BACKEND_DEFINE_(generated, f, ret, name, params, args) \
    RAVN_BACKEND_DEFINE_##generated(f, ret, name, params, args)
#define RAVN_BACKEND_DEFINE_0(f, ret, name, params, args)
#define RAVN_BACKEND_DEFINE_1(f, ret, name, params, args)                             \
    ret CRPCExecutorUserToUser::name params {                                          \
        return ravn_backend::forward(RAVN_ENTRY(f), RAVN_BACKEND_ARGS args);          \
    }
#define RPC_OP(ret, name, params, args, calls) \
    RAVN_BACKEND_DEFINE(RAVN_BACKEND_KIND_##calls, ret, name, params, args)
#include "ravn/rpc/backend.def"
#undef RPC_OP
