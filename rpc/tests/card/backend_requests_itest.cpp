// Mailbox and dictionary requests over fake public functions: an engine
// that completes from another thread, refuses, never completes or completes
// after the wait gave up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "backend_support.h"

namespace {
namespace backend_requests_itest {

using namespace std::chrono_literals;

// What the fake engine does with a queued request.
enum class Engine { completeLater, refuse, never, completeWithoutResult };

// SetUp puts this back to completeLater before each test. The SoE fake reads it a second time on
// its own thread, after the delay, so a test joins the engine before it changes the value.
Engine g_engine = Engine::completeLater;
// One slot for the thread of whichever fake ran last. Assigning to a std::thread that is still
// joinable terminates the program, so the fakes join the old thread before they start a new one.
std::thread g_engineThread;
// The request held by an engine set to never. complete_held_coe clears it again, so a null here
// means that nothing is queued.
tagEcatCoEObject* g_coe = nullptr;
// SetUp does not reset this flag; the test that reads it clears it first.
bool g_engineAllocated = false;
// How long the fake SoE and AoE engines take.
std::chrono::milliseconds g_engineDelay = 10ms;

// The joinable check lets tests, fakes and TearDown call this repeatedly, with or without a thread
// running.
void join_engine() {
    if (g_engineThread.joinable()) g_engineThread.join();
}

// The CoE engine: an upload of four bytes, or nothing at all.
EcatResult fake_coe(void*, tagEcatCoEObject* object) {
    // A refusal returns its code and leaves the object alone. The other paths return 7, and the
    // outcome follows later through the object's status, result and event. completeWithoutResult
    // has no case here, so it completes like completeLater.
    switch (g_engine) {
        case Engine::refuse: return 0x8032;
        case Engine::never: g_coe = object; return 7;
        default: break;
    }
    // The global thread is about to be overwritten, which needs the previous one to have ended.
    join_engine();
    // As the library's engine: an upload without a buffer gets one it hands back.
    if (object->data == nullptr) {
        // Noted here so a test can tell that the request arrived without a buffer.
        g_engineAllocated = true;
        object->data = static_cast<uint8_t*>(::EcatMalloc(4));
        object->capacity = 4;
    }
    // The thread keeps just the pointer, so the object must stay alive until the event is set.
    // Data, length, status and result are all written before the event, because the waiting side
    // may read them as soon as it wakes.
    g_engineThread = std::thread([object] {
        std::this_thread::sleep_for(20ms);
        // Lowest byte first: a little-endian host reads these four bytes as 0x12345678, the value
        // the test compares with.
        const uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
        std::memcpy(object->data, value, 4);
        *object->length = 4;
        object->status = 4;
        object->result = ECAT_S_OK;
        ::EcatSyncSetEvent(object->event);
    });
    return 7;
}

// The engine finishing a request it held past the wait.
void complete_held_coe() {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_NE(g_coe, nullptr);
    std::memset(g_coe->data, 0xAB, g_coe->capacity);  // a late write into the request's buffer
    *g_coe->length = g_coe->capacity;
    g_coe->status = 4;
    g_coe->result = ECAT_S_OK;
    ::EcatSyncSetEvent(g_coe->event);
    // Forgetting the request keeps a second call from writing to an object that the back-end may
    // have freed by then.
    g_coe = nullptr;
}

class BackendRequests : public ::testing::Test {
protected:
    void SetUp() override {
        g_engine = Engine::completeLater;
        // The CoE entry is the one all tests here share. Tests for SoE, AoE or the dictionary set
        // their own entries, before they build the executor that takes the table.
        table.EcatAddCoEObject = fake_coe;
    }
    // Joining here keeps a fake's thread from running on into the next test, and keeps the global
    // thread from being joinable when the program ends, which would terminate it.
    void TearDown() override { join_engine(); }
    tagBackendEntryPoints table = backend_test::recording_table();
};

TEST_F(BackendRequests, CoERequestCompletedFromAnotherThread) {
    CRPCExecutorUserToUser backend(&table);
    uint8_t data[8] = {};
    uint32_t size = 8;
    EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 0, &size, data, sizeof data), ECAT_S_OK);
    EXPECT_EQ(size, 4u);
    uint32_t value = 0;
    std::memcpy(&value, data, 4);
    EXPECT_EQ(value, 0x12345678u);
    // A request that completed within the wait is not kept: parking is for those whose wait gave
    // up.
    EXPECT_EQ(backend.ParkedRequestCount(), 0u);
}

