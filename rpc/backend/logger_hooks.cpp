// The frame data logger's hooks on the card, and the operations through which
// a remote client starts, stops and asks about it.
#include <cerrno>
#include <cstdio>

#include "backend.h"

namespace {

// Runs the frame data logger's thread and passes the logger's other calls on to the entries that
// RAVN_ENTRY yields. An atomic flag asks the thread to stop and an event confirms that it is done;
// a start resets both before it creates the thread. DataLoggerWaitThreadExit waits for the
// confirmation for a limited time and does not join, so the join falls to the next start or to
// end_logger_thread. The client operations at the end work through StartLogginEx, StopLoggin and
// LoggingActive.
constexpr uint64_t kExitWaitNs = 10000000000ull;
constexpr char kThreadError[] = "DataLogger: Invalid thread creation";
constexpr EcatResult kCannotStartThread = 0x8030u;

}  // namespace

// The order matters: join the old thread, clear the flag, reset the event, then create the new
// thread. No stop is requested here, so a previous thread that is still running would block the
// join.
EcatResult CRPCExecutorUserToUser::DataLoggerStartThread(ThreadFunction function, void* argument) {
    const auto create = RAVN_ENTRY(EcatSyncCreateEvent);
    const auto reset = RAVN_ENTRY(EcatSyncResetEvent);
    // A run that ended on its own left its thread to be joined; it has
    // confirmed its end already, so this returns at once.
    if (m_loggerJoinable) {
        pthread_join(m_loggerThread, nullptr);
        m_loggerJoinable = false;
    }
    // Cleared only after the join, so the old thread cannot miss its stop request, and before the
    // creation, so the new one does not see a stale request and quit at once.
    m_exitFlag.store(0, std::memory_order_release);
    // The event is created once and reused by later runs; it also stays when the thread creation
    // below fails.
    if (m_exitEvent == nullptr) {
        m_exitEvent = create();
        if (m_exitEvent == nullptr) {
            std::perror(kThreadError);
            return ECAT_E_OUTOFMEMORY;
        }
    }
    // A confirmation left from an earlier run must not end the next wait.
    reset(m_exitEvent);
    // Default scheduling whatever the starting thread runs at: the logger
    // stays below the master's real-time threads.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Without the explicit setting, the policy and priority in the attributes are ignored and the
    // thread inherits those of its creator.
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
    sched_param parameters{};
    pthread_attr_setschedparam(&attributes, &parameters);
    const int error = pthread_create(&m_loggerThread, &attributes, function, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // pthread_create returns its error instead of setting errno, which is where perror looks.
        errno = error;
        std::perror(kThreadError);
        return kCannotStartThread;
    }
    // Set only after a successful creation, so that a join never gets an invalid thread handle.
    m_loggerJoinable = true;
    return ECAT_S_OK;
}

EcatResult CRPCExecutorUserToUser::DataLoggerWaitThreadExit() {
    if (m_exitEvent == nullptr) return ECAT_S_OK;
    // The limit is 10,000,000,000 ns, that is 10 seconds. On a time-out the thread stays joinable
    // and may still be running.
    const EcatResult r = RAVN_ENTRY(EcatSyncWaitEvent)(m_exitEvent, kExitWaitNs);
    if (r != ECAT_S_OK) std::printf("DataLoggerWaitThreadExit: WaitEvent: timeout, 0x%04X\n", static_cast<unsigned>(r));
    return r;
}

// Only raises the request and returns; the release store pairs with the acquire load in
// DataLoggerCheckExitEvent.
void CRPCExecutorUserToUser::DataLoggerSetExitEvent() { m_exitFlag.store(1, std::memory_order_release); }

EcatResult CRPCExecutorUserToUser::DataLoggerConfirmExit() { return RAVN_ENTRY(EcatSyncSetEvent)(m_exitEvent); }

bool CRPCExecutorUserToUser::DataLoggerCheckExitEvent() { return m_exitFlag.load(std::memory_order_acquire) != 0; }

// The join has no time limit, so the thread function must keep checking the flag. A second call
// finds nothing joinable and returns.
void CRPCExecutorUserToUser::end_logger_thread() {
    if (!m_loggerJoinable) return;
    m_exitFlag.store(1, std::memory_order_release);
    pthread_join(m_loggerThread, nullptr);
    m_loggerJoinable = false;
}

EcatResult CRPCExecutorUserToUser::EcatTimerNsGetCurTimeStamp(uint64_t* ns) {
    // The entry answers with a truth value, which is turned into a result code here.
    return RAVN_ENTRY(EcatTimerNsGetCurTimeStamp)(ns) ? ECAT_S_OK : ECAT_E_FAIL;
}

