// The rows whose peer-given count becomes an allocation or a wait, over a
// master made through the card API: a count past the row's cap is refused at
// once with 0x8002 and one line in the master's error store, the master
// answers on, and the same row below its cap is not refused by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "backend.h"
#include "ravn/master/creator.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "support/requests.h"

namespace {
namespace backend_caps_test {

using namespace rpctest;

// Sends encoded requests to a real back-end and master to check that oversized counts are refused
// early and leave the master working. The fixture makes the master and one command, and turns both
// into the numbers that a request carries. Each call then goes through the pipe, one run of the
// back-end and a capturing sender, which yields the response. The tests pair that response with
// the lines in the master's error store, which they empty beforehand so that older lines are not
// counted.
constexpr uint32_t kInvalid = ECAT_E_INVALIDARG;
// Added to a blob type for an output that is sent without bytes of its own.
constexpr uint32_t kServerFilled = EVT_FLAG_REPLACEABLE;

// Makes these members callable from the fixture, which needs to convert between handles and their
// numbers and to count them.
class Backend : public CRPCExecutorUserToUser {
public:
    using CRPCExecutorUserToUser::Count;
    using CRPCExecutorUserToUser::Handle2Index;
    using CRPCExecutorUserToUser::Index2Handle;
};

class BackendCaps : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n", 1);
        ASSERT_EQ(backend.CreateMaster(&m), ECAT_S_OK);
        // The number that call() puts into each request in place of the pointer.
        master = backend.Handle2Index(m, EcatObjectTypeMaster);
        uint32_t check = 0;
        ASSERT_EQ(EcatSetTraceMode(m, 1, &check), ECAT_S_OK);
        // Sets all 16 bits in both words, so that a category filter does not drop the refusal line
        // a test is looking for.
        ASSERT_EQ(EcatSetTraceCategories(m, 0xFFFF, 0xFFFF), ECAT_S_OK);
        // A command of 16 bytes, the length against which the EcatMasterCommandGetData row is
        // measured.
        ASSERT_EQ(EcatMasterCommandCreate(m, 0x1000, 1, 16, 0, &raw), ECAT_S_OK);
        command = backend.Handle2Index(raw, EcatObjectTypeMasterCommand, m);
    }
    void TearDown() override {
        // The commands made through the service are the peer's to destroy.
        for (uint32_t i = 1; i < 4096; ++i)
            if (void* made = backend.Index2Handle(i, EcatObjectTypeMasterCommand); made != nullptr && made != raw)
                EcatMasterCommandDestroy(m, static_cast<tagEcatRawCommand*>(made));
        EcatMasterCommandDestroy(m, raw);
        backend.CleanupResources();
        // Reached when a master is still there after the clean-up, so that the next test starts
        // without one.
        if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    }