// An upload without the caller's buffer (the call carries a capacity but no
// data): the engine is given a buffer of the back-end's, so it allocates
// none that would be left to leak; the length still comes back.
TEST_F(BackendRequests, AnUploadWithoutDataLeavesTheEngineNothingToAllocate) {
    CRPCExecutorUserToUser backend(&table);
    // An earlier test may have left the flag set, as SetUp leaves it alone.
    g_engineAllocated = false;
    uint32_t size = 8;
    EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 0, &size, nullptr, 8), ECAT_S_OK);
    join_engine();
    // The caller offered 8 bytes and the engine reported 4, so the length was copied back although
    // there was no buffer for the data.
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(g_engineAllocated);
}

TEST_F(BackendRequests, CoERefusedOrWithoutCapacityAnswersAtOnce) {
    CRPCExecutorUserToUser backend(&table);
    uint8_t data[4] = {};
    uint32_t size = 4;
    g_engine = Engine::refuse;
    // A refused request gets no event. Had the back-end waited for one, the answer would be a
    // time-out and not the engine's own code.
    EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 5000, &size, data, sizeof data), 0x8032u);
    // With never, a request that did reach the fake would leave its address in g_coe, so the null
    // check below shows that a capacity of 0 is turned down before the engine is called.
    g_engine = Engine::never;
    EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 0, &size, data, 0), ECAT_E_INVALIDARG);
    EXPECT_EQ(g_coe, nullptr) << "nothing queued";
}

// An engine that never completes holds the server for the request's time-out
// and a second at most, capped by the executor's ceiling; the request stays
// with the back-end until the engine lets go of it.
TEST_F(BackendRequests, AWaitThatGivesUpParksTheRequestUntilItCompletes) {
    CRPCExecutorUserToUser backend(&table);
    g_engine = Engine::never;
    // The two rows put the limit on either side. With 0xFFFFFFFF ms the ceiling of 150 ms is the
    // smaller one; with 50 ms the wait is 50 + 1000 = 1050 ms, well under the ceiling of 60000.
    struct Case {
        uint32_t timeoutMs;
        uint32_t ceilingMs;
    } const cases[] = {
        {0xFFFFFFFFu, 150},  // the client's 49 days, cut to the ceiling
        {50, 60000},         // the time-out and a second
    };
    for (const Case& c : cases) {
        backend.SetWaitCeiling(c.ceilingMs);
        // The bytes differ from the 0xAB of the late write, so a write that reached the caller's
        // buffer would show.
        uint8_t data[4] = {1, 2, 3, 4};
        uint32_t size = 4;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, c.timeoutMs, &size, data, sizeof data),
                  ECAT_E_TIMEOUT);
        // A loose bound that holds on a slow machine, yet still tells the expected 0.15 s and 1.05
        // s from a wait for the full 60 s ceiling or the client's time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(backend.ParkedRequestCount(), 1u);
        // The caller's buffer is free to go: the engine writes the request's own.
        complete_held_coe();
        EXPECT_EQ(std::memcmp(data, "\x01\x02\x03\x04", 4), 0);
        // The next request frees the completed one.
        g_engine = Engine::refuse;
        // The engine refuses this call, so it queues nothing of its own and the count can drop to
        // 0. It also shows that a request which fails still clears out the completed ones.
        EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 0, &size, data, sizeof data), 0x8032u);
        EXPECT_EQ(backend.ParkedRequestCount(), 0u);
        // The next row needs an engine that holds its request again.
        g_engine = Engine::never;
    }
}

