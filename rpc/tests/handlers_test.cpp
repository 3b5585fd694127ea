/*
 * Sends requests one at a time to a fake back end and checks both sides: the native call it
 * recorded and the response the client would see. A request goes from the pipe to the executor,
 * and its answer lands in the capturing sender. Tests that need more than the fake's default
 * answer replace a function in ex.body. Handles travel as indices, so the indices registered in
 * SetUp stand for the native pointers in each request.
 */
#include <gtest/gtest.h>

#include "command_table.h"
#include "support/fake_backend.h"
#include "support/requests.h"

using namespace rpctest;
using ravn::rpc::CommandSpec;
using ravn::rpc::Dir;
using ravn::rpc::find_command;
using ravn::rpc::Width;

namespace {
namespace handlers_test {

// Only the addresses matter: they act as distinct native handles.
int g_master, g_object, g_command, g_request;

// GoogleTest builds a new fixture for each test, so registered handles, recorded calls and request
// ids do not carry over.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        master = ex.Handle2Index(&g_master, EcatObjectTypeMaster);
        object = ex.Handle2Index(&g_object, EcatObjectTypeDictionaryObject);
    }
    // Runs one request to its end and returns its response. The parameter list holds pointers into
    // values, so that vector must stay unchanged until the blob is built.
    Response call(const std::vector<_ECAT_VALUE>& values) {
        std::vector<const _ECAT_VALUE*> params;
        for (const _ECAT_VALUE& v : values) params.push_back(&v);
        pipe.InputList().push_back({++id, request_blob("Cmd", id, params)});
        ex.AddRPCCommand(pipe);
        // Cleared before Run so that the size check below counts this request's answer alone.
        sender.responses.clear();
        ex.Run(sender);
        EXPECT_EQ(sender.responses.size(), 1u);
        // EXPECT_EQ does not stop the function, so an empty list still needs a value to return.
        return sender.responses.empty() ? Response{} : sender.responses[0];
    }

    FakeBackend ex;
    CEcatPipe pipe{1};
    CapturingSender sender;
    uint32_t id = 0;
    uint32_t master = 0, object = 0;
};

// Gives the part of a 32-bit value that survives a parameter's width: 0x9ABCDEF0 becomes 0xF0 as
// U8 and 0xDEF0 as U16, and stays whole otherwise.
uint32_t narrow(uint32_t v, Width w) {
    switch (w) {
        case Width::U8: return v & 0xFFu;
        case Width::U16: return v & 0xFFFFu;
        default: return v;
    }
}

// Handlers whose back-end operation takes the row's parameters in order.
const uint32_t kInOrder[] = {2,  4,  6,  7,  8,  9,  10, 12, 18, 19,  21,  22,  29,  39,  51,  52,  53,  54,  55,
                             63, 71, 74, 75, 77, 78, 79, 81, 86, 90, 93, 95, 99, 100, 101, 107, 108, 114, 115};

// Builds each request from the table row itself, so a row's widths, directions and order are
// checked against the call that results.
TEST_F(Handlers, InOrderRowsNarrowInputsAndWriteEveryOutputLocal) {
    for (uint32_t code : kInOrder) {
        SCOPED_TRACE(code);
        const CommandSpec* row = find_command(code);
        // Must be an ASSERT, because row is dereferenced from here on.
        ASSERT_NE(row, nullptr);
        std::vector<_ECAT_VALUE> own;
        for (unsigned i = 0; i < row->count; ++i) {
            const auto& p = row->params[i];
            // Neighbouring parameters differ in every byte, 0x9ABCDEF0 then 0x9BBDDFF1, so swapped
            // arguments show up even after narrowing to 8 bits.
            uint32_t value = 0x9ABCDEF0u + i * 0x01010101u;
            // A handle parameter needs a registered index, or it would not resolve to g_object
            // below.
            if (p.width == Width::NAT) value = object;
            own.push_back(scalar(p.type, static_cast<uint32_t>(p.dir), value));
        }
        // Drops the previous row's call, so the count of one below holds for each code.
        ex.clear_calls();
        const Response r = call(standard(code, master, own));
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.result(), ECAT_E_NOTIMPL);  // the fake's answer, passed on
        const auto calls = ex.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, row->name);
        // The master comes first, so the row's parameter i is argument i + 1.
        ASSERT_EQ(calls[0].args.size(), row->count + 1u);
        EXPECT_EQ(calls[0].args[0], native_arg(&g_master));
        for (unsigned i = 0; i < row->count; ++i) {
            const auto& p = row->params[i];
            const uint64_t arg = calls[0].args[i + 1];
            if (p.width == Width::NAT) {
                EXPECT_EQ(arg, native_arg(&g_object));
            } else if (p.dir == Dir::IN) {
                EXPECT_EQ(arg, narrow(own[i].value, p.width)) << "p" << i + 3;
            } else {
                EXPECT_NE(arg, 0u);  // a local's address
                // An IO value comes back as its narrowed input. A pure output comes back as 0,
                // although the request carried a nonzero value in that place.
                const uint32_t expected = p.dir == Dir::IO ? narrow(own[i].value, p.width) : 0u;
                // Code, result and master take places 0 to 2 of the response, so the row's own
                // values begin at 3.
                EXPECT_EQ(r.custom.at(3 + i).value, expected) << "p" << i + 3;
                EXPECT_EQ(r.custom.at(3 + i).type, EVT_INT);
            }
        }
    }
}

