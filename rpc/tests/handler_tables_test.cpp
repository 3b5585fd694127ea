// The handlers of texts, arrays, slave lists, records and server buffers,
// one table per family: request values → native call → back-end outputs →
// response values; and every size rule answered 0x8002 with no call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_table.h"
#include "support/handler_fixture.h"

using namespace rpctest;

namespace {
namespace handler_tables_test {

// Adds nothing to the fixture; it only gives the tests below one suite name. gtest builds a new
// fixture object for each test, so a test installs the ex.body entries it needs before its first
// call.
class Tables : public HandlerFixture {};

// One request that must be refused. own starts at p3: p1 is the command code and p2 the master or
// the result, so own[0] is p3 and parameter n is own[n - 3].
struct BadRequest {
    const char* what;
    uint32_t code;
    std::vector<_ECAT_VALUE> own;
};

// Sends each row through call() and expects kInvalid, unchanged integer outputs and, after the
// last row, an empty call log in ex. No ex.body entry is installed, because no row may get as far
// as the back-end.
TEST_F(Tables, EverySizeRuleAndLimitIsRefusedBeforeAnyCall) {
    const auto I = [](uint32_t v) { return in_int(v); };
    // The 0x77 is a marker: the loop below compares integer outputs with what was sent, so a
    // handler that writes one before refusing is caught.
    const auto O = [] { return out_int(0x77); };
    const auto IO = [](uint32_t v) { return io_int(v); };
    const auto Bo = [&](size_t n) { return zeros(EVT_IOT_OUT, n); };
    const auto Bi = [&](size_t n) { return zeros(EVT_IOT_IN, n); };
    const auto Bio = [&](size_t n) { return zeros(EVT_IOT_INOUT, n); };
    // Counts in list entries of 2 bytes, so WB(1) is a list for one slave and WB(0) an empty one.
    const auto WB = [&](size_t units) { return array(EVT_WBLOB, EVT_IOT_IN, std::vector<uint8_t>(2 * units)); };
    // Counts in entries of 4 bytes, so DW(2) holds 8 bytes. The direction defaults to input and is
    // overridden where a row needs an output array.
    const auto DW = [&](size_t n, uint32_t iot = EVT_IOT_IN) { return array(EVT_DWBLOB, iot, std::vector<uint8_t>(4 * n)); };
    // Builds the fourteen parameters p3 to p16 of command 119 with everything in order except what
    // the arguments make short: cmd is p8, read p11, write p12 and data the byte count of p13. The
    // two 6-byte net ids are p4 and p6, which is why rows replace v[1] and v[3].
    const auto aoe = [&](uint32_t cmd, uint32_t read, uint32_t write, size_t data) {
        return std::vector<_ECAT_VALUE>{I(1), Bi(6), I(2), Bi(6), I(3), I(cmd), I(0), I(0), IO(read), I(write),
                                        Bio(data), O(), O(), I(100)};
    };
    const std::vector<uint8_t> one = telegram(0x40, 0x1001, 0x1018, 1);
    // p3 is the number of telegrams, p4 their handles, p5 the telegrams back to back and p6 their
    // sizes. p7 to p9 are buffers the server allocates, so they go out empty.
    const auto send = [&](uint32_t n, _ECAT_VALUE ids, std::vector<uint8_t> bytes, _ECAT_VALUE sizes) {
        return std::vector<_ECAT_VALUE>{I(n), ids, blob(EVT_IOT_IN, std::move(bytes)), sizes,
                                        filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC)};
    };
    // Here the sizes are p5, directly after the handles in p4, and there is no input blob. The
    // other arrays are allocated by the server.
    const auto receive = [&](uint32_t n, _ECAT_VALUE ids, _ECAT_VALUE sizes) {
        return std::vector<_ECAT_VALUE>{I(n), ids, sizes, filled(DW_ALLOC), filled(B_ALLOC), filled(DW_ALLOC),
                                        I(0), filled(DW_ALLOC)};
    };
    // Two whole telegrams in a row, so that the rows with n = 2 meet a p5 that is long enough and
    // fail on the short list instead.
    std::vector<uint8_t> two = one;
    two.insert(two.end(), one.begin(), one.end());
    std::vector<uint8_t> cut = one;
    cut[0] = 11;  // the telegram claims one byte more than p5 holds