// A back-end that goes away while an engine holds its request leaves the
// request behind (the engine still writes it) until a later one finds it done.
TEST_F(BackendRequests, ARequestHeldPastItsBackEndIsFreedOnceCompleted) {
    g_engine = Engine::never;
    // The count belongs to the class and not to one back-end, so the test compares with the value
    // it found and does not expect zero.
    const size_t orphansBefore = CRPCExecutorUserToUser::OrphanedRequestCount();
    {
        // The inner scope destroys the back-end while g_coe still points at its request.
        CRPCExecutorUserToUser backend(&table);
        backend.SetWaitCeiling(50);
        uint8_t data[4] = {};
        uint32_t size = 4;
        EXPECT_EQ(backend.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 0, &size, data, sizeof data), ECAT_E_TIMEOUT);
    }
    EXPECT_EQ(CRPCExecutorUserToUser::OrphanedRequestCount(), orphansBefore + 1);
    // The engine writes data, length, status and event after the back-end has gone, so the
    // orphaned request has to be intact memory at this point.
    complete_held_coe();
    CRPCExecutorUserToUser later(&table);
    // Refusing keeps the later back-end from queueing a request of its own; its call is there to
    // sweep up the finished orphan.
    g_engine = Engine::refuse;
    uint8_t data[4] = {};
    uint32_t size = 4;
    EXPECT_EQ(later.AddCoEObject(nullptr, 1, 0x1018, 1, 2, 0, &size, data, sizeof data), 0x8032u);
    EXPECT_EQ(CRPCExecutorUserToUser::OrphanedRequestCount(), orphansBefore);
}

// ---- SoE and AoE ----------------------------------------------------------------------

EcatResult fake_soe(void*, uint16_t, tagEcatSoECommand* command) {
    // Returns before a thread is started, so no event will follow a refusal.
    if (g_engine == Engine::refuse) return 0x8310;
    join_engine();
    g_engineThread = std::thread([command] {
        std::this_thread::sleep_for(g_engineDelay);
        // completeWithoutResult skips the answer but still sets the event. The waiting side then
        // wakes to a result word the engine has not written.
        if (g_engine == Engine::completeLater) {
            *command->u.read.elementFlags = 0x40;
            command->u.read.data[0] = 0x99;
            *command->u.read.length = 1;
            *command->u.read.errorCode = 0;
            *command->result = ECAT_S_OK;
        }
        ::EcatSyncSetEvent(command->event);
    });
    return 7;
}

// Unlike the SoE fake, this one writes its answer for every engine setting but refuse. The ADS
// result 0x0705 and the result word 0x8301 differ, so a test can tell which of them became the
// return value.
EcatResult fake_aoe(void*, uint16_t, void* record) {
    auto* command = static_cast<tagEcatAoECommand*>(record);
    if (g_engine == Engine::refuse) return 0x8017;
    join_engine();
    g_engineThread = std::thread([command] {
        std::this_thread::sleep_for(g_engineDelay);
        command->data[0] = 0x42;
        *command->readLength = 1;
        *command->amsError = 0;
        *command->adsResult = 0x0705;
        *command->result = 0x8301;
        ::EcatSyncSetEvent(command->event);
    });
    return 7;
}

// No time-out given: the engines' INI default may exceed a second (here the
// answer takes 2.5 s), and the call waits for the engine instead of giving up
// after its own guess of that default.
TEST_F(BackendRequests, SoEAndAoEWithoutATimeOutWaitForTheEnginesDefault) {
    table.EcatSoECommandAdd = fake_soe;
    table.EcatAoECommandAdd = fake_aoe;
    CRPCExecutorUserToUser backend(&table);
    // With a time-out of 0, a wait of the time-out and one second would end after 1 s, long before
    // this engine answers at 2.5 s.
    g_engineDelay = 2500ms;
    uint8_t flags = 0, data[4] = {};
    uint16_t idn = 1, error = 0;
    uint32_t size = sizeof data;
    EXPECT_EQ(backend.AddSoEObject(nullptr, 1, 0, 0, &flags, &idn, data, &size, &error, 0), ECAT_S_OK);
    // The first thread must have ended before the same variables go into the second request.
    join_engine();
    tagEcatMailboxAoENetId target{}, source{};
    uint32_t readLength = 4, ams = 9, ads = 9;
    EXPECT_EQ(backend.AddAoEObject(nullptr, 1, &target, 851, &source, 800, 2, 0x4020, 0, &readLength, 0, data, &ams,
                                   &ads, 0),
              0x8301u);
    join_engine();
    // SetUp does not restore the delay. The checks above are EXPECTs, which do not leave the test,
    // so this line is reached even when one fails.
    g_engineDelay = 10ms;
}

