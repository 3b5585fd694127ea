// The client API end to end in one process: member → client → server →
// handlers → FakeBackend, one table per group of members.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ravn/rpc/ecatrpc.h"
#include "support/fake_server.h"
#include "support/mailbox_model.h"
#include "support/wire_client.h"

using namespace rpctest;

namespace {
namespace ecatrpc_itest {

// The values the fake back-end writes into outputs of 8, 16 and 32 bits. Finding one in the
// caller's variable shows that the output made the whole way back.
constexpr uint8_t P8 = FakeBackend::kPattern8;
constexpr uint16_t P16 = FakeBackend::kPattern16;
constexpr uint32_t P32 = FakeBackend::kPattern32;
// Fills Out before a call, so that a byte nobody wrote can be recognised.
constexpr uint8_t kUntouched = 0x77;
// Passed along with a count of 3 wherever a member takes a list of slaves.
constexpr uint16_t kSlaves[3] = {1, 2, 3};

// Everything a member may write, preset to one byte pattern.
struct Out {
    // Four of each width let one call use neighbouring elements, as GetFailedSlaveInitCmd does
    // with u16[0] to u16[3]. The struct must stay plain data, because run_table fills and compares
    // it as raw bytes.
    uint8_t u8[4];
    uint16_t u16[4];
    uint32_t u32[4];
    // Slots 0 to 2 are for buffers that release() frees; a handle must go into slot 3, which it
    // leaves alone.
    void* ptr[4];
    // Also stands in for the structures some members fill through a cast, so it must be at least
    // as large as the biggest of them.
    uint8_t buf[512];
};

struct Row {
    // Shown in the failure trace, and compared by run_table to find the one member with a
    // different error code, so the spelling of "GetCurrentUser" matters.
    const char* member;
    // May be null. A member that reads a size needs it: otherwise a 16-bit size would hold the
    // fill 0x7777, which is 30583 and far beyond the 512 bytes of buf.
    std::function<void(Out&)> prepare;  // in-out values, set before each call
    // Receives the client id, the master handle and the outputs. It runs twice per row, once with
    // a good id and once with an unknown one, so it must be repeatable.
    std::function<EcatResult(uint16_t, void*, Out&)> call;
    // Can differ from the member's name: DoneReadInputsMC, for example, ends in the operation
    // DoneReadInputs.
    const char* op;                  // what the back-end runs
    // Pointers such as the master handle and buffers are left out, since their values are not
    // known in advance.
    std::vector<uint64_t> scalars;   // its number arguments, in order
    // The default does nothing, so a row can end after its scalars. Do not pass nullptr here:
    // run_table calls it without testing it first.
    std::function<void(const Out&)> check = [](const Out&) {};
};

// Keeps the arguments not marked as pointers, in call order. For GetInputs the handle and the
// buffer drop out and {2, 6} remains, the index and the size.
std::vector<uint64_t> scalars_of(const BackendCall& call) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < call.args.size(); ++i)
        if (!call.pointer[i]) out.push_back(call.args[i]);
    return out;
}

// The pointer value that the fill leaves in Out::ptr, 0x7777777777777777 with 64-bit pointers. It
// serves for comparison and must not be followed or freed.
void* sentinel_ptr() {
    void* p;
    std::memset(&p, kUntouched, sizeof p);
    return p;
}

// Frees what a member handed over; ptr[3] holds handles.
void release(Out& o) {
    for (int k = 0; k < 3; ++k) {
        // A slot still holding the fill was never written, so there is nothing to free; freeing it
        // would pass a made-up address to the allocator.
        if (o.ptr[k] != nullptr && o.ptr[k] != sentinel_ptr()) EcatRPCFree(o.ptr[k]);
        o.ptr[k] = nullptr;
    }
}

// Gives each test its own server, one connected client and one master, with an empty record of
// back-end calls. The handle h is what the server returned for the master.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fake.start(fresh_port()), 0u);
        ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", fake.server.GetPort(), &id), 0u);
        ASSERT_EQ(EcatRPCCreateMaster(id, &h), 0u);
        // Removes the CreateMaster call just made, so a test can later claim that nothing at all
        // reached the back-end.
        fake.backend.clear_calls();
    }
    void TearDown() override {
        // The client is stopped while the server still exists, because the fixture's members are
        // destroyed after TearDown.
        if (id != 0) EcatRPCStopClientEx(id);
    }
    // Runs the rows twice. The first pass expects success, the right back-end operation with the
    // right numbers, and correct outputs. The second repeats the calls with an unknown client id
    // and expects an error and untouched memory.
    void run_table(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.member);
            fake.backend.clear_calls();
            Out o;
            // The fill comes first and prepare second, so in-out values replace the pattern just
            // where a member needs them.
            std::memset(&o, kUntouched, sizeof o);
            if (row.prepare) row.prepare(o);
            EXPECT_EQ(row.call(id, h, o), 0u);
            // The operation, after any driver look-up.
            const auto calls = fake.backend.calls();
            // Fatal on purpose: back() on an empty list would be undefined. It returns from
            // run_table, so the remaining rows are not run.
            ASSERT_FALSE(calls.empty());
            // The last call is compared, not the first, because a member that takes a driver name
            // may cause a look-up before its real operation.
            EXPECT_EQ(calls.back().name, row.op);
            EXPECT_EQ(scalars_of(calls.back()), row.scalars);
            row.check(o);
            // Comes after the check, which may still look at the pointers.
            release(o);
        }
        // A client id nobody holds: 0x8003 and nothing written.
        for (const Row& row : rows) {
            SCOPED_TRACE(row.member);
            Out o;
            std::memset(&o, kUntouched, sizeof o);
            if (row.prepare) row.prepare(o);
            // Taken after prepare, so the in-out values are part of what must stay unchanged.
            const Out before = o;
            // GetCurrentUser answers an unknown client with ECAT_E_INVALIDARG, where the other
            // rows expect ECAT_E_FAIL.
            const EcatResult expected = std::string(row.member) == "GetCurrentUser" ? ECAT_E_INVALIDARG : ECAT_E_FAIL;
            // The fixture holds a single client, so an id 100 higher belongs to nobody. The cast
            // brings the int sum back to 16 bits.
            EXPECT_EQ(row.call(uint16_t(id + 100), h, o), expected);
            // Compares the complete struct, so a stray write outside the row's own outputs is
            // found as well.
            EXPECT_EQ(std::memcmp(&before, &o, sizeof o), 0);
        }
    }

    RunningServer fake;
    uint16_t id = 0;
    // Opaque to the tests: it is passed back to the API and never followed.
    void* h = nullptr;
};

