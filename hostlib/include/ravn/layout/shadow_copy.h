// The copy of a block that one side writes while the other may read it, under
// a sequence counter that tells the reader afterwards whether its copy is
// whole (the output shadow). Both sides move it in relaxed atomic words: a
// copy that overlaps a write is torn and thrown away, never a data race.
// C++ only: the card stand-in and the host library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ravn::layout {

namespace detail {

template <typename Word>
inline void shadow_move(uint8_t *d, uint8_t *s, size_t &at, size_t n) {
  for (; at + sizeof(Word) <= n; at += sizeof(Word)) {
    const Word w = std::atomic_ref<Word>(*reinterpret_cast<Word *>(s + at)).load(std::memory_order_relaxed);
    std::atomic_ref<Word>(*reinterpret_cast<Word *>(d + at)).store(w, std::memory_order_relaxed);
  }
}

}  // namespace detail

// Either side may be the shared one; the other is private memory, where the
// atomic accesses cost what plain ones do. Words as wide as the two
// addresses' offset from each other allows, from the first address where
// both are aligned to them: bytes only where they differ in the lowest bit.
inline void shadow_copy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<uint8_t *>(const_cast<void *>(src));
  const uintptr_t apart = reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s);
  const size_t width = apart % 8 == 0 ? 8 : apart % 4 == 0 ? 4 : apart % 2 == 0 ? 2 : 1;
  size_t at = 0;
  if (width > 1) {
    const size_t head = (width - reinterpret_cast<uintptr_t>(d) % width) % width;
    for (; at < head && at < n; ++at)
      std::atomic_ref<uint8_t>(d[at]).store(std::atomic_ref<uint8_t>(s[at]).load(std::memory_order_relaxed),
                                            std::memory_order_relaxed);
    if (width == 8)
      detail::shadow_move<uint64_t>(d, s, at, n);
    else if (width == 4)
      detail::shadow_move<uint32_t>(d, s, at, n);
    else
      detail::shadow_move<uint16_t>(d, s, at, n);
  }
  for (; at < n; ++at)
    std::atomic_ref<uint8_t>(d[at]).store(std::atomic_ref<uint8_t>(s[at]).load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
}

namespace detail {
inline void shadow_byte_from(uint8_t *d, uint8_t *s, size_t at) {
  d[at] = std::atomic_ref<uint8_t>(s[at]).load(std::memory_order_relaxed);
}
inline uint64_t shadow_word_from(uint8_t *s, size_t at) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(s + at)).load(std::memory_order_relaxed);
}
inline void shadow_put(uint8_t *d, size_t at, uint64_t w) { std::memcpy(d + at, &w, sizeof w); }
}  // namespace detail

// The same when only the source is shared and the destination is the
// reader's own memory: relaxed 8-byte words aligned on the source, whatever
// the destination's alignment, and plain stores. Four words are loaded before
// any of them is stored, so a load does not wait behind a store to an address
// that matches it modulo 4 KiB (a word at a time, that made a 4 KiB copy
// several times slower). Separate words, not an array: an array goes through
// the stack and is read back wider than it was written.
inline void shadow_copy_from(void *dst, const void *src, size_t n) {
  using namespace detail;
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<uint8_t *>(const_cast<void *>(src));
  size_t at = 0;  // never past n
  const size_t head = (8 - reinterpret_cast<uintptr_t>(s) % 8) % 8;
  for (; at < head && at < n; ++at) shadow_byte_from(d, s, at);
  for (; n - at >= 32; at += 32) {
    const uint64_t w0 = shadow_word_from(s, at), w1 = shadow_word_from(s, at + 8);
    const uint64_t w2 = shadow_word_from(s, at + 16), w3 = shadow_word_from(s, at + 24);
    shadow_put(d, at, w0), shadow_put(d, at + 8, w1), shadow_put(d, at + 16, w2), shadow_put(d, at + 24, w3);
  }
  for (; n - at >= 8; at += 8) shadow_put(d, at, shadow_word_from(s, at));
  for (; at < n; ++at) shadow_byte_from(d, s, at);
}

}  // namespace ravn::layout
