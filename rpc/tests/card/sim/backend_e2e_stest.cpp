// The back-end end to end: the test server (a child process) serves a master
// on a simulated segment, this program calls it through the RPC client and
// looks at the segment through the server's control lines. The segment is
// the oracle: EEPROM words, register memory, the slaves' process data and
// the mailbox servers' values.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/coe.h"
#include "ravn/master/frame_logger.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/rpc/ecatrpc.h"
#include "support/datalog_pcap.h"
#include "support/temp_dir.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace backend_e2e_stest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kFixtures = RAVN_FIXTURES_DIR;
const std::string kCouplerEni = kFixtures + "/eni/coupler_dio.xml";
const std::string kAoESoEEni = kFixtures + "/eni/aoe_soe.xml";
const std::string kAoESoESlaves = kFixtures + "/slaves/aoe_soe.json";

std::string hex(const uint8_t* data, size_t n) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        text += two;
    }
    return text;
}
std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

unsigned number(const std::string& text) {
    return text.find_first_not_of("0123456789") == std::string::npos && !text.empty()
               ? static_cast<unsigned>(std::stoul(text))
               : 0;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True once done() holds, polled every 5 ms within the bound.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// backend_server as a child: its stdin takes control lines, its stdout
// gives the port, the answers and its last line; stderr stays the test's.
class Server {
public:
    Server(const std::string& eni, int state, const std::string& slaves = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {RAVN_BACKEND_SERVER, eni, std::to_string(state), dir_.path()};
        if (!slaves.empty()) args.push_back(slaves);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // The library's own lines come first; the port is the first number.
        std::string line;
        while (next_line(line, std::chrono::seconds(120))) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                port_ = static_cast<unsigned>(std::stoul(line));
                break;
            }
        }
    }
    ~Server() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned port() const { return port_; }
    std::string folder() const { return dir_.path() + "/master/"; }

    // One control line and its answer ("?" when none came).
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "?";
        std::string got;
        while (next_line(got, std::chrono::seconds(30)))
            if (got.rfind("= ", 0) == 0) return got.substr(2);
        return "?";
    }

    // SIGTERM, then its end within the bound: true when it ended in time
    // with status 0 and left no thread of its own ("threads <old> <all>").
    bool stop(std::chrono::seconds bound, std::string* why) {
        kill(pid_, SIGTERM);
        const auto end = Clock::now() + bound;
        std::string line, threads;
        while (next_line(line, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
            if (line.rfind("threads ", 0) == 0) threads = line;
        int status = -1;
        while (Clock::now() < end && waitpid(pid_, &status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended_ = WIFEXITED(status) || WIFSIGNALED(status);
        *why = "ended " + std::to_string(ended_) + ", status " + std::to_string(status) + ", " + threads;
        return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // The next stdout line within the bound; false at its end or time-out.
    bool next_line(std::string& line, std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        for (;;) {
            if (const size_t at = pending_.find('\n'); at != std::string::npos) {
                line = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd fd{out_, POLLIN, 0};
            if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[512];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool ended_ = false;
    unsigned port_ = 0;
    std::string pending_;
};

// A client of the server with its master handle.
class BackendEndToEnd : public ::testing::Test {
protected:
    void start(const std::string& eni, int state, const std::string& slaves = {}) {
        server_.emplace(eni, state, slaves);
        ASSERT_NE(server_->port(), 0u) << "the server did not come up";
        ASSERT_EQ(EcatRPCStartClientEx("127.0.0.1", server_->port(), &id_), 0);
        client_ = true;
        ASSERT_EQ(EcatRPCCreateMaster(id_, &h_), ECAT_S_OK);
    }
    void TearDown() override {
        if (client_) EcatRPCStopClientEx(id_);
        client_ = false;
        if (server_ && !stopped_) {
            std::string why;
            EXPECT_TRUE(server_->stop(std::chrono::seconds(60), &why)) << why;
        }
    }
    // The log file downloaded in pieces.
    Bytes download() {
        Bytes file;
        uint8_t last = 0;
        EcatResult r = ECAT_S_OK;
        for (int pieces = 0; last == 0 && pieces < 100000; ++pieces) {
            uint8_t piece[1400];
            uint32_t length = sizeof piece;
            r = EcatRPCDownloadLogFileAsByteArray(id_, h_, piece, &length, static_cast<uint32_t>(file.size()), &last);
            if (r != ECAT_S_OK || length > sizeof piece) break;
            file.insert(file.end(), piece, piece + length);
        }
        EXPECT_EQ(r, ECAT_S_OK);
        EXPECT_EQ(last, 1);
        return file;
    }
    bool logging() {
        uint8_t started = 9;
        EXPECT_EQ(EcatRPCIsDataLoggingStarted(id_, h_, &started), ECAT_S_OK);
        return started == 1;
    }

    std::optional<Server> server_;
    uint16_t id_ = 0;
    bool client_ = false;
    bool stopped_ = false;
    void* h_ = nullptr;
};

// A log file's records: the marker, then frames.
struct Record {
    uint64_t time;
    Bytes data;
};
std::vector<Record> records_of(const Bytes& file) {
    std::vector<Record> records;
    size_t at = 0;
    while (at + 10 <= file.size()) {
        Record r{};
        uint16_t length = 0;
        std::memcpy(&r.time, &file[at], 8);
        std::memcpy(&length, &file[at + 8], 2);
        if (at + 10 + length > file.size()) break;
        r.data.assign(file.begin() + static_cast<long>(at + 10), file.begin() + static_cast<long>(at + 10 + length));
        records.push_back(std::move(r));
        at += 10u + length;
    }
    EXPECT_EQ(at, file.size()) << "whole records";
    return records;
}

constexpr uint8_t kMarker[18] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78,
                                 0x90, 0x5A, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00};

void expect_marker(const std::vector<Record>& records) {
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].data, Bytes(kMarker, kMarker + sizeof kMarker));
    EXPECT_EQ(records[0].time, records[1].time - 1000);
}

// ---- the coupler's segment in OP ---------------------------------------------------

TEST_F(BackendEndToEnd, EepromIdentityDataLinkStatusAndProcessDataMatchTheSegment) {
    start(kCouplerEni, 8);
    if (HasFatalFailure()) return;
    uint16_t count = 0;
    ASSERT_EQ(EcatRPCGetSlaveCount(id_, h_, &count), ECAT_S_OK);
    ASSERT_EQ(count, 4);
    const uint16_t positions[] = {0, 1, 2, 3};

    // Vendor, product, revision and serial: EEPROM bytes 0x10-0x1F.
    uint8_t identity[4 * 16] = {};
    ASSERT_EQ(EcatRPCReadEEPROMByPosIndex(id_, h_, count, positions, 0x10, 16, identity), ECAT_S_OK);
    for (uint16_t s = 0; s < count; ++s)
        EXPECT_EQ(hex(identity + 16 * s, 16), server_->ask("eeprom " + std::to_string(s) + " 10 16")) << s;
    uint32_t vendor = 0;
    std::memcpy(&vendor, identity + 16 * 3, 4);
    EXPECT_EQ(vendor, 0xA5Au) << "the input-word slave's vendor";

    _ECAT_REG_DL_STATUS status[4] = {};
    ASSERT_EQ(EcatRPCGetDLStatus(id_, h_, count, positions, status), ECAT_S_OK);
    for (uint16_t s = 0; s < count; ++s)
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(&status[s].value), 2),
                  server_->ask("reg " + std::to_string(s) + " 110 2"))
            << s;

    // The output word reaches its slave; what the input word's slave
    // produces comes back (IO16: image offsets 1 and 3).
    const uint8_t word[] = {0xEF, 0xBE}, mask[] = {0xFF, 0xFF};
    ASSERT_EQ(EcatRPCSetOutputs(id_, h_, 1, word, mask, 2), ECAT_S_OK);
    EXPECT_TRUE(eventually([&] { return server_->ask("outputs 3") == "efbe"; }));
    EXPECT_EQ(server_->ask("inputs 3 3412"), "");
    EXPECT_TRUE(eventually([&] {
        uint8_t bytes[2] = {};
        return EcatRPCGetInputs(id_, h_, 3, bytes, 2) == ECAT_S_OK && bytes[0] == 0x34 && bytes[1] == 0x12;
    }));
}

// The downloaded log turned into a capture: tshark reads every frame as
// EtherCAT, none malformed, sent and received frames both there.
TEST_F(BackendEndToEnd, TheDownloadedLogDecodesAsEtherCat) {
    RAVN_REQUIRE_TSHARK();
    start(kCouplerEni, 8);
    if (HasFatalFailure()) return;
    ASSERT_EQ(EcatRPCStartDataLogging(id_, h_, 0), ECAT_S_OK);
    const std::string file = server_->folder() + "logmqel.emlog";
    EXPECT_TRUE(eventually([&] { return read_file(file).size() > 28u + 600u * 40u; }));  // some 300 cycles
    EXPECT_TRUE(logging());
    ASSERT_EQ(EcatRPCStopDataLogging(id_, h_), ECAT_S_OK);
    EXPECT_FALSE(logging());
    const Bytes log = download();
    EXPECT_EQ(log, read_file(file));
    const std::vector<Record> records = records_of(log);
    expect_marker(records);
    if (HasFailure()) return;

    // Into the master's slots, one frame each, and from there into a capture.
    Bytes slots((records.size() - 1) * ECAT_DATALOG_SLOT_SIZE, 0);
    size_t sent = 0, received = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        const Record& r = records[i];
        ASSERT_GE(r.data.size(), 5u);
        ASSERT_LE(r.data.size(), 1518u);
        uint8_t* slot = &slots[(i - 1) * ECAT_DATALOG_SLOT_SIZE];
        const auto length = static_cast<uint16_t>(r.data.size());
        std::memcpy(slot, &r.time, 8);
        std::memcpy(slot + 8, &length, 2);
        std::memcpy(slot + 10, r.data.data(), r.data.size());
        (r.data[r.data.size() - 3] == 1 ? received : sent) += 1;
        EXPECT_GE(r.time, records[i - 1].time) << "record " << i << " in time order";
    }
    TempDir dir;
    const std::string capture = dir.file("log.pcap");
    ASSERT_EQ(datalog_to_pcap(slots.data(), slots.size(), capture), static_cast<int>(records.size() - 1));
    const auto rows = tshark_fields(capture, {"frame.protocols"});
    ASSERT_EQ(rows.size(), records.size() - 1);
    size_t ecat = 0;
    for (const auto& row : rows) ecat += row[0].find("ecat") != std::string::npos;
    EXPECT_EQ(ecat, rows.size()) << "every frame EtherCAT";
    EXPECT_EQ(tshark_unhealthy(capture), "");
    EXPECT_GT(sent, 100u);
    EXPECT_GT(received, 100u);
    // About one frame each way per 1 ms cycle over the logged span.
    const double spanMs = static_cast<double>(records.back().time - records[1].time) / 1e6;
    const double perCycle = static_cast<double>(records.size() - 1) / spanMs;
    EXPECT_GT(perCycle, 0.5) << spanMs << " ms";
    EXPECT_LT(perCycle, 4.0) << spanMs << " ms";
    const double balance = static_cast<double>(sent) / static_cast<double>(received);
    EXPECT_GT(balance, 0.8);
    EXPECT_LT(balance, 1.25);
}

// A BOOLEAN trigger on the first input bit of EL1004 (image bit 4): nothing
// is written until the input is set on the segment; then the marker, 20
// frames before the trigger and 20 after it, and the run ends.
TEST_F(BackendEndToEnd, ABooleanTriggerOnAnInputWritesTheFramesAroundIt) {
    start(kCouplerEni, 8);
    if (HasFatalFailure()) return;
    EXPECT_EQ(server_->ask("inputs 2 00"), "");
    const uint8_t one[8] = {1};
    ASSERT_EQ(EcatRPCStartDataLoggingEx(id_, h_, 0, 0, 0, 0, 20, 1, 1, 4, 1, one), ECAT_S_OK);
    EXPECT_TRUE(logging());
    const std::string file = server_->folder() + "logmqel.emlog";
    // Many cycles pass with the input clear: the ring takes them, the file nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(logging());
    EXPECT_EQ(read_file(file).size(), 0u);

    EXPECT_EQ(server_->ask("inputs 2 01"), "");
    EXPECT_TRUE(eventually([&] { return !logging(); })) << "the run ends after 20 frames";
    const std::vector<Record> records = records_of(read_file(file));
    ASSERT_EQ(records.size(), 1u + 20u + 20u);
    expect_marker(records);
    for (size_t i = 2; i < records.size(); ++i) EXPECT_GE(records[i].time, records[i - 1].time) << i;
    // The frames before the trigger came back with the input clear: in the
    // answered process-data frame (LRW first) the input image starts at
    // frame byte 26, the EL1004's first input is its bit 4.
    size_t answered = 0;
    for (size_t i = 1; i <= 10; ++i) {
        const Bytes& frame = records[i].data;
        const size_t bytes = frame.size() - 4;
        if (frame[bytes + 1] != 1 || bytes < 27 || frame[16] != 12) continue;
        ++answered;
        EXPECT_EQ(frame[26] & 0x10, 0) << "record " << i;
    }
    EXPECT_GT(answered, 0u);
}

// ---- the AoE/SoE segment in OP ---------------------------------------------------

constexpr uint16_t kSlaveA = 1, kSlaveS = 2;  // the ADS server (and CoE), the SoE drive
tagEcatMailboxAoENetId kTarget{{5, 10, 20, 30, 1, 1}};
tagEcatMailboxAoENetId kSource{{1, 2, 3, 4, 1, 1}};
constexpr uint16_t kTargetPort = 300, kSourcePort = 0x8001;

TEST_F(BackendEndToEnd, SoEAndAoECommandsReachTheSegmentsServers) {
    start(kAoESoEEni, 8, kAoESoESlaves);
    if (HasFatalFailure()) return;
    // SoE: 300 bytes in fragments each way.
    Bytes value(300);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 5 + 9);
    uint8_t flags = 0x40;
    uint16_t idn = 0x8011, error = 0;
    uint32_t size = static_cast<uint32_t>(value.size());
    ASSERT_EQ(EcatRPCAddSoEObject(id_, h_, kSlaveS, 0, ECAT_SOE_CMD_WRITE, &flags, &idn, value.data(), &size, &error,
                                  10000),
              ECAT_S_OK);
    EXPECT_EQ(server_->ask("soe 2 0 32785"), hex(value));
    Bytes back(400, 0xEE);
    size = static_cast<uint32_t>(back.size());
    ASSERT_EQ(EcatRPCAddSoEObject(id_, h_, kSlaveS, 0, ECAT_SOE_CMD_READ, &flags, &idn, back.data(), &size, &error,
                                  10000),
              ECAT_S_OK);
    ASSERT_EQ(size, value.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + size), value);
    EXPECT_EQ(error, 0);

    // AoE: a write the ADS server keeps, and the read of it.
    Bytes ads = {0x11, 0x22, 0x33, 0x44};
    uint32_t readLength = 0, ams = 0, result = 0;
    ASSERT_EQ(EcatRPCAddAoEObject(id_, h_, kSlaveA, &kTarget, kTargetPort, &kSource, kSourcePort, ECAT_AOE_CMD_WRITE,
                                  0x4020, 0, &readLength, 4, ads.data(), &ams, &result, 10000),
              ECAT_S_OK);
    EXPECT_EQ(server_->ask("aoe 1 16416 0"), "11223344");
    Bytes read(4, 0xEE);
    readLength = 4;
    ASSERT_EQ(EcatRPCAddAoEObject(id_, h_, kSlaveA, &kTarget, kTargetPort, &kSource, kSourcePort, ECAT_AOE_CMD_READ,
                                  0x4020, 0, &readLength, 0, read.data(), &ams, &result, 10000),
              ECAT_S_OK);
    EXPECT_EQ(readLength, 4u);
    EXPECT_EQ(read, ads);
    EXPECT_EQ(ams, 0u);
    EXPECT_EQ(result, 0u);

    // CoE on the same slave: its vendor id.
    uint8_t vendor[4] = {};
    uint32_t length = 0;
    ASSERT_EQ(EcatRPCAddCoEObject(id_, h_, kSlaveA, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 10000, vendor, 4, &length),
              ECAT_S_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(hex(vendor, 4), "5a0a0000");
}

