// The binjson wire format: tags, zigzag forms, base-128 varints, little-endian doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tulp::binjson {

enum tag : uint8_t {
  null = 0x01,
  boolean = 0x02,
  integer = 0x03,
  real = 0x04,
  string = 0x05,
  list_start = 0x06,
  list_end = 0x07,
  dict_start = 0x08,
  dict_end = 0x09,
};

constexpr std::size_t max_varint = 10;

// Moves the sign into bit 0 so that small negatives stay short as varints: -2 becomes ...11100 xor
// all ones, which is 3.
constexpr uint64_t zigzag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr uint32_t zigzag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
// Undoes zigzag64: 3 gives 1 xor all ones, which is -2.
constexpr int64_t unzigzag64(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }
constexpr int32_t unzigzag32(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))); }

// The caller provides up to max_varint bytes, since 64 bits in groups of seven fill ten. 300
// becomes 0xAC 0x02, low group first.
inline std::size_t put_varint(uint8_t* out, uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

inline void put_double(uint8_t* out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // Shifting, instead of copying the bytes, fixes the order whatever the host's endianness.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

inline double get_double(const uint8_t* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(in[i]) << (8 * i);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

}  // namespace tulp::binjson