TEST_F(Api, MasterMembers) {
    // Text in 16-bit units with a closing zero. Being static, it can be used in the lambdas
    // without a capture, and so can data.
    static const uint16_t main_name[] = {'e', 't', 'h', 0};
    static const uint8_t data[4] = {1, 2, 3, 4};
    // Rows run in order on one handle. FreeMaster stands first, and the rows after it still expect
    // success with the same h. Sizes passed by pointer are in-out: GetMasterTime goes in with 8
    // and comes back with the back-end's 16-bit pattern. IsMasterStarted yields 1 instead of the
    // 8-bit pattern because it is treated as a flag.
    run_table({
        {"FreeMaster", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCFreeMaster(i, m); }, "FreeMaster", {}},
        {"DisconnectMaster", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCDisconnectMaster(i, m); }, "DisconnectMaster", {}},
        {"ResetStatistics", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCResetStatistics(i, m); }, "ResetStatistics", {}},
        {"UpdateProcessImage", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCUpdateProcessImage(i, m); }, "UpdateProcessImage", {}},
        {"StopCyclicOperation", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCStopCyclicOperation(i, m); }, "StopCyclicOperation", {}},
        {"DoneReadInputs", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCDoneReadInputs(i, m); }, "DoneReadInputs", {}},
        {"DoneReadInputsMC", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCDoneReadInputsMC(i, m); }, "DoneReadInputs", {}},
        {"InitDCReceiveTime", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCInitDCReceiveTime(i, m); }, "InitDCReceiveTime", {}},
        {"RequestMasterState", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCRequestMasterState(i, m, 8); }, "RequestMasterState", {8}},
        {"SetAutoRecoveryTimeout", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCSetAutoRecoveryTimeout(i, m, 70000); }, "SetAutoRecoveryTimeout", {70000}},
        {"SetOutputVariable", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCSetOutputVariable(i, m, 8, 16, 0x12345678); }, "SetOutputVariable", {8, 16, 0x12345678}},
        {"UnforceOutputVariable", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCUnforceOutputVariable(i, m, 3, 4); }, "UnforceOutputVariable", {3, 4}},
        {"UnforceInputVariable", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCUnforceInputVariable(i, m, 5, 6); }, "UnforceInputVariable", {5, 6}},
        {"StartTask", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCStartTask(i, m, 2, "task"); }, "StartTask", {2}},
        {"ConnectMaster", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCConnectMaster(i, m, 7, main_name, nullptr, "ravn"); }, "ConnectMaster", {7}},
        {"LoadProjectAsString", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCLoadProjectAsString(i, m, "<p/>", 4, 1, 2); }, "LoadProjectAsString", {4, 1, 2}},
        {"GetMasterState", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetMasterState(i, m, o.u8); }, "GetMasterState", {},
         [](const Out& o) { EXPECT_EQ(o.u8[0], P8); }},
        {"GetSlaveCount", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetSlaveCount(i, m, o.u16); }, "GetSlaveCount", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"IsMasterStarted", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCIsMasterStarted(i, m, o.u8); }, "IsMasterStarted", {},
         [](const Out& o) { EXPECT_EQ(o.u8[0], 1); }},
        {"GetMasterNetworkState", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetMasterNetworkState(i, m, o.u16, o.u16 + 1, o.u16 + 2); }, "GetMasterNetworkState", {},
         [](const Out& o) { EXPECT_EQ(o.u16[2], P16); }},
        {"GetMasterVersion", nullptr, [](uint16_t i, void*, Out& o) { return EcatRPCGetMasterVersion(i, o.u32, o.u32 + 1); }, "GetMasterVersion", {},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); EXPECT_EQ(o.u32[1], P32); }},
        {"GetProcessImageSize", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetProcessImageSize(i, m, o.u16, o.u16 + 1); }, "GetProcessImageSize", {},
         [](const Out& o) { EXPECT_EQ(o.u16[1], P16); }},
        {"LoadConfigFromString", [](Out& o) { o.u32[0] = 9; }, [](uint16_t i, void* m, Out& o) { return EcatRPCLoadConfigFromString(i, m, "<e/>", 4, 1, 2, 3, o.u32); }, "LoadConfigFromString", {4, 1, 2, 3},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"GetInputs", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetInputs(i, m, 2, o.buf, 6); }, "GetInputs", {2, 6}},
        {"GetOutputs", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetOutputs(i, m, 2, o.buf, 6); }, "GetOutputs", {2, 6}},
        {"SetOutputs", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCSetOutputs(i, m, 1, data, data, 4); }, "SetOutputs", {1, 4}},
        {"GetInputVariable", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetInputVariable(i, m, 8, 3, o.u32); }, "GetInputVariable", {8, 3}},
        {"GetOutputVariable", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetOutputVariable(i, m, 8, 3, o.u32); }, "GetOutputVariable", {8, 3}},
        {"DoneWriteOutputs", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCDoneWriteOutputs(i, m, data, 4); }, "DoneWriteOutputs", {4}},
        {"ForceOutputVariable", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCForceOutputVariable(i, m, 9, data, 4); }, "ForceOutputVariable", {9, 4}},
        {"ForceInputVariable", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCForceInputVariable(i, m, 9, data, 4); }, "ForceInputVariable", {9, 4}},
        {"GetStatistics", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetStatistics(i, m, reinterpret_cast<tagEcatStatistics*>(o.buf)); }, "GetStatistics", {}},
        {"GetOutputsMask", [](Out& o) { o.u16[0] = 8; }, [](uint16_t i, void* m, Out& o) { return EcatRPCGetOutputsMask(i, m, o.buf, o.u16); }, "GetOutputsMask", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"GetInputsMask", [](Out& o) { o.u16[0] = 8; }, [](uint16_t i, void* m, Out& o) { return EcatRPCGetInputsMask(i, m, o.buf, o.u16); }, "GetInputsMask", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"GetMasterTime", [](Out& o) { o.u16[0] = 8; }, [](uint16_t i, void* m, Out& o) { return EcatRPCGetMasterTime(i, m, o.buf, o.u16); }, "GetMasterTime", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"GetMasterProcessTasksList", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetMasterProcessTasksList(i, m, reinterpret_cast<char*>(o.buf), 64); }, "GetProcessTasksList", {64}},
        {"GetPIInputsSnapshot", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetPIInputsSnapshot(i, m, 1, 2, 3, 4, 5, o.u32); }, "GetPISnapshot", {1, 2, 3, 4, 5}},
        {"DriverIsAvailable", nullptr, [](uint16_t i, void*, Out& o) { return EcatRPCDriverIsAvailable(i, "ravn", o.u8); }, "DriverIsAvailable", {},
         [](const Out& o) { EXPECT_EQ(o.u8[0], P8); }},
    });
}

