// The back-end over a real master in OP on the coupler's segment: results
// that match the segment, copies of the image, remote data logging into the
// master's folder, and the back-end deleted while its logger runs.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "backend.h"
#include "sim/api_on_segment.h"

namespace ravn::test {
namespace {

size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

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
    EXPECT_EQ(backend.GetSlavesState(hMaster_, count, slaves.data(), states.data()), ECAT_S_OK);
    for (uint16_t i = 0; i < count; ++i) EXPECT_EQ(states[i] & 0x0F, 8) << "position " << i;
    EXPECT_EQ(backend.StartTask(hMaster_, 0, "task"), ECAT_E_FAIL);
    uint16_t* list = nullptr;
    EXPECT_EQ(backend.GetS2SConnectedInputs(hMaster_, &list, &count), ECAT_E_NOTIMPL);
    EXPECT_EQ(list, nullptr);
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
    const size_t before = thread_count();
    auto* backend = new CRPCExecutorUserToUser;
    ASSERT_EQ(backend->StartDataLogging(hMaster_, 0), ECAT_S_OK);
    EXPECT_EQ(thread_count(), before + 1);
    EXPECT_TRUE(eventually([&] { return read_file(folder_ + "logmqel.emlog").size() > 28u; }));
    delete backend;
    EXPECT_EQ(thread_count(), before);
    uint8_t copying = 1;
    EXPECT_EQ(EcatIsDataLoggingStarted(hMaster_, &copying), ECAT_S_OK);
    EXPECT_EQ(copying, 0) << "the master no longer copies into a freed buffer";
}

}  // namespace
}  // namespace ravn::test
