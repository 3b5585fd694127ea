// The executor's back-end on the card: every operation carried out against a
// master of this process through the public card API. Card build only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

#include "ravn/master/api.h"
#include "ravn/master/coe.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave_od.h"
#include "ravn/rpc/RPCExecutor.h"
#include "data_logger.h"

// Public functions the back-end calls besides those its rows name: the
// logger's hooks, the process-image copies and the mailbox requests, and the
// allocator of the buffers it hands out.
#define RAVN_BACKEND_HOOK_ENTRIES(X)                                                                       \
    X(EcatSyncCreateEvent) X(EcatSyncResetEvent) X(EcatSyncSetEvent) X(EcatSyncWaitEvent) X(EcatTimerNsSleep) \
    X(EcatStartDataLogging) X(EcatStopDataLogging) X(EcatIsDataLoggingStarted) X(EcatGetVariable)          \
    X(EcatGetMasterFolderName) X(EcatStartReadInputs) X(EcatDoneReadInputs) X(EcatStartWriteOutputs)       \
    X(EcatDoneWriteOutputs) X(EcatSyncDestroyEvent) X(EcatCreateEvent) X(EcatWaitEvent) X(EcatDestroyEvent)   \
    X(EcatRPCMalloc) X(EcatRPCFree) X(EcatAddTraceMessage)

#define RAVN_BACKEND_ENTRY_POINT(f) decltype(&::f) f = &::f;
#define RAVN_BACKEND_ENTRY_fwd(f) RAVN_BACKEND_ENTRY_POINT(f)
#define RAVN_BACKEND_ENTRY_own(f) RAVN_BACKEND_ENTRY_POINT(f)
#define RAVN_BACKEND_ENTRY_special
#define RAVN_BACKEND_SLOT(f) std::atomic<decltype(&::f)> f{nullptr};
#define RAVN_BACKEND_SLOT_fwd(f) RAVN_BACKEND_SLOT(f)
#define RAVN_BACKEND_SLOT_own(f) RAVN_BACKEND_SLOT(f)
#define RAVN_BACKEND_SLOT_special

// The public functions, one per slot: the library's own unless a test hands
// in another table.
struct tagBackendEntryPoints {
#define RPC_OP(ret, name, params, args, calls) RAVN_BACKEND_ENTRY_##calls
#include "ravn/rpc/backend.def"
#undef RPC_OP
    RAVN_BACKEND_HOOK_ENTRIES(RAVN_BACKEND_ENTRY_POINT)
};

// The entry-point cache: a slot is null until its operation first runs and
// then holds that one function for good, so relaxed accesses suffice even
// with the logger thread filling slots beside the server thread.
struct tagBackendEntrySlots {
#define RPC_OP(ret, name, params, args, calls) RAVN_BACKEND_SLOT_##calls
#include "ravn/rpc/backend.def"
#undef RPC_OP
    RAVN_BACKEND_HOOK_ENTRIES(RAVN_BACKEND_SLOT)
};

namespace ravn_backend {

// A row's arguments as the public function declares them: the executor
// passes opaque handles as void* and UTF-16 texts as char16_t.
template <class P, class A>
P pass(A a) {
    if constexpr (std::is_convertible_v<A, P>) {
        return a;
    } else if constexpr (std::is_same_v<A, void*> && std::is_pointer_v<P>) {
        return static_cast<P>(a);
    } else {
        static_assert(std::is_pointer_v<A> && std::is_pointer_v<P> &&
                          sizeof(std::remove_pointer_t<A>) == sizeof(std::remove_pointer_t<P>),
                      "a row passes only pointers of the same width under another type");
        return reinterpret_cast<P>(a);
    }
}

template <class R, class... P, class... A>
R forward(R (*f)(P...), A... a) {
    static_assert(sizeof...(P) == sizeof...(A), "a forwarder passes every argument");
    return f(pass<P>(a)...);
}

}  // namespace ravn_backend

class CRPCExecutorUserToUser : public CDataLoggerEx, public virtual CRPCExecutor {
public:
    CRPCExecutorUserToUser();
    // Tests only: the public functions come from this table (kept by the caller).
    explicit CRPCExecutorUserToUser(const tagBackendEntryPoints* table);
    ~CRPCExecutorUserToUser() override;

    // The logger's hooks.
    EcatResult DataLoggerStartThread(ThreadFunction function, void* argument) override;
    EcatResult DataLoggerWaitThreadExit() override;
    void DataLoggerSetExitEvent() override;
    EcatResult DataLoggerConfirmExit() override;
    bool DataLoggerCheckExitEvent() override;
    EcatResult EcatTimerNsSleep(uint64_t ns) override;
    EcatResult EcatStartDataLogging(void* hMaster, uint8_t* buffer, uint32_t size, uint8_t timeSource) override;
    EcatResult EcatStopDataLogging(void* hMaster) override;
    EcatResult EcatIsDataLoggingStarted(void* hMaster, uint8_t* started) override;
    EcatResult EcatGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize, uint16_t bitOffset) override;
    EcatResult EcatGetMasterFolderName(void* hMaster, char* name, uint16_t* length) override;
    EcatResult EcatStartReadInputs(void* hMaster, uint8_t** image, uint16_t* size) override;
    EcatResult EcatDoneReadInputs(void* hMaster) override;
    EcatResult EcatStartWriteOutputs(void* hMaster, uint8_t** image, uint16_t* size) override;
    EcatResult EcatDoneWriteOutputs(void* hMaster, const uint8_t* data, uint16_t size) override;
    int EcatGenericFileClose(FILE* file) override;
    FILE* EcatGenericFileOpen(const char* name, const char* mode) override;
    uint32_t EcatGenericFileWrite(FILE* file, const void* data, uint32_t length) override;

    // The executor's operations (EcatTimerNsGetCurTimeStamp is also a hook).
