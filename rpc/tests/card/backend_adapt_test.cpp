// The operations that do more than forward: the back-end's own answers and
// the rows it adapts to another parameter list of the card API.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "backend_support.h"

using backend_test::native;
using backend_test::Recorder;
using backend_test::Seen;

namespace {
namespace backend_adapt_test {

// Checks which card API calls the user-to-user back-end makes, and with which arguments. A test
// puts functions into the fixture's table, builds a back-end over it, calls one operation, and
// then looks either at the calls noted by the shared Recorder or at what a replacement function
// left behind. Taking the recorded calls also clears them, so each check sees just the calls made
// since the last one. Where a test changes a table entry after a back-end exists, it builds a new
// back-end over the changed table.
uint64_t addr(const void* p) { return native(p); }

class BackendAdapt : public backend_test::RecordingTableTest {};

TEST_F(BackendAdapt, OwnAnswersCallNothingAndLeaveOutputsAlone) {
    CRPCExecutorUserToUser backend(&table);
    tagEcatDriver* driver = nullptr;
    EXPECT_TRUE(backend.GetDriver("anything", &driver));
    // GetDriver answers true without setting the pointer, so a true result does not mean there is
    // a driver to use.
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(backend.StartTask(&table, 1, "task"), ECAT_E_FAIL);
    // Marker values that are neither null nor zero, so that clearing an output would show up as
    // well as filling it.
    uint16_t* list = reinterpret_cast<uint16_t*>(0x1234);
    uint16_t count = 77;
    EXPECT_EQ(backend.GetS2SConnectedInputs(&table, &list, &count), 0x8004u);
    EXPECT_EQ(backend.GetS2SConnectedOutputs(&table, 3, &list, &count), 0x8004u);
    EXPECT_EQ(list, reinterpret_cast<uint16_t*>(0x1234));
    EXPECT_EQ(count, 77);
    EXPECT_FALSE(backend.GetFunctionPtr(nullptr, "StartTask"));
    // The answers above came from the back-end itself; nothing reached the table.
    EXPECT_TRUE(Recorder::get().take().empty());
}

// One row per adaptation: the call made, and the public calls it must give.
TEST_F(BackendAdapt, EachAdaptedRowCallsTheCardApiAsItDeclaresItself) {
    int master = 0;
    // Serves as a handle by its address alone; the recording functions note the pointer and have
    // no master behind it.
    void* const m = &master;
    char text[4] = "abc", second[4] = "xyz";
    uint32_t v = 0;
    uint16_t positions[3] = {4, 7, 9};
    uint8_t states[3] = {};
    _ECAT_SII_CONTENT sii[2];
    uint32_t samples[4];
    uint16_t code = 0;
    uint64_t t1 = 0, t2 = 0;
    void* request = nullptr;
    uint32_t length = 10;
    uint8_t flag = 0;
    struct Case {
        const char* name;
        std::function<EcatResult(CRPCExecutorUserToUser&)> call;
        // In the order in which the calls must be made: a listed read gives one entry per
        // position.
        std::vector<Seen> expected;
    };
    // The rows hold addresses of the locals above and lambdas that refer to them, so those locals
    // must be declared first and outlive this list.
    const std::vector<Case> cases = {
        {"LoadConfigFromString: the first flag byte only",
         [&](CRPCExecutorUserToUser& b) { return b.LoadConfigFromString(m, text, 3, 1, 2, 3, &v); },
         {{"EcatLoadConfigFromString", {addr(m), addr(text), 3, 1, addr(&v)}}}},
        {"GetSlavesState: one single-position read per listed position",
         [&](CRPCExecutorUserToUser& b) { return b.GetSlavesState(m, 3, positions, states); },
         {{"EcatGetSlaveStateByPosIndex", {addr(m), 4, addr(&states[0]), 0}},
          {"EcatGetSlaveStateByPosIndex", {addr(m), 7, addr(&states[1]), 0}},
          {"EcatGetSlaveStateByPosIndex", {addr(m), 9, addr(&states[2]), 0}}}},
        {"SSGetSIIContent: one 128-byte record per position",
         [&](CRPCExecutorUserToUser& b) { return b.SSGetSIIContent(m, 2, positions, sii); },
         {{"EcatSSGetSIIContentEnumByPosIndex", {addr(m), 4, 0, addr(&sii[0])}},
          {"EcatSSGetSIIContentEnumByPosIndex", {addr(m), 7, 0, addr(&sii[1])}}}},
        {"GetPISnapshot: the samples' bytes",
         [&](CRPCExecutorUserToUser& b) { return b.GetPISnapshot(m, 1, 16, 8, 2, 4, samples); },
         {{"EcatGetPIInputsSnapshot", {addr(m), 1, 16, 8, 2, 4, addr(samples)}}}},
        {"GetSlaveNextEmgMessage: the data bytes in the first word",
         [&](CRPCExecutorUserToUser& b) { return b.GetSlaveNextEmgMessage(m, 5, 1, &code, &t1, &t2); },
         {{"EcatGetSlaveNextEmgMessage", {addr(m), 5, 1, addr(&code), addr(&t1), addr(&t2)}}}},
        {"LockMasterEx: the second text by address",
         [&](CRPCExecutorUserToUser& b) { return b.LockMasterEx(m, text, 3, second, 3); },
         {{"EcatLockMasterEx", {addr(m), addr(text), 3, addr(second), 3}}}},
        {"UnLockMaster: the second text by address",
         [&](CRPCExecutorUserToUser& b) { return b.UnLockMaster(m, text, 3, second, 3); },
         {{"EcatUnLockMaster", {addr(m), addr(text), 3, addr(second), 3}}}},
        {"EcatMailboxCoERequestCreate: the value by address",
         [&](CRPCExecutorUserToUser& b) {
             return b.EcatMailboxCoERequestCreate(m, 0x1001, 0x1018, 1, 2, second, &request);
         },
         {{"EcatMailboxCoERequestCreate", {addr(m), 0x1001, 0x1018, 1, 2, addr(second), addr(&request)}}}},
        {"DownloadConfigAsString: offset 0xFFFFFFFF goes on unchanged",
         [&](CRPCExecutorUserToUser& b) { return b.DownloadConfigAsString(m, text, &length, 0xFFFFFFFFu, &flag); },
         {{"EcatDownloadConfigAsString", {addr(m), addr(text), addr(&length), 0xFFFFFFFFu, addr(&flag)}}}},
        {"DownloadProjectAsString: offset 0xFFFFFFFF goes on unchanged",
         [&](CRPCExecutorUserToUser& b) { return b.DownloadProjectAsString(m, text, &length, 0xFFFFFFFFu, &flag); },
         {{"EcatDownloadProjectAsString", {addr(m), addr(text), addr(&length), 0xFFFFFFFFu, addr(&flag)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRPCExecutorUserToUser backend(&table);
        EXPECT_EQ(c.call(backend), ECAT_S_OK);
        const std::vector<Seen> seen = Recorder::get().take();
        // Must stop the test on a mismatch, because the loop below indexes expected with the
        // positions of seen.
        ASSERT_EQ(seen.size(), c.expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].function, c.expected[i].function);
            // The adapters' own locals (a count, a second state byte) are
            // compared by position only.
            ASSERT_EQ(seen[i].args.size(), c.expected[i].args.size());
            for (size_t a = 0; a < seen[i].args.size(); ++a) {
                // An expected 0 accepts any value. It stands where the back-end passes the address
                // of one of its own locals, which a row cannot know, such as the last argument of
                // EcatGetSlaveStateByPosIndex.
                if (c.expected[i].args[a] == 0 && seen[i].args[a] != 0) continue;
                EXPECT_EQ(seen[i].args[a], c.expected[i].args[a]) << "argument " << a;
            }
        }
    }
}

TEST_F(BackendAdapt, AListedReadStopsAtTheFirstError) {
    // The table holds plain function pointers, so a replacement lambda cannot capture anything;
    // this one derives its answer from the position alone.
    table.EcatGetSlaveStateByPosIndex = [](void*, uint16_t position, uint8_t* state, uint8_t*) -> EcatResult {
        *state = static_cast<uint8_t>(position);
        // Position 4 succeeds, 7 fails, and 9 must not be asked for.
        return position == 7 ? 0x8008u : ECAT_S_OK;
    };
    CRPCExecutorUserToUser backend(&table);
    uint16_t positions[3] = {4, 7, 9};
    uint8_t states[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(backend.GetSlavesState(nullptr, 3, positions, states), 0x8008u);
    EXPECT_EQ(states[0], 4);
    // Still the filler value: the read of position 9 was never made.
    EXPECT_EQ(states[2], 0xEE);
    // With a count of 0 the null lists are not looked at, and the result is success.
    EXPECT_EQ(backend.GetSlavesState(nullptr, 0, nullptr, nullptr), ECAT_S_OK);
}

TEST_F(BackendAdapt, GetSlavesState2ReadsEverySlaveAndAlwaysAnswersSuccess) {
    // Writes 0x55 before failing for slave 2, so the 0 expected below has to come from the
    // back-end and is not just an untouched byte.
    table.EcatGetSlaveState = [](void*, uint16_t slave, uint8_t* state) -> EcatResult {
        *state = 0x55;
        if (slave == 2) return 0x800Au;
        *state = static_cast<uint8_t>(slave + 1);
        return ECAT_S_OK;
    };
    CRPCExecutorUserToUser backend(&table);
    uint16_t slaves[3] = {0, 2, 5};
    uint8_t states[3] = {0xEE, 0xEE, 0xEE};
    struct Case {
        uint16_t n;
        uint16_t* list;
        uint8_t* out;
        EcatResult result;
    } const cases[] = {
        {3, slaves, states, ECAT_S_OK},
        {0, slaves, states, ECAT_S_OK},
        {3, nullptr, states, ECAT_E_INVALIDARG},
        {3, slaves, nullptr, ECAT_E_INVALIDARG},
    };
    // The rows share one states array. Just the first writes to it, so the checks after the loop
    // also show that a count of 0 and the missing lists changed nothing.
    for (const Case& c : cases) EXPECT_EQ(backend.GetSlavesState2(nullptr, c.n, c.list, c.out), c.result);
    EXPECT_EQ(states[0], 1);
    EXPECT_EQ(states[1], 0) << "a slave whose read failed reads state 0";
    // Slave 5 is read although slave 2 failed before it; GetSlavesState would have stopped there.
    EXPECT_EQ(states[2], 6);
}

TEST_F(BackendAdapt, FreeMasterPassesItsResult) {
    // Success and failure each have to come back unchanged from exactly one call.
    for (const EcatResult r : {ECAT_S_OK, EcatResult{0x8002}}) {
        Recorder::get().answer = r;
        CRPCExecutorUserToUser backend(&table);
        int master = 0;
        EXPECT_EQ(backend.FreeMaster(&master), r);
        EXPECT_EQ(Recorder::get().take().size(), 1u);
    }
}

uint8_t g_written[8];
// These globals carry a case's settings into the replacement functions below, which cannot capture
// locals.
size_t g_entryBits = 12;
EcatResult g_entryAnswer = ECAT_S_OK;
tagEcatSlaveOEntryDesc g_entry{};

// The public function reads the entry's whole size from the value: the
// client's shorter value arrives in a zeroed buffer of that size.
TEST_F(BackendAdapt, CASetValueHandsOnAValueOfTheEntrysSize) {
    table.EcatSlaveODGetEntryDescription = [](void*, uint16_t, tagEcatSlaveOD*,
                                              tagEcatSlaveOEntryRequest* request) -> EcatResult {
        g_entry.bitLength = static_cast<uint16_t>(g_entryBits);
        // Zero bits stands for a dictionary that answers with success but has no description for
        // the entry.
        request->entry = g_entryBits == 0 ? nullptr : &g_entry;
        return g_entryAnswer;
    };
    table.EcatMasterODObjectCASetValue = [](void*, tagEcatSlaveOD*, uint16_t, uint8_t,
                                            const uint8_t* data) -> EcatResult {
        std::memset(g_written, 0xEE, sizeof g_written);
        // Reads as many bytes as the entry needs, whatever the client sent: 12 bits give (12 + 7)
        // / 8 = 2, and 1 bit gives 1.
        std::memcpy(g_written, data, (g_entryBits + 7) / 8);
        return ECAT_S_OK;
    };
    CRPCExecutorUserToUser backend(&table);
    backend_test::Cache cache;
    cache.describe(0x2000, &g_entry);
    tagEcatSlaveOD& od = *cache.od;
    int master = 0;
    // The second byte is not zero on purpose. If the 1-byte value of the 12-bit case were passed
    // on by its own address, 0xCD would be written where 0x00 is expected.
    uint8_t value[4] = {0xAB, 0xCD, 0xEF, 0x12};
    struct Case {
        size_t bits;
        EcatResult entryAnswer;
        uint16_t size;
        EcatResult result;
        std::vector<uint8_t> written;
    } const cases[] = {
        {12, ECAT_S_OK, 1, ECAT_S_OK, {0xAB, 0x00}},         // short value: zero-filled
        {16, ECAT_S_OK, 4, ECAT_S_OK, {0xAB, 0xCD}},         // longer value: cut
        {1, ECAT_S_OK, 1, ECAT_S_OK, {0xAB}},                // BOOLEAN: one byte
        {0, ECAT_S_OK, 1, ECAT_E_INVALIDARG, {}},            // no entry description
        {8, 0x800Au, 1, 0x800Au, {}},                        // the dictionary's error
    };
    for (const Case& c : cases) {
        g_entryBits = c.bits;
        g_entryAnswer = c.entryAnswer;
        // Refilled for each case so that bytes from the case before cannot satisfy this one.
        std::memset(g_written, 0xEE, sizeof g_written);
        EXPECT_EQ(backend.MasterODObjectCASetValue(&master, &od, 0x2000, 1, value, c.size), c.result);
        for (size_t i = 0; i < c.written.size(); ++i) EXPECT_EQ(g_written[i], c.written[i]) << c.bits << " " << i;
    }
    // A missing value or handle is the public function's to judge.
    table.EcatMasterODObjectCASetValue = &backend_test::Recording<backend_test::Name_EcatMasterODObjectCASetValue,
                                                                  decltype(&::EcatMasterODObjectCASetValue)>::call;
    CRPCExecutorUserToUser other(&table);
    Recorder::get().answer = ECAT_E_INVALIDPOINTER;
    // The null value reaches the public function, whose error comes back as it is; the back-end
    // neither reads the value nor answers in its place.
    EXPECT_EQ(other.MasterODObjectCASetValue(&master, &od, 0x2000, 1, nullptr, 0), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(Recorder::get().take().size(), 1u);
}

TEST_F(BackendAdapt, MasterTimeLandsInUnalignedBytes) {
    // Stores through a uint64_t pointer, as the real function's signature has it, and on too small
    // a buffer reports the size it needs.
    table.EcatGetMasterTime = [](void*, uint64_t* time, uint16_t* size) -> EcatResult {
        if (*size < 8) {
            *size = 8;
            return ECAT_E_OUTOFMEMORY;
        }
        *time = 0x1122334455667788ull;
        *size = 8;
        return ECAT_S_OK;
    };
    CRPCExecutorUserToUser backend(&table);
    uint8_t bytes[12] = {};
    uint16_t size = 9;
    // The target starts one byte into the array and need not be aligned for a uint64_t. The size
    // goes in as 9 and comes back as the 8 bytes used.
    EXPECT_EQ(backend.GetMasterTime(nullptr, bytes + 1, &size), ECAT_S_OK);
    uint64_t time = 0;
    // Copied out bytewise, since reading a uint64_t directly at this address could be a misaligned
    // access.
    std::memcpy(&time, bytes + 1, 8);
    EXPECT_EQ(time, 0x1122334455667788ull);
    EXPECT_EQ(size, 8);
    size = 4;
    std::memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(backend.GetMasterTime(nullptr, bytes + 1, &size), ECAT_E_OUTOFMEMORY);
    // With room for 4 bytes the call fails and the caller's buffer keeps its zeros.
    EXPECT_EQ(bytes[1], 0);
}

}  // namespace backend_adapt_test
}  // namespace
