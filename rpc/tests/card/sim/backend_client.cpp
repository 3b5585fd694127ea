// A remote caller of the test server that links only the host RPC library:
// runs the back-end's rows against a master in OP on the coupler's segment,
// prints one line per failed check, writes the log file it downloaded to
// argv[2], and leaves the data logger running in numbered files so that the
// server ends while it logs. Exit 0 when every check held.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ravn/rpc/ecatrpc.h"
#include "ravn/rpc/rpc_client.h"

namespace {

int g_failures = 0;

bool failed(EcatResult r) { return (r & 0x8000u) != 0; }

void check(bool ok, const char* what, unsigned long long got = 0) {
    if (ok) return;
    ++g_failures;
    std::printf("FAILED %s (0x%llX)\n", what, got);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    uint16_t id = 0;
    if (EcatRPCStartClientEx("127.0.0.1", static_cast<unsigned>(std::atoi(argv[1])), &id) != 0) return 1;
    void* h = nullptr;
    EcatResult r = EcatRPCCreateMaster(id, &h);
    check(r == ECAT_S_OK, "CreateMaster", r);

    uint16_t count = 0;
    r = EcatRPCGetSlaveCount(id, h, &count);
    check(r == ECAT_S_OK && count > 0, "GetSlaveCount", count);
    std::vector<uint16_t> slaves(count);
    for (uint16_t i = 0; i < count; ++i) slaves[i] = i;
    std::vector<uint8_t> states(count, 0);
    // A slave whose watchdog ran out on a loaded machine drops to SAFEOP and
    // is taken back by the master: wait for the bus to show OP again.
    uint8_t state = 0;
    EcatResult master_r = ECAT_S_OK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        master_r = EcatRPCGetMasterState(id, h, &state);
        r = EcatRPCGetSlavesState(id, h, count, slaves.data(), states.data());
        bool all_op = master_r == ECAT_S_OK && state == 8 && r == ECAT_S_OK;
        for (uint8_t s : states) all_op = all_op && (s & 0x0F) == 8;
        if (all_op || std::chrono::steady_clock::now() > deadline) break;
        std::printf("not all in OP yet: master %u, slaves", state);
        for (uint8_t s : states) std::printf(" %u", s);
        std::printf("\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    check(master_r == ECAT_S_OK && state == 8, "GetMasterState 8", state);
    check(r == ECAT_S_OK, "GetSlavesState2", r);
    for (uint8_t s : states) check((s & 0x0F) == 8, "a slave in OP", s);

    tagEcatStatistics first{}, second{};
    r = EcatRPCGetStatistics(id, h, &first);
    // The driver's counters are refreshed now and then, not every cycle.
    for (int i = 0; i < 50 && r == ECAT_S_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = EcatRPCGetStatistics(id, h, &second);
        if (second.txPackets != first.txPackets) break;
    }
    check(r == ECAT_S_OK && second.txPackets > first.txPackets, "GetStatistics counters move", second.txPackets);

    check(EcatRPCStartTask(id, h, 0, "task") == 0x8003u, "StartTask 0x8003");
    uint16_t* list = nullptr;
    check(EcatRPCGetS2SConnectedInputs(id, h, &list, &count) == 0x8004u, "GetS2SConnectedIn 0x8004");

    // The frame logger's records, oldest first.
    uint32_t handle = 0;
    r = EcatRPCEnableFrameLogger(id, h, 1, 0, 64, &handle);
    check(r == ECAT_S_OK, "EnableFrameLogger", r);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _ECAT_FRAME_INFO frames[16];
    uint32_t got = 0;
    r = EcatRPCGetLastFrames(id, h, 16, &got, frames);
    check(r == ECAT_S_OK && got > 1 && got <= 16, "GetLastFrames", got);
    for (uint32_t i = 1; i < got && i < 16; ++i)
        check(frames[i].assembled >= frames[i - 1].assembled, "GetLastFrames oldest first", i);

    // Copies of the image.
    uint16_t in = 0, out = 0;
    r = EcatRPCGetProcessImageSize(id, h, &in, &out);
    check(r == ECAT_S_OK && in > 0 && out > 0, "GetProcessImageSize", r);
    uint8_t* data = nullptr;
    uint16_t size = 0;
    r = EcatRPCStartReadInputs(id, h, &data, &size);
    check(!failed(r) && data != nullptr && size == in, "StartReadInputs the input image", size);
    EcatRPCFree(data);
    std::vector<uint8_t> pattern(out);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x3C + i);
    r = EcatRPCDoneWriteOutputs(id, h, pattern.data(), out);
    check(!failed(r), "DoneWriteOutputs", r);
    data = nullptr;
    r = EcatRPCStartWriteOutputs(id, h, &data, &size);
    check(!failed(r) && data != nullptr && size == out && std::memcmp(data, pattern.data(), out) == 0,
          "StartWriteOutputs reads the pattern back", r);
    EcatRPCFree(data);
    std::vector<uint8_t> shown(out);
    r = EcatRPCGetOutputs(id, h, 0, shown.data(), out);
    check(r == ECAT_S_OK && shown == pattern, "GetOutputs shows the pattern", r);

    // Data logging from afar.
    uint8_t started = 9;
    r = EcatRPCStartDataLogging(id, h, 0);
    check(r == ECAT_S_OK, "StartDataLogging", r);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r = EcatRPCIsDataLoggingStarted(id, h, &started);
    check(r == ECAT_S_OK && started == 1, "IsDataLoggingStarted 1", started);
    r = EcatRPCStopDataLogging(id, h);
    check(r == ECAT_S_OK, "StopDataLogging", r);
    r = EcatRPCIsDataLoggingStarted(id, h, &started);
    check(r == ECAT_S_OK && started == 0, "IsDataLoggingStarted 0", started);
    // The file in pieces, into the file named second on the command line.
    std::vector<uint8_t> file;
    uint8_t last = 0;
    for (int pieces = 0; last == 0 && pieces < 100000; ++pieces) {
        uint8_t piece[1000];
        uint32_t length = sizeof piece;
        r = EcatRPCDownloadLogFileAsByteArray(id, h, piece, &length, static_cast<uint32_t>(file.size()), &last);
        if (r != ECAT_S_OK || length > sizeof piece) break;
        file.insert(file.end(), piece, piece + length);
    }
    check(r == ECAT_S_OK && last == 1 && file.size() > 28, "DownloadLogFileAsByteArray", r);
    if (FILE* f = std::fopen(argv[2], "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    // Numbered files of one second each, left running for the server's end.
    r = EcatRPCStartDataLoggingEx(id, h, 0, 0, 1000, 0, 0, 0, 0x80, 0, 0, nullptr);
    check(r == ECAT_S_OK, "StartDataLoggingEx numbered", r);

    EcatRPCStopClientEx(id);
    std::printf(g_failures == 0 ? "ok\n" : "%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