    Response call(uint32_t code, std::vector<_ECAT_VALUE> own) {
        const std::vector<_ECAT_VALUE> values = standard(code, master, std::move(own));
        std::vector<const _ECAT_VALUE*> params;
        // These point into values, which therefore has to stay alive and unchanged until
        // request_blob has encoded the request.
        for (const _ECAT_VALUE& v : values) params.push_back(&v);
        // A braced list is evaluated from left to right, so the blob is encoded with the number
        // already raised and matches the one beside it.
        pipe.InputList().push_back({++id, request_blob("Cmd", id, params, true)});
        backend.AddRPCCommand(pipe);
        // Emptied before the run, so that the single response expected below belongs to this
        // request.
        sender.responses.clear();
        backend.Run(sender);
        EXPECT_EQ(sender.responses.size(), 1u);
        // Without a response the test goes on with an empty one, after the check above has already
        // failed.
        return sender.responses.empty() ? Response{} : sender.responses[0];
    }
    // Every line the error store holds, oldest first (read empties it).
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (;;) {
            char text[300];
            uint32_t length = 0;
            uint16_t severity = 0, location = 0;
            // Any result but success ends the loop, which is how an empty store is recognised.
            if (EcatGetLastError(m, &severity, &location, text, sizeof text, &length) != ECAT_S_OK) break;
            // Uses the length the call returned and does not rely on a terminating zero.
            out.emplace_back(text, length);
        }
        return out;
    }
    _ECAT_VALUE array(uint32_t type, uint32_t iot, std::vector<uint8_t> bytes) {
        return kept_array(kept, type, iot, std::move(bytes));
    }
    _ECAT_VALUE filled(uint32_t type) { return array(type | kServerFilled, EVT_IOT_OUT, {}); }
    _ECAT_VALUE list32(std::vector<uint32_t> values) {
        std::vector<uint8_t> bytes;
        // Lowest byte first: 0x1000 becomes 00 10 00 00.
        for (uint32_t v : values)
            for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return array(EVT_DWBLOB, EVT_IOT_IN, bytes);
    }
    static _ECAT_VALUE io_int(uint32_t v) { return scalar(EVT_INT, EVT_IOT_INOUT, v); }

    Backend backend;
    void* m = nullptr;
    uint32_t master = 0;
    tagEcatRawCommand* raw = nullptr;
    uint32_t command = 0;
    CEcatPipe pipe{1};
    CapturingSender sender;
    uint32_t id = 0;
    // A deque leaves its elements in place when more are added at the end, so values built earlier
    // can go on pointing at their bytes.
    std::deque<std::vector<uint8_t>> kept;
};