TEST_F(BackendRequests, SoEResultsByCommandType) {
    table.EcatSoECommandAdd = fake_soe;
    CRPCExecutorUserToUser backend(&table);
    // For type 6 the engine is set to complete, so ECAT_E_INVALIDARG can't be the fake's answer
    // and must come from the back-end's own check.
    struct Case {
        const char* name;
        uint8_t type;
        Engine engine;
        EcatResult result;
    } const cases[] = {
        {"read completed", 0, Engine::completeLater, ECAT_S_OK},
        {"type above 5", 6, Engine::completeLater, ECAT_E_INVALIDARG},
        {"refused", 0, Engine::refuse, 0x8310},
        {"event set, word still 7", 0, Engine::completeWithoutResult, ECAT_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_engine = c.engine;
        // Flags, error and size start with values other than the engine's answer (0x7F against
        // 0x40, 0xFFFF against 0), so the checks below fail if a result is not copied back.
        uint8_t flags = 0x7F;
        uint16_t idn = 0x0020, error = 0xFFFF;
        uint8_t data[4] = {};
        uint32_t size = sizeof data;
        EXPECT_EQ(backend.AddSoEObject(nullptr, 1, 0, c.type, &flags, &idn, data, &size, &error, 500), c.result);
        join_engine();
        // The outputs are compared for the successful row alone; the others check just the
        // returned code.
        if (c.result == ECAT_S_OK) {
            EXPECT_EQ(flags, 0x40);
            EXPECT_EQ(data[0], 0x99);
            EXPECT_EQ(size, 1u);
            EXPECT_EQ(error, 0);
        }
    }
}

TEST_F(BackendRequests, AoERefusalIsNotWaitedForAndTheEnginesWordIsTheResult) {
    table.EcatAoECommandAdd = fake_aoe;
    CRPCExecutorUserToUser backend(&table);
    tagEcatMailboxAoENetId target{}, source{};
    uint8_t data[4] = {};
    uint32_t readLength = 4, ams = 9, ads = 9;
    g_engine = Engine::refuse;
    EXPECT_EQ(backend.AddAoEObject(nullptr, 1, &target, 851, &source, 800, 2, 0x4020, 0, &readLength, 0, data, &ams,
                                   &ads, 0),
              0x8017u);
    // The 9 set above survives, so a refusal leaves the caller's AMS error as it was.
    EXPECT_EQ(ams, 9u);
    g_engine = Engine::completeLater;
    EXPECT_EQ(backend.AddAoEObject(nullptr, 1, &target, 851, &source, 800, 2, 0x4020, 0, &readLength, 0, data, &ams,
                                   &ads, 0),
              0x8301u);
    EXPECT_EQ(data[0], 0x42);
    EXPECT_EQ(readLength, 1u);
    EXPECT_EQ(ads, 0x0705u);
}

// ---- the object dictionary --------------------------------------------------------------

uint16_t g_indexes[3] = {0x1000, 0x1018, 0x6000};
// 15 characters and the terminator, so sizeof gives 16 and copies made with it stay terminated.
char g_name[] = "Identity object";
uint8_t g_default[2] = {0x34, 0x12}, g_maximum[2] = {0xFF, 0x0F};
// The cache in the entry test points at this object without owning it; the cache's destructor
// detaches it before the library destroys the rest.
tagEcatSlaveOEntryDesc g_entryDesc{};
bool g_withEntry = true;

// Must be set from Cache::describe before fake_description runs, as the fake writes through it
// unchecked.
tagEcatSlaveODesc* g_description = nullptr;

// Answers from the cache at once, or after a request to the slave.
EcatResult fake_list(void*, uint16_t, tagEcatSlaveODListRequest* request) {
    tagEcatSlaveOD* od = request->od;
    // Allocates on the first call with a count and reuses the list later. It copies three indexes
    // whatever the count is, so a test may not set more than 3. The memory comes from EcatMalloc
    // because the library destroys the cache.
    if (od->count != 0 && od->indexes == nullptr) {
        od->indexes = backend_test::allocated<uint16_t>(3);
        std::memcpy(od->indexes, g_indexes, sizeof g_indexes);
    }
    return ECAT_S_OK;
}
EcatResult fake_description(void*, uint16_t, tagEcatSlaveOD*, tagEcatSlaveODescRequest* request) {
    g_description->maxSubIndex = 4;
    g_description->objectCode = 9;
    // The name is allocated once and then belongs to the cached description, so the later rows of
    // the test reuse it and nothing is lost.
    if (g_description->name == nullptr) {
        g_description->name = backend_test::allocated<char>(sizeof g_name);
        std::memcpy(g_description->name, g_name, sizeof g_name);
    }
    join_engine();
    g_engineThread = std::thread([request] {
        std::this_thread::sleep_for(10ms);
        // The description travels in the request, and is set before the event that wakes the
        // reader.
        request->description = g_description;
        request->status = 4;
        request->result = ECAT_S_OK;
        ::EcatSyncSetEvent(request->event);
    });
    return 7;
}
EcatResult fake_entry(void*, uint16_t, tagEcatSlaveOD*, tagEcatSlaveOEntryRequest* request) {
    // Without an entry the fake still reports success, which the back-end is expected to turn into
    // ECAT_E_FAIL.
    request->entry = g_withEntry ? &g_entryDesc : nullptr;
    return ECAT_S_OK;
}

TEST_F(BackendRequests, ObjectListsAreCopiedIntoAnRpcBuffer) {
    table.EcatSlaveODGetObjectsIndexes = fake_list;
    CRPCExecutorUserToUser backend(&table);
    backend_test::Cache cache;
    tagEcatSlaveOD* od = cache.od;
    uint16_t* list = nullptr;
    // Starts at 9 so that the 0 checked below must have been written by the call.
    uint16_t count = 9;
    EXPECT_EQ(backend.SlaveODGetObjectIndexes(nullptr, od, &list, &count), ECAT_S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr) << "an empty dictionary has no list";
    od->count = 3;
    EXPECT_EQ(backend.SlaveODGetObjectIndexes(nullptr, od, &list, &count), ECAT_S_OK);
    ASSERT_EQ(count, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[1], 0x1018);
    EcatRPCFree(list);
    table.EcatRPCMalloc = [](int) -> void* { return nullptr; };
    CRPCExecutorUserToUser starved(&table);
    // The list still holds the address freed above, so the null check that follows shows that the
    // failing call clears the pointer and hands back no stale one.
    EXPECT_EQ(starved.SlaveODGetObjectIndexes(nullptr, od, &list, &count), ECAT_E_OUTOFMEMORY);
    EXPECT_EQ(list, nullptr);
}

TEST_F(BackendRequests, DescriptionNamesAreCutToTheCallersBuffer) {
    table.EcatSlaveODGetDescription = fake_description;
    CRPCExecutorUserToUser backend(&table);
    backend_test::Cache cache;
    g_description = cache.describe(0x1018);
    // The length counts the terminator: 9 leaves room for the 8 characters of "Identity", 1 for
    // the terminator alone, and 0 leaves the buffer as it was. The last row passes a length but no
    // buffer.
    struct Case {
        uint32_t length;
        bool buffer;
        const char* name;
    } const cases[] = {
        {64, true, "Identity object"},
        {9, true, "Identity"},
        {1, true, ""},
        {0, true, "untouched"},
        {16, false, nullptr},
    };
    for (const Case& c : cases) {
        char text[64] = "untouched";
        uint8_t maxSub = 0, code = 0;
        EXPECT_EQ(backend.SlaveODGetDescription(nullptr, cache.od, 0x1018, &maxSub, &code, c.length,
                                                c.buffer ? text : nullptr),
                  ECAT_S_OK);
        // The next row's call writes the shared description again, so this row's thread must be
        // done with it.
        join_engine();
        EXPECT_EQ(maxSub, 4);
        EXPECT_EQ(code, 9);
        if (c.buffer) {
            EXPECT_STREQ(text, c.name);
        }
    }
}

TEST_F(BackendRequests, EntryValuesGetWholeBytesOfTheirBitLength) {
    table.EcatSlaveODGetEntryDescription = fake_entry;
    backend_test::Cache cache;
    cache.describe(0x6000, &g_entryDesc);
    // The cache already holds the address of this object, so its fields can be filled after
    // describe and changed from row to row.
    g_entryDesc = {};
    g_entryDesc.name = g_name;
    g_entryDesc.dataType = 7;
    g_entryDesc.access = 0x3F;
    g_entryDesc.unitType = 0xABCD0000u;
    struct Case {
        const char* name;
        uint16_t bits;
        bool values;
        bool failAllocation;
        bool entry;
        EcatResult result;
        uint16_t bitsOut;
        int buffers;  // default and maximum, when handed out
    } const cases[] = {
        {"12 bits: two bytes each", 12, true, false, true, ECAT_S_OK, 12, 2},
        {"BOOLEAN: one byte", 1, true, false, true, ECAT_S_OK, 1, 2},
        {"no values: no buffers", 16, false, false, true, ECAT_S_OK, 16, 0},
        {"bit length 0: no buffers", 0, true, false, true, ECAT_S_OK, 0, 0},
        {"allocation fails: all freed", 16, true, true, true, ECAT_E_OUTOFMEMORY, 0, 0},
        {"success without a description", 16, true, false, false, ECAT_E_FAIL, 0xEEEE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_entryDesc.bitLength = c.bits;
        g_entryDesc.defaultValue = c.values ? g_default : nullptr;
        g_entryDesc.maximumValue = c.values ? g_maximum : nullptr;
        g_withEntry = c.entry;
        // The second allocation fails, after the first succeeded.
        static int allocations;
        // The counter is static because a lambda that becomes a plain function pointer can't
        // capture a local. It outlives the row, so it starts again from 0 here.
        allocations = 0;
        table.EcatRPCMalloc = c.failAllocation
                                  ? [](int size) -> void* { return ++allocations == 2 ? nullptr : ::EcatRPCMalloc(size); }
                                  : &::EcatRPCMalloc;
        CRPCExecutorUserToUser backend(&table);
        // The start values show who wrote what: bits stays 0xEEEE when no description came back,
        // but becomes 0 when an allocation fails.
        uint8_t info = 0x0E, *v1 = nullptr, *v2 = nullptr, *v3 = nullptr;
        uint16_t type = 0, bits = 0xEEEE, access = 0;
        uint32_t unit = 0;
        char text[32] = {};
        EXPECT_EQ(backend.SlaveODGetEntryDescription(nullptr, cache.od, 0x6000, 1, &info, &type, &bits, &access, &unit, &v1,
                                                     &v2, &v3, sizeof text, text),
                  c.result);
        EXPECT_EQ(bits, c.bitsOut);
        EXPECT_EQ(v3, nullptr);
        // This covers the failed allocation too: the first buffer had been obtained, yet neither
        // pointer may be handed out.
        if (c.buffers == 0) {
            EXPECT_EQ(v1, nullptr);
            EXPECT_EQ(v2, nullptr);
            continue;
        }
        ASSERT_NE(v1, nullptr);
        ASSERT_NE(v2, nullptr);
        // Rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2 and 1 bit gives 8 / 8 = 1, so
        // just the first byte is compared for the BOOLEAN.
        const size_t bytes = (c.bits + 7u) / 8u;
        EXPECT_EQ(std::memcmp(v1, g_default, bytes), 0);
        EXPECT_EQ(std::memcmp(v2, g_maximum, bytes), 0);
        EXPECT_EQ(type, 7);
        EXPECT_EQ(unit, 0xABCD0000u);
        EXPECT_STREQ(text, g_name);
        // Both buffers belong to the caller once the call succeeds, and go back through the RPC
        // allocator they came from.
        EcatRPCFree(v1);
        EcatRPCFree(v2);
    }
}

}  // namespace backend_requests_itest
}  // namespace
