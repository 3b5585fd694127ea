// Value sets, their items and the command built on them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/Serialize.h"

namespace {
namespace serialize_test {

// The number shares its storage with the string and array members, so the array is cleared first.
// This leaves no stray bytes behind the 4 that hold v.
_ECAT_VALUE_EX uint_value(uint32_t id, uint32_t type, uint32_t v, uint32_t iot = EVT_IOT_INOUT) {
    _ECAT_VALUE_EX value{id, {type, iot, {}}};
    value.value.array = {0, 0, nullptr};
    value.value.value = v;
    return value;
}

// Stores the pointer without copying the text, which therefore has to outlive the value. A null
// text is allowed and stays distinct from an empty one.
_ECAT_VALUE_EX text_value(uint32_t id, const char* text) {
    _ECAT_VALUE_EX value = uint_value(id, EVT_STR, 0);
    value.value.str = const_cast<char*>(text);
    return value;
}

// Length and capacity are byte counts and start out equal. The data pointer is stored as given,
// and the set frees it on release if the caller adds EVT_FLAG_OWNED to the type.
_ECAT_VALUE_EX array_value(uint32_t id, uint32_t type, void* data, uint32_t length) {
    _ECAT_VALUE_EX value = uint_value(id, type, 0);
    value.value.array = {length, length, data};
    return value;
}

// Items follow each other without padding, so a header can start at an odd offset such as 33.
// Copying it out avoids a misaligned read.
_BLOBITEMHDR item_at(const uint8_t* payload, unsigned offset) {
    _BLOBITEMHDR header;
    std::memcpy(&header, payload + offset, sizeof header);
    return header;
}

// Returns a copy, so the checks do not depend on how long the set keeps its buffer.
std::vector<uint8_t> bytes_of(CSerialize& set) {
    unsigned size = 0;
    const uint8_t* data = set.GetSerializedData(size);
    return {data, data + size};
}

// A blob holding exactly these bytes, handed to a set for decoding.
void load(CSerialize& set, const std::vector<uint8_t>& bytes) {
    // The blob copies the bytes into its own block, so a decoder that rewrites items in place
    // leaves the caller's vector alone. This handle is gone on return, and the set has to keep the
    // block alive for decoding.
    CEcatBlob blob(_EVT_BLOB{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())});
    set.SetSerializedData(blob);
}

// Builds one wire item: five 32-bit header fields, then the data. With size -1 the header states
// the true size, so 4 data bytes give 24. Every size from 0 up is written as it is, which lets a
// case claim a size that does not match its bytes.
std::vector<uint8_t> item(uint32_t id, uint32_t evt, uint32_t iot, const std::vector<uint8_t>& data, uint32_t endian = 0,
                          int64_t size = -1) {
    _BLOBITEMHDR header{id, evt, iot, endian, size < 0 ? 20 + static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(size)};
    std::vector<uint8_t> out(sizeof header);
    std::memcpy(out.data(), &header, sizeof header);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// An item takes 20 header bytes plus its data, and strings include their terminator.
// "CreateMaster" gives 20 + 12 + 1 = 33, and three wide units give 20 + 4 * 2 = 28. A null string
// adds nothing (20) while an empty one adds its terminator (21), which is how the two stay apart
// on the wire. An unknown type is sent as a bare header.
TEST(Serialize, ItemSizesFollowTheTypeTable) {
    char16_t wide[] = u"abc";
    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        _ECAT_VALUE_EX value;
        uint32_t size;
    } cases[] = {
        {"name STR", text_value(0, "CreateMaster"), 33},
        {"null STR", text_value(5, nullptr), 20},
        {"empty STR", text_value(5, ""), 21},
        {"WSTR of 3 units", [&] { auto v = uint_value(5, EVT_WSTR, 0); v.value.wstr = wide; return v; }(), 28},
        {"INT", uint_value(5, EVT_INT, 7), 24},
        {"HANDLE", uint_value(5, EVT_HANDLE, 7), 24},
        {"BLOB", array_value(5, EVT_BLOB, bytes, 5), 25},
        {"null BLOB", array_value(5, EVT_BLOB, nullptr, 0), 20},
        {"unknown type", uint_value(5, 0x40, 7), 20},
    };
    for (const Case& c : cases) {
        // A fresh set for each case keeps the item under test at offset 0.
        CSerialize set;
        set.AddValue(c.value);
        ASSERT_TRUE(set.SerializeData()) << c.name;
        const auto out = bytes_of(set);
        ASSERT_EQ(out.size(), c.size) << c.name;
        EXPECT_EQ(item_at(out.data(), 0).size, c.size) << c.name;
        EXPECT_EQ(item_at(out.data(), 0).endian, 0u) << c.name;
    }
}

TEST(Serialize, LocalFlagBitsDoNotTravelButOthersDo) {
    uint8_t bytes[2] = {1, 2};
    CSerialize set;
    // The bits in 0xE000 must be gone from the wire type, while the replaceable flag must still be
    // there. The array is on the stack, so the set must not be told to free it.
    set.AddValue(array_value(5, EVT_BLOB | EVT_FLAG_REPLACEABLE | 0xE000u, bytes, 2));  // not owned
    ASSERT_TRUE(set.SerializeData());
    EXPECT_EQ(item_at(bytes_of(set).data(), 0).evt, EVT_BLOB | EVT_FLAG_REPLACEABLE);
}

// CreateRequest puts four items in front: the name and three numbers. The parameters added
// afterwards follow in the order of the calls. The name item takes 33 bytes and the six others 24
// each, so the last starts at 153 and the total is 33 + 6 * 24 = 177.
TEST(Serialize, CreateMasterRequestLayout) {
    CRPCCommand command;
    ASSERT_TRUE(command.CreateRequest("CreateMaster"));
    command.SendSet().AddValue(uint_value(5, EVT_INT, 0, EVT_IOT_IN));
    command.SendSet().AddValue(uint_value(6, EVT_INT, 0x8003, EVT_IOT_OUT));
    command.SendSet().AddValue(uint_value(7, EVT_HANDLE, 0));
    ASSERT_TRUE(command.SendSet().SerializeData());
    const auto out = bytes_of(command.SendSet());
    ASSERT_EQ(out.size(), 177u);
    const uint32_t ids[] = {0, 2, 1, 0x7FFFFFFF, 5, 6, 7};
    const unsigned offsets[] = {0, 33, 57, 81, 105, 129, 153};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(item_at(out.data(), offsets[i]).id, ids[i]) << i;
    uint32_t timeout = 0;
    // The item with id 0x7FFFFFFF starts at 81, and its number follows the 20 header bytes.
    std::memcpy(&timeout, out.data() + 81 + 20, 4);
    EXPECT_EQ(timeout, 20000u);
}

TEST(Serialize, RoundTripKeepsEveryValue) {
    char16_t wide[] = u"w\u00e9";
    uint32_t words[3] = {1, 0xDEADBEEF, 3};
    CSerialize out;
    out.AddValue(text_value(0, "name"));
    // 0xFFFFFFFB is -5 in 32 bits. The check below reads it back as signed.
    out.AddValue(uint_value(5, EVT_INT, 0xFFFFFFFB, EVT_IOT_IN));
    auto w = uint_value(6, EVT_WSTR, 0);
    w.value.wstr = wide;
    out.AddValue(w);
    out.AddValue(array_value(7, EVT_DWBLOB | EVT_FLAG_REPLACEABLE, words, sizeof words));
    out.AddValue(text_value(8, nullptr));
    ASSERT_TRUE(out.SerializeData());

    CSerialize in;
    // The receiving set works on the sender's block, so no bytes are copied between the two.
    in.SetSerializedData(out.GetBlob());
    ASSERT_EQ(in.DeSerializeData(), 5u);
    EXPECT_STREQ(in.GetValue(0)->value.str, "name");
    EXPECT_EQ(static_cast<int32_t>(in.GetValue(1)->value.value), -5);
    EXPECT_EQ(in.GetValue(1)->value.iot, EVT_IOT_IN);
    EXPECT_EQ(std::memcmp(in.GetValue(2)->value.wstr, wide, sizeof wide), 0);
    const _ECAT_VALUE& array = in.GetValue(3)->value;
    EXPECT_EQ(array.type, EVT_DWBLOB | EVT_FLAG_REPLACEABLE);
    EXPECT_EQ(array.array.length, sizeof words);
    // The wire carries no separate capacity, as the header has just the item size. Decoding sets
    // it equal to the length, here 12.
    EXPECT_EQ(array.array.capacity, sizeof words);
    EXPECT_EQ(std::memcmp(array.array.data, words, sizeof words), 0);
    EXPECT_EQ(in.GetValue(4)->value.str, nullptr);
    // An index one past the last value gives null, so callers can probe for optional values.
    EXPECT_EQ(in.GetValue(5), nullptr);
    // Decoded data points into the shared blob, not into copies.
    unsigned size = 0;
    const uint8_t* payload = in.GetSerializedData(size);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(in.GetValue(0)->value.str), payload + 20);
}