TEST_F(Api, SlaveMembers) {
    // Six bytes because the writes below send 2 bytes for each of 3 slaves.
    static const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // Some names cross over: the member GetSlaveStateByPosIndex runs GetSlavesState, while the
    // member GetSlavesState runs GetSlavesState2. The ByPosIndex members for EEPROM and memory run
    // the operation without a suffix, and the ByFixAddress ones keep theirs.
    run_table({
        {"SSGetSlaveCount", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCSSGetSlaveCount(i, m, o.u16); }, "SSGetSlaveCount", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"GetSlaveStateByPosIndex", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetSlaveStateByPosIndex(i, m, 3, kSlaves, o.buf); }, "GetSlavesState", {3}},
        {"GetSlavesState", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetSlavesState(i, m, 3, kSlaves, o.buf); }, "GetSlavesState2", {3}},
        {"RequestSlaveState", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCRequestSlaveState(i, m, 4, 2); }, "RequestSlaveState", {4, 2}},
        {"ClearSlaveStateError", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCClearSlaveStateError(i, m, 4); }, "ClearSlaveStateError", {4}},
        {"GetFailedSlaveInitCmd", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetFailedSlaveInitCmd(i, m, 4, 1, o.u16, o.u16 + 1, o.u16 + 2, o.u16 + 3); }, "GetFailedSlaveInitCmd", {4, 1},
         [](const Out& o) { EXPECT_EQ(o.u16[3], P16); }},
        {"GetDLStatus", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetDLStatus(i, m, 3, kSlaves, reinterpret_cast<_ECAT_REG_DL_STATUS*>(o.buf)); }, "GetDLStatus", {3}},
        {"GetDLStatusByFixAddress", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetDLStatusByFixAddress(i, m, 3, kSlaves, reinterpret_cast<_ECAT_REG_DL_STATUS*>(o.buf)); }, "GetDLStatusByFixAddress", {3}},
        {"ReadEEPROMByPosIndex", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCReadEEPROMByPosIndex(i, m, 3, kSlaves, 0x10, 8, o.buf); }, "ReadEEPROM", {3, 0x10, 8}},
        {"WriteEEPROMByPosIndex", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCWriteEEPROMByPosIndex(i, m, 3, kSlaves, 0x10, 2, data); }, "WriteEEPROM", {3, 0x10, 2}},
        {"ReadEEPROMByFixAddress", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCReadEEPROMByFixAddress(i, m, 3, kSlaves, 0x10, 8, o.buf); }, "ReadEEPROMByFixAddress", {3, 0x10, 8}},
        {"WriteEEPROMByFixAddress", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCWriteEEPROMByFixAddress(i, m, 3, kSlaves, 0x10, 2, data); }, "WriteEEPROMByFixAddress", {3, 0x10, 2}},
        {"UpdateChecksumByPosIndex", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCUpdateChecksumByPosIndex(i, m, 3, kSlaves); }, "UpdateChecksum", {3}},
        {"ReadMemoryByPosIndex", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCReadMemoryByPosIndex(i, m, 3, kSlaves, 0x130, 2, o.buf); }, "ReadMemory", {3, 0x130, 2}},
        {"WriteMemoryByPosIndex", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCWriteMemoryByPosIndex(i, m, 3, kSlaves, 0x130, 2, data); }, "WriteMemory", {3, 0x130, 2}},
        {"SSGetSIIContentByPosIndex", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCSSGetSIIContentByPosIndex(i, m, 3, kSlaves, reinterpret_cast<_ECAT_SII_CONTENT*>(o.buf)); }, "SSGetSIIContent", {3}},
        {"GetSlaveActivePosIndex", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetSlaveActivePosIndex(i, m, 3, kSlaves, o.u16); }, "GetSlaveActivePos", {3}},
        {"SlaveODCreateObject", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCSlaveODCreateObject(i, m, 1, 2, o.ptr + 3); }, "SlaveODCreateObject", {1, 2},
         [](const Out& o) { EXPECT_NE(o.ptr[3], sentinel_ptr()); }},
        {"MasterODObjectCAUploadRequest", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCMasterODObjectCAUploadRequest(i, m, m, 0x1000); }, "MasterODObjectCAUploadRequest", {0x1000}},
        {"MasterODObjectCADownloadRequest", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCMasterODObjectCADownloadRequest(i, m, m, 0x1000); }, "MasterODObjectCADownloadRequest", {0x1000}},
        {"MasterODObjectCASetValue", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCMasterODObjectCASetValue(i, m, m, 0x1000, 1, data, 4); }, "MasterODObjectCASetValue", {0x1000, 1, 4}},
        {"MasterODObjectCAGetValue", [](Out& o) { o.u16[0] = 16; }, [](uint16_t i, void* m, Out& o) { return EcatRPCMasterODObjectCAGetValue(i, m, m, 0x1000, 1, o.buf, o.u16); }, "MasterODObjectCAGetValue", {0x1000, 1},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"AddCoEObject", [](Out& o) { o.u32[0] = 4; }, [](uint16_t i, void* m, Out& o) { return EcatRPCAddCoEObject(i, m, 1, 0x6000, 1, 2, 500, o.buf, 16, o.u32); }, "AddCoEObject", {1, 0x6000, 1, 2, 500, 16},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"AddAoEObject", [](Out& o) { o.u32[0] = 16, o.u32[1] = 0, o.u32[2] = 0; },
         [](uint16_t i, void* m, Out& o) {
             // One record serves as both net ids. Pointers are not compared, so a mix-up of the
             // two would go unnoticed here; the differing numbers 851 and 852 are what fixes the
             // argument order.
             static tagEcatMailboxAoENetId net{{1, 2, 3, 4, 5, 6}};
             // u32[0] goes in as 16 and must come back as the 32-bit pattern; u32[1] and u32[2]
             // are set to 0 beforehand instead of keeping the fill.
             return EcatRPCAddAoEObject(i, m, 1, &net, 851, &net, 852, 2, 0xF020, 0, o.u32, 0, o.buf, o.u32 + 1, o.u32 + 2, 100);
         }, "AddAoEObject", {1, 851, 852, 2, 0xF020, 0, 0, 100},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"FoEOpen", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCFoEOpen(i, m, 1, "file", 7, 1); }, "FoEOpen", {1, 7, 1}},
        {"FoEClose", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCFoEClose(i, m, 1); }, "FoEClose", {1}},
        {"FoEWrite", [](Out& o) { o.u32[0] = 4; std::memset(o.buf, 1, 4); }, [](uint16_t i, void* m, Out& o) { return EcatRPCFoEWrite(i, m, 1, o.buf, o.u32); }, "FoEWrite", {1},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"FoERead", [](Out& o) { o.u32[0] = 64; }, [](uint16_t i, void* m, Out& o) { return EcatRPCFoERead(i, m, 1, o.buf, o.u32); }, "FoERead", {1},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"GetSlaveEmgMessagesCount", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetSlaveEmgMessagesCount(i, m, 1, o.u16); }, "GetSlaveEmgMessagesCount", {1},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
    });
}