#define RPC_OP(ret, name, params, args, calls) ret name params override;
#include "ravn/rpc/backend.def"
#undef RPC_OP

    // Handlers whose peer-given size, count or wait is capped before the
    // executor allocates or waits for it, and those that make a handle
    // (peer_caps.cpp).
    uint32_t EnableFrameLogger(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t EcatMasterCommandGetData(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetS2SConnections(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t EcatMailboxReceive(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetPISnapshot(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetProcessImageSnapshot(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t EcatMasterCommandCreate(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t SlaveODCreateObject(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetSlavesState(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetSlavesState2(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t SSGetSIIContent(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t ReadEEPROM(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t ReadEEPROMByFixAddress(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t WriteEEPROM(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t WriteEEPROMByFixAddress(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t ReadMemory(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t WriteMemory(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t UpdateChecksum(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetDLStatus(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetDLStatusByFixAddress(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetSlaveActivePos(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetDiagnosticStates(RPC_HANDLER_PARAMS_MASTER_IN) override;
    uint32_t GetDiagnostics(RPC_HANDLER_PARAMS_MASTER_IN) override;

    // A lookup by name that this back-end never offers.
    bool GetFunctionPtr(void** function, const char* name);
    void CleanupResources();

    const tagBackendEntrySlots& EntrySlots() const { return m_slots; }

    // A mailbox request whose wait gave up before the engine completed it:
    // the engine may still write its record, so it stays here until then.
    struct tagParkedRequest {
        virtual ~tagParkedRequest() = default;
        tagEcatSyncEvent* event = nullptr;
    };
    size_t ParkedRequestCount();
    // Requests of back-ends that are gone, still held by their engines.
    static size_t OrphanedRequestCount();

protected:
    // Binds a slot on first use.
    template <class F>
    F bind_entry(std::atomic<F>& slot, F function) {
        F f = slot.load(std::memory_order_relaxed);
        if (f == nullptr) {
            f = function;
            slot.store(f, std::memory_order_relaxed);
        }
        return f;
    }
#define RAVN_ENTRY(f) bind_entry(m_slots.f, m_table->f)

    // The wait of a request: at most its time-out and a second, and never
    // longer than the executor's ceiling. False when it gave up.
    bool wait_request(tagEcatSyncEvent* event, uint32_t timeoutMs);
    // Keeps a request whose wait gave up until its engine completes it.
    void park(tagParkedRequest* request);
    // Frees the parked requests that completed (and completed orphans);
    // with orphanTheRest the others outlive this back-end as orphans.
    void reap_parked(bool orphanTheRest);
    void release(tagParkedRequest* request);
    tagEcatSyncEvent* create_event() { return RAVN_ENTRY(EcatCreateEvent)(); }
    // A request binds its event functions before anything else.
    void bind_event_entries() {
        RAVN_ENTRY(EcatCreateEvent);
        RAVN_ENTRY(EcatWaitEvent);
        RAVN_ENTRY(EcatDestroyEvent);
    }
    // An entry's description copied out of the cache under its lock: the
    // record with its pointers cleared, the name with its zero, and the
    // default, maximum and minimum values (empty when absent).
    struct tagEntryCopy {
        bool found = false;
        tagEcatSlaveOEntryDesc fields{};
        std::vector<char> name;
        std::vector<uint8_t> values[3];
    };
    // One entry's description through the object dictionary's cache or a
    // request to the slave; found stays false unless the answer is 0.
    EcatResult entry_description(void* m, tagEcatSlaveOD* od, uint16_t index, uint8_t subIndex, uint8_t valueInfo,
                                 tagEntryCopy* entry);
    template <class R>
    friend class HeldRequest;
    // True, with one line in the master's error store, when a peer asked
    // for more than the row can use; the row then answers 0x8002.
    bool over_cap(void* m, const char* row, const char* what, uint64_t asked, uint64_t cap);

    const tagBackendEntryPoints* m_table;
    tagBackendEntrySlots m_slots;

    // Ends and joins the logger thread, which calls this object's hooks: a
    // derived back-end calls it in its destructor, before its overrides go.
    void end_logger_thread();

private:
    // Takes the image with start, hands out a copy, gives it back with done.
    template <class TakeImage, class GiveImage>
    EcatResult copy_image(void* m, uint8_t** data, uint16_t* size, TakeImage start, GiveImage done);

    std::atomic<uint8_t> m_exitFlag{0};
    pthread_t m_loggerThread{};
    bool m_loggerJoinable = false;
    tagEcatSyncEvent* m_exitEvent = nullptr;

    std::mutex m_parkedLock;
    std::vector<tagParkedRequest*> m_parked;
};