    // Sizes sit just past a limit where they can: two frames of 74 bytes need 148 and get 147, two
    // slave records of 40 need 80 and get 79. The overflow rows pick counts whose 32-bit product
    // would fit: 8 x 0x20000001 wraps to 8, the size of that buffer, and 74 x 0x03759F23 wraps to
    // 30, below the 74 supplied. The log file length 0x10004 would pass as 4 if cut to 16 bits.
    // AoE read-write takes the larger of 4 and 8 against 7 bytes.
    const std::vector<BadRequest> rows = {
        {"statistics longer than the record", 5, {Bo(105)}},
        {"master diagnostics shorter than 118", 73, {Bo(117), I(0), WB(0), Bo(0)}},
        {"slave diagnostics short", 73, {Bo(118), I(2), WB(2), Bo(79)}},
        {"diagnostics list short", 73, {Bo(118), I(2), WB(1), Bo(80)}},
        {"emergency time p6 short", 82, {I(1), I(0), O(), Bo(7), Bo(8)}},
        {"emergency time p7 short", 82, {I(1), I(0), O(), Bo(8), Bo(7)}},
        {"FoE write past the data", 64, {I(1), Bi(4), IO(5)}},
        {"FoE read past the buffer", 65, {I(1), Bo(4), IO(5)}},
        {"force output: 9 bits need 2 bytes", 85, {I(0), Bi(1), I(9)}},
        {"force input: 64 bits need 8 bytes", 89, {I(0), Bi(7), I(64)}},
        {"done-write length past the data", 41, {Bi(3), I(4)}},
        {"outputs mask", 87, {Bio(3), IO(4)}},
        {"inputs mask", 91, {Bio(3), IO(4)}},
        {"share name", 97, {Bio(3), IO(4)}},
        {"current user", 105, {Bio(3), IO(4)}},
        {"logged file name", 106, {Bio(3), IO(4)}},
        {"master time", 98, {Bio(3), IO(4)}},
        {"config text", 80, {Bio(3), IO(4), I(0), Bio(1)}},
        {"project text", 84, {Bio(3), IO(4), I(0), Bio(1)}},
        {"config without the flag byte", 80, {Bio(3), IO(3), I(0), Bio(0)}},
        {"log file: all 32 bits count", 102, {Bio(8), IO(0x10004), I(0), Bio(1)}},
        {"CA value past the buffer", 94, {handle(object), I(0x1000), I(0), Bio(2), IO(3)}},
        {"CA prepare without its byte", 92, {handle(object), I(0x1000), Bio(0)}},
        {"lock name past the text", 103, {Bi(3), I(4)}},
        {"unlock password past the text", 104, {Bi(3), I(3), Bi(2), I(3)}},
        {"lock-ex user past the text", 113, {Bi(3), I(4), Bi(2), I(2)}},
        {"command data past the array", 124, {handle(0), Bi(3), I(4), I(0)}},
        {"commands past the indexes", 125, {DW(2), I(3)}},
        {"send: fewer handles than n", 126, send(2, DW(1), two, DW(2))},
        {"send: fewer sizes than n", 126, send(2, DW(2), two, DW(1))},
        {"send: telegram past p5", 126, send(1, DW(1), cut, DW(1))},
        {"send: data block past p5", 126, send(1, DW(1), one, list32({1}))},
        {"send: telegram header past p5", 126, send(1, DW(1), std::vector<uint8_t>(11), DW(1))},
        {"receive: fewer handles than n", 127, receive(2, DW(1), DW(2))},
        {"receive: fewer sizes than n", 127, receive(2, DW(2), DW(1))},
        {"AoE first net id short", 119, [&] { auto v = aoe(0, 0, 0, 0); v[1] = Bi(5); return v; }()},
        {"AoE second net id short", 119, [&] { auto v = aoe(0, 0, 0, 0); v[3] = Bi(5); return v; }()},
        {"AoE read: read length", 119, aoe(2, 8, 0, 7)},
        {"AoE write: write length", 119, aoe(3, 0, 8, 7)},
        {"AoE write control: write length", 119, aoe(5, 0, 8, 7)},
        {"AoE read-write: the larger", 119, aoe(9, 4, 8, 7)},
        {"trigger value longer than 8", 111, {I(1), I(0), I(0), I(0), I(0), I(0), I(0), I(0), I(0), Bi(9)}},
        {"slave states list short", 11, {I(2), WB(1), Bo(2)}},
        {"slave states out short", 37, {I(2), WB(2), Bo(1)}},
        {"inputs past the buffer", 13, {I(0), Bo(3), I(4)}},
        {"outputs: width of p5 is 16 bits", 15, {I(0), Bo(3), I(0x10004)}},
        {"set outputs data short", 16, {I(0), Bi(3), Bi(4), I(4)}},
        {"set outputs mask short", 16, {I(0), Bi(4), Bi(3), I(4)}},
        {"input variable 3 bytes", 14, {I(0), I(8), Bo(3)}},
        {"output variable 3 bytes", 17, {I(0), I(8), Bo(3)}},
        {"SII content short", 23, {I(1), WB(1), Bo(127)}},
        {"EEPROM read n x 0xFFF8", 24, {I(2), WB(2), I(0), I(0xFFFFFFF8), Bo(16)}},
        {"EEPROM write short", 46, {I(2), WB(2), I(0), I(4), Bi(7)}},
        {"EEPROM read by address short", 47, {I(2), WB(2), I(0), I(4), Bo(7)}},
        {"EEPROM write by address short", 50, {I(2), WB(2), I(0), I(4), Bi(7)}},
        {"memory read short", 57, {I(1), WB(1), I(0), I(4), Bo(3)}},
        {"memory write short", 58, {I(1), WB(1), I(0), I(4), Bi(3)}},
        {"memory write list short", 58, {I(2), WB(1), I(0), I(0), Bi(0)}},
        {"checksum list short", 59, {I(3), WB(2)}},
        {"DL status short", 25, {I(2), WB(2), Bo(3)}},
        {"DL status by address short", 48, {I(2), WB(2), Bo(3)}},
        {"active positions short", 61, {I(2), WB(2), array(EVT_WBLOB, EVT_IOT_OUT, std::vector<uint8_t>(3))}},
        {"PI snapshot short", 27, {I(0), I(0), I(0), I(0), I(2), array(EVT_DWBLOB, EVT_IOT_INOUT, std::vector<uint8_t>(7))}},
        {"PI snapshot 8n past 32 bits", 72,
         {I(0), I(0), I(0), I(0), I(0x20000001), array(EVT_BLOB64, EVT_IOT_OUT, std::vector<uint8_t>(8))}},
        {"CoE data short", 31, {I(1), I(0x1018), I(1), I(2), I(100), IO(5), Bio(4)}},
        {"SoE data short", 112, {I(1), I(0), I(0), IO(0), IO(0), IO(0), I(100), IO(5), Bio(4)}},
        {"diagnostic states p6 short", 42, {O(), I(2), WB(2), DW(1, EVT_IOT_OUT), Bo(32)}},
        {"diagnostic states p7 short", 42, {O(), I(2), WB(2), DW(2, EVT_IOT_OUT), Bo(31)}},
        {"last error text short", 56, {O(), O(), Bo(3), I(4), O()}},
        {"frames short", 76, {I(2), O(), Bo(147)}},
        {"frames 74n past 32 bits", 76, {I(0x03759F23), O(), Bo(74)}},
        {"driver files by path", 62, {I(0xFFF0), text("/etc/passwd"), I(0), I(0)}},
        {"driver files without a name", 62, {I(0xFFFF), text(nullptr), I(0), I(0)}},
        {"CA value longer than 16 bits", 96, {handle(object), I(0), I(0), Bi(0x10000)}},
    };
    for (const BadRequest& row : rows) {
        // Names the row in a failure message; the expectations alone would not tell which of the
        // requests went wrong.
        SCOPED_TRACE(row.what);
        const Response r = call(row.code, row.own);
        EXPECT_EQ(r.result(), kInvalid);
        // custom is keyed by parameter number. p1 and p2 are skipped because own starts at p3, the
        // mask strips the flag bits from the type, and pure inputs are left out since there is
        // nothing a handler could have written to them.
        for (const auto& [n, value] : r.custom) {
            if (n >= 3 && (value.type & EVT_TYPE_MASK) == EVT_INT && row.own[n - 3].iot != EVT_IOT_IN) {
                EXPECT_EQ(value.value, row.own[n - 3].value) << "p" << n << " written";
            }
        }
    }
    // Checked once after the loop: a single call from any row leaves an entry here.
    EXPECT_TRUE(ex.calls().empty());
}

// Lowers the response limit to 4096 bytes and asks for buffers the server would have to allocate.
// The refusals come first, so that the one accepted request at the end can be recognised by a call
// count of exactly 1.
TEST_F(Tables, ServerAllocatedOutputsStayWithinTheMessageLimit) {
    ex.SetResponseLimit(4096);
    // The limit applies to the sum of the buffers: 400 connections need 3 x 4 x 400 = 4800 bytes,
    // although one list of 1600 would fit. With 0x40000001 connections, 4c wraps to 4 in 32 bits,
    // so the product has to be formed in a wider type.
    const std::vector<BadRequest> rows = {
        {"connections 3 x 4c", 120, {in_int(0), filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC), io_int(400)}},
        {"connections 4c past 32 bits", 120,
         {in_int(0), filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC), io_int(0x40000001)}},
        {"command data", 123, {handle(0), filled(B_ALLOC), io_int(5000), in_int(0)}},
        {"send: 3 x 4n", 126,
         {in_int(400), list32({}), blob(EVT_IOT_IN, {}), list32({}), filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC)}},
    };
    for (const BadRequest& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(call(row.code, row.own).result(), kInvalid);
    }
    EXPECT_TRUE(ex.calls().empty());
    // Within the limit the buffers are made and the call goes out.
    ex.answer_with_pattern = true;
    // 3 x 4 x 100 = 1200 bytes stay below 4096. No body is installed for this command; the pattern
    // mode set above lets ex answer it.
    const Response r = call(120, {in_int(7), filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC), io_int(100)});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(ex.calls().size(), 1u);
}

