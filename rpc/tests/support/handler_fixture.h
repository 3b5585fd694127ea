// An executor over a FakeBackend that runs one request at a time, with
// helpers to build array values; for the tables of the handler tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "fake_backend.h"
#include "requests.h"

namespace rpctest {

// Runs one RPC request at a time through an executor over the fake back-end and returns the
// response it sent. The array builders turn integer lists into little-endian bytes and keep them
// in a deque, so values can point at them while send serialises the request. SetUp registers a
// master and a dictionary object first, and call places the master's handle ahead of the test's
// own parameters.
constexpr uint32_t kInvalid = ECAT_E_INVALIDARG;
// Output arrays that the server fills (flag 0x100): 275, 276, 277.
constexpr uint32_t B_ALLOC = EVT_BLOB | EVT_FLAG_REPLACEABLE;
constexpr uint32_t WB_ALLOC = EVT_WBLOB | EVT_FLAG_REPLACEABLE;
constexpr uint32_t DW_ALLOC = EVT_DWBLOB | EVT_FLAG_REPLACEABLE;

// A CoE SDO telegram: mailbox header, CoE header, command, index, subindex, 4 data bytes.
inline std::vector<uint8_t> telegram(uint8_t command, uint16_t address, uint16_t index, uint8_t sub) {
    std::vector<uint8_t> t(16);
    // The length counts what follows the 6-byte mailbox header: CoE header 2, command 1, index 2,
    // subindex 1 and data 4 make 10, so t[6] to t[15].
    t[0] = 10;
    t[2] = uint8_t(address), t[3] = uint8_t(address >> 8);
    t[5] = 3;
    t[8] = command;
    t[9] = uint8_t(index), t[10] = uint8_t(index >> 8);
    t[11] = sub;
    return t;
}

inline std::vector<uint8_t> le16(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> out;
    // Low byte first: 0x1234 becomes 34 12.
    for (uint16_t v : values) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    return out;
}
inline std::vector<uint8_t> le32(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t i) {
    uint32_t v = 0;
    // i counts 32-bit words, not bytes: i = 2 reads bytes 8 to 11, so b must hold at least 4 * (i
    // + 1) bytes.
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
}

class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        master = ex.Handle2Index(&master_object, EcatObjectTypeMaster);
        object = ex.Handle2Index(&dictionary_object, EcatObjectTypeDictionaryObject);
    }
    Response call(uint32_t code, std::vector<_ECAT_VALUE> own) { return send(standard(code, master, std::move(own))); }
    Response send(const std::vector<_ECAT_VALUE>& values, uint32_t exec_timeout_ms = 0) {
        std::vector<const _ECAT_VALUE*> params;
        for (const _ECAT_VALUE& v : values) params.push_back(&v);
        // A braced list is evaluated left to right, so the raised id is the same in the list entry
        // and in the request; the first request has id 1.
        pipe.InputList().push_back({++id, request_blob("Cmd", id, params, true, exec_timeout_ms)});
        ex.AddRPCCommand(pipe);
        sender.responses.clear();
        ex.Run(sender);
        EXPECT_EQ(sender.responses.size(), 1u);
        // EXPECT_EQ does not end the test, so a missing response must still yield a value; the
        // default one reports 0xDEADBEEF from result().
        return sender.responses.empty() ? Response{} : sender.responses[0];
    }
    // An array value; its bytes live as long as the fixture.
    _ECAT_VALUE array(uint32_t type, uint32_t iot, std::vector<uint8_t> bytes) {
        return kept_array(kept, type, iot, std::move(bytes));
    }
    _ECAT_VALUE blob(uint32_t iot, std::vector<uint8_t> bytes) { return array(EVT_BLOB, iot, std::move(bytes)); }
    _ECAT_VALUE zeros(uint32_t iot, size_t n) { return blob(iot, std::vector<uint8_t>(n)); }
    _ECAT_VALUE list16(std::initializer_list<uint16_t> v) { return array(EVT_WBLOB, EVT_IOT_IN, le16(v)); }
    _ECAT_VALUE list32(std::initializer_list<uint32_t> v) { return array(EVT_DWBLOB, EVT_IOT_IN, le32(v)); }
    _ECAT_VALUE filled(uint32_t type) { return array(type, EVT_IOT_OUT, {}); }
    _ECAT_VALUE text(const char* s) {
        _ECAT_VALUE v = scalar(EVT_STR, EVT_IOT_IN, 0);
        // Only the pointer is stored, so s must stay valid until the request is serialised.
        v.str = const_cast<char*>(s);
        return v;
    }
    static _ECAT_VALUE io_int(uint32_t v) { return scalar(EVT_INT, EVT_IOT_INOUT, v); }
    static _ECAT_VALUE handle(uint32_t v) { return scalar(EVT_HANDLE, EVT_IOT_IN, v); }

    FakeBackend ex;
    CEcatPipe pipe{1};
    CapturingSender sender;
    uint32_t id = 0;
    uint32_t master = 0, object = 0;
    int master_object = 0, dictionary_object = 0;
    std::deque<std::vector<uint8_t>> kept;
};

}  // namespace rpctest