TEST_F(Handlers, GetterOutputsComeFromTheBackEnd) {
    ex.body.GetMasterState = [](void*, uint8_t* state) {
        *state = 8;
        return ECAT_S_OK;
    };
    // Fills all four outputs and still reports a failure, to show that the two are independent.
    ex.body.GetFailedSlaveInitCmd = [](void*, uint16_t, uint8_t, uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d) {
        *a = 1, *b = 2, *c = 3, *d = 0xFFFF;
        return 0x8003u;
    };
    Response r = call(standard(8, master, {out_int(77)}));
    EXPECT_EQ(r.result(), 0u);
    // The 77 sent in the output's place has been replaced by the back end's 8.
    EXPECT_EQ(r.custom.at(3).value, 8u);
    // Outputs are written after a failure too.
    r = call(standard(115, master, {in_int(1), in_int(2), out_int(), out_int(), out_int(), out_int()}));
    EXPECT_EQ(r.result(), 0x8003u);
    // Two inputs take places 3 and 4, so the four outputs are at 5 to 8.
    EXPECT_EQ(r.custom.at(5).value, 1u);
    EXPECT_EQ(r.custom.at(8).value, 0xFFFFu);
}

// Each bad request must end in ECAT_E_INVALIDARG without reaching the back end.
TEST_F(Handlers, ParameterChecksRefuseBeforeTheCall) {
    const std::vector<std::vector<_ECAT_VALUE>> bad = {
        standard(8, master, {}),                                        // p3 missing
        standard(8, master, {in_int(0)}),                               // wrong direction
        standard(8, master, {scalar(EVT_UINT, EVT_IOT_OUT, 0)}),        // wrong type
        standard(8, master, {scalar(EVT_INT | 0x100, EVT_IOT_OUT, 0)}), // a flag fails the plain type
        standard(10, master, {in_int(1)}),                              // second parameter missing
        standard(33, master, {in_int(object)}),                         // INT where a HANDLE belongs
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        const Response r = call(bad[i]);
        EXPECT_EQ(r.result(), ECAT_E_INVALIDARG) << i;
    }
    // Checked once after the loop: a single recorded call from any of the requests would fail it.
    EXPECT_TRUE(ex.calls().empty());
    // Nothing written on a refusal.
    const Response r = call(standard(12, master, {out_int(5), in_int(6)}));
    EXPECT_EQ(r.custom.at(3).value, 5u);
}

// A master or object index that does not resolve is no refusal: the call is still made, with null
// in that handle's place.
TEST_F(Handlers, UnknownOrForeignIndexGivesANullHandle) {
    call(standard(2, 99, {}));
    call(standard(2, object, {}));  // an object's index where a master belongs
    call(standard(93, master, {scalar(EVT_HANDLE, EVT_IOT_IN, master), in_int(1)}));  // a master's as object
    const auto calls = ex.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args[0], 0u);
    EXPECT_EQ(calls[1].args[0], 0u);
    // Argument 0 is the valid master here; the unresolved object is argument 1.
    EXPECT_EQ(calls[2].args[1], 0u);
}

// Covers a call that gets an argument the client never sent, and a request that carries no master.
TEST_F(Handlers, SpecialRows) {
    call(standard(20, master, {in_int(1000), in_int(7)}));
    ex.body.GetMasterVersion = [](uint32_t* a, uint32_t* b) {
        *a = 0x00030001;
        *b = 42;
        return ECAT_S_OK;
    };
    // Built by hand because there is no master value: after code and result, the outputs start at
    // place 2 instead of 3.
    std::vector<_ECAT_VALUE> version{in_int(60), out_int(0x8003), out_int(), out_int()};
    const Response r = call(version);
    const auto calls = ex.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The client sent 1000 and 7; the last argument, 0xFFFFFFFF, is added on the server side.
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{native_arg(&g_master), 1000, 7, 0xFFFFFFFFu}));
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.custom.at(2).value, 0x00030001u);
    EXPECT_EQ(r.custom.at(3).value, 42u);
}