// A bad payload inside a well-formed item does not stop decoding: the value becomes EVT_EMPTY, or
// 0 for a short number, and still counts. A bad item size does stop it, because the start of the
// next item is then unknown. Size 0 still leaves one empty value behind, while 19 (below the
// header) and 25 (one more than the 24 bytes present) leave none.
TEST(Serialize, DecodingRulesForShortAndMalformedItems) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t result;
        uint32_t type;  // of the last value decoded
        uint32_t value;  // its first 4 bytes (a length for arrays)
    } cases[] = {
        {"INT with 2 data bytes", item(5, EVT_INT, 1, {7, 0}), 1, EVT_INT, 0},
        {"STR without terminator", item(5, EVT_STR, 1, {'a', 'b'}), 1, EVT_EMPTY, 0},
        {"WSTR without terminator", item(5, EVT_WSTR, 1, {'a', 0, 'b', 0}), 1, EVT_EMPTY, 0},
        {"WSTR of odd length", item(5, EVT_WSTR, 1, {'a', 0, 0}), 1, EVT_EMPTY, 0},
        // Freeing a pointer into the payload would crash: a peer's flag is dropped.
        {"owned flag from a peer", item(5, EVT_BLOB | EVT_FLAG_OWNED, 1, {1}), 1, EVT_BLOB, 1},
        {"item size 0", item(5, EVT_UINT, 1, {1, 0, 0, 0}, 0, 0), CSerialize::kDecodeFailed, EVT_EMPTY, 0},
        {"item size below 20", item(5, EVT_UINT, 1, {1, 0, 0, 0}, 0, 19), CSerialize::kDecodeFailed, 0xFF, 0},
        {"item past the end", item(5, EVT_UINT, 1, {1, 0, 0, 0}, 0, 25), CSerialize::kDecodeFailed, 0xFF, 0},
    };
    for (const Case& c : cases) {
        CSerialize set;
        load(set, c.payload);
        EXPECT_EQ(set.DeSerializeData(), c.result) << c.name;
        // 0xFF is this table's own mark for cases that decode no value, so there is nothing to
        // look up.
        if (c.type == 0xFF) {
            EXPECT_EQ(set.GetSize(), 0u) << c.name;
            continue;
        }
        ASSERT_EQ(set.GetSize(), 1u) << c.name;
        EXPECT_EQ(set.GetValue(0)->value.type, c.type) << c.name;
        EXPECT_EQ(set.GetValue(0)->value.value, c.value) << c.name;
    }
}