// Covers narrow texts, wide texts, driver names, file names and user names with explicit lengths.
// The GetDriver body stays installed after it is set, and both command 3 and command 44 depend on
// it.
TEST_F(Tables, Texts) {
    std::string seen;
    ex.body.LoadConfigFromString = [&](void* m, const char* text, uint32_t length, uint8_t a, uint8_t b, uint8_t c,
                                       uint32_t* v) {
        EXPECT_EQ(m, &master_object);
        // Takes the text by its length and not up to a terminator, so the comparison with eni
        // below also checks the length passed.
        seen.assign(text, length);
        // The three parameters are cut to their low byte: 0x1234 gives 0x34, 0x112 gives 0x12 and
        // 0xFF stays as it is.
        EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{0x34, 0x12, 0xFF}));
        EXPECT_EQ(*v, 0x12345678u);
        *v = 99;
        // A failing result on purpose: p7 must still come back as 99, so outputs travel whatever
        // the back-end returns.
        return 0x8003u;
    };
    const std::string eni = "<EtherCATConfig/>";
    Response r = call(1, {blob(EVT_IOT_IN, {eni.begin(), eni.end()}), in_int(0x1234), in_int(0x112), in_int(0xFF),
                          io_int(0x12345678)});
    EXPECT_EQ(seen, eni);
    EXPECT_EQ(r.result(), 0x8003u);
    EXPECT_EQ(r.custom.at(7).value, 99u);

    // The driver named by p5 is the back-end's; texts arrive as aligned copies.
    int driver_record = 0;
    // Serves only as a recognisable address. The test compares the pointer and does not read
    // through it, so an int can stand behind it.
    auto* driver = reinterpret_cast<tagEcatDriver*>(&driver_record);
    std::vector<std::string> drivers;
    ex.body.GetDriver = [&](const char* name, tagEcatDriver** d) {
        drivers.push_back(name != nullptr ? name : "(null)");
        // The null check has to come first, because building a std::string from a null pointer is
        // undefined.
        if (name == nullptr || std::string(name) != "korax") return false;
        *d = driver;
        return true;
    };
    std::u16string adapter, second;
    ex.body.ConnectMaster = [&](void*, uint32_t a, const char16_t* b, const char16_t* c, tagEcatDriver* d) {
        EXPECT_EQ(a, 3u);
        // A wide text can lie at an odd offset inside a message, and reading char16_t there would
        // be misaligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(char16_t), 0u);
        adapter = b;
        // A null wide text reaches the back-end as null and does not turn into an empty string.
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(d, driver);
        return ECAT_S_OK;
    };
    _ECAT_VALUE wide = scalar(EVT_WSTR, EVT_IOT_IN, 0);
    // wstr only points at this array, so it must stay in scope until the last call that uses wide.
    char16_t name[] = u"eth1";
    wide.wstr = name;
    _ECAT_VALUE none = scalar(EVT_WSTR, EVT_IOT_IN, 0);
    none.wstr = nullptr;
    EXPECT_EQ(call(3, {in_int(3), wide, text("korax"), none}).result(), 0u);
    EXPECT_EQ(adapter, u"eth1");
    // GetDriver knows only "korax"; for another name the handler itself answers kInvalid and does
    // not go on to ConnectMaster.
    EXPECT_EQ(call(3, {in_int(3), wide, text("other"), none}).result(), kInvalid);

    ex.body.DriverIsAvailable = [&](tagEcatDriver* d, uint8_t* available) {
        EXPECT_EQ(d, driver);
        *available = 1;
        return ECAT_S_OK;
    };
    std::vector<_ECAT_VALUE> own44{text("korax"), out_int()};
    // Uses send() with p1 and p2 written out, as p2 here carries the result and no master handle.
    // It starts as 0x8003, so a result of 0 or 0x8002 must have been set by the server.
    r = send({in_int(44), out_int(0x8003), own44[0], own44[1]});
    EXPECT_EQ(r.custom.at(3).value, 1u);
    r = send({in_int(44), out_int(0x8003), text("none"), out_int(5)});
    EXPECT_EQ(r.result(), kInvalid);
    // The refused request gives p4's neighbour p3...
    EXPECT_EQ(r.custom.at(3).value, 5u);

    std::vector<std::string> opened;
    ex.body.FoEOpen = [&](void*, uint16_t slave, const char* file, uint32_t password, uint16_t mode) {
        // Joins slave, file, password and mode into one string, so that each opened file can be
        // compared in a single step and in order.
        opened.push_back(std::to_string(slave) + " " + file + " " + std::to_string(password) + " " + std::to_string(mode));
        return ECAT_S_OK;
    };
    // 0xFFF3 is 65523 in decimal. The first test has a path refused at 0xFFF0; a bare name in the
    // same region goes through.
    EXPECT_EQ(call(62, {in_int(0xFFF3), text("wireshark"), in_int(0), in_int(1)}).result(), 0u);
    // Slave and mode are cut to 16 bits, so 0x10002 becomes 2, while the password keeps all 32
    // bits: 0xDEADBEEF is 3735928559. For an ordinary slave the file name is passed on unchanged,
    // path included.
    EXPECT_EQ(call(62, {in_int(0x10002), text("../any/file"), in_int(0xDEADBEEF), in_int(0x10002)}).result(), 0u);
    EXPECT_EQ(opened, (std::vector<std::string>{"65523 wireshark 0 1", "2 ../any/file 3735928559 2"}));

    std::vector<std::string> locks;
    // Shared by the three lock bodies. A null password is logged as "-", which keeps a lock
    // without a password apart from one with an empty password.
    const auto record = [&](const char* user, uint16_t ul, const char* pass, uint16_t pl) {
        locks.push_back(std::string(user, ul) + "/" + (pass ? std::string(pass, pl) : "-"));
        return ECAT_S_OK;
    };
    ex.body.LockMaster = [&](void*, char* user, uint16_t n) { return record(user, n, nullptr, 0); };
    ex.body.LockMasterEx = [&](void*, char* u, uint16_t ul, char* p, uint16_t pl) { return record(u, ul, p, pl); };
    ex.body.UnLockMaster = [&](void*, char* u, uint16_t ul, char* p, uint16_t pl) { return record(u, ul, p, pl); };
    // Only 3 of the 4 bytes count, so the user is "ann".
    call(103, {blob(EVT_IOT_IN, {'a', 'n', 'n', 'a'}), in_int(3)});
    call(113, {blob(EVT_IOT_IN, {'b', 'o'}), in_int(2), blob(EVT_IOT_IN, {'p', 'w'}), in_int(2)});
    // The length 0x10002 is cut to 16 bits before it is checked against the text, so 2 bytes are
    // enough.
    call(104, {blob(EVT_IOT_IN, {'b', 'o'}), in_int(0x10002), blob(EVT_IOT_IN, {'p'}), in_int(1)});
    EXPECT_EQ(locks, (std::vector<std::string>{"ann/-", "bo/pw", "bo/p"}));
}