long count_of(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(BackendCaps, ACountPastTheCapIsRefusedAndTheMasterGoesOn) {
    struct Row {
        const char* name;
        uint32_t code;
        // The request's own parameters, once past the cap and once at or below it; call() adds the
        // standard ones.
        std::vector<_ECAT_VALUE> over, under;
        const char* line;  // the refusal's line
    };
    const uint32_t data = ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_DATA;
    // The refused wait is the count times one more than the interval: 2 * (65535 + 1) = 131072
    // cycles. The buffer holds element * count bytes, so the two refused samples are small and it
    // is the wait that is too long, not the answer.
    auto snapshot = [&](uint32_t code, uint32_t type, uint16_t interval, uint32_t count, size_t element) {
        return std::vector<_ECAT_VALUE>{in_int(1),        in_int(0),     in_int(8),
                                        in_int(interval), in_int(count), array(type, code == 27 ? EVT_IOT_INOUT : EVT_IOT_OUT,
                                                                               std::vector<uint8_t>(element * count))};
    };
    // A slave-list row's parameters: the count and the list (behind the
    // master word or record of rows 42 and 73), then the row's own.
    auto slaves = [&](uint32_t code, uint32_t n) {
        // The parameters are positional, so the order of the pushes is the order the handler reads
        // them in.
        std::vector<_ECAT_VALUE> p;
        if (code == 42) p.push_back(out_int(0));
        if (code == 73) p.push_back(filled(EVT_BLOB));
        p.push_back(in_int(n));
        // Two zero bytes per slave, so the list really is as long as its count says and a length
        // mismatch cannot be the cause of the refusal.
        p.push_back(array(EVT_WBLOB, EVT_IOT_IN, std::vector<uint8_t>(2u * n)));
        if (code == 58) {
            p.push_back(in_int(0x0F00));
            p.push_back(in_int(1));
            // One data byte per slave, matching the length of 1 just before it.
            p.push_back(array(EVT_BLOB, EVT_IOT_IN, std::vector<uint8_t>(n)));
        } else if (code == 42) {
            p.push_back(filled(EVT_DWBLOB));
            p.push_back(filled(EVT_BLOB));
        } else {
            p.push_back(filled(EVT_BLOB));
        }
        return p;
    };
    // Some accepted rows sit exactly on the cap: kMaxPreTrigger frames, or ECAT_FRAME_MAX_DATA
    // bytes, where one more is the 1487 named in the refusal. A limit therefore has to refuse what
    // is greater, not what is equal.
    const std::vector<Row> rows = {
        {"EnableFrameLogger: a ring of 14,688,413 records",
         74,
         {in_int(1), in_int(0), in_int(14688413), io_int(0)},
         {in_int(1), in_int(0), in_int(256), io_int(0)},
         "RPC EnableFrameLogger: a ring of 14688413 refused"},
        {"StartDataLoggingEx: a pre-trigger ring of 57,266,230 frames",
         111,
         {in_int(1), in_int(0), in_int(0), in_int(0), in_int(57266230), in_int(1), in_int(1), in_int(0), in_int(1),
          array(EVT_BLOB, EVT_IOT_IN, std::vector<uint8_t>(8))},
         {in_int(1), in_int(0), in_int(0), in_int(0), in_int(CDataLoggerEx::kMaxPreTrigger), in_int(1), in_int(1),
          in_int(0), in_int(1), array(EVT_BLOB, EVT_IOT_IN, std::vector<uint8_t>(8))},
         "RPC StartDataLoggingEx: a pre-trigger of 57266230 refused"},
        {"EcatMasterCommandGetData: a 16 MiB answer of a 16-byte command",
         123,
         {scalar(EVT_HANDLE, EVT_IOT_IN, command), filled(EVT_BLOB), io_int(16u << 20), in_int(data)},
         {scalar(EVT_HANDLE, EVT_IOT_IN, command), filled(EVT_BLOB), io_int(16), in_int(data)},
         "RPC EcatMasterCommandGetData: a length of 16777216 refused"},
        {"GetS2SConnections: three lists of 4 Mi pairs",
         120,
         {in_int(0), filled(EVT_DWBLOB), filled(EVT_DWBLOB), filled(EVT_DWBLOB), io_int(4u << 20)},
         {in_int(0), filled(EVT_DWBLOB), filled(EVT_DWBLOB), filled(EVT_DWBLOB), io_int(16)},
         "RPC GetS2SConnections: a count of 4194304 refused"},
        {"EcatMailboxReceive: a 16 MiB answer of one request",
         127,
         {in_int(1), list32({0}), list32({16u << 20}), filled(EVT_DWBLOB), filled(EVT_BLOB), filled(EVT_DWBLOB),
          in_int(0), filled(EVT_DWBLOB)},
         {in_int(1), list32({0}), list32({16}), filled(EVT_DWBLOB), filled(EVT_BLOB), filled(EVT_DWBLOB), in_int(0),
          filled(EVT_DWBLOB)},
         "RPC EcatMailboxReceive: an answer size of 16777216 refused"},
        {"EcatMasterCommandCreate: a datagram longer than a frame carries",
         121,
         {in_int(0x1000), in_int(1), in_int(ECAT_FRAME_MAX_DATA + 1), in_int(0), scalar(EVT_HANDLE, EVT_IOT_OUT, 0)},
         {in_int(0x1000), in_int(1), in_int(ECAT_FRAME_MAX_DATA), in_int(0), scalar(EVT_HANDLE, EVT_IOT_OUT, 0)},
         "RPC EcatMasterCommandCreate: a length of 1487 refused"},
        {"GetSlavesState: a list of 65,535 slaves", 11, slaves(11, 0xFFFF), slaves(11, 1),
         "RPC GetSlavesState: a list of 65535 refused"},
        {"WriteMemory: a list of 4,097 slaves", 58, slaves(58, ECAT_MASTER_MAX_SLAVES + 1), slaves(58, 1),
         "RPC WriteMemory: a list of 4097 refused"},
        {"GetDiagnosticStates: a list of 65,535 slaves", 42, slaves(42, 0xFFFF), slaves(42, 1),
         "RPC GetDiagnosticStates: a list of 65535 refused"},
        {"GetDiagnostics: a list of 65,535 slaves", 73, slaves(73, 0xFFFF), slaves(73, 1),
         "RPC GetDiagnostics: a list of 65535 refused"},
        {"GetPISnapshot: two samples 65,536 cycles apart", 27, snapshot(27, EVT_DWBLOB, 0xFFFF, 2, 4),
         snapshot(27, EVT_DWBLOB, 0, 1, 4), "RPC GetPISnapshot: a wait in cycles of 131072 refused"},
        {"GetProcessImageSnapshot: two samples 65,536 cycles apart", 72, snapshot(72, EVT_BLOB64, 0xFFFF, 2, 8),
         snapshot(72, EVT_BLOB64, 0, 1, 8), "RPC GetProcessImageSnapshot: a wait in cycles of 131072 refused"},
    };
    // What the master answers before any refusal.
    const uint32_t state = call(8, {out_int(0)}).result();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops what earlier rows and calls left, so that the count below belongs to this row.
        lines();
        const Response refused = call(row.code, row.over);
        EXPECT_EQ(refused.result(), kInvalid);
        // No buffer of the asked size went out.
        for (const auto& [n, bytes] : refused.bytes) EXPECT_LT(bytes.size(), 1u << 20) << "p" << n;
        const std::vector<std::string> after = lines();
        EXPECT_EQ(count_of(after, row.line), 1) << (after.empty() ? "no line" : after.back());

        // The master answers, and the row below its cap is the executor's own.
        EXPECT_EQ(call(8, {out_int(0)}).result(), state);
        // Its result is not compared, since it can still fail for reasons of its own, such as the
        // mailbox row's index 0, which names no request. What matters is that no refusal is
        // logged.
        call(row.code, row.under);
        const std::vector<std::string> below = lines();
        EXPECT_EQ(count_of(below, "refused") + count_of(below, "asked"), 0) << "below the cap";
    }
    // The ring of the frame logger that the row below the cap switched on.
    uint8_t on = 0;
    ASSERT_EQ(EcatFrameLoggerIsEnabled(m, &on), ECAT_S_OK);
    // Shows that the accepted row with 256 records really took effect and did not merely go
    // unrefused.
    EXPECT_EQ(on, 1);
}