TEST(Serialize, MalformedItemStopsDecodingAndKeepsTheValuesBefore) {
    auto payload = item(5, EVT_UINT, 1, {9, 0, 0, 0});
    // The second item claims 400 bytes but has 22. The return value then reports the failure
    // instead of a count, so GetSize is the way to learn how many values came before it.
    const auto bad = item(6, EVT_BLOB, 1, {1, 2}, 0, 400);
    payload.insert(payload.end(), bad.begin(), bad.end());
    CSerialize set;
    load(set, payload);
    EXPECT_EQ(set.DeSerializeData(), CSerialize::kDecodeFailed);
    ASSERT_EQ(set.GetSize(), 1u);
    EXPECT_EQ(set.GetValue(0)->value.value, 9u);
}

TEST(Serialize, ForeignByteOrderIsSwappedOnceOnly) {
    // Big-endian fields with a non-zero marker.
    auto be = [](std::vector<uint32_t> words) {
        // Shifting out the highest byte first gives the same bytes on every host: 0x01020304
        // becomes 1, 2, 3, 4.
        std::vector<uint8_t> out;
        for (uint32_t w : words)
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
        return out;
    };
    std::vector<uint8_t> payload = be({5, EVT_UINT, 1, 1, 24, 0x01020304});
    // The size 26 is the 20-byte header plus three 2-byte units, the last being the terminator.
    // Each unit has to be swapped by itself, unlike the 4-byte number above.
    auto wide = be({6, EVT_WSTR, 2, 1, 26});
    for (int b : std::initializer_list<int>{0, 'h', 0, 'i', 0, 0}) wide.push_back(static_cast<uint8_t>(b));
    payload.insert(payload.end(), wide.begin(), wide.end());

    CSerialize set;
    load(set, payload);
    // The first pass rewrites the items in the block and clears their marker. If the marker stayed
    // set, the second pass would swap again and read 0x04030201.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(set.DeSerializeData(), 2u) << pass;
        EXPECT_EQ(set.GetValue(0)->id, 5u);
        EXPECT_EQ(set.GetValue(0)->value.value, 0x01020304u) << pass;
        EXPECT_EQ(std::memcmp(set.GetValue(1)->value.wstr, u"hi", 6), 0) << pass;
        EXPECT_EQ(set.GetValue(1)->value.iot, 2u);
    }
    EXPECT_EQ(set.GetLastEndian(), 0u);  // the items were rewritten in our order
}