// CoE and SDO information on the ADS slave: a download the CoE server keeps,
// read back; the object list, an object's and an entry's description, with
// the buffers the server allocated handed over and freed here.
TEST_F(BackendEndToEnd, CoETransfersAndTheSlavesDictionary) {
    start(kAoESoEEni, 8, kAoESoESlaves);
    if (HasFatalFailure()) return;
    uint8_t word[2] = {0x78, 0x56};
    uint32_t length = 2;
    ASSERT_EQ(EcatRPCAddCoEObject(id_, h_, kSlaveA, 0x2000, 0, ECAT_COE_SDO_DOWNLOAD, 10000, word, 2, &length),
              ECAT_S_OK);
    EXPECT_EQ(server_->ask("sdo 1 8192 0"), "7856");
    uint8_t back[4] = {};
    length = 0;
    ASSERT_EQ(EcatRPCAddCoEObject(id_, h_, kSlaveA, 0x2000, 0, ECAT_COE_SDO_UPLOAD, 10000, back, 4, &length),
              ECAT_S_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(hex(back, length), "7856");

    void* od = nullptr;
    ASSERT_EQ(EcatRPCSlaveODCreateObject(id_, h_, kSlaveA, 1, &od), ECAT_S_OK);
    uint16_t* list = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(EcatRPCSlaveODGetObjectIndexes(id_, h_, od, &list, &count), ECAT_S_OK);
    ASSERT_NE(list, nullptr);
    const std::vector<uint16_t> indexes(list, list + count);
    EcatRPCFree(list);
    EXPECT_EQ(indexes, (std::vector<uint16_t>{0x1000, 0x1008, 0x1018, 0x1C00, 0x1C10, 0x1C11, 0x2000, 0x2001, 0x2002,
                                              0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009}));
    uint8_t maxSub = 0, code = 0;
    char name[64] = {};
    ASSERT_EQ(EcatRPCSlaveODGetDescription(id_, h_, od, 0x1018, &maxSub, &code, sizeof name, name), ECAT_S_OK);
    EXPECT_EQ(maxSub, 4);
    EXPECT_EQ(code, 9);
    EXPECT_STREQ(name, "Identity");
    uint8_t info = 0x38;
    uint16_t type = 0, bits = 0, access = 0;
    uint32_t unit = 0;
    uint8_t *defaults = nullptr, *minimum = nullptr, *maximum = nullptr;
    ASSERT_EQ(EcatRPCSlaveODGetEntryDescription2(id_, h_, od, 0x1018, 1, &info, &type, &bits, &access, &unit,
                                                 &defaults, &minimum, &maximum, sizeof name, name),
              ECAT_S_OK);
    EXPECT_EQ(type, 7);  // UNSIGNED32
    EXPECT_EQ(bits, 32);
    EXPECT_STREQ(name, "Vendor ID");
    for (uint8_t* v : {defaults, minimum, maximum}) EcatRPCFree(v);
    EXPECT_EQ(EcatRPCSlaveODDestroyObject(id_, h_, od), ECAT_S_OK);
}

// The value buffers of an entry description in the order the protocol
// gives them (default, maximum, minimum), each of the entry's whole bytes:
// 0x2001 of coe_objects.json, 16 bits, on the segment of mailbox_sizes.xml.
TEST_F(BackendEndToEnd, EntryValuesComeInTheProtocolsOrder) {
    start(kFixtures + "/eni/mailbox_sizes.xml", 2, kFixtures + "/slaves/coe_objects.json");
    if (HasFatalFailure()) return;
    void* od = nullptr;
    ASSERT_EQ(EcatRPCSlaveODCreateObject(id_, h_, 1, 1, &od), ECAT_S_OK);
    // The dictionary's cache takes an entry once it has the list and the object.
    uint16_t* list = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(EcatRPCSlaveODGetObjectIndexes(id_, h_, od, &list, &count), ECAT_S_OK);
    EcatRPCFree(list);
    uint8_t maxSub = 0, code = 0;
    ASSERT_EQ(EcatRPCSlaveODGetDescription(id_, h_, od, 0x2001, &maxSub, &code, 0, nullptr), ECAT_S_OK);
    uint8_t info = 0x78;  // unit, default, minimum, maximum
    uint16_t type = 0, bits = 0, access = 0;
    uint32_t unit = 0;
    uint8_t* values[3] = {};
    char name[64] = {};
    ASSERT_EQ(EcatRPCSlaveODGetEntryDescription2(id_, h_, od, 0x2001, 0, &info, &type, &bits, &access, &unit,
                                                 &values[0], &values[1], &values[2], sizeof name, name),
              ECAT_S_OK);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(unit, 65536u);
    EXPECT_STREQ(name, "UINT16 value");
    const char* expected[3] = {"3412", "0020", "1000"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(values[i], nullptr) << i;
        EXPECT_EQ(hex(values[i], 2), expected[i]) << i;
        EcatRPCFree(values[i]);
    }
    EXPECT_EQ(EcatRPCSlaveODDestroyObject(id_, h_, od), ECAT_S_OK);
}

// The server ends while a CoE request waits on a slave that holds its
// replies: the master's stop completes the request, and the server leaves
// within a bound far below the request's own minute, with no thread left.
TEST_F(BackendEndToEnd, TheServerEndsWhileACoERequestWaits) {
    start(kAoESoEEni, 8, kAoESoESlaves);
    if (HasFatalFailure()) return;
    uint8_t vendor[4] = {};
    uint32_t length = 0;
    ASSERT_EQ(EcatRPCAddCoEObject(id_, h_, kSlaveA, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 10000, vendor, 4, &length),
              ECAT_S_OK);
    const unsigned seen = number(server_->ask("coe 1"));
    EXPECT_EQ(server_->ask("hold 1 1"), "");
    auto call = std::async(std::launch::async, [&] {
        uint8_t data[4] = {};
        uint32_t n = 0;
        return EcatRPCAddCoEObject(id_, h_, kSlaveA, 0x1018, 1, ECAT_COE_SDO_UPLOAD, 60000, data, 4, &n);
    });
    // The slave has the request; its answer stays with it.
    EXPECT_TRUE(eventually([&] { return number(server_->ask("coe 1")) > seen; }));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the request waits";

    const auto before = Clock::now();
    std::string why;
    stopped_ = true;
    EXPECT_TRUE(server_->stop(std::chrono::seconds(30), &why)) << why;
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(ECAT_FAILED(call.get())) << "no answer came";
}

}  // namespace backend_e2e_stest
}  // namespace
}  // namespace ravn::test
