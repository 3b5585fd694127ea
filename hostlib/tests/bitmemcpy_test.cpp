#include "ravn/pi_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {
namespace bitmemcpy_test {

bool get_bit(const uint8_t *b, size_t k) { return (b[k / 8] >> (k % 8)) & 1; }
void set_bit(uint8_t *b, size_t k, bool v) {
    b[k / 8] = static_cast<uint8_t>(v ? b[k / 8] | (1u << (k % 8)) : b[k / 8] & ~(1u << (k % 8)));
}

// Buffers end exactly where the run ends, so a read or write past the run is
// caught by the address sanitizer; `lead` bytes in front shift the alignment.
struct Buf {
    std::unique_ptr<uint8_t[]> mem;
    uint8_t *p;
    size_t size;
    Buf(size_t lead, size_t bytes, std::mt19937 &rng)
        : mem(new uint8_t[lead + bytes]), p(mem.get() + lead), size(bytes) {
        for (size_t i = 0; i < lead + bytes; ++i) mem[i] = static_cast<uint8_t>(rng());
    }
};

size_t bytes_for(size_t bit, size_t bits) { return (bit + bits + 7) / 8; }

void check_copy(size_t dbit, size_t sbit, size_t bits, size_t dlead, size_t slead,
                std::mt19937 &rng) {
    Buf src(slead, bytes_for(sbit, bits), rng);
    Buf dst(dlead, bytes_for(dbit, bits), rng);
    std::vector<uint8_t> expect(dst.p, dst.p + dst.size);
    for (size_t k = 0; k < bits; ++k) set_bit(expect.data(), dbit + k, get_bit(src.p, sbit + k));
    const std::vector<uint8_t> src_before(src.p, src.p + src.size);
    const std::vector<uint8_t> dst_lead(dst.mem.get(), dst.p);

    ASSERT_EQ(ecat_bitmemcpy(dst.p, dbit, src.p, sbit, bits), dst.p);
    ASSERT_EQ(std::vector<uint8_t>(dst.p, dst.p + dst.size), expect)
        << "dbit=" << dbit << " sbit=" << sbit << " bits=" << bits << " dlead=" << dlead
        << " slead=" << slead;
    ASSERT_EQ(std::vector<uint8_t>(src.p, src.p + src.size), src_before);
    ASSERT_EQ(std::vector<uint8_t>(dst.mem.get(), dst.p), dst_lead);
}

// Every pair of sub-byte offsets, lengths across one, two and many byte
// boundaries, and runs long enough for the wide middle path.
TEST(BitMemcpy, AllSubByteOffsetsAgainstBitLoop) {
    std::mt19937 rng(7);
    const size_t lengths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65,
                              71, 72, 73, 127, 128, 129, 135, 200, 257, 1031};
    for (size_t dbit = 0; dbit < 8; ++dbit)
        for (size_t sbit = 0; sbit < 8; ++sbit)
            for (size_t bits : lengths) check_copy(dbit, sbit, bits, 0, 0, rng);
}

TEST(BitMemcpy, ByteOffsetsAndMisalignedBuffers) {
    std::mt19937 rng(11);
    for (size_t lead = 0; lead < 8; ++lead)
        for (size_t dbit : {8u, 13u, 21u, 64u})
            for (size_t sbit : {9u, 16u, 30u, 67u})
                for (size_t bits : {5u, 24u, 77u, 300u}) check_copy(dbit, sbit, bits, lead, 7 - lead, rng);
}

TEST(BitMemcpy, ZeroBitsTouchesNothing) {
    uint8_t d[2] = {0x5A, 0xA5};
    const uint8_t s[2] = {0xFF, 0xFF};
    EXPECT_EQ(ecat_bitmemcpy(d, 3, s, 5, 0), d);
    EXPECT_EQ(d[0], 0x5A);
    EXPECT_EQ(d[1], 0xA5);
}

// Three bits from source bit 6 to destination bit 7: source bits 6-7 of byte 0
// and bit 0 of byte 1 land on destination bit 7 of byte 0 and bits 0-1 of byte 1.
TEST(BitMemcpy, ThreeBitsAcrossBoundaries) {
    const uint8_t s[2] = {0b1100'0000, 0b0000'0000};  // bits 6,7 set; bit 8 clear
    uint8_t d[2] = {0b0101'0101, 0b1111'1110};
    ecat_bitmemcpy(d, 7, s, 6, 3);
    EXPECT_EQ(d[0], 0b1101'0101);
    EXPECT_EQ(d[1], 0b1111'1101);
}

TEST(BitMemcpy, RandomRunsMatchBitLoop) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<size_t> off(0, 100), len(0, 700), lead(0, 15);
    for (int i = 0; i < 3000; ++i) check_copy(off(rng), off(rng), len(rng), lead(rng), lead(rng), rng);
}

}  // namespace bitmemcpy_test
}  // namespace
