// The back-end over a real master in OP on the coupler's segment: results
// that match the segment, copies of the image, remote data logging into the
// master's folder, and the back-end deleted while its logger runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend.h"
#include "../thread_count.h"
#include "ravn/master/coe.h"
#include "sim/api_on_segment.h"

namespace ravn::test {
namespace {
namespace backend_segment_stest {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BackendOnSegment : public ApiOnSegment {
protected:
    void SetUp() override {
        ApiOnSegment::SetUp();
        if (HasFatalFailure()) return;
        ::mkdir(folder_.c_str(), 0700);
        start_in(8, 1000);
    }
};

TEST_F(BackendOnSegment, ForwardedResultsMatchTheSegment) {
    if (HasFatalFailure()) return;
    CRPCExecutorUserToUser backend;
    uint8_t state = 0;
    EXPECT_EQ(backend.GetMasterState(hMaster_, &state), ECAT_S_OK);
    EXPECT_EQ(state, 8);
    uint16_t count = 0;
    ASSERT_EQ(backend.GetSlaveCount(hMaster_, &count), ECAT_S_OK);
    ASSERT_EQ(count, segment_->slave_count());
    std::vector<uint16_t> slaves(count);
    for (uint16_t i = 0; i < count; ++i) slaves[i] = i;
    std::vector<uint8_t> states(count, 0xEE);
    EXPECT_EQ(backend.GetSlavesState2(hMaster_, count, slaves.data(), states.data()), ECAT_S_OK);
    for (uint16_t i = 0; i < count; ++i) EXPECT_EQ(states[i] & 0x0F, 8) << "slave " << i;
    // The scanner's own frame may time out on a loaded machine: read again.
    EXPECT_TRUE(eventually(
        [&] { return backend.GetSlavesState(hMaster_, count, slaves.data(), states.data()) == ECAT_S_OK; }));
    for (uint16_t i = 0; i < count; ++i) EXPECT_EQ(states[i] & 0x0F, 8) << "position " << i;
    EXPECT_EQ(backend.StartTask(hMaster_, 0, "task"), ECAT_E_FAIL);
    uint16_t* list = nullptr;
    EXPECT_EQ(backend.GetS2SConnectedInputs(hMaster_, &list, &count), ECAT_E_NOTIMPL);
    EXPECT_EQ(list, nullptr);
}

// Outputs written through the back-end reach the slaves, and what a slave
// produces comes back through it.
TEST_F(BackendOnSegment, OutputsReachTheSlavesAndInputsComeBack) {
    if (HasFatalFailure()) return;
    constexpr size_t kEl2004 = 1, kIo16 = 3;  // the coupler fixture's output slaves
    CRPCExecutorUserToUser backend;
    const uint8_t nibble[] = {0x05}, nibbleMask[] = {0x0F};
    ASSERT_EQ(backend.SetOutputs(hMaster_, 0, nibble, nibbleMask, 1), ECAT_S_OK);
    const uint8_t word[] = {0xEF, 0xBE}, wordMask[] = {0xFF, 0xFF};
    ASSERT_EQ(backend.SetOutputs(hMaster_, 1, word, wordMask, 2), ECAT_S_OK);
    EXPECT_TRUE(eventually([&] {
        const std::vector<uint8_t> out = segment_->outputs(kEl2004);
        return !out.empty() && (out[0] & 0x0F) == 0x05;
    }));
    EXPECT_TRUE(eventually([&] { return segment_->outputs(kIo16) == std::vector<uint8_t>({0xEF, 0xBE}); }));
    // What the input word's slave produces.
    segment_->set_inputs(kIo16, {0x34, 0x12});
    EXPECT_TRUE(eventually([&] {
        uint8_t bytes[2] = {};
        return backend.GetInputs(hMaster_, 3, bytes, 2) == ECAT_S_OK && bytes[0] == 0x34 && bytes[1] == 0x12;
    }));
}

TEST_F(BackendOnSegment, ImageCopiesAndAWriteThatTheOutputsShow) {
    if (HasFatalFailure()) return;
    CRPCExecutorUserToUser backend;
    uint16_t in = 0, out = 0;
    ASSERT_EQ(backend.GetProcessImageSize(hMaster_, &in, &out), ECAT_S_OK);
    ASSERT_GT(in, 0);
    ASSERT_GT(out, 0);
    uint8_t* copy = nullptr;
    uint16_t size = 0;
    const EcatResult r = backend.StartReadInputs(hMaster_, &copy, &size);
    EXPECT_FALSE(ECAT_FAILED(r)) << std::hex << r;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(size, in);
    EcatRPCFree(copy);
    EXPECT_EQ(backend.DoneReadInputs(hMaster_), ECAT_S_OK);

    std::vector<uint8_t> pattern(out);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_FALSE(ECAT_FAILED(backend.DoneWriteOutputs(hMaster_, pattern.data(), out)));
    copy = nullptr;
    ASSERT_FALSE(ECAT_FAILED(backend.StartWriteOutputs(hMaster_, &copy, &size)));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(size, out);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + size), pattern);
    EcatRPCFree(copy);
    // More bytes than the image holds: the image size is written.
    std::vector<uint8_t> longer(out + 16u, 0x5A);
    EXPECT_FALSE(
        ECAT_FAILED(backend.DoneWriteOutputs(hMaster_, longer.data(), static_cast<uint16_t>(longer.size()))));
    // The image is free again: the card application takes and gives it.
    uint8_t* image = nullptr;
    ASSERT_FALSE(ECAT_FAILED(EcatStartWriteOutputs(hMaster_, &image, &size)));
    EXPECT_EQ(image[0], 0x5A);
    EXPECT_FALSE(ECAT_FAILED(EcatDoneWriteOutputs(hMaster_, nullptr, 0)));
}

TEST_F(BackendOnSegment, RemoteLoggingWritesTheFramesIntoTheMastersFolder) {
    if (HasFatalFailure()) return;
    CRPCExecutorUserToUser backend;
    uint8_t started = 9;
    ASSERT_EQ(backend.StartDataLogging(hMaster_, 0), ECAT_S_OK);
    EXPECT_EQ(backend.IsDataLoggingStarted(hMaster_, &started), ECAT_S_OK);
    EXPECT_EQ(started, 1);
    const std::string file = folder_ + "logmqel.emlog";
    // Some hundred cycles of frames.
    EXPECT_TRUE(eventually([&] { return read_file(file).size() > 200u * 28u; }, std::chrono::seconds(20)));
    EXPECT_EQ(backend.StopDataLogging(hMaster_), ECAT_S_OK);
    EXPECT_EQ(backend.IsDataLoggingStarted(hMaster_, &started), ECAT_S_OK);
    EXPECT_EQ(started, 0);
    uint8_t copying = 1;
    EXPECT_EQ(EcatIsDataLoggingStarted(hMaster_, &copying), ECAT_S_OK);
    EXPECT_EQ(copying, 0);

    const std::vector<uint8_t> bytes = read_file(file);
    ASSERT_GE(bytes.size(), CDataLoggerEx::kMarkerRecordSize);
    uint16_t length = 0;
    std::memcpy(&length, &bytes[8], 2);
    EXPECT_EQ(length, 18);
    EXPECT_EQ(std::memcmp(&bytes[10], CDataLoggerEx::kMarker, 18), 0);
    // Every record after the marker is a whole frame record.
    size_t at = CDataLoggerEx::kMarkerRecordSize, frames = 0;
    while (at + 10 <= bytes.size()) {
        std::memcpy(&length, &bytes[at + 8], 2);
        ASSERT_GE(length, 1);
        ASSERT_LE(length, CDataLoggerEx::kMaxFrameLength);
        ASSERT_LE(at + 10 + length, bytes.size());
        at += 10u + length;
        ++frames;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_GT(frames, 100u);
}

TEST_F(BackendOnSegment, DeletingTheBackEndWhileItLogsLeavesNoThread) {
    if (HasFatalFailure()) return;
    const size_t before = process_thread_count();
    auto* backend = new CRPCExecutorUserToUser;
    ASSERT_EQ(backend->StartDataLogging(hMaster_, 0), ECAT_S_OK);
    EXPECT_EQ(process_thread_count(), before + 1);
    EXPECT_TRUE(eventually([&] { return read_file(folder_ + "logmqel.emlog").size() > 28u; }));
    delete backend;
    EXPECT_EQ(process_thread_count(), before);
    uint8_t copying = 1;
    EXPECT_EQ(EcatIsDataLoggingStarted(hMaster_, &copying), ECAT_S_OK);
    EXPECT_EQ(copying, 0) << "the master no longer copies into a freed buffer";
}

// The executor asks the back-end for the driver before a connect: it stays
// null, and the connect finds "ravn0" through the master's own lookup; the
// master then runs the segment to OP through the back-end.
TEST_F(ApiOnSegment, ConnectWithTheDriverTheBackEndLeftNull) {
    CRPCExecutorUserToUser backend;
    ASSERT_EQ(backend.CreateMaster(&hMaster_), ECAT_S_OK);
    tagEcatDriver* driver = nullptr;
    EXPECT_TRUE(backend.GetDriver("R5", &driver));
    EXPECT_EQ(driver, nullptr);
    ASSERT_EQ(backend.ConnectMaster(hMaster_, 0, u"ravn0", nullptr, driver), ECAT_S_OK);
    ASSERT_EQ(backend.LoadConfigFromFileA(hMaster_, eni_.c_str()), ECAT_S_OK);
    ASSERT_EQ(backend.StartCyclicOperation(hMaster_, 1000, 1000, 0), ECAT_S_OK);
    ASSERT_EQ(backend.RequestMasterState(hMaster_, 8), ECAT_S_OK);
    EXPECT_TRUE(reaches(hMaster_, 8, std::chrono::seconds(30)));
    for (size_t s = 0; s < segment_->slave_count(); ++s) EXPECT_EQ(segment_->al_state(s), 8) << s;
}

}  // namespace backend_segment_stest
}  // namespace
}  // namespace ravn::test

