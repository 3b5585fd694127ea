/*
 * Exercises an RPC executor end to end against a fake backend that records the calls reaching it.
 * Requests are encoded into blobs on a pipe's input list, AddRPCCommand moves them into the
 * executor's queue, and a Run call takes one from there and hands its response to a capturing
 * sender. Requests turned away while being queued are answered through the pipe instead, so those
 * tests attach a capturing socket thread and pump SendData before decoding what was posted.
 * Expectations separate the return value, which reports an unusable request, from the result in
 * p1, which reports how the command went. A last test checks the text printed by a blob dump
 * helper.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_backend.h"
#include "support/socket_stub.h"
#include "support/requests.h"

using namespace rpctest;

namespace {
namespace executor_test {

// A socket framework that only keeps what the pipe posts, so answers given
// at once (busy, malformed) can be read back.
class PostCapture : public SocketThreadStub {
public:
    // Posts are appended to one byte stream, so message boundaries are recovered later from the
    // headers and not from the individual calls.
    int PostData(uint32_t, const void* bytes, uint64_t n) override {
        const auto* p = static_cast<const uint8_t*>(bytes);
        posted.insert(posted.end(), p, p + n);
        return 0;
    }

    // Return values and results of the messages posted so far, in order.
    std::vector<std::pair<uint32_t, uint32_t>> answers() const {
        // Walks the stream as header, then h.size bytes of body, repeated; the loop ends when
        // fewer bytes than a header remain.
        std::vector<std::pair<uint32_t, uint32_t>> out;
        size_t at = 0;
        while (at + sizeof(CEcatPipe::tagHeader) <= posted.size()) {
            CEcatPipe::tagHeader h;
            std::memcpy(&h, &posted[at], sizeof h);
            at += sizeof h;
            CEcatBlob blob(_EVT_BLOB{h.size, const_cast<uint8_t*>(&posted[at])});
            at += h.size;
            CSerialize set;
            set.SetSerializedData(blob);
            set.DeSerializeData();
            // The result is custom value 1, because p0 carries the command code. An item that is
            // absent becomes 0xDEADBEEF, so a missing value cannot pass for a real 0.
            const _ECAT_VALUE_EX* ret = set.FindValue(EcatRPCValueRetValue);
            const _ECAT_VALUE_EX* p1 = set.FindValue(EcatRPCValueCustom + 1);
            out.emplace_back(ret ? ret->value.value : 0xDEADBEEFu, p1 ? p1->value.value : 0xDEADBEEFu);
        }
        return out;
    }
    std::vector<uint8_t> posted;
};

class Executor : public ::testing::Test {
protected:
    // The id goes both into the list entry and into the encoded request. The params point into
    // values, which therefore has to stay alive until request_blob returns.
    void queue(uint32_t id, const std::vector<_ECAT_VALUE>& values, const char* name = "Cmd") {
        std::vector<const _ECAT_VALUE*> params;
        for (const _ECAT_VALUE& v : values) params.push_back(&v);
        pipe.InputList().push_back({id, request_blob(name, id, params)});
    }
    // Takes pointers so that a test can pass nullptr to leave a parameter out of the request.
    void queue_raw(uint32_t id, const std::vector<const _ECAT_VALUE*>& params) {
        pipe.InputList().push_back({id, request_blob("Cmd", id, params)});
    }
    // Expects sender.responses to be empty on entry, so a test that calls this repeatedly clears
    // it first. EXPECT is used because a gtest ASSERT cannot be used in a function that returns a
    // value; the empty Response covers the failed case.
    Response run_one(uint32_t id, const std::vector<_ECAT_VALUE>& values) {
        queue(id, values);
        ex.AddRPCCommand(pipe);
        ex.Run(sender);
        EXPECT_EQ(sender.responses.size(), 1u);
        return sender.responses.empty() ? Response{} : sender.responses.back();
    }

    FakeBackend ex;
    CEcatPipe pipe{7};
    CapturingSender sender;
};

TEST_F(Executor, CodesWithoutCommandAreNotImplemented) {
    for (uint32_t code : {26u, 28u, 30u, 49u, 66u, 70u, 129u, 0x10000u}) {
        sender.responses.clear();
        // An unknown code still counts as an answered request: ret stays 0 and the error travels
        // in the result.
        const Response r = run_one(code, standard(code, 1, {}));
        EXPECT_EQ(r.ret, 0u) << code;
        EXPECT_EQ(r.result(), ECAT_E_NOTIMPL) << code;
    }
    EXPECT_TRUE(ex.calls().empty());
}

// Without an integer p0 and an out p1 the request fails as a whole, so the error is in ret and not
// in the result. This holds even when p1 itself is usable, as in the second and fourth cases.
TEST_F(Executor, UnusableCodeOrResultGivesMinusOne) {
    const _ECAT_VALUE code = in_int(8), handle_code = scalar(EVT_HANDLE, EVT_IOT_IN, 8);
    const _ECAT_VALUE result = out_int(0x8003), result_in = in_int(0x8003), master = scalar(EVT_HANDLE, EVT_IOT_IN, 1);
    const std::vector<std::vector<const _ECAT_VALUE*>> cases = {
        {&code},                             // p1 missing
        {&handle_code, &result, &master},    // p0 a HANDLE
        {&code, &result_in, &master},        // p1 not out
        {nullptr, &result, &master},         // p0 missing
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        queue_raw(static_cast<uint32_t>(i + 1), cases[i]);
        ex.AddRPCCommand(pipe);
        ex.Run(sender);
        // Responses are not cleared between cases, so case i is found at index i and the count
        // grows by one each round.
        ASSERT_EQ(sender.responses.size(), i + 1);
        EXPECT_EQ(sender.responses[i].ret, 0xFFFFFFFFu) << i;
    }
    EXPECT_EQ(sender.responses[0].custom.size(), 1u);  // p0 only
    EXPECT_EQ(sender.responses[2].custom.at(1).value, 0x8003u);  // nothing written
    EXPECT_TRUE(ex.calls().empty());
}

// Here p0 and p1 are valid, so a bad master handle in p2 is reported through the result while ret
// stays 0. The type must match exactly: EVT_HANDLE with an extra flag is refused. Code 0 is
// refused even with a well-formed handle.
TEST_F(Executor, MasterParameterRules) {
    struct Case {
        uint32_t code;
        bool has_p2;
        uint32_t iot;
        uint32_t type;
        uint32_t expected;
    } cases[] = {
        {8, false, 0, 0, ECAT_E_INVALIDARG},
        {8, true, EVT_IOT_OUT, EVT_HANDLE, ECAT_E_INVALIDARG},
        {8, true, EVT_IOT_IN, EVT_INT, ECAT_E_INVALIDARG},
        {8, true, EVT_IOT_IN, EVT_HANDLE | EVT_FLAG_REPLACEABLE, ECAT_E_INVALIDARG},
        {0, true, EVT_IOT_IN, EVT_HANDLE, ECAT_E_INVALIDARG},
        {60, false, 0, 0, ECAT_E_NOTIMPL},  // runs: the fake answers 0x8004
    };
    for (const Case& c : cases) {
        sender.responses.clear();
        // The result starts at 0x8003, which differs from the expected values, so a result left
        // unwritten would show up.
        const _ECAT_VALUE code = in_int(c.code), result = out_int(0x8003), p2 = scalar(c.type, c.iot, 1);
        const _ECAT_VALUE own = out_int(), own2 = out_int();
        if (c.code == 60) {
            // Code 60 takes no master; its own out parameters sit at p2 and p3, where the other
            // codes have the handle.
            queue_raw(1, {&code, &result, &own, &own2});
        } else {
            queue_raw(1, {&code, &result, c.has_p2 ? &p2 : nullptr});
        }
        ex.AddRPCCommand(pipe);
        ex.Run(sender);
        ASSERT_EQ(sender.responses.size(), 1u);
        EXPECT_EQ(sender.responses[0].ret, 0u) << c.code;
        EXPECT_EQ(sender.responses[0].result(), c.expected) << c.code;
    }
    // Calls accumulate over all six cases, so a single entry proves that the five refused ones
    // stopped before the backend.
    ASSERT_EQ(ex.calls().size(), 1u);
    EXPECT_EQ(ex.calls()[0].name, "GetMasterVersion");
}

// The callback is a plain function pointer without a context argument, so the code it saw is
// passed back through a global. Returning 0 refuses the command and 1 lets it through.
unsigned short g_seen = 0;
unsigned char refuse_all(unsigned short code) {
    g_seen = code;
    return 0;
}
unsigned char pass_all(unsigned short code) {
    g_seen = code;
    return 1;
}

TEST_F(Executor, FilterRefusalIsAFailureAndSeesTheLow16Bits) {
    ex.SetCommandCallback(&refuse_all);
    EXPECT_EQ(ex.GetCommandCallback(), &refuse_all);
    Response r = run_one(2, standard(2, 1, {}));
    EXPECT_EQ(r.result(), ECAT_E_FAIL);
    EXPECT_EQ(g_seen, 2);
    EXPECT_TRUE(ex.calls().empty());

    ex.SetCommandCallback(&pass_all);
    sender.responses.clear();
    // 0x10009 is cut to 9 for the filter, yet the result is not-implemented and no backend call is
    // made, so passing the filter does not turn it into command 9.
    r = run_one(3, standard(0x10009, 1, {}));
    EXPECT_EQ(g_seen, 9);
    EXPECT_EQ(r.result(), ECAT_E_NOTIMPL);
    EXPECT_TRUE(ex.calls().empty());
}

// A nonzero return from PreProcessCommand stops the command before it reaches the backend, and the
// client sees ECAT_E_FAIL as with a filter refusal.
class Vetoing : public FakeBackend {
public:
    uint32_t PreProcessCommand(CRPCCommand&) override { return 1; }
};

TEST(ExecutorVeto, PreProcessVetoGivesGeneralError) {
    Vetoing ex;
    CEcatPipe pipe{1};
    CapturingSender sender;
    const auto values = standard(2, 1, {});
    std::vector<const _ECAT_VALUE*> params;
    for (const auto& v : values) params.push_back(&v);
    pipe.InputList().push_back({5, request_blob("FreeMaster", 5, params)});
    ex.AddRPCCommand(pipe);
    ex.Run(sender);
    ASSERT_EQ(sender.responses.size(), 1u);
    EXPECT_EQ(sender.responses[0].result(), ECAT_E_FAIL);
    EXPECT_TRUE(ex.calls().empty());
}

TEST_F(Executor, RequestsRunInArrivalOrderAndKeepTheirIds) {
    // Id 12 carries code 19 between two requests with code 2, so a swapped order would show in the
    // recorded call names as well as in the ids.
    for (uint32_t id : {11u, 12u, 13u}) queue(id, standard(id == 12 ? 19 : 2, 1, {}));
    ex.AddRPCCommand(pipe);
    EXPECT_TRUE(pipe.InputList().empty());
    // Queued after the first transfer, to show that a later AddRPCCommand appends behind the three
    // requests still waiting.
    queue(14, standard(21, 1, {}));
    ex.AddRPCCommand(pipe);
    EXPECT_EQ(ex.QueuedCount(), 4u);
    for (int i = 0; i < 5; ++i) ex.Run(sender);  // the last finds the queue empty
    ASSERT_EQ(sender.responses.size(), 4u);
    const uint32_t ids[] = {11, 12, 13, 14};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sender.responses[i].id, ids[i]);
        EXPECT_EQ(sender.responses[i].channel, 7u);
    }
    const auto calls = ex.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].name, "FreeMaster");
    EXPECT_EQ(calls[1].name, "UpdateProcessImage");
    EXPECT_EQ(calls[3].name, "StopCyclicOperation");
}

TEST_F(Executor, RunOnAnEmptyQueueSendsNothing) {
    EXPECT_EQ(ex.Run(sender), 0);
    EXPECT_TRUE(sender.responses.empty());
}

TEST_F(Executor, ARequestBeyondTheConnectionsLimitIsAnsweredBusy) {
    PostCapture thread;
    pipe.SetSocketThread(&thread);
    ex.SetQueueLimit(2);
    for (uint32_t id = 1; id <= 3; ++id) queue(id, standard(2, 1, {}));
    ex.AddRPCCommand(pipe);
    EXPECT_EQ(ex.QueuedCount(), 2u);
    // The busy answer waits in the pipe until SendData posts it; extra rounds do no harm to the
    // count of one answer.
    for (int i = 0; i < 4; ++i) pipe.SendData(false);
    const auto answers = thread.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 0u);
    EXPECT_EQ(answers[0].second, ECAT_E_BUSY);
    // Room again once the queue drains.
    ex.Run(sender);
    // One Run took the queue from 2 to 1, so request 4 fits and brings it back to the limit of 2.
    queue(4, standard(2, 1, {}));
    ex.AddRPCCommand(pipe);
    EXPECT_EQ(ex.QueuedCount(), 2u);
    // The capture is a local and is destroyed before the fixture's pipe, so it is detached to
    // leave no dangling pointer behind.
    pipe.SetSocketThread(nullptr);
}

TEST_F(Executor, AMalformedRequestIsAnsweredAndNotExecuted) {
    PostCapture thread;
    pipe.SetSocketThread(&thread);
    queue(1, standard(2, 1, {}));
    // Cut the second request inside its last item.
    queue(2, standard(2, 1, {}));
    CEcatBlob* whole = pipe.InputList().back().blob;
    // The shortened blob is built from the size and data of the whole one, so it has to be created
    // before the delete. The list entry is then repointed, as its old blob is gone.
    CEcatBlob* cut = new CEcatBlob(_EVT_BLOB{whole->size() - 3, whole->data()});
    delete whole;
    pipe.InputList().back().blob = cut;
    queue(3, standard(4, 1, {}));
    ex.AddRPCCommand(pipe);
    for (int i = 0; i < 4; ++i) pipe.SendData(false);
    const auto answers = thread.answers();
    ASSERT_EQ(answers.size(), 1u);
    // The cut request gets ret 0xFFFFFFFF through the pipe, while its neighbours 1 and 3 are
    // queued and run normally.
    EXPECT_EQ(answers[0].first, 0xFFFFFFFFu);
    while (ex.QueuedCount() != 0) ex.Run(sender);
    ASSERT_EQ(sender.responses.size(), 2u);
    EXPECT_EQ(sender.responses[1].id, 3u);
    EXPECT_EQ(ex.calls().size(), 2u);
    pipe.SetSocketThread(nullptr);
}

TEST(AnalyseData, PrintsOnlyAtAnItemWithoutSize) {
    // The first item spans 24 bytes, so a length of 24 ends exactly on its boundary and prints
    // nothing. A length of 44 adds the 20 bytes of the second header, whose size of 0 gives the
    // walk no way to advance and triggers the dump.
    uint8_t payload[60] = {};
    _BLOBITEMHDR good{5, 1, 1, 0, 24};
    _BLOBITEMHDR bad{6, 2, 2, 0, 0};
    std::memcpy(payload, &good, sizeof good);
    std::memcpy(payload + 24, &bad, sizeof bad);
    ::testing::internal::CaptureStdout();
    analyseData(payload, 24, const_cast<char*>("ok"));
    analyseData(payload, 44, const_cast<char*>("tag"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string expected = std::string(65, '+') + "(length:0000002c,flag:tag)\r\n" +
                                 "[id:0x00000006, evt:0x00000002, iot:0x00000002, endian:0x00000000, size:0x00000000]\r\n" +
                                 "err size.\r\n" + std::string(65, '-') + "(length:0000002c,flag:tag)\r\n";
    EXPECT_EQ(out, expected);
    // A size beyond the payload ends the walk silently.
    _BLOBITEMHDR huge{5, 1, 1, 0, 0x7FFFFFFF};
    std::memcpy(payload, &huge, sizeof huge);
    ::testing::internal::CaptureStdout();
    analyseData(payload, sizeof payload, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace executor_test
}  // namespace