TEST_F(Api, DiagnosticMembers) {
    // GetDiagnosticStates takes u32[0] for one output and gets the rest of the array, u32[1] to
    // u32[3], as room for three slaves. CommandCreate stores its result in ptr[3] because it is a
    // handle, which release() must not free.
    run_table({
        {"GetDiagnosticStates", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetDiagnosticStates(i, m, o.u32, 3, kSlaves, o.u32 + 1, reinterpret_cast<_ECAT_SII_CONST_CONTENT_SHORT*>(o.buf)); }, "GetDiagnosticStates", {3},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"SetTraceMode", [](Out& o) { o.u32[0] = 1; }, [](uint16_t i, void* m, Out& o) { return EcatRPCSetTraceMode(i, m, 3, o.u32); }, "SetTraceMode", {3},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"GetTraceMode", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetTraceMode(i, m, o.u16); }, "GetTraceMode", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"SetTraceCategories", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCSetTraceCategories(i, m, 3, 4); }, "SetTraceCategories", {3, 4}},
        {"GetTraceCategories", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetTraceCategories(i, m, o.u16, o.u16 + 1); }, "GetTraceCategories", {},
         [](const Out& o) { EXPECT_EQ(o.u16[1], P16); }},
        {"GetLastError", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCGetLastError(i, m, o.u16, o.u16 + 1, reinterpret_cast<char*>(o.buf), 32, o.u32); }, "GetLastError", {32},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); EXPECT_EQ(o.u16[0], P16); }},
        {"EnableFrameLogger", [](Out& o) { o.u32[0] = 0; }, [](uint16_t i, void* m, Out& o) { return EcatRPCEnableFrameLogger(i, m, 1, 2, 3, o.u32); }, "EnableFrameLogger", {1, 2, 3},
         [](const Out& o) { EXPECT_EQ(o.u32[0], P32); }},
        {"FrameLoggerIsEnabled", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCFrameLoggerIsEnabled(i, m, o.u8); }, "FrameLoggerIsEnabled", {},
         [](const Out& o) { EXPECT_EQ(o.u8[0], 1); }},
        {"EnableWatchdog", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCEnableWatchdog(i, m, 1, 50); }, "EnableWatchdog", {1, 50}},
        {"WatchdogIsEnabled", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCWatchdogIsEnabled(i, m, o.u8); }, "WatchdogIsEnabled", {},
         [](const Out& o) { EXPECT_EQ(o.u8[0], 1); }},
        {"StartDataLogging", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCStartDataLogging(i, m, 1); }, "StartDataLogging", {1}},
        {"StopDataLogging", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCStopDataLogging(i, m); }, "StopDataLogging", {}},
        {"IsDataLoggingStarted", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCIsDataLoggingStarted(i, m, o.u8); }, "IsDataLoggingStarted", {},
         [](const Out& o) { EXPECT_EQ(o.u8[0], 1); }},
        {"GetMasterFolderShareName", [](Out& o) { o.u16[0] = 32; }, [](uint16_t i, void* m, Out& o) { return EcatRPCGetMasterFolderShareName(i, m, reinterpret_cast<char*>(o.buf), o.u16); }, "GetMasterFolderShareName", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"GetMasterLoggedFileName", [](Out& o) { o.u16[0] = 32; }, [](uint16_t i, void* m, Out& o) { return EcatRPCGetMasterLoggedFileName(i, m, reinterpret_cast<char*>(o.buf), o.u16); }, "GetMasterLoggedFileName", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"GetCurrentUser", [](Out& o) { o.u16[0] = 32; }, [](uint16_t i, void* m, Out& o) { return EcatRPCGetCurrentUser(i, m, reinterpret_cast<char*>(o.buf), o.u16); }, "GetCurrentUser", {},
         [](const Out& o) { EXPECT_EQ(o.u16[0], P16); }},
        {"LockMaster", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCLockMaster(i, m, "me", 2); }, "LockMaster", {2}},
        {"SetConnection", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCSetConnection(i, m, 1, 2, 3); }, "SetConnection", {1, 2, 3}},
        {"DeleteConnection", nullptr, [](uint16_t i, void* m, Out&) { return EcatRPCDeleteConnection(i, m, 1, 2, 3); }, "DeleteConnection", {1, 2, 3}},
        {"CommandCreate", nullptr, [](uint16_t i, void* m, Out& o) { return EcatRPCCommandCreate(i, m, 1, 2, 3, 4, o.ptr + 3); }, "EcatMasterCommandCreate", {1, 2, 3, 4},
         [](const Out& o) { EXPECT_NE(o.ptr[3], sentinel_ptr()); }},
    });
}