// Handles the service keeps for its peers: one past the most is refused
// with a line, and one given back makes room again.
TEST_F(BackendCaps, TheServiceKeepsAtMostItsHandles) {
    const std::vector<_ECAT_VALUE> create = {in_int(0x1000), in_int(1), in_int(16), in_int(0),
                                             scalar(EVT_HANDLE, EVT_IOT_OUT, 0)};
    lines();
    std::vector<uint32_t> made;
    Response r;
    // The bound lies above the expected limit of 1024, so the loop ends even if no create is
    // refused.
    for (int i = 0; i < 2000; ++i) {
        r = call(121, create);
        if (r.result() != ECAT_S_OK) break;
        // The handle is the fifth of the request's own values, which start at number 3, hence
        // output 7.
        made.push_back(r.custom.count(7) != 0 ? r.custom.at(7).value : 0);
    }
    EXPECT_EQ(r.result(), kInvalid);
    // The total over the whole table and not the size of made, since SetUp had already numbered
    // the master and a command.
    EXPECT_EQ(backend.Count(), 1024);
    EXPECT_EQ(count_of(lines(), "RPC EcatMasterCommandCreate: a handle numbered 1025 refused"), 1);
    // Another kind of request that returns a handle is refused too: the limit is shared and does
    // not belong to commands alone.
    EXPECT_EQ(call(32, {in_int(0), in_int(1), scalar(EVT_HANDLE, EVT_IOT_OUT, 0)}).result(), kInvalid);
    ASSERT_FALSE(made.empty());
    // Gives back one handle, after which the same create that was refused succeeds.
    EXPECT_EQ(call(122, {scalar(EVT_HANDLE, EVT_IOT_IN, made.back())}).result(), ECAT_S_OK);
    EXPECT_EQ(call(121, create).result(), ECAT_S_OK);
    EXPECT_EQ(call(8, {out_int(0)}).ret, 0u);
}

}  // namespace backend_caps_test
}  // namespace