TEST(Serialize, OwnedArraysAreFreedOnceDecodedOnesNever) {
    CSerialize set;
    // The set frees this buffer on release, so it comes from the library's own allocator.
    void* owned = EcatRPCMalloc(64);
    set.AddValue(array_value(5, EVT_BLOB | EVT_FLAG_OWNED, owned, 64));
    static uint8_t fixed[4];
    set.AddValue(array_value(6, EVT_BLOB, fixed, 4));
    set.ReleaseValues();  // LSan reports a leak, ASan a double free
    EXPECT_EQ(set.GetSize(), 0u);
    // A second release finds an empty set and must not free the buffer again.
    set.ReleaseValues();
}

// Twenty values go past 8 and 16, so earlier values have to survive the growth. Id, position and
// content are the same number, which lets each lookup be checked against its own argument.
TEST(Serialize, ArrayGrowsInStepsOfEight) {
    CSerialize set;
    for (uint32_t i = 0; i < 20; ++i) set.AddValue(uint_value(i, EVT_UINT, i));
    EXPECT_EQ(set.GetSize(), 20u);
    EXPECT_EQ(set.GetValue(19)->value.value, 19u);
    EXPECT_EQ(set.FindValue(7)->value.value, 7u);
}

TEST(Serialize, EmptySetSerialisesToNothing) {
    CSerialize set;
    EXPECT_TRUE(set.SerializeData());
    // Starts at 1 so that the check proves the call writes the size even when there is no data.
    unsigned size = 1;
    set.GetSerializedData(size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(set.DeSerializeData(), 0u);
}

// The count belongs to the block, not to the handle: sharing raises it to 2, and the end of the
// inner scope brings it back to 1. A zero length creates no block even with a valid pointer, so
// count and data are 0 and null.
TEST(Blob, SharedBlocksAreFreedByTheLastHandle) {
    uint8_t bytes[3] = {1, 2, 3};
    CEcatBlob first(_EVT_BLOB{3, bytes});
    EXPECT_EQ(first.count(), 1u);
    EXPECT_NE(first.data(), bytes);
    {
        CEcatBlob second;
        second.Share(first);
        EXPECT_EQ(first.count(), 2u);
        EXPECT_EQ(second.data(), first.data());
    }
    EXPECT_EQ(first.count(), 1u);
    CEcatBlob empty(_EVT_BLOB{0, bytes});
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.data(), nullptr);
    CEcatBlob other;
    other.Share(empty);  // an empty block is never shared
    other.Release();
    EXPECT_EQ(empty.size(), 0u);
}