// A master handle is the server's index stored in a pointer, not an address. Index 1 becomes the
// pointer value 1, and creating the same native master again yields an equal handle.
TEST_F(Api, HandlesWidenTheServersIndex) {
    void* other = nullptr;
    ASSERT_EQ(EcatRPCCreateMasterMC(id, &other), 0u);
    // The fake hands out one native master: one index, widened with zeros.
    EXPECT_EQ(h, reinterpret_cast<void*>(1));
    EXPECT_EQ(other, h);
}

TEST_F(Api, ServerResultIsReturnedWithThePresets) {
    // Replaces the default behaviour of one operation. This body fails without writing its output,
    // so whatever the caller sees was not put there by the back-end.
    fake.backend.body.GetMasterState = [](void*, uint8_t*) { return ECAT_E_INVALIDARG; };
    uint8_t state = 9;
    EXPECT_EQ(EcatRPCGetMasterState(id, h, &state), ECAT_E_INVALIDARG);
    // The 9 has become 0: when the server answers with an error, its zeroed output is still copied
    // back. An exchange that fails altogether leaves the caller's variable alone, as run_table
    // checks.
    EXPECT_EQ(state, 0);
}

TEST_F(Api, FlagsAndLowBits) {
    // The same 5 is returned by both operations. IsMasterStarted reduces it to 1, while
    // DriverIsAvailable hands it on unchanged.
    fake.backend.body.IsMasterStarted = [](void*, uint8_t* s) { *s = 5; return ECAT_S_OK; };
    uint8_t started = 0;
    EXPECT_EQ(EcatRPCIsMasterStarted(id, h, &started), 0u);
    EXPECT_EQ(started, 1);
    fake.backend.body.DriverIsAvailable = [](tagEcatDriver*, uint8_t* a) { *a = 5; return ECAT_S_OK; };
    uint8_t available = 0;
    EXPECT_EQ(EcatRPCDriverIsAvailable(id, "ravn", &available), 0u);
    EXPECT_EQ(available, 5);
}

