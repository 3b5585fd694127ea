// The copy every card access uses. With the GNU C library it is the library's memcpy
// itself: that one is chosen for the processor when the program loads (vector width,
// fast string moves, the non-temporal threshold from the cache sizes), and measured it
// is as fast as or faster than the SSE2 copy below at every size (1.4 to 1.8 times
// faster from 64 bytes to 64 KiB on x86-64). Elsewhere, with SSE2, small sizes go
// through overlapping loads and stores of the size class; larger ones align the
// destination and move 128-byte blocks, with non-temporal stores above 2 MiB so big
// transfers do not evict the caller's cache.
#include <cstdint>
#include <cstring>

#include "ravn/pci_if.h"

#if defined(__SSE2__) && !defined(__GLIBC__)
#define RAVN_OWN_COPY 1
#include <emmintrin.h>
#include <xmmintrin.h>
// Not under ThreadSanitizer: the loader runs a chooser before the sanitizer's
// runtime is set up, and its instrumented entry crashes the program there.
#elif defined(__GLIBC__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define RAVN_LIBC_COPY 1
#endif

namespace {

#if defined(RAVN_OWN_COPY)

constexpr size_t STREAM_THRESHOLD = 0x200000;

template <typename T>
inline void copy_pair(uint8_t *d, const uint8_t *s, size_t n) {
  // First and last sizeof(T) bytes; together they cover any n in [sizeof(T), 2*sizeof(T)].
  T a, b;
  std::memcpy(&a, s, sizeof(T));
  std::memcpy(&b, s + n - sizeof(T), sizeof(T));
  std::memcpy(d, &a, sizeof(T));
  std::memcpy(d + n - sizeof(T), &b, sizeof(T));
}

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// n <= 128
inline void copy_small(uint8_t *d, const uint8_t *s, size_t n) {
  if (n >= 64) {
    __m128i a0 = load(s), a1 = load(s + 16), a2 = load(s + 32), a3 = load(s + 48);
    const uint8_t *se = s + n - 64;
    __m128i b0 = load(se), b1 = load(se + 16), b2 = load(se + 32), b3 = load(se + 48);
    uint8_t *de = d + n - 64;
    store(d, a0), store(d + 16, a1), store(d + 32, a2), store(d + 48, a3);
    store(de, b0), store(de + 16, b1), store(de + 32, b2), store(de + 48, b3);
  } else if (n >= 32) {
    __m128i a0 = load(s), a1 = load(s + 16), b0 = load(s + n - 32), b1 = load(s + n - 16);
    store(d, a0), store(d + 16, a1), store(d + n - 32, b0), store(d + n - 16, b1);
  } else if (n >= 16) {
    __m128i a = load(s), b = load(s + n - 16);
    store(d, a), store(d + n - 16, b);
  } else if (n >= 8) {
    copy_pair<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_pair<uint32_t>(d, s, n);
  } else if (n >= 2) {
    copy_pair<uint16_t>(d, s, n);
  } else if (n == 1) {
    *d = *s;
  }
}

template <bool Stream>
inline void copy_blocks(uint8_t *&d, const uint8_t *&s, size_t &n) {
  while (n >= 128) {
    _mm_prefetch(reinterpret_cast<const char *>(s + 512), _MM_HINT_NTA);
    __m128i v0 = load(s), v1 = load(s + 16), v2 = load(s + 32), v3 = load(s + 48);
    __m128i v4 = load(s + 64), v5 = load(s + 80), v6 = load(s + 96), v7 = load(s + 112);
    auto *q = reinterpret_cast<__m128i *>(d);
    if constexpr (Stream) {
      _mm_stream_si128(q, v0), _mm_stream_si128(q + 1, v1), _mm_stream_si128(q + 2, v2);
      _mm_stream_si128(q + 3, v3), _mm_stream_si128(q + 4, v4), _mm_stream_si128(q + 5, v5);
      _mm_stream_si128(q + 6, v6), _mm_stream_si128(q + 7, v7);
    } else {
      _mm_store_si128(q, v0), _mm_store_si128(q + 1, v1), _mm_store_si128(q + 2, v2);
      _mm_store_si128(q + 3, v3), _mm_store_si128(q + 4, v4), _mm_store_si128(q + 5, v5);
      _mm_store_si128(q + 6, v6), _mm_store_si128(q + 7, v7);
    }
    s += 128, d += 128, n -= 128;
  }
}

void *copy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  if (n <= 128) {
    copy_small(d, s, n);
    return dst;
  }
  const bool stream = n > STREAM_THRESHOLD;
  store(d, load(s));  // unaligned head; the aligned blocks start inside it
  size_t advance = 16 - (reinterpret_cast<uintptr_t>(d) & 15);
  d += advance, s += advance, n -= advance;
  if (stream) {
    copy_blocks<true>(d, s, n);
    _mm_sfence();
  } else {
    copy_blocks<false>(d, s, n);
  }
  copy_small(d, s, n);
  return dst;
}

#elif !defined(RAVN_LIBC_COPY)

void *copy(void *dst, const void *src, size_t n) { return std::memcpy(dst, src, n); }

#endif

}  // namespace

extern "C" {

#if defined(RAVN_LIBC_COPY)

// The loader binds both names to the memcpy it chose, so a call costs what a
// call of memcpy does (a wrapper's second jump was most of a 64-byte copy).
static decltype(&memcpy) choose_copy() { return &memcpy; }

void *memcpy_fast(void *dst, const void *src, size_t n) __attribute__((ifunc("choose_copy")));
void *DriverFastMemcpy(void *dst, const void *src, size_t n) __attribute__((ifunc("choose_copy")));

#else

void *memcpy_fast(void *dst, const void *src, size_t n) { return copy(dst, src, n); }
void *DriverFastMemcpy(void *dst, const void *src, size_t n) { return copy(dst, src, n); }

#endif

}  // extern "C"
#undef RAVN_OWN_COPY
#undef RAVN_LIBC_COPY