namespace ravn::test {
namespace {
namespace backend_segment_stest {

// Requests downwards through the back-end on the CoE main road: from OP to
// SAFEOP, PREOP, INIT and back to OP, the master's state, the per-slave
// states and the slaves' AL status registers read through the back-end agree
// with the segment after each request.
class BackendDownwardOnSegment : public ApiOnSegment {
protected:
    BackendDownwardOnSegment() : ApiOnSegment(std::string(RAVN_FIXTURES_DIR) + "/eni/main_road_coe.xml") {}
    bool agree(CRPCExecutorUserToUser& backend, uint8_t state, std::string* seen) {
        const auto count = static_cast<uint16_t>(segment_->slave_count());
        std::vector<uint16_t> slaves(count);
        for (uint16_t i = 0; i < count; ++i) slaves[i] = i;
        uint8_t master = 0;
        bool all = backend.GetMasterState(hMaster_, &master) == ECAT_S_OK && master == state;
        std::vector<uint8_t> states(count, 0xEE);
        all = backend.GetSlavesState2(hMaster_, count, slaves.data(), states.data()) == ECAT_S_OK && all;
        std::vector<uint8_t> al(2u * count, 0xFF);
        all = backend.ReadMemory(hMaster_, count, slaves.data(), 0x0130, 2, al.data()) == ECAT_S_OK && all;
        std::string text = "master " + std::to_string(master);
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t wire = segment_->al_state(i) & 0x0F;
            text += " | slave " + std::to_string(i) + ": rpc " + std::to_string(states[i]) + " wire " +
                    std::to_string(wire) + " read " + std::to_string(al[2 * i]);
            all = all && (states[i] & 0x0F) == state && wire == state && (al[2 * i] & 0x0F) == state;
        }
        *seen = text;
        return all;
    }
};

TEST_F(BackendDownwardOnSegment, FromOpDownToInitAndBackAllAgree) {
    ASSERT_NO_FATAL_FAILURE(start_in(8, 1000));
    CRPCExecutorUserToUser backend;
    std::string seen;
    for (uint8_t state : {4, 2, 1, 8}) {
        SCOPED_TRACE(int(state));
        ASSERT_EQ(backend.RequestMasterState(hMaster_, state), ECAT_S_OK);
        EXPECT_TRUE(eventually([&] { return agree(backend, state, &seen); }, std::chrono::seconds(30))) << seen;
    }
}

const std::string kCoEEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml";
constexpr uint16_t kCoESlave = 1;
constexpr uint16_t kPlainSlave = 0;  // no mailbox

// The mailbox rows on the CoE slave of coe_dc.xml in PREOP.
class BackendMailboxOnSegment : public ApiOnSegment {
protected:
    BackendMailboxOnSegment() : ApiOnSegment(kCoEEni) {}
    void SetUp() override {
        ApiOnSegment::SetUp();
        if (HasFatalFailure()) return;
        start_in(2, 2000);
    }
    // A CoE transfer through the back-end once the slave's mailbox serves.
    EcatResult coe(CRPCExecutorUserToUser& backend, uint16_t slave, uint8_t kind, uint16_t index, uint8_t sub,
                   std::vector<uint8_t>& data) {
        EcatResult r = ECAT_E_FAIL;
        eventually([&] {
            uint32_t size = static_cast<uint32_t>(data.size());
            r = backend.AddCoEObject(hMaster_, slave, index, sub, kind, 5000, &size, data.data(),
                                     static_cast<uint32_t>(data.size()));
            if (r == ECAT_S_OK) data.resize(size);
            return r != ECAT_E_INVALID_SLAVE_STATE;
        });
        return r;
    }
};

TEST_F(BackendMailboxOnSegment, CoETransfersAndTheSlavesDictionary) {
    if (HasFatalFailure()) return;
    CRPCExecutorUserToUser backend;
    std::vector<uint8_t> vendor(4);
    ASSERT_EQ(coe(backend, kCoESlave, ECAT_COE_SDO_UPLOAD, 0x1018, 1, vendor), ECAT_S_OK);
    EXPECT_EQ(vendor, (std::vector<uint8_t>{0x5a, 0x0a, 0, 0}));

    // A download of the value read, and the upload that reads it back.
    std::vector<uint8_t> assigned(1);
    ASSERT_EQ(coe(backend, kCoESlave, ECAT_COE_SDO_UPLOAD, 0x1C13, 0, assigned), ECAT_S_OK);
    std::vector<uint8_t> written = assigned;
    EXPECT_EQ(coe(backend, kCoESlave, ECAT_COE_SDO_DOWNLOAD, 0x1C13, 0, written), ECAT_S_OK);
    std::vector<uint8_t> again(1);
    EXPECT_EQ(coe(backend, kCoESlave, ECAT_COE_SDO_UPLOAD, 0x1C13, 0, again), ECAT_S_OK);
    EXPECT_EQ(again, assigned);

    void* od = nullptr;
    ASSERT_EQ(backend.SlaveODCreateObject(hMaster_, kCoESlave, 1, &od), ECAT_S_OK);
    uint16_t* list = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(backend.SlaveODGetObjectIndexes(hMaster_, od, &list, &count), ECAT_S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(std::find(list, list + count, 0x1018), list + count);
    EcatRPCFree(list);
    uint8_t maxSub = 0, objectCode = 0;
    char name[64] = {};
    ASSERT_EQ(backend.SlaveODGetDescription(hMaster_, od, 0x1018, &maxSub, &objectCode, sizeof name, name),
              ECAT_S_OK);
    EXPECT_EQ(maxSub, 4);
    EXPECT_GT(std::strlen(name), 0u);
    uint8_t info = 0x38;  // default, minimum and maximum asked for
    uint16_t type = 0, bits = 0, access = 0;
    uint32_t unit = 0;
    uint8_t *v1 = nullptr, *v2 = nullptr, *v3 = nullptr;
    ASSERT_EQ(backend.SlaveODGetEntryDescription(hMaster_, od, 0x1018, 1, &info, &type, &bits, &access, &unit, &v1,
                                                 &v2, &v3, sizeof name, name),
              ECAT_S_OK);
    EXPECT_EQ(type, 7);  // UNSIGNED32
    EXPECT_EQ(bits, 32);
    for (uint8_t* v : {v1, v2, v3}) EcatRPCFree(v);
    EXPECT_EQ(backend.SlaveODDestroyObject(hMaster_, od), ECAT_S_OK);
}

// The executor's ceiling cuts a wait short of the engine's own time-out: the
// request stays with the back-end until the engine completes it.
TEST_F(BackendMailboxOnSegment, AWaitCutByTheCeilingLeavesTheRequestToTheEngine) {
    if (HasFatalFailure()) return;
    CRPCExecutorUserToUser backend;
    std::vector<uint8_t> vendor(4);
    ASSERT_EQ(coe(backend, kCoESlave, ECAT_COE_SDO_UPLOAD, 0x1018, 1, vendor), ECAT_S_OK);
    segment_->hold_mailbox_replies(kCoESlave, true);
    backend.SetWaitCeiling(100);
    uint32_t size = 4;
    EXPECT_EQ(backend.AddCoEObject(hMaster_, kCoESlave, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 1000, &size, vendor.data(), 4),
              ECAT_E_TIMEOUT);
    EXPECT_EQ(backend.ParkedRequestCount(), 1u);
    segment_->hold_mailbox_replies(kCoESlave, false);
    // Once the engine is done with it (answer or its own time-out), the next
    // request frees it.
    backend.SetWaitCeiling(CRPCExecutor::kDefaultWaitCeilingMs);
    EXPECT_TRUE(eventually([&] {
        std::vector<uint8_t> again(4);
        coe(backend, kCoESlave, ECAT_COE_SDO_UPLOAD, 0x1018, 1, again);
        return backend.ParkedRequestCount() == 0;
    }));
}

TEST_F(BackendMailboxOnSegment, ASlaveWithoutMailboxRefusesAtOnce) {
    if (HasFatalFailure()) return;
    CRPCExecutorUserToUser backend;
    std::vector<uint8_t> data(4);
    uint32_t size = 4;
    EXPECT_EQ(backend.AddCoEObject(hMaster_, kPlainSlave, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 60000, &size, data.data(), 4),
              0x8032u);
    EXPECT_EQ(backend.ParkedRequestCount(), 0u);
}

}  // namespace backend_segment_stest
}  // namespace
}  // namespace ravn::test