// Members with a required output check it before sending. Most of the calls here give 0x8015, but
// GetAdapterList answers a missing list with ECAT_E_INVALIDARG.
TEST_F(Api, NullOutputsAreRefusedUnsent) {
    EXPECT_EQ(EcatRPCGetMasterState(id, h, nullptr), 0x8015u);
    EXPECT_EQ(EcatRPCCreateMaster(id, nullptr), 0x8015u);
    EXPECT_EQ(EcatRPCStartReadInputs(id, h, nullptr, nullptr), 0x8015u);
    EXPECT_EQ(EcatRPCFoERead(id, h, 1, nullptr, nullptr), 0x8015u);
    EXPECT_EQ(EcatRPCGetS2SConnections(id, h, 0, nullptr, nullptr, nullptr, nullptr), 0x8015u);
    // A valid count is supplied so that the null list is the one thing wrong with the call.
    uint16_t count = 0;
    EXPECT_EQ(EcatRPCGetAdapterList(id, "ravn", nullptr, &count), ECAT_E_INVALIDARG);
    // SetUp emptied the record, so any entry would mean that a refused call had reached the
    // back-end after all.
    EXPECT_TRUE(fake.backend.calls().empty());
}

TEST_F(Api, DownloadCopiesAtMostTheBuffer) {
    // On entry length is the room, on return the size of the full text. The body fills exactly the
    // room it was given and then reports 250, as if the text were longer.
    fake.backend.body.DownloadConfigAsString = [](void*, char* text, uint32_t* length, uint32_t, uint8_t* done) {
        std::memset(text, 'x', *length);
        *length = 250;
        if (done != nullptr) *done = 1;
        return ECAT_S_OK;
    };
    // One byte more than the 100 announced below; the extra zero shows whether the copy stops at
    // the limit.
    std::vector<char> buffer(101, 0);
    uint32_t length = 100;
    uint8_t done = 0;
    EXPECT_EQ(EcatRPCDownloadConfigAsString(id, h, buffer.data(), &length, 0, &done), 0u);
    // The caller learns the full size, 250, although just 100 bytes were copied, and can tell from
    // this that the text was cut.
    EXPECT_EQ(length, 250u);
    EXPECT_EQ(buffer[99], 'x');
    EXPECT_EQ(buffer[100], 0);
}

TEST_F(Api, HandedOverBuffersBelongToTheCaller) {
    // This operation returns a pointer instead of filling a buffer, so the body allocates the
    // bytes. They cross the connection, and the caller receives a separate allocation that it must
    // release with EcatRPCFree.
    fake.backend.body.StartReadInputs = [](void*, uint8_t** data, uint16_t* size) {
        *data = static_cast<uint8_t*>(EcatRPCMalloc(5));
        std::memcpy(*data, "abcde", 5);
        *size = 5;
        return ECAT_S_OK;
    };
    uint8_t* data = nullptr;
    uint16_t size = 0;
    // The MC member reaches the same StartReadInputs body that was replaced above.
    ASSERT_EQ(EcatRPCStartReadInputsMC(id, h, &data, &size), 0u);
    ASSERT_EQ(size, 5);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, "abcde", 5), 0);
    EcatRPCFree(data);

    // A failed exchange leaves the pointer as it was.
    uint8_t* kept = reinterpret_cast<uint8_t*>(&size);
    EXPECT_EQ(EcatRPCStartReadInputs(uint16_t(id + 1), h, &kept, &size), ECAT_E_FAIL);
    EXPECT_EQ(kept, reinterpret_cast<uint8_t*>(&size));
}