// Offsets, bit counts and lengths are sent with bits set above their native width to show the cut,
// and buffers are sent longer than needed to show that the bytes past the length stay as they
// were.
TEST_F(Tables, ProcessImage) {
    ex.body.GetInputs = [](void*, uint16_t offset, uint8_t* data, uint16_t length) {
        for (uint16_t i = 0; i < length; ++i) data[i] = uint8_t(offset + i);
        return ECAT_S_OK;
    };
    // The offset becomes 0x10 and the length 4, so the body writes 0x10 to 0x13 and the last two
    // of the 6 bytes remain 0.
    Response r = call(13, {in_int(0x10010), zeros(EVT_IOT_OUT, 6), in_int(0x10004)});
    EXPECT_EQ(r.bytes.at(4), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0, 0}));

    std::vector<uint8_t> written;
    ex.body.SetOutputs = [&](void*, uint16_t, const uint8_t* data, const uint8_t* mask, uint16_t length) {
        // Combining data and mask shows both arrays in one vector: 0xFF & 0x0F is 0x0F and 0xF0 &
        // 0xFF is 0xF0.
        for (uint16_t i = 0; i < length; ++i) written.push_back(data[i] & mask[i]);
        return ECAT_S_OK;
    };
    call(16, {in_int(0), blob(EVT_IOT_IN, {0xFF, 0xF0}), blob(EVT_IOT_IN, {0x0F, 0xFF}), in_int(2)});
    EXPECT_EQ(written, (std::vector<uint8_t>{0x0F, 0xF0}));

    // The variable travels least significant byte first, both ways.
    ex.body.GetOutputVariable = [](void*, uint16_t bits, uint16_t offset, uint32_t* v) {
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(offset, 0x20);
        // The caller's bytes 1, 2, 3, 4 are loaded into the variable before the call, although the
        // parameter is an output.
        EXPECT_EQ(*v, 0x04030201u);
        *v = 0xA1B2C3D4u;
        return ECAT_S_OK;
    };
    r = call(17, {in_int(0x10010), in_int(0x20), blob(EVT_IOT_OUT, {1, 2, 3, 4, 5})});
    // Four bytes are replaced, and the fifth keeps its 5 because the variable is always 4 bytes
    // wide.
    EXPECT_EQ(r.bytes.at(5), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 5}));

    // From 0x12345678 the first argument keeps the low 8 bits, 0x78, and the fourth the low 16
    // bits, 0x5678.
    ex.body.GetPISnapshot = [](void*, uint8_t a, uint32_t, uint32_t, uint16_t d, uint32_t n, uint32_t* values) {
        EXPECT_EQ(a, 0x78);
        EXPECT_EQ(d, 0x5678);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(values[i], 0u);  // a zeroed buffer of the handler's
            values[i] = 0x100 + i;
        }
        return ECAT_S_OK;
    };
    r = call(27, {in_int(0x12345678), in_int(1), in_int(2), in_int(0x12345678), in_int(2),
                  array(EVT_DWBLOB, EVT_IOT_INOUT, le32({9, 9, 9}))});
    // Two values are copied back as 8 bytes, so the third entry of the caller's array is still 9.
    EXPECT_EQ(r.bytes.at(8), le32({0x100, 0x101, 9}));

    ex.body.ForceInputVariable = [](void*, uint16_t offset, uint8_t* value, uint16_t bits) {
        EXPECT_EQ(offset, 3);
        EXPECT_EQ(bits, 9);
        // The ninth bit lies in the second byte, so both bytes have to reach the back-end.
        EXPECT_EQ(value[1], 0x01);
        return ECAT_S_OK;
    };
    EXPECT_EQ(call(89, {in_int(3), blob(EVT_IOT_IN, {0xFF, 0x01}), in_int(9)}).result(), 0u);

    ex.body.GetInputsMask = [](void*, uint8_t* data, uint16_t* size) {
        // The size is the caller's p4 and not the 3 bytes of the buffer; the body then lowers it
        // to 1, which must come back in p4.
        EXPECT_EQ(*size, 2);
        data[0] = 0x5A;
        *size = 1;
        return ECAT_S_OK;
    };
    r = call(91, {zeros(EVT_IOT_INOUT, 3), io_int(2)});
    EXPECT_EQ(r.custom.at(4).value, 1u);
    EXPECT_EQ(r.bytes.at(3)[0], 0x5A);

    ex.body.DoneWriteOutputs = [](void*, uint8_t* data, uint16_t size) {
        EXPECT_EQ(size, 2);
        EXPECT_EQ(data[1], 7);
        return ECAT_S_OK;
    };
    EXPECT_EQ(call(41, {blob(EVT_IOT_IN, {6, 7, 8}), in_int(2)}).result(), 0u);
}

