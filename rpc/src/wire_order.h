// Fields on the wire are unaligned and in the sender's byte order.
#pragma once

#include <cstdint>
#include <cstring>

namespace ravn::rpc {

template <class T>
T load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <class T>
void store(uint8_t* p, const T& value) {
    std::memcpy(p, &value, sizeof value);
}

// Reverses each whole element of size width (2, 4 or 8) in place.
inline void swap_elements(uint8_t* p, uint64_t bytes, unsigned width) {
    for (uint64_t at = 0; at + width <= bytes; at += width)
        for (unsigned i = 0; i < width / 2; ++i) {
            const uint8_t t = p[at + i];
            p[at + i] = p[at + width - 1 - i];
            p[at + width - 1 - i] = t;
        }
}

}  // namespace ravn::rpc