TEST_F(Api, AdapterNamesInBuffersOfTheirOwn) {
    // Static, because the replaced body hands out pointers to these arrays and its lambda has no
    // captures.
    static uint16_t x[] = {'x', 0}, yz[] = {'y', 'z', 0}, empty[] = {0};
    static uint16_t* names[] = {x, empty, yz};
    // Reports success with a null driver, so the look-up lets the call continue although no driver
    // name is given.
    fake.backend.body.GetDriver = [](const char*, tagEcatDriver** d) {
        *d = nullptr;
        return true;
    };
    fake.backend.body.GetAdapterList = [](tagEcatDriver*, uint16_t*** list, uint16_t* count) {
        *list = names;
        *count = 3;
        return ECAT_S_OK;
    };
    uint16_t** list = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(EcatRPCGetAdapterList(id, nullptr, &list, &count), 0u);
    // Three names went in, one of them with no characters. That one is dropped and the rest close
    // up, so "yz" moves from place 2 to place 1.
    ASSERT_EQ(count, 2);
    // Compares the closing zero too: two 16-bit units make 4 bytes for "x", and three make 6 bytes
    // for "yz".
    EXPECT_EQ(std::memcmp(list[0], x, 4), 0);
    EXPECT_EQ(std::memcmp(list[1], yz, 6), 0);
    // The names are separate allocations and the list holds the pointers to them, so they must be
    // freed before the list itself.
    for (uint16_t k = 0; k < count; ++k) EcatRPCFree(list[k]);
    EcatRPCFree(list);
}