EcatResult CRPCExecutorUserToUser::EcatTimerNsSleep(uint64_t ns) {
    RAVN_ENTRY(EcatTimerNsSleep)(ns);
    return ECAT_S_OK;
}

EcatResult CRPCExecutorUserToUser::EcatStartDataLogging(void* hMaster, uint8_t* buffer, uint32_t size,
                                                        uint8_t timeSource) {
    return RAVN_ENTRY(EcatStartDataLogging)(hMaster, buffer, size, timeSource);
}

EcatResult CRPCExecutorUserToUser::EcatStopDataLogging(void* hMaster) {
    return RAVN_ENTRY(EcatStopDataLogging)(hMaster);
}

EcatResult CRPCExecutorUserToUser::EcatIsDataLoggingStarted(void* hMaster, uint8_t* started) {
    return RAVN_ENTRY(EcatIsDataLoggingStarted)(hMaster, started);
}

EcatResult CRPCExecutorUserToUser::EcatGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize,
                                                   uint16_t bitOffset) {
    return RAVN_ENTRY(EcatGetVariable)(image, value, bitSize, bitOffset);
}

EcatResult CRPCExecutorUserToUser::EcatGetMasterFolderName(void* hMaster, char* name, uint16_t* length) {
    return RAVN_ENTRY(EcatGetMasterFolderName)(hMaster, name, length);
}

// Each start or done fills both slots of its pair.
EcatResult CRPCExecutorUserToUser::EcatStartReadInputs(void* hMaster, uint8_t** image, uint16_t* size) {
    // Named without an argument list, so the done entry is looked up but not called.
    RAVN_ENTRY(EcatDoneReadInputs);
    return RAVN_ENTRY(EcatStartReadInputs)(hMaster, image, size);
}

EcatResult CRPCExecutorUserToUser::EcatDoneReadInputs(void* hMaster) {
    RAVN_ENTRY(EcatStartReadInputs);
    return RAVN_ENTRY(EcatDoneReadInputs)(hMaster);
}

EcatResult CRPCExecutorUserToUser::EcatStartWriteOutputs(void* hMaster, uint8_t** image, uint16_t* size) {
    RAVN_ENTRY(EcatDoneWriteOutputs);
    return RAVN_ENTRY(EcatStartWriteOutputs)(hMaster, image, size);
}

EcatResult CRPCExecutorUserToUser::EcatDoneWriteOutputs(void* hMaster, const uint8_t* data, uint16_t size) {
    RAVN_ENTRY(EcatStartWriteOutputs);
    return RAVN_ENTRY(EcatDoneWriteOutputs)(hMaster, data, size);
}

// fclose must not be given a null pointer, so that case answers EOF, as a failed close does.
int CRPCExecutorUserToUser::EcatGenericFileClose(FILE* file) { return file == nullptr ? EOF : std::fclose(file); }

FILE* CRPCExecutorUserToUser::EcatGenericFileOpen(const char* name, const char* mode) {
    return std::fopen(name, mode);
}

uint32_t CRPCExecutorUserToUser::EcatGenericFileWrite(FILE* file, const void* data, uint32_t length) {
    if (file == nullptr || length == 0) return 0;
    // With an element size of 1 the result counts bytes: if 60 of 100 bytes get written, it
    // returns 60.
    return static_cast<uint32_t>(std::fwrite(data, 1, length, file));
}

// ---- the operations ----------------------------------------------------------

EcatResult CRPCExecutorUserToUser::StartDataLogging(void* m, uint8_t a) {
    // The zeros leave the trigger unset, so the pre-trigger cap of StartDataLoggingEx has nothing
    // to check here.
    return StartLogginEx(m, a, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
}

EcatResult CRPCExecutorUserToUser::StartDataLoggingEx(void* m, uint8_t a, uint32_t b, uint32_t c, uint32_t d,
                                                      uint32_t e, uint8_t f, uint8_t g, uint32_t h, uint8_t i,
                                                      uint8_t* data) {
    // e: the pre-trigger frames, a ring of e slots once a trigger is set (g).
    if ((g & kComparisonMask) != 0 && over_cap(m, "StartDataLoggingEx", "a pre-trigger of", e, kMaxPreTrigger))
        return ECAT_E_INVALIDARG;
    return StartLogginEx(m, a, b, c, d, e, f, g, h, i, data, nullptr);
}

EcatResult CRPCExecutorUserToUser::StopDataLogging(void*) {
    StopLoggin();
    return ECAT_S_OK;
}

EcatResult CRPCExecutorUserToUser::IsDataLoggingStarted(void*, uint8_t* started) {
    if (started == nullptr) return ECAT_E_INVALIDPOINTER;
    *started = LoggingActive() ? 1 : 0;
    return ECAT_S_OK;
}