// A new handle is registered and its index returned only when the back end reports success.
TEST_F(Handlers, MakersRegisterOnlyOnSuccess) {
    int second_master;
    void* next = &second_master;
    ex.body.CreateMaster = [&](void** made) {
        *made = next;
        return ECAT_S_OK;
    };
    // With no master yet, its place is sent as an output and comes back holding the new index.
    Response r = call(standard(0, 0, {}, EVT_IOT_OUT));
    EXPECT_EQ(r.result(), 0u);
    const uint32_t made = r.custom.at(2).value;
    EXPECT_EQ(ex.Index2Handle(made, EcatObjectTypeMaster), &second_master);

    // Hands out a pointer and fails all the same, so a handler that looked only at the pointer
    // would register it.
    ex.body.SlaveODCreateObject = [](void*, uint16_t, uint16_t, void** o) {
        *o = &g_request;
        return 0x8003u;
    };
    r = call(standard(32, master, {in_int(1), in_int(0x1018), scalar(EVT_HANDLE, EVT_IOT_OUT, 0x55)}));
    EXPECT_EQ(r.result(), 0x8003u);
    EXPECT_EQ(r.custom.at(5).value, 0x55u);  // as the client sent it
    // Taken after the failed call, so the rise of one below belongs to the command alone.
    const int before = ex.Count();

    ex.body.EcatMasterCommandCreate = [](void*, uint32_t, uint8_t, uint16_t, uint32_t, void** c) {
        *c = &g_command;
        return ECAT_S_OK;
    };
    r = call(standard(121, master, {in_int(1), in_int(2), in_int(3), in_int(4), scalar(EVT_HANDLE, EVT_IOT_OUT, 0)}));
    // Four inputs take places 3 to 6, which puts the new handle at 7.
    const uint32_t command = r.custom.at(7).value;
    EXPECT_EQ(ex.Count(), before + 1);
    EXPECT_EQ(ex.Index2Handle(command, EcatObjectTypeMasterCommand), &g_command);
    EXPECT_EQ(ex.Index2Handle(command, EcatObjectTypeMaster), nullptr);
}

// A failed destroy must keep the index usable, since the native object still exists and the client
// may try again.
TEST_F(Handlers, BreakersReleaseOnlyOnSuccess) {
    ex.body.SlaveODDestroyObject = [](void*, void*) { return 0x8002u; };
    call(standard(33, master, {scalar(EVT_HANDLE, EVT_IOT_IN, object)}));
    EXPECT_EQ(ex.Index2Handle(object, EcatObjectTypeDictionaryObject), &g_object);
    ex.body.SlaveODDestroyObject = [](void*, void*) { return ECAT_S_OK; };
    call(standard(33, master, {scalar(EVT_HANDLE, EVT_IOT_IN, object)}));
    EXPECT_EQ(ex.Index2Handle(object, EcatObjectTypeDictionaryObject), nullptr);

    const uint32_t request = ex.Handle2Index(&g_request, EcatObjectTypeMailboxRequest);
    // Succeeds for g_request alone, so the result shows which pointer the handler resolved.
    ex.body.EcatMailboxDestroy = [](void*, void* r) { return r == &g_request ? ECAT_S_OK : 0x8002u; };
    // A dictionary object's index is no mailbox request.
    const uint32_t other = ex.Handle2Index(&g_object, EcatObjectTypeDictionaryObject);
    Response r = call(standard(128, master, {scalar(EVT_HANDLE, EVT_IOT_IN, other)}));
    // The index is valid but of another type, so g_request never reaches the fake and its failure
    // code comes back.
    EXPECT_EQ(r.result(), 0x8002u);
    r = call(standard(128, master, {scalar(EVT_HANDLE, EVT_IOT_IN, request)}));
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(ex.Index2Handle(request, EcatObjectTypeMailboxRequest), nullptr);
}

// The table holds every code that has a command, and no other.
TEST(CommandTable, CoversEveryCodeWithACommand) {
    unsigned rows = 0;
    for (uint32_t code = 0; code <= 128; ++code) {
        // Codes 0 to 128 make 129, less four single gaps and the five from 66 to 70, which leaves
        // 120.
        const bool gap = code == 26 || code == 28 || code == 30 || code == 49 || (code >= 66 && code <= 70);
        EXPECT_EQ(find_command(code) == nullptr, gap) << code;
        rows += !gap;
    }
    EXPECT_EQ(rows, 120u);
    // With 120 codes found above, an equal table size leaves no room for a duplicate row or a code
    // above 128.
    EXPECT_EQ(std::size(ravn::rpc::kCommands), 120u);
    EXPECT_STREQ(find_command(27)->client, "GetPIInputsSnapshot");
    EXPECT_STREQ(find_command(128)->client, "MailboxDestroy");
}

}  // namespace handlers_test
}  // namespace
