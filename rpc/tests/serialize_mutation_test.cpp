// Randomly damaged payloads (fixed seed, bounded time): decoding never reads
// outside the payload, and every decoded text and array lies inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "ravn/rpc/Serialize.h"

namespace {
namespace serialize_mutation_test {

// Serialises one value set that mixes narrow and wide text, an integer, two arrays and a text with
// a null pointer, so that damage can strike each of these forms.
std::vector<uint8_t> valid_payload() {
    static char16_t wide[] = u"wide text";
    static uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    static uint64_t longs[2] = {1, 2};
    CSerialize set;
    auto add = [&](uint32_t id, uint32_t type) {
        _ECAT_VALUE_EX v{id, {type, EVT_IOT_INOUT, {}}};
        v.value.array = {0, 0, nullptr};
        return v;
    };
    auto v = add(0, EVT_STR);
    v.value.str = const_cast<char*>("CreateMaster");
    set.AddValue(v);
    v = add(5, EVT_INT);
    v.value.value = 3;
    set.AddValue(v);
    v = add(6, EVT_WSTR);
    v.value.wstr = wide;
    set.AddValue(v);
    v = add(7, EVT_BLOB);
    v.value.array = {7, 7, bytes};
    set.AddValue(v);
    v = add(8, EVT_BLOB64);
    v.value.array = {16, 16, longs};
    set.AddValue(v);
    set.AddValue(add(9, EVT_STR));
    EXPECT_TRUE(set.SerializeData());
    unsigned size = 0;
    const uint8_t* data = set.GetSerializedData(size);
    // Copies the bytes out, because data points into set, which ends with this function.
    return {data, data + size};
}

// Applies one to four edits. A cut can leave the payload empty, so the edits after it test the
// size again.
void mutate(std::vector<uint8_t>& payload, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
        case 0:  // a random byte
            if (!payload.empty()) payload[rng() % payload.size()] = static_cast<uint8_t>(rng());
            break;
        case 1:  // an item size or marker word somewhere
            if (payload.size() >= 4) {
                // Two words in three stay below 64, close to real sizes, so they get further into
                // the decoder than wild values would.
                const uint32_t word = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 64);
                std::memcpy(payload.data() + (rng() % (payload.size() - 3)), &word, 4);
            }
            break;
        case 2:  // cut the end
            if (!payload.empty()) payload.resize(rng() % payload.size());
            break;
        case 3:  // drop a terminator
            // Each zero byte has one chance in eight, including those inside sizes and numbers.
            for (auto& b : payload)
                if (b == 0 && rng() % 8 == 0) b = 'x';
            break;
        default:  // a foreign marker on a random item word
            // Picks an offset from 12 to size - 4; at 16 bytes only 12 is possible.
            if (payload.size() >= 16) payload[12 + rng() % (payload.size() - 15)] ^= 1;
            break;
        }
    }
}

// The end is exclusive: a range may finish exactly at begin + size.
bool inside(const void* p, uint64_t n, const uint8_t* begin, uint64_t size) {
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= begin && q + n <= begin + size;
}

TEST(SerializeMutation, DamagedPayloadsStayInsideTheirBytes) {
    const std::vector<uint8_t> original = valid_payload();
    // The fixed seed repeats the same sequence of payloads, so a run number in a failure message
    // can be reached again.
    std::mt19937 rng(20240611);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    unsigned runs = 0;
    for (; runs < 200000 && std::chrono::steady_clock::now() < deadline; ++runs) {
        std::vector<uint8_t> payload = original;
        mutate(payload, rng);
        if (payload.empty()) continue;
        // Exactly the payload's bytes, so ASan sees any read past them.
        CEcatBlob blob(_EVT_BLOB{static_cast<uint32_t>(payload.size()), payload.data()});
        CSerialize set;
        set.SetSerializedData(blob);
        // The result is ignored because a damaged payload may well be refused; whatever values the
        // set then holds must still pass the checks.
        set.DeSerializeData();
        for (unsigned i = 0; i < set.GetSize(); ++i) {
            const _ECAT_VALUE& v = set.GetValue(i)->value;
            const uint32_t code = v.type & EVT_TYPE_MASK;
            // Decoded values only point into the payload, so none may be flagged as owning its
            // memory.
            ASSERT_EQ(v.type & EVT_FLAG_OWNED, 0u);
            if (code == EVT_STR && v.str != nullptr) {
                const size_t room = blob.data() + blob.size() - reinterpret_cast<uint8_t*>(v.str);
                // Must come before memchr: room is meaningful only if the text starts inside the
                // payload.
                ASSERT_TRUE(inside(v.str, 1, blob.data(), blob.size()));
                ASSERT_NE(std::memchr(v.str, 0, room), nullptr) << "run " << runs;
            }
            if (code == EVT_WSTR && v.wstr != nullptr) {
                const auto* at = reinterpret_cast<const uint8_t*>(v.wstr);
                bool ended = false;
                // Compares single bytes because damage can shift a text to an odd address; the
                // walk stops at the terminator or at the payload's end.
                for (; !ended && inside(at, 2, blob.data(), blob.size()); at += 2) ended = at[0] == 0 && at[1] == 0;
                ASSERT_TRUE(ended) << "run " << runs;
            }
            if (code >= EVT_BLOB && code <= EVT_BLOB64 && v.array.data != nullptr) {
                ASSERT_TRUE(inside(v.array.data, v.array.length, blob.data(), blob.size())) << "run " << runs;
            }
        }
        // Serialising the decoded values again reads every text and array.
        CSerialize copy;
        for (unsigned i = 0; i < set.GetSize(); ++i) copy.AddValue(*set.GetValue(i));
        ASSERT_TRUE(copy.SerializeData());
    }
    // Makes sure the time limit did not end the loop after too few payloads to mean anything.
    EXPECT_GT(runs, 1000u);
}

}  // namespace serialize_mutation_test
}  // namespace
