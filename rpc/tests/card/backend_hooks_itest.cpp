// The logger's hooks on the card, the four logger operations and the
// process-image copies, over fake public functions.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "backend_support.h"
#include "thread_count.h"

using backend_test::Recorder;
namespace {
namespace backend_hooks_itest {

// A short stand-in for the 10 s exit wait.
EcatResult short_wait(tagEcatSyncEvent* event, uint64_t) { return ::EcatSyncWaitEvent(event, 20000000ull); }

// Tests that need a fake write it into the inherited table first and build the back-end over that
// table afterwards.
class BackendHooks : public backend_test::RecordingTableTest {};

// ---- thread start, exit handshake -------------------------------------------------

TEST_F(BackendHooks, ASecondStartClearsTheFlagAndResetsTheEvent) {
    // short_wait ignores the timeout it is handed and passes its own to the library's wait, so the
    // unconfirmed end below does not cost the full exit wait.
    table.EcatSyncWaitEvent = short_wait;
    CRPCExecutorUserToUser backend(&table);
    // The first thread confirms at once and nobody waits for it: its
    // confirmation stays in the event.
    auto confirm_now = [](void* b) -> void* {
        static_cast<CRPCExecutorUserToUser*>(b)->DataLoggerConfirmExit();
        return nullptr;
    };
    ASSERT_EQ(backend.DataLoggerStartThread(confirm_now, &backend), ECAT_S_OK);
    // Sets the flag although the first thread never looks at it, so that the check after the
    // second start can show that starting clears it.
    backend.DataLoggerSetExitEvent();
    EXPECT_TRUE(backend.DataLoggerCheckExitEvent());
    // The second confirms only once asked to end.
    auto confirm_on_exit = [](void* b) -> void* {
        auto* self = static_cast<CRPCExecutorUserToUser*>(b);
        while (!self->DataLoggerCheckExitEvent()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->DataLoggerConfirmExit();
        return nullptr;
    };
    ASSERT_EQ(backend.DataLoggerStartThread(confirm_on_exit, &backend), ECAT_S_OK);
    // The second thread depends on this too: with the flag still set it would leave its loop and
    // confirm at once, and the wait below would succeed instead of timing out.
    EXPECT_FALSE(backend.DataLoggerCheckExitEvent());
    // The old confirmation is gone: the wait runs out and says so.
    testing::internal::CaptureStdout();
    EXPECT_EQ(backend.DataLoggerWaitThreadExit(), ECAT_E_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DataLoggerWaitThreadExit: WaitEvent: timeout, 0x8018\n");
    // The same wait is repeated after the flag is set. Now the loop ends and confirms, so the
    // result turns from ECAT_E_TIMEOUT to ECAT_S_OK.
    backend.DataLoggerSetExitEvent();
    EXPECT_EQ(backend.DataLoggerWaitThreadExit(), ECAT_S_OK);
}

TEST_F(BackendHooks, DeletingTheBackEndEndsAndJoinsARunningThread) {
    // ThreadSanitizer starts a thread of its own with the process's first
    // thread: it is there before the count.
    std::thread([] {}).join();
    const std::set<long> before = process_thread_ids();
    // Static, because the thread function is a lambda without captures, as its conversion to a
    // plain function pointer requires. The counter and flag are reset by hand below, since statics
    // keep their values if the test runs again in the same process.
    static std::atomic<int> passes{0};
    static std::atomic<long> worker{0};
    static std::atomic<bool> returned{false};
    passes = 0;
    returned = false;
    // On the heap, so that the test picks the moment of destruction and can look at the threads
    // afterwards.
    auto* backend = new CRPCExecutorUserToUser(&table);
    // The thread uses the object's hooks until it is told to end.
    auto loop = [](void* b) -> void* {
        auto* self = static_cast<CRPCExecutorUserToUser*>(b);
        // Stored before the first pass is counted, so once the test has seen three passes the id
        // is valid for the search below.
        worker = static_cast<long>(::syscall(SYS_gettid));
        while (!self->DataLoggerCheckExitEvent()) {
            self->EcatTimerNsSleep(1000000);
            ++passes;
        }
        self->DataLoggerConfirmExit();
        // Set after the confirmation on purpose. A delete that waited for the confirmation alone
        // could return while this is still false; a join cannot.
        returned = true;
        return nullptr;
    };
    ASSERT_EQ(backend->DataLoggerStartThread(loop, backend), ECAT_S_OK);
    while (passes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete backend;  // nobody stopped it first
    EXPECT_TRUE(returned) << "the delete returned before the thread ended";
    // No thread started since is left; one the runtime ended meanwhile (an
    // emulator's own) does not count. qemu-user wakes a joiner before the
    // joined thread's host thread is gone: the thread whose function has
    // returned is given a moment to leave.
    std::set<long> after = process_thread_ids();
    // Bounded at 500 rounds of 10 ms, about five seconds, so a thread that really stays behind
    // fails the check below instead of hanging the test.
    for (int i = 0; i < 500 && after.count(worker) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = process_thread_ids();
    }
    for (long id : after) EXPECT_EQ(before.count(id), 1u) << "thread " << id << " left behind";
}

TEST_F(BackendHooks, TheEventCreationFailingAnswersOutOfMemory) {
    // A null event makes the start fail. The thread function passed below ignores its argument, so
    // null will do for that as well.
    table.EcatSyncCreateEvent = []() -> tagEcatSyncEvent* { return nullptr; };
    CRPCExecutorUserToUser backend(&table);
    testing::internal::CaptureStderr();
    EXPECT_EQ(backend.DataLoggerStartThread([](void*) -> void* { return nullptr; }, nullptr), ECAT_E_OUTOFMEMORY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("DataLogger: Invalid thread creation"), std::string::npos);
}

// ---- clock, sleep, files ------------------------------------------------------------

TEST_F(BackendHooks, TheClockAnswersZeroForTheOsLayersSuccess) {
    // The two conventions are opposite: the clock function returns nonzero for success, the
    // back-end ECAT_S_OK. The first fake stores 5 and returns 1, which becomes ECAT_S_OK; the
    // second stores 0 and returns 0, which becomes ECAT_E_FAIL.
    struct Case {
        uint8_t (*clock)(uint64_t*);
        EcatResult result;
    } const cases[] = {
        {[](uint64_t* ns) -> uint8_t { return (*ns = 5) != 0; }, ECAT_S_OK},
        {[](uint64_t* ns) -> uint8_t { return (*ns = 0) != 0; }, ECAT_E_FAIL},
    };
    for (const Case& c : cases) {
        table.EcatTimerNsGetCurTimeStamp = c.clock;
        // A new back-end for each case, because a slot is filled on its first call and would go on
        // using the earlier clock.
        CRPCExecutorUserToUser backend(&table);
        uint64_t ns = 1;
        EXPECT_EQ(backend.EcatTimerNsGetCurTimeStamp(&ns), c.result);
    }
    // Built without a table, so it reads the library's real clock. Starting ns at 0 makes the
    // nonzero check prove that a time was written.
    CRPCExecutorUserToUser library;
    uint64_t ns = 0;
    EXPECT_EQ(library.EcatTimerNsGetCurTimeStamp(&ns), ECAT_S_OK);
    EXPECT_NE(ns, 0u);
}

TEST_F(BackendHooks, FileHooksWriteSingleBytes) {
    CRPCExecutorUserToUser backend(&table);
    // A writable array, since mkstemp replaces the X characters in place. Its descriptor is closed
    // at once because just the unique name is needed.
    char path[] = "/tmp/backend_hooks_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* file = backend.EcatGenericFileOpen(path, "wb");
    ASSERT_NE(file, nullptr);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // A write of no bytes answers 0 and must leave nothing in the file: the read below still finds
    // exactly five bytes.
    EXPECT_EQ(backend.EcatGenericFileWrite(file, bytes, 0), 0u);
    EXPECT_EQ(backend.EcatGenericFileWrite(file, bytes, 5), 5u);
    // Closed before the file is read back, so that buffered bytes have reached it.
    EXPECT_EQ(backend.EcatGenericFileClose(file), 0);
    FILE* in = std::fopen(path, "rb");
    // Larger than the five bytes written, so that surplus output would show in the count fread
    // returns.
    uint8_t back[8] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, in), 5u);
    std::fclose(in);
    EXPECT_EQ(std::memcmp(back, bytes, 5), 0);
    EXPECT_EQ(backend.EcatGenericFileOpen("/nonexistent-dir/x", "wb"), nullptr);
    std::remove(path);
}

// ---- the four logger operations ------------------------------------------------------

std::string g_folder;
// The fakes are lambdas without captures, so what they receive is handed to the test through
// globals.
uint32_t g_logSize = 0;
uint8_t g_logTimeSource = 0;

TEST_F(BackendHooks, RemoteStartReportsTheLoggersOwnFlagUntilStopped) {
    char folder[] = "/tmp/backend_logger_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The trailing slash matters: the log's file name is appended straight to the folder name, as
    // the cleanup below does too.
    g_folder = std::string(folder) + "/";
    table.EcatIsMasterStarted = [](void*, uint8_t* started) -> EcatResult {
        *started = 1;
        return ECAT_S_OK;
    };
    // The length goes both ways: the buffer's capacity on entry, which bounds snprintf, and the
    // name's length without its terminator on return.
    table.EcatGetMasterFolderName = [](void*, char* name, uint16_t* length) -> EcatResult {
        std::snprintf(name, *length, "%s", g_folder.c_str());
        *length = static_cast<uint16_t>(g_folder.size());
        return ECAT_S_OK;
    };
    // This fake answers 0 throughout, so the 1 expected after the start can come only from the
    // back-end's own logger.
    table.EcatIsDataLoggingStarted = [](void*, uint8_t* started) -> EcatResult {
        *started = 0;
        return ECAT_S_OK;
    };
    table.EcatStartDataLogging = [](void*, const uint8_t*, uint32_t size, uint8_t timeSource) -> EcatResult {
        g_logSize = size;
        g_logTimeSource = timeSource;
        return ECAT_S_OK;
    };
    table.EcatStopDataLogging = [](void*) -> EcatResult { return ECAT_S_OK; };
    CRPCExecutorUserToUser backend(&table);
    int master = 0;
    // Neither 0 nor 1, so the first successful query must really have written its answer.
    uint8_t started = 9;
    EXPECT_EQ(backend.IsDataLoggingStarted(&master, nullptr), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(backend.IsDataLoggingStarted(&master, &started), ECAT_S_OK);
    EXPECT_EQ(started, 0);
    // Stopping when idle waits for nothing.
    EXPECT_EQ(backend.StopDataLogging(&master), ECAT_S_OK);
    ASSERT_EQ(backend.StartDataLogging(&master, 1), ECAT_S_OK);
    EXPECT_EQ(backend.IsDataLoggingStarted(&master, &started), ECAT_S_OK);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(g_logSize, CDataLoggerEx::kBufferSize);
    EXPECT_EQ(g_logTimeSource, 1);
    EXPECT_EQ(backend.StopDataLogging(&master), ECAT_S_OK);
    EXPECT_EQ(backend.IsDataLoggingStarted(&master, &started), ECAT_S_OK);
    EXPECT_EQ(started, 0);
    // A folder that cannot take the file refuses the start.
    const std::string folderKept = g_folder;
    // This subfolder was never created, so the log file cannot be opened there. The start answers
    // 0x8050 and the flag stays 0.
    g_folder = folderKept + "missing/";
    EXPECT_EQ(backend.StartDataLogging(&master, 0), 0x8050u);
    EXPECT_EQ(backend.IsDataLoggingStarted(&master, &started), ECAT_S_OK);
    EXPECT_EQ(started, 0);
    // Restored because the log of the successful start lies in the real folder. It has to be
    // removed before rmdir, which takes empty folders only.
    g_folder = folderKept;
    FILE* log = std::fopen((g_folder + "logmqel.emlog").c_str(), "rb");
    EXPECT_NE(log, nullptr);
    if (log != nullptr) std::fclose(log);
    std::remove((g_folder + "logmqel.emlog").c_str());
    rmdir(folder);
}

// ---- process-image copies ----------------------------------------------------------------

uint8_t g_image[4] = {0x11, 0x22, 0x33, 0x44};
uint16_t g_imageSize = 4;
EcatResult g_startAnswer = ECAT_S_OK;
int g_starts = 0;
int g_dones = 0;
std::vector<uint8_t> g_doneBytes;

// Stands in for both start functions and the shadow getter. A failing answer leaves the caller's
// pointer and size untouched, as a refusal would; an informational code such as 0x0210 still hands
// out the image.
EcatResult fake_start(void*, uint8_t** image, uint16_t* size) {
    ++g_starts;
    if (ECAT_FAILED(g_startAnswer)) return g_startAnswer;
    *image = g_image;
    *size = g_imageSize;
    return g_startAnswer;
}
EcatResult fake_done_read(void*) {
    ++g_dones;
    return ECAT_S_OK;
}
EcatResult fake_done_write(void*, const uint8_t* data, uint16_t size) {
    ++g_dones;
    // Null data gives an empty range and so clears the record, which is how the test recognises a
    // release that writes nothing.
    g_doneBytes.assign(data == nullptr ? nullptr : data, data == nullptr ? nullptr : data + size);
    // A code of its own, so a test can tell whose result came back: DoneWriteOutputs passes it on,
    // while StartWriteOutputs keeps the code of the start.
    return 0x0220;
}

TEST_F(BackendHooks, CopiesOfTheImageReleaseItBeforeTheyReturn) {
    table.EcatStartReadInputs = fake_start;
    table.EcatDoneReadInputs = fake_done_read;
    table.EcatStartWriteOutputs = fake_start;
    table.EcatDoneWriteOutputs = fake_done_write;
    table.EcatGetOutputsShadow = fake_start;
    struct Case {
        const char* name;
        uint16_t imageSize;
        EcatResult start;
        bool failAllocation;
        EcatResult result;
        bool buffer;  // a copy handed out
        // Releases expected from the two Start operations. GetOutputsShadow runs through the same
        // cases but is checked against 0 instead.
        int dones;
    } const cases[] = {
        {"a copy, informational code kept", 4, 0x0210, false, 0x0210, true, 1},
        {"empty image: no buffer, still released", 0, ECAT_S_OK, false, ECAT_S_OK, false, 1},
        {"refused: nothing else", 4, 0x8002, false, 0x8002, false, 0},
        {"no memory: released", 4, ECAT_S_OK, true, ECAT_E_OUTOFMEMORY, false, 1},
    };
    using Copy = EcatResult (CRPCExecutorUserToUser::*)(void*, uint8_t**, uint16_t*);
    const std::pair<const char*, Copy> copies[] = {{"StartReadInputs", &CRPCExecutorUserToUser::StartReadInputs},
                                                   {"StartWriteOutputs", &CRPCExecutorUserToUser::StartWriteOutputs},
                                                   {"GetOutputsShadow", &CRPCExecutorUserToUser::GetOutputsShadow}};
    for (const auto& [operation, copy] : copies) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(operation) + ": " + c.name);
            table.EcatRPCMalloc = c.failAllocation ? [](int) -> void* { return nullptr; } : &::EcatRPCMalloc;
            CRPCExecutorUserToUser backend(&table);
            g_imageSize = c.imageSize;
            g_startAnswer = c.start;
            g_starts = g_dones = 0;
            // A leftover byte, so an empty record afterwards proves that the release ran and
            // cleared it.
            g_doneBytes = {9};
            // A marker address that is never dereferenced. Together with size 77 it shows whether
            // a call without a buffer touched its outputs.
            uint8_t* data = reinterpret_cast<uint8_t*>(0x10);
            uint16_t size = 77;
            EXPECT_EQ((backend.*copy)(nullptr, &data, &size), c.result);
            if (c.buffer) {
                ASSERT_NE(data, nullptr);
                EXPECT_EQ(size, 4);
                EXPECT_EQ(std::memcmp(data, g_image, 4), 0);
                // The copy belongs to the caller, who gives it back with the counterpart of
                // EcatRPCMalloc.
                EcatRPCFree(data);
            } else {
                // Failed allocation stores null in the pointer; a refusal or an empty image leaves
                // the marker. The size stays 77 in all three cases.
                EXPECT_EQ(data, c.failAllocation ? nullptr : reinterpret_cast<uint8_t*>(0x10));
                EXPECT_EQ(size, 77);
            }
            if (copy == &CRPCExecutorUserToUser::GetOutputsShadow) {
                EXPECT_EQ(g_dones, 0);  // nothing is held
            } else {
                EXPECT_EQ(g_dones, c.dones);
                // The output image goes back without anything written.
                if (copy == &CRPCExecutorUserToUser::StartWriteOutputs && c.dones != 0) {
                    EXPECT_TRUE(g_doneBytes.empty());
                }
            }
        }
    }
}

TEST_F(BackendHooks, TheRemoteDonesTouchTheImageOnlyAsABalancedPair) {
    table.EcatStartReadInputs = fake_start;
    table.EcatDoneReadInputs = fake_done_read;
    table.EcatStartWriteOutputs = fake_start;
    table.EcatDoneWriteOutputs = fake_done_write;
    CRPCExecutorUserToUser backend(&table);
    g_starts = g_dones = 0;
    g_startAnswer = ECAT_S_OK;
    // Answers success without calling either fake: the input image was already released when its
    // copy was made.
    EXPECT_EQ(backend.DoneReadInputs(nullptr), ECAT_S_OK);
    EXPECT_EQ(g_starts + g_dones, 0);
    uint8_t bytes[3] = {7, 8, 9};
    // One call takes the image and releases it with the caller's three bytes, so both counters
    // reach 1 and the release's 0x0220 is the result.
    EXPECT_EQ(backend.DoneWriteOutputs(nullptr, bytes, 3), 0x0220u);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_dones, 1);
    EXPECT_EQ(g_doneBytes, (std::vector<uint8_t>{7, 8, 9}));
    g_startAnswer = 0x8002;
    EXPECT_EQ(backend.DoneWriteOutputs(nullptr, bytes, 3), 0x8002u);
    // Still 1 from the call before: a refused start returns its own error, and an image that was
    // not obtained is not released.
    EXPECT_EQ(g_dones, 1);
}

}  // namespace backend_hooks_itest
}  // namespace