TEST_F(Api, S2SConnectionsCopyAtMostTheRoom) {
    // On entry count is the room, on return the number of connections that exist. The loop stops
    // at whichever is smaller, 3 or the room.
    fake.backend.body.GetS2SConnects = [](void*, uint32_t, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* count) {
        for (uint32_t k = 0; k < 3 && k < *count; ++k) a[k] = 10 + k, b[k] = 20 + k, c[k] = 30 + k;
        *count = 3;
        return ECAT_S_OK;
    };
    uint32_t a[8] = {}, b[8] = {}, c[8] = {};
    uint32_t count = 8;
    ASSERT_EQ(EcatRPCGetS2SConnections(id, h, 0, a, b, c, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(a[2], 12u);
    EXPECT_EQ(c[0], 30u);
    // Elements past the reported count keep their old value.
    EXPECT_EQ(a[3], 0u);
    // With no room the call still succeeds and reports 3, so a caller can ask for the count first
    // and size its arrays afterwards.
    count = 0;
    // One variable stands in for all three arrays; a copy into any of them would change the
    // marker.
    uint32_t none = 0xEEEEEEEE;
    ASSERT_EQ(EcatRPCGetS2SConnections(id, h, 0, &none, &none, &none, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(none, 0xEEEEEEEEu);
}

TEST_F(Api, CommandDataOnlyWhenItFits) {
    // Fills the room it was given but then claims 20 bytes, more than the 16 the caller has.
    fake.backend.body.EcatMasterCommandGetData = [](void*, void*, uint8_t* data, uint32_t* size, uint32_t) {
        for (uint32_t k = 0; k < *size; ++k) data[k] = uint8_t(k + 1);
        *size = 20;
        return ECAT_S_OK;
    };
    void* command = nullptr;
    ASSERT_EQ(EcatRPCCommandCreate(id, h, 1, 2, 3, 4, &command), 0u);
    uint8_t buffer[16] = {};
    uint32_t length = 16;
    // Success with length 20 tells the caller how much room is needed. Unlike the configuration
    // download, nothing is copied in part, so buffer[0] stays 0.
    ASSERT_EQ(EcatRPCCommandGetData(id, h, command, buffer, &length, 0), 0u);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(Api, TextSizesAndTriggerValues) {
    uint32_t size = 40;
    // The size parameter hides the test's own size variable: the body sees the value that arrived
    // at the server.
    fake.backend.body.MasterAbout = [](void*, char* text, uint32_t* size) {
        if (*size >= 1) text[0] = 0;
        *size = 12;
        return ECAT_S_OK;
    };
    // A null text turns the call into a size query: 40 goes in and 12 comes back.
    EXPECT_EQ(EcatRPCMasterAbout(id, h, nullptr, &size), 0u);
    EXPECT_EQ(size, 12u);
    std::vector<uint64_t> seen;
    // The hook sees each back-end call, hence the filter by name. It refers to the local vector
    // above and stays installed after the test body, so it must not touch the vector for other
    // calls.
    fake.backend.on_call = [&](const BackendCall& c) {
        if (c.name == "StartDataLoggingEx") seen.push_back(c.args.size());
    };
    const uint8_t trigger[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(EcatRPCStartDataLoggingEx(id, h, 1, 2, 3, 4, 5, 8, 1, 0, 1, trigger), 0u);
    // Differs from the call before in one number, 9 instead of 8, with the same 8 trigger bytes.
    // Both must be accepted and reach the back-end, which the count of 2 confirms.
    EXPECT_EQ(EcatRPCStartDataLoggingEx(id, h, 1, 2, 3, 4, 5, 9, 1, 0, 1, trigger), 0u);
    EXPECT_EQ(seen.size(), 2u);
}

// Needs no server: creating a request builds a local record, so client id 0 and a null master are
// accepted. With the last number 3 or 4 creation is refused, with 6 it works.
TEST(ApiLocal, CoERequestRecords) {
    void* request = nullptr;
    EXPECT_EQ(EcatRPCMailboxCoERequestCreate(0, nullptr, 0x1001, 0x6000, 1, 3, &request), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatRPCMailboxCoERequestCreate(0, nullptr, 0x1001, 0x6000, 1, 4, &request), ECAT_E_INVALIDARG);
    ASSERT_EQ(EcatRPCMailboxCoERequestCreate(0, nullptr, 0x1001, 0x6010, 2, 6, &request), 0u);
    // Never sent: destroyed locally, without a client.
    EXPECT_EQ(EcatRPCMailboxDestroy(0, nullptr, request), 0u);
    // Destroying nothing counts as success, so clean-up code need not test for null.
    EXPECT_EQ(EcatRPCMailboxDestroy(0, nullptr, nullptr), 0u);
}

TEST_F(Api, MailboxRequestLifeCycle) {
    // Takes over the back-end's mailbox side and keeps the requests, so the test decides when one
    // completes and with which data.
    MailboxModel model(fake.backend);
    void* upload = nullptr;
    void* download = nullptr;
    ASSERT_EQ(EcatRPCMailboxCoERequestCreate(id, h, 0x1001, 0x6000, 1, 2, &upload), 0u);
    ASSERT_EQ(EcatRPCMailboxCoERequestCreate(id, h, 0x1002, 0x7000, 0, 1, &download), 0u);
    void* requests[2] = {upload, download};
    uint8_t value[4] = {9, 8, 7, 6};
    // The arrays run in parallel with requests: the upload has nothing to send, the download sends
    // four bytes.
    uint8_t* data[2] = {nullptr, value};
    uint32_t lengths[2] = {4, 4};
    uint32_t written[2] = {}, results[2] = {};
    ASSERT_EQ(EcatRPCMailboxSend(id, h, 2, requests, data, lengths, written, results), 0u);
    // The server-side objects come into being with the send; creating the two requests was purely
    // local.
    ASSERT_EQ(model.created.size(), 2u);
    // 7 is what a request reports while it is on the server and not yet completed.
    EXPECT_EQ(results[0], 7u);
    // Sent twice: busy, nothing goes out.
    EXPECT_EQ(EcatRPCMailboxSend(id, h, 2, requests, data, lengths, written, results), 0x803Fu);

    // Checked after the refused second send, so this also shows that the refusal left the results
    // and written counts of the first one in place.
    EXPECT_EQ(results[1], 7u);
    EXPECT_EQ(written[1], 4u);
    EXPECT_EQ(model.requests[model.created[1]]->data, std::vector<uint8_t>(value, value + 4));

    // The upload brings 6 bytes into 4 of room: 9 (more to read), then done.
    model.complete(model.created[0], 0, {1, 2, 3, 4, 5, 6});
    model.complete(model.created[1], 0, {});
    uint8_t first[4] = {}, second[16] = {};
    void* buffers[2] = {first, second};
    uint32_t capacities[2] = {4, 16};
    uint32_t got[2] = {}, outcome[2] = {};
    // Both requests are complete by now, so the wait of up to 100 is not used up. One call can
    // return different outcomes for its requests.
    ASSERT_EQ(EcatRPCMailboxReceive(id, h, 2, requests, buffers, capacities, got, 100, outcome), 0u);
    EXPECT_EQ(outcome[0], 9u);
    EXPECT_EQ(got[0], 4u);
    EXPECT_EQ(first[3], 4);
    EXPECT_EQ(outcome[1], 0u);
    // The first 32 bits of a request record tell whether the server holds it: 0 means it does not.
    // The upload stays nonzero because two of its bytes are still to be fetched.
    EXPECT_EQ(*static_cast<uint32_t*>(download), 0u);  // the server is done with it
    EXPECT_NE(*static_cast<uint32_t*>(upload), 0u);
    // Continues where the last receive stopped. The remaining 5 and 6 are written to the start of
    // the buffer, not behind the earlier bytes, so a caller must save a piece before asking for
    // the next.
    ASSERT_EQ(EcatRPCMailboxReceive(id, h, 1, requests, buffers, capacities, got, 100, outcome), 0u);
    EXPECT_EQ(outcome[0], 0u);
    EXPECT_EQ(got[0], 2u);
    EXPECT_EQ(first[0], 5);
    EXPECT_EQ(first[1], 6);
    EXPECT_EQ(*static_cast<uint32_t*>(upload), 0u);
    // Not on the server any more: a receive is refused unsent.
    EXPECT_EQ(EcatRPCMailboxReceive(id, h, 1, requests, buffers, capacities, got, 100, outcome), ECAT_E_INVALIDARG);

    // A request still on the server is destroyed there too.
    void* third = nullptr;
    ASSERT_EQ(EcatRPCMailboxCoERequestCreate(id, h, 0x1003, 0x6000, 2, 2, &third), 0u);
    uint8_t* none[1] = {nullptr};
    // This request is sent and never completed, so it is still on the server when it is destroyed.
    ASSERT_EQ(EcatRPCMailboxSend(id, h, 1, &third, none, lengths, written, results), 0u);
    // Compared as a difference, because the two finished requests may already have been counted.
    const int destroyed = model.destroyed;
    EXPECT_EQ(EcatRPCMailboxDestroy(id, h, third), 0u);
    EXPECT_EQ(model.destroyed, destroyed + 1);
    // The server gave these two up when they finished, so what remains to be released is the
    // caller's local record.
    EXPECT_EQ(EcatRPCMailboxDestroy(id, h, upload), 0u);
    EXPECT_EQ(EcatRPCMailboxDestroy(id, h, download), 0u);
}

}  // namespace ecatrpc_itest
}  // namespace