// The bodies receive their slave list through take(), which checks its alignment and saves its
// contents. Each command is also given a result buffer that shows how much is copied back.
TEST_F(Tables, SlaveListsArePrivateCopies) {
    std::vector<uint16_t> slaves;
    uint16_t* copy = nullptr;
    // Copies the entries into slaves during the call, because the handler's list need not outlive
    // it. assign() replaces the entries of the call before, so an expectation on slaves refers to
    // the latest call only.
    const auto take = [&](uint16_t n, uint16_t* list) {
        copy = list;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % alignof(uint16_t), 0u);
        slaves.assign(list, list + n);
    };
    ex.body.ReadEEPROM = [&](void*, uint16_t n, uint16_t* list, uint16_t address, uint16_t bytes, uint8_t* data) {
        take(n, list);
        EXPECT_EQ(address, 0x0A);
        for (int i = 0; i < n * bytes; ++i) data[i] = uint8_t(0xE0 + i);
        return ECAT_S_OK;
    };
    // n, address and bytes are cut to 2, 0x0A and 2. That makes 2 x 2 = 4 bytes of data, and the
    // fifth byte of p7 stays 0.
    Response r = call(24, {in_int(0x10002), list16({5, 7}), in_int(0x1000A), in_int(0x10002), zeros(EVT_IOT_OUT, 5)});
    EXPECT_EQ(slaves, (std::vector<uint16_t>{5, 7}));
    EXPECT_EQ(r.bytes.at(7), (std::vector<uint8_t>{0xE0, 0xE1, 0xE2, 0xE3, 0}));

    // WriteMemory hands the (possibly changed) list back in p4.
    ex.body.WriteMemory = [&](void*, uint16_t n, uint16_t* list, uint16_t, uint16_t bytes, uint8_t* data) {
        take(n, list);
        EXPECT_EQ(bytes, 1);
        EXPECT_EQ(data[1], 0x22);
        // Changes the handler's copy; the caller sees 0x99 only if that copy is written back to
        // p4.
        list[1] = 0x99;
        return ECAT_S_OK;
    };
    r = call(58, {in_int(2), list16({1, 2}), in_int(0x120), in_int(1), blob(EVT_IOT_IN, {0x11, 0x22})});
    EXPECT_EQ(r.bytes.at(4), le16({1, 0x99}));

    ex.body.GetDLStatusByFixAddress = [&](void*, uint16_t n, uint16_t* list, _ECAT_REG_DL_STATUS* status) {
        take(n, list);
        for (int i = 0; i < n; ++i) {
            // The status array must be zeroed before the call, so an entry the back-end leaves
            // alone reads as 0.
            EXPECT_EQ(status[i].value, 0);
            status[i].value = uint16_t(0x0530 + i);
        }
        return 0x8003u;
    };
    r = call(48, {in_int(2), list16({0x1001, 0x1002}), zeros(EVT_IOT_OUT, 6)});
    EXPECT_EQ(r.result(), 0x8003u);
    EXPECT_EQ(slaves, (std::vector<uint16_t>{0x1001, 0x1002}));
    // The statuses 0x0530 and 0x0531 travel low byte first. They come back although the result was
    // 0x8003, and the two spare bytes stay 0.
    EXPECT_EQ(r.bytes.at(5), (std::vector<uint8_t>{0x30, 0x05, 0x31, 0x05, 0, 0}));

    ex.body.SSGetSIIContent = [&](void*, uint16_t n, uint16_t* list, _ECAT_SII_CONTENT* sii) {
        take(n, list);
        // Writes the last of the 128 bytes, so a record that was copied short would show.
        sii[0].bytes[127] = 0x7F;
        return ECAT_S_OK;
    };
    r = call(23, {in_int(1), list16({4}), zeros(EVT_IOT_OUT, 128)});
    EXPECT_EQ(r.bytes.at(5)[127], 0x7F);

    ex.body.GetDiagnosticStates = [&](void*, uint32_t* word, uint16_t n, uint16_t* list, uint32_t* states,
                                      _ECAT_SII_CONST_CONTENT_SHORT* ids) {
        take(n, list);
        *word = 0x42;
        states[0] = 0x0801;
        ids[0].serialNumber = 0x55;
        return ECAT_S_OK;
    };
    r = call(42, {out_int(), in_int(1), list16({3}), array(EVT_DWBLOB, EVT_IOT_OUT, std::vector<uint8_t>(4)),
                  zeros(EVT_IOT_OUT, 16)});
    EXPECT_EQ(r.custom.at(3).value, 0x42u);
    EXPECT_EQ(r.bytes.at(6), le32({0x0801}));
    EXPECT_EQ(get32(r.bytes.at(7), 3), 0x55u);

    ex.body.UpdateChecksum = [&](void*, uint16_t n, uint16_t* list) {
        take(n, list);
        return ECAT_S_OK;
    };
    call(59, {in_int(0), list16({})});
    // The previous call left {3} in slaves, so an empty vector proves that the body ran and was
    // given a count of 0.
    EXPECT_TRUE(slaves.empty());
    EXPECT_NE(copy, nullptr);  // a list of none is still a usable pointer
}

// Fills native records in the bodies and checks single bytes of the reply, which pins both the
// field offsets and the low-byte-first order.
TEST_F(Tables, RecordsMovedWhole) {
    ex.body.GetStatistics = [](void*, tagEcatStatistics* s) {
        s->framesPerSecond = 1000;
        s->txPackets = 0x01020304;
        return ECAT_S_OK;
    };
    // Only as much of the record as p3 holds.
    Response r = call(5, {zeros(EVT_IOT_OUT, 10)});
    // 1000 is 0x03E8, sent as E8 03. txPackets starts at offset 8, so only its two low bytes, 4
    // and 3, fit into the 10 bytes of p3.
    EXPECT_EQ(r.bytes.at(3), (std::vector<uint8_t>{0xE8, 0x03, 0, 0, 0, 0, 0, 0, 4, 3}));

    ex.body.GetDiagnostics = [](void*, _ECAT_MASTER_DIAGNOSTIC_INFO* info, uint16_t n, uint16_t*,
                                _ECAT_SLAVE_DIAGNOSTIC_INFO* slaves) {
        info->lineState = 0x0102;
        info->reserved112 = 0xA0B0C0D0;
        // Writes to the last slave's record, so the checks below depend on the record size as well
        // as on the field offsets.
        slaves[n - 1].flags = 4;
        slaves[n - 1].pdiErrors = 9;
        return 0x8008u;
    };
    // Copied whatever the result; the master record is zeroed first.
    r = call(73, {blob(EVT_IOT_OUT, std::vector<uint8_t>(120, 0xEE)), in_int(2), list16({1, 2}),
                  zeros(EVT_IOT_OUT, 80)});
    EXPECT_EQ(r.result(), 0x8008u);
    const std::vector<uint8_t>& info = r.bytes.at(3);
    EXPECT_EQ(info[4], 0x02);
    // The request held 0xEE here and the body did not touch this byte, so the 0 comes from the
    // cleared record.
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(get32(std::vector<uint8_t>(info.begin() + 112, info.end()), 0), 0xA0B0C0D0u);
    EXPECT_EQ(info[118], 0xEE);  // past the record: untouched
    // A slave record is 40 bytes long, so byte 40 is the first of the second record, and byte 77
    // is its offset 37.
    EXPECT_EQ(r.bytes.at(6)[40], 4);
    EXPECT_EQ(r.bytes.at(6)[77], 9);

    ex.body.GetLastFrames = [](void*, uint32_t n, uint32_t* count, _ECAT_FRAME_INFO* frames) {
        EXPECT_EQ(n, 3u);
        frames[1].sendFinished = 0x1122334455667788ull;
        *count = 2;
        return ECAT_S_OK;
    };
    r = call(76, {in_int(3), out_int(), zeros(EVT_IOT_OUT, 222)});
    EXPECT_EQ(r.custom.at(4).value, 2u);
    // The second frame starts at byte 74 and sendFinished lies 66 bytes into it; the low byte 0x88
    // comes first. Padding in the native struct would move both numbers.
    EXPECT_EQ(r.bytes.at(5)[74 + 66], 0x88);

    ex.body.GetMasterTime = [](void*, uint8_t* data, uint16_t* size) {
        data[0] = 1;
        *size = 4;
        return ECAT_S_OK;
    };
    r = call(98, {zeros(EVT_IOT_INOUT, 8), io_int(8)});
    EXPECT_EQ(r.custom.at(4).value, 4u);
    EXPECT_EQ(r.bytes.at(3)[0], 1);  // one byte order: unchanged
}

