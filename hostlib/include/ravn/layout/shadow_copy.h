// The copy of a block that one side writes while the other may read it, under
// a sequence counter that tells the reader afterwards whether its copy is
// whole (the output shadow). Both sides move it in relaxed atomic words: a
// copy that overlaps a write is torn and thrown away, never a data race.
// C++ only: the card stand-in and the host library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ravn::layout {

// Either side may be the shared one; the other is private memory, where the
// atomic accesses cost what plain ones do.
inline void shadow_copy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<uint8_t *>(const_cast<void *>(src));
  size_t at = 0;
  if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) % alignof(uint64_t)) == 0) {
    for (; at + sizeof(uint64_t) <= n; at += sizeof(uint64_t)) {
      const uint64_t w = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(s + at)).load(std::memory_order_relaxed);
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(d + at)).store(w, std::memory_order_relaxed);
    }
  }
  for (; at < n; ++at)
    std::atomic_ref<uint8_t>(d[at]).store(std::atomic_ref<uint8_t>(s[at]).load(std::memory_order_relaxed),
                                          std::memory_order_relaxed);
}

}  // namespace ravn::layout