// The response repeats the request's name, the two numbers after it and the parameters. The item
// with id 0x7FFFFFFF is not sent back; the return value with id 3 takes its place, so the count
// stays 6.
TEST(Command, ResponseEchoesTheRequestWithTheReturnValue) {
    CRPCCommand request;
    ASSERT_TRUE(request.CreateRequest("GetMasterState"));
    request.SendSet().AddValue(uint_value(5, EVT_INT, 8, EVT_IOT_IN));
    request.SendSet().AddValue(uint_value(6, EVT_INT, 0x8003, EVT_IOT_OUT));
    void* owned = EcatRPCMalloc(4);
    std::memset(owned, 0xAB, 4);
    ASSERT_TRUE(request.SendSet().SerializeData());

    CRPCCommand executed;
    executed.SetRcvData(request.SendSet().GetBlob());
    // Decoding has to come first, since the parameter lookup below works on the decoded values.
    ASSERT_EQ(executed.RcvSet().DeSerializeData(), 6u);
    // A handler replaced the result by an owned buffer.
    _ECAT_VALUE* result = executed.GetRcvCustomParam(1);
    result->type = EVT_BLOB | EVT_FLAG_OWNED;
    // The received value now owns the buffer. The response may use the data but must not own it
    // too, or both sets would free it.
    result->array = {4, 4, owned};
    ASSERT_TRUE(executed.CreateResponseFromRcvData(0x1234));
    EXPECT_EQ(executed.GetId(), request.GetId());
    ASSERT_TRUE(executed.SendSet().SerializeData());

    CSerialize response;
    response.SetSerializedData(executed.SendSet().GetBlob());
    ASSERT_EQ(response.DeSerializeData(), 6u);
    const uint32_t ids[] = {0, 2, 1, 3, 5, 6};
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(response.GetValue(i)->id, ids[i]) << i;
    EXPECT_STREQ(response.GetValue(0)->value.str, "GetMasterState");
    EXPECT_EQ(response.GetValue(3)->value.value, 0x1234u);
    // The parameter went out as EVT_INT and comes back as a blob: the response carries the type
    // the handler left, without the owned flag.
    EXPECT_EQ(response.GetValue(5)->value.type, static_cast<uint32_t>(EVT_BLOB));
    // Only the received value owns the buffer: freed once with the command.
}

// The set has ids 0 and 2 but lacks id 1, so no response can be built and the call reports false.
TEST(Command, ResponseNeedsNameTypeAndId) {
    CSerialize partial;
    partial.AddValue(text_value(0, "x"));
    partial.AddValue(uint_value(2, EVT_UINT, 1));
    ASSERT_TRUE(partial.SerializeData());
    CRPCCommand command;
    command.SetRcvData(partial.GetBlob());
    command.RcvSet().DeSerializeData();
    EXPECT_FALSE(command.CreateResponseFromRcvData(0));
}

// SetFailed works without a received response: it adds an EVT_INT return value of 0xFFFFFFFE,
// which is -2. Custom parameters are numbered from id 5, so index 1 looks up id 6 and finds the
// first of the two.
TEST(Command, FailedMarkAndFirstDuplicateWins) {
    CRPCCommand command;
    command.SetFailed();
    ASSERT_NE(command.GetRcvCmdRetValue(), nullptr);
    EXPECT_EQ(command.GetRcvCmdRetValue()->value, 0xFFFFFFFEu);
    EXPECT_EQ(command.GetRcvCmdRetValue()->type, static_cast<uint32_t>(EVT_INT));
    command.RcvSet().AddValue(uint_value(6, EVT_UINT, 1));
    command.RcvSet().AddValue(uint_value(6, EVT_UINT, 2));
    EXPECT_EQ(command.GetRcvCustomParam(1)->value, 1u);
    EXPECT_EQ(command.GetRcvCmdErrorValue(), nullptr);
}

// Each case runs in its own process in the native runs: the first id of this
// one is known. The emulated run, whose cases share their program's process,
// leaves it out.
TEST(CommandId, StartsAtOne) { EXPECT_EQ(RPCGenerateId(), 1u); }

// Four threads draw 5000 ids each. A set of 20000 shows that none repeats, and the bounds before +
// 1 and before + 20000 show that none is skipped.
TEST(CommandId, NeverRepeatsAcrossThreads) {
    const uint32_t before = RPCGenerateId();
    std::vector<std::vector<uint32_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto& ids : seen)
        threads.emplace_back([&ids] {
            // Each thread fills its own vector, so no lock is needed, and the vectors are read
            // after the joins.
            for (int i = 0; i < 5000; ++i) ids.push_back(RPCGenerateId());
        });
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (const auto& ids : seen) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_EQ(*all.begin(), before + 1);
    EXPECT_EQ(*all.rbegin(), before + 20000);
}

TEST(Hooks, AllocationAndPriority) {
    void* p = EcatRPCMalloc(16);
    ASSERT_NE(p, nullptr);
    p = EcatRPCRealloc(p, 64);
    ASSERT_NE(p, nullptr);
    EcatRPCFree(p);
    // A negative size gives null rather than a huge request.
    EXPECT_EQ(EcatRPCMalloc(-1), nullptr);
    // -1 is the value before a priority is set, so this check has to come before the call that
    // stores 80.
    EXPECT_EQ(EcatRpcGetThreadPriority(), -1);
    EcatRpcSetThreadPriority(80);
    EXPECT_EQ(EcatRpcGetThreadPriority(), 80);
}

}  // namespace serialize_test
}  // namespace