// For text and data buffers the limit passed to the back-end comes from a size parameter, from the
// buffer's own length or from the smaller of the two, depending on the command.
TEST_F(Tables, CallerBuffers) {
    ex.body.GetLastError = [](void*, uint16_t* a, uint16_t* b, char* text, uint32_t size, uint32_t* c) {
        // The limit is the 6 from p6 and not the 8 bytes of p5. "oops" with its terminator takes
        // 5.
        EXPECT_EQ(size, 6u);
        std::strcpy(text, "oops");
        *a = 1, *b = 2, *c = 3;
        return ECAT_S_OK;
    };
    Response r = call(56, {out_int(), out_int(), zeros(EVT_IOT_OUT, 8), in_int(6), out_int()});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.at(5).data())), "oops");
    EXPECT_EQ(r.custom.at(7).value, 3u);

    // All 32 bits of the log file's length go to the back-end and back.
    ex.body.DownloadLogFileAsByteArray = [](void*, uint8_t*, uint32_t* length, uint32_t offset, uint8_t* flag) {
        // Cut to 16 bits, 0x10000 would be 0, so this value shows that the length is passed in
        // full.
        EXPECT_EQ(*length, 0x10000u);
        EXPECT_EQ(offset, 0xFFFFFFFFu);
        *flag = 1;
        *length = 0x12345;
        return ECAT_S_OK;
    };
    r = call(102, {zeros(EVT_IOT_INOUT, 0x10000), io_int(0x10000), in_int(0xFFFFFFFF), zeros(EVT_IOT_INOUT, 1)});
    // The reported length is larger than the buffer of 0x10000 bytes and is returned as it is,
    // without being capped.
    EXPECT_EQ(r.custom.at(4).value, 0x12345u);
    EXPECT_EQ(r.bytes.at(6)[0], 1);

    ex.body.MasterAbout = [](void*, char*, uint32_t* size) {
        const uint32_t limit = *size;
        *size = limit + 1000;
        return ECAT_S_OK;
    };
    r = call(117, {zeros(EVT_IOT_INOUT, 16), out_int(100)});
    EXPECT_EQ(r.custom.at(4).value, 1016u);  // the limit was the capacity, 16
    // Here the caller's 5 is below the capacity of 16 and is used as the limit.
    r = call(117, {zeros(EVT_IOT_INOUT, 16), out_int(5)});
    EXPECT_EQ(r.custom.at(4).value, 1005u);

    // The request has no size parameter, so 12 can only be the length of p3.
    ex.body.GetProcessTasksList = [](void*, char*, uint32_t size) { return size == 12 ? ECAT_S_OK : 0x8003u; };
    EXPECT_EQ(call(116, {zeros(EVT_IOT_INOUT, 12)}).result(), 0u);

    // A short trigger value is zero-extended: the logger reads 8 bytes.
    std::vector<uint8_t> trigger;
    ex.body.StartDataLoggingEx = [&](void*, uint8_t a, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t f, uint8_t,
                                     uint32_t, uint8_t i, uint8_t* data) {
        EXPECT_EQ(a, 0x01);
        EXPECT_EQ(f, 0x02);
        EXPECT_EQ(i, 0x03);
        // Reads 8 bytes although the caller sent 2; the handler must therefore pass a buffer of
        // its own that is at least 8 long.
        trigger.assign(data, data + 8);
        return ECAT_S_OK;
    };
    call(111, {in_int(0x101), in_int(0), in_int(0), in_int(0), in_int(0), in_int(0x102), in_int(0), in_int(0),
               in_int(0x103), blob(EVT_IOT_IN, {0xAA, 0xBB})});
    EXPECT_EQ(trigger, (std::vector<uint8_t>{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));

    ex.body.GetSlaveNextEmgMessage = [](void*, uint16_t, uint8_t, uint16_t* a, uint64_t* t1, uint64_t* t2) {
        *a = 0x8130;
        *t1 = 0x0807060504030201ull;
        *t2 = 7;
        return ECAT_S_OK;
    };
    r = call(82, {in_int(1), in_int(1), out_int(), zeros(EVT_IOT_OUT, 10), zeros(EVT_IOT_OUT, 8)});
    EXPECT_EQ(r.custom.at(5).value, 0x8130u);
    // p6 offered 10 bytes, yet the reply holds exactly the 8 of the time, low byte first.
    EXPECT_EQ(r.bytes.at(6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.bytes.at(7)[0], 7);
}

// Covers arrays whose length is known only after the call. Some bodies allocate them with
// EcatRPCMalloc and hand over the pointer; for the connection lists the handler allocates before
// the call.
TEST_F(Tables, DictionaryAndServerFilledArrays) {
    ex.body.SlaveODGetObjectIndexes = [&](void*, void* o, uint16_t** list, uint16_t* count) {
        EXPECT_EQ(o, &dictionary_object);
        EXPECT_EQ(*count, 9);
        *list = static_cast<uint16_t*>(EcatRPCMalloc(6));
        (*list)[0] = 0x1000, (*list)[1] = 0x1018, (*list)[2] = 0x6000;
        *count = 3;
        return ECAT_S_OK;
    };
    Response r = call(35, {handle(object), filled(WB_ALLOC), io_int(9)});
    EXPECT_EQ(r.custom.at(5).value, 3u);
    EXPECT_EQ(r.bytes.at(4), le16({0x1000, 0x1018, 0x6000}));
    EXPECT_EQ(r.custom.at(4).type, uint32_t(WB_ALLOC));  // the owned mark never travels

    // Value buffers hold whole bytes of the bit size: 1 bit → 1, 12 bits → 2.
    for (uint16_t bits : {1, 12, 32}) {
        // Installed anew on each pass, with bits captured by value, so the body reports the size
        // under test.
        ex.body.SlaveODGetEntryDescription = [bits](void*, void*, uint16_t, uint8_t, uint8_t* access, uint16_t* type,
                                                    uint16_t* size, uint16_t*, uint32_t*, uint8_t** v1, uint8_t** v2,
                                                    uint8_t** v3, uint32_t length, char* text) {
            EXPECT_EQ(*access, 0x12);
            // No parameter carries this length; it is the 4 bytes of the text buffer p14.
            EXPECT_EQ(length, 4u);
            text[0] = 'T';
            *type = 7, *size = bits;
            // Rounds up to whole bytes: (12 + 7) / 8 is 2 and (32 + 7) / 8 is 4. The handler has
            // to reach the same number from *size, as no byte count is returned.
            const int bytes = (bits + 7) / 8;
            *v1 = static_cast<uint8_t*>(EcatRPCMalloc(bytes));
            std::memset(*v1, 0xAB, bytes);
            *v3 = static_cast<uint8_t*>(EcatRPCMalloc(bytes));
            std::memset(*v3, 0xCD, bytes);
            (void)v2;
            return ECAT_S_OK;
        };
        r = call(36, {handle(object), in_int(0x6000), in_int(1), io_int(0x12), out_int(), out_int(), out_int(),
                      out_int(), filled(B_ALLOC), filled(B_ALLOC), filled(B_ALLOC), zeros(EVT_IOT_OUT, 4)});
        const size_t bytes = (bits + 7u) / 8u;
        EXPECT_EQ(r.custom.at(8).value, bits);
        EXPECT_EQ(r.bytes.at(11), std::vector<uint8_t>(bytes, 0xAB)) << bits;
        // The body leaves v2 alone, so p12 comes back with length 0 and no bytes, and its
        // neighbours p11 and p13 must not shift.
        EXPECT_EQ(r.bytes.count(12), 0u);
        EXPECT_EQ(r.custom.at(12).array.length, 0u);
        EXPECT_EQ(r.bytes.at(13), std::vector<uint8_t>(bytes, 0xCD));
        EXPECT_EQ(r.bytes.at(14)[0], 'T');
    }

    ex.body.StartWriteOutputs = [](void*, uint8_t** data, uint16_t* size) {
        // The pointer must start as null, so that a back-end that allocates nothing leaves nothing
        // to send.
        EXPECT_EQ(*data, nullptr);
        *data = static_cast<uint8_t*>(EcatRPCMalloc(3));
        (*data)[0] = 1, (*data)[1] = 2, (*data)[2] = 0x33;
        *size = 3;
        return ECAT_S_OK;
    };
    r = call(40, {filled(B_ALLOC), out_int()});
    EXPECT_EQ(r.custom.at(4).value, 3u);
    EXPECT_EQ(r.bytes.at(3), (std::vector<uint8_t>{1, 2, 0x33}));

    ex.body.GetS2SConnectedOutputs = [](void*, uint16_t a, uint16_t** list, uint16_t* count) {
        EXPECT_EQ(a, 0x5678);
        *list = static_cast<uint16_t*>(EcatRPCMalloc(4));
        (*list)[0] = 1, (*list)[1] = 2;
        *count = 2;
        return ECAT_S_OK;
    };
    r = call(110, {in_int(0x12345678), filled(WB_ALLOC), out_int()});
    EXPECT_EQ(r.bytes.at(4), le16({1, 2}));

    // Three fresh lists of the caller's count, in order.
    ex.body.GetS2SConnects = [](void*, uint32_t a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* count) {
        EXPECT_EQ(a, 5u);
        EXPECT_EQ(*count, 2u);
        // Sets different entries in the three lists; the 0 values expected below show that the
        // buffers are cleared first.
        b[1] = 11, c[1] = 22, d[0] = 33;
        *count = 1;
        return ECAT_S_OK;
    };
    r = call(120, {in_int(5), filled(DW_ALLOC), filled(DW_ALLOC), filled(DW_ALLOC), io_int(2)});
    EXPECT_EQ(r.custom.at(7).value, 1u);
    // The back-end lowered the count to 1, but the lists keep the length of the 2 entries the
    // caller asked for.
    EXPECT_EQ(r.bytes.at(4), le32({0, 11}));
    EXPECT_EQ(r.bytes.at(5), le32({0, 22}));
    EXPECT_EQ(r.bytes.at(6), le32({33, 0}));

    ex.body.MasterODObjectCASetValue = [&](void*, void* o, uint16_t index, uint8_t sub, uint8_t* data, uint16_t size) {
        EXPECT_EQ(o, &dictionary_object);
        EXPECT_EQ(index, 0x2000);
        EXPECT_EQ(sub, 0);
        // The request has no size parameter: the 16-bit size is taken from the blob's length. That
        // is why the first test has a blob of 0x10000 bytes refused.
        EXPECT_EQ(size, 3);
        EXPECT_EQ(data[2], 3);
        return ECAT_S_OK;
    };
    EXPECT_EQ(call(96, {handle(object), in_int(0x2000), in_int(0x100), blob(EVT_IOT_IN, {1, 2, 3})}).result(), 0u);
}

// These commands mix values that go both ways with a data buffer. The bodies check what arrived
// and then change it, so both directions are tested in one call.
TEST_F(Tables, MailboxProtocolsAndRawCommands) {
    // The whole 32-bit time-out reaches the back-end; its 1 reads as out of memory.
    ex.body.AddCoEObject = [](void*, uint16_t slave, uint16_t index, uint8_t sub, uint8_t kind, uint32_t timeout,
                              uint32_t* size, uint8_t* data, uint32_t capacity) {
        EXPECT_EQ(slave, 1);
        EXPECT_EQ(index, 0x1018);
        EXPECT_EQ(sub, 1);
        EXPECT_EQ(kind, 2);
        // In 16 bits 70000 would arrive as 4464.
        EXPECT_EQ(timeout, 70000u);
        EXPECT_EQ(*size, 4u);
        // The size 4 comes from p8, while the capacity 6 is the length of p9.
        EXPECT_EQ(capacity, 6u);
        data[0] = 0x9A;
        *size = 4;
        return 1u;
    };
    Response r = call(31, {in_int(1), in_int(0x1018), in_int(1), in_int(2), in_int(70000), io_int(4), zeros(EVT_IOT_INOUT, 6)});
    EXPECT_EQ(r.result(), ECAT_E_OUTOFMEMORY);
    EXPECT_EQ(r.bytes.at(9)[0], 0x9A);

    ex.body.AddSoEObject = [](void*, uint16_t slave, uint8_t drive, uint8_t cmd, uint8_t* element, uint16_t* idn,
                              uint8_t* data, uint32_t* size, uint16_t* error, uint32_t timeout) {
        // The native order differs from the wire order: on the wire error is p8, the time-out p9
        // and the size p10, while the back-end takes size, error and time-out. Distinct values
        // make a mix-up visible.
        EXPECT_EQ((std::vector<uint32_t>{slave, drive, cmd, *element, *idn, *size, *error, timeout}),
                  (std::vector<uint32_t>{2, 0, 1, 0x40, 0x8001, 2, 0, 500}));
        data[1] = 0x77;
        *element = 0x41, *idn = 0x8002, *size = 1, *error = 0x7001;
        return ECAT_S_OK;
    };
    r = call(112, {in_int(2), in_int(0), in_int(1), io_int(0x40), io_int(0x8001), io_int(0), in_int(500), io_int(2),
                   zeros(EVT_IOT_INOUT, 2)});
    EXPECT_EQ(r.custom.at(6).value, 0x41u);
    EXPECT_EQ(r.custom.at(7).value, 0x8002u);
    EXPECT_EQ(r.custom.at(8).value, 0x7001u);
    EXPECT_EQ(r.custom.at(10).value, 1u);
    // The body set the size to 1, yet the second byte arrives: the buffer goes back whole and is
    // not cut to the reported size.
    EXPECT_EQ(r.bytes.at(11)[1], 0x77);

    ex.body.AddAoEObject = [](void*, uint16_t, tagEcatMailboxAoENetId* a, uint16_t pa, tagEcatMailboxAoENetId* b,
                              uint16_t pb, uint32_t cmd, uint32_t, uint32_t, uint32_t* read, uint32_t write,
                              uint8_t* data, uint32_t* ams, uint32_t* ads, uint32_t timeout) {
        EXPECT_EQ(a->b[5], 6);
        EXPECT_EQ(b->b[0], 0xC0);
        EXPECT_EQ(pa, 851);
        EXPECT_EQ(pb, 0x8000);
        EXPECT_EQ(cmd, 9u);
        EXPECT_EQ(write, 2u);
        EXPECT_EQ(timeout, 1000u);
        // Changes a net id that the request sent as an input; the reply must still carry the 60 in
        // p4.
        a->b[5] = 60;
        data[3] = 0x44;
        *read = 4, *ams = 0x705, *ads = 1;
        return ECAT_S_OK;
    };
    r = call(119, {in_int(1), blob(EVT_IOT_IN, {1, 2, 3, 4, 5, 6}), in_int(851), blob(EVT_IOT_IN, {0xC0, 0xA8, 0, 1, 1, 1}),
                   in_int(0x8000), in_int(9), in_int(0xF020), in_int(0), io_int(4), in_int(2), zeros(EVT_IOT_INOUT, 4),
                   out_int(), out_int(), in_int(1000)});
    EXPECT_EQ(r.bytes.at(4), (std::vector<uint8_t>{1, 2, 3, 4, 5, 60}));
    EXPECT_EQ(r.bytes.at(13)[3], 0x44);
    EXPECT_EQ(r.custom.at(14).value, 0x705u);
    EXPECT_EQ(r.custom.at(15).value, 1u);

    // Command indexes become the commands' handles; a foreign index is null.
    int first = 0, second = 0;
    // Registers the two addresses as command objects. The indexes returned are what a client sends
    // in place of pointers.
    const uint32_t a = ex.Handle2Index(&first, EcatObjectTypeMasterCommand);
    const uint32_t b = ex.Handle2Index(&second, EcatObjectTypeMasterCommand);
    std::vector<void*> sent;
    ex.body.EcatMasterCommandsSend = [&](void*, void** commands, uint16_t count) {
        // Copies the pointers during the call, since the handler's array need not exist
        // afterwards.
        sent.assign(commands, commands + count);
        return ECAT_S_OK;
    };
    // The count 0x10003 becomes 3, so the fourth index, 0xFFFF, is not used. b stands before a to
    // show that the order is kept, and object is a valid index of another type.
    call(125, {list32({b, object, a, 0xFFFF}), in_int(0x10003)});
    EXPECT_EQ(sent, (std::vector<void*>{&second, nullptr, &first}));

    ex.body.EcatMasterCommandGetData = [&](void*, void* c, uint8_t* data, uint32_t* size, uint32_t offset) {
        EXPECT_EQ(c, &first);
        EXPECT_EQ(offset, 2u);
        data[*size - 1] = 0xEF;
        *size = 3;
        return ECAT_S_OK;
    };
    r = call(123, {handle(a), filled(B_ALLOC), io_int(5), in_int(2)});
    EXPECT_EQ(r.custom.at(5).value, 3u);
    // The body wrote to the last of the 5 bytes requested and then reported 3. All 5 are returned,
    // and the bytes it left alone are 0.
    EXPECT_EQ(r.bytes.at(4), (std::vector<uint8_t>{0, 0, 0, 0, 0xEF}));

    ex.body.FoERead = [](void*, uint16_t, uint8_t* data, uint32_t* size) {
        EXPECT_EQ(*size, 3u);
        data[2] = 1;
        *size = 2;
        return ECAT_S_OK;
    };
    r = call(65, {in_int(1), zeros(EVT_IOT_OUT, 3), io_int(3)});
    EXPECT_EQ(r.custom.at(5).value, 2u);
}

// Builds a minimal request for each row from the command table itself, so a row added there is
// tested without a change here.
TEST_F(Tables, EveryRowIsHandled) {
    // No command answers 0x8004 of its own: every row reaches its back-end.
    ex.answer_with_pattern = true;
    for (const auto& row : ravn::rpc::kCommands) {
        SCOPED_TRACE(row.name);
        std::vector<_ECAT_VALUE> own;
        for (unsigned i = 0; i < row.count; ++i) {
            const auto& p = row.params[i];
            // Removes the flag bits, which leaves the plain type code that the branches below
            // compare.
            const uint32_t code = p.type & EVT_TYPE_MASK;
            if (code == EVT_STR) {
                own.push_back(text("x"));
                // text() sets a type of its own; the row's type, flags included, replaces it so
                // that the request matches the table.
                own.back().type = p.type;
            } else if (code >= EVT_BLOB && code <= EVT_BLOB64) {
                // A replaceable array is allocated by the server and goes out empty; other arrays
                // get 16 zero bytes.
                own.push_back(array(p.type, uint32_t(p.dir), (p.type & EVT_FLAG_REPLACEABLE) ? std::vector<uint8_t>{}
                                                                                           : std::vector<uint8_t>(16)));
            } else if (code == EVT_WSTR) {
                _ECAT_VALUE w = scalar(p.type, uint32_t(p.dir), 0);
                w.wstr = nullptr;
                own.push_back(w);
            } else {
                own.push_back(scalar(p.type, uint32_t(p.dir), 0));
            }
        }
        Response r;
        // For OWN rows p2 is written out here and starts as 0x8003. The other rows carry the
        // master handle in p2, and standard() is told which direction it has.
        if (row.p2 == ravn::rpc::P2::OWN) {
            std::vector<_ECAT_VALUE> all{in_int(row.code), out_int(0x8003)};
            all.insert(all.end(), own.begin(), own.end());
            r = send(all);
        } else {
            r = send(standard(row.code, master, own, row.p2 == ravn::rpc::P2::MASTER_OUT ? EVT_IOT_OUT : EVT_IOT_IN));
        }
        // Only ECAT_E_NOTIMPL is ruled out. Any other result passes, including 0x8002 for a row
        // whose size rule the small buffers do not meet.
        EXPECT_NE(r.result(), ECAT_E_NOTIMPL);
    }
}

}  // namespace handler_tables_test
}  // namespace
