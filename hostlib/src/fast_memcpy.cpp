// The copy every card access uses: plain loads and stores, never a read of the
// destination, so it suits write-combined card memory as well as host memory.
// With the GNU C library on x86-64 the loader chooses it once, by processor:
// vector copies up to 16 KiB (64-byte vectors on AMD processors with AVX-512,
// where they cost no clock speed, else 32-byte ones with AVX2) and the C
// library's memcpy above, where its string move is faster and it stores
// non-temporally past its cache-sized threshold; without AVX2, the C library's
// memcpy alone, which measured at least as fast as the SSE2 copy below at every
// size. Between 2 and 16 KiB that memcpy is a string move whose start costs a
// quarter of a 4 KiB copy; the vector copy takes 0.55 of its time at 4 KiB.
// Elsewhere, with SSE2, small sizes go through overlapping loads and stores of
// the size class; larger ones align the destination and move 128-byte blocks,
// with non-temporal stores above 2 MiB so big transfers do not evict the
// caller's cache.
#include <cstdint>
#include <cstring>

#include "ravn/layout/shadow_copy.h"
#include "ravn/pci_if.h"
#include "card_copy.h"

#if defined(__SSE2__) && !defined(__GLIBC__)
#define RAVN_OWN_COPY 1
#include <emmintrin.h>
#include <xmmintrin.h>
// Not under ThreadSanitizer: the loader runs a chooser before the sanitizer's
// runtime is set up, and its instrumented entry crashes the program there.
#elif defined(__GLIBC__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define RAVN_LIBC_COPY 1
#if defined(__x86_64__)
#define RAVN_AVX2_COPY 1
#include <immintrin.h>
#endif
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

#elif defined(RAVN_AVX2_COPY)

// Up to here the vector loops beat the C library's string move (measured on
// x86-64: equal at 32 KiB).
constexpr size_t kVectorMax = 16 * 1024;

template <typename T>
inline void copy_ends(uint8_t *d, const uint8_t *s, size_t n) {
  // First and last sizeof(T) bytes; together they cover any n in [sizeof(T), 2*sizeof(T)].
  T a, b;
  std::memcpy(&a, s, sizeof(T));
  std::memcpy(&b, s + n - sizeof(T), sizeof(T));
  std::memcpy(d, &a, sizeof(T));
  std::memcpy(d + n - sizeof(T), &b, sizeof(T));
}

// n <= 32
inline void copy_upto32(uint8_t *d, const uint8_t *s, size_t n) {
  if (n >= 16) {
    copy_ends<__m128i>(d, s, n);
  } else if (n >= 8) {
    copy_ends<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_ends<uint32_t>(d, s, n);
  } else if (n >= 2) {
    copy_ends<uint16_t>(d, s, n);
  } else if (n == 1) {
    *d = *s;
  }
}

// A destination less than this far above its source modulo 4 KiB: a forward
// copy's loads then wait behind the stores of the blocks before them, whose
// addresses match theirs in the low 12 bits (a third slower at 4 KiB). A card
// slot and the host's buffers lie so.
constexpr uintptr_t kAliasWindow = 2048;
inline bool stores_alias_loads(const uint8_t *d, const uint8_t *s) {
  const uintptr_t ahead = (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) & 4095;
  return ahead != 0 && ahead < kAliasWindow;
}

#define RAVN_AVX2 __attribute__((target("avx2")))
#define RAVN_AVX512 __attribute__((target("avx2,avx512f")))
RAVN_AVX2 inline __m256i load32(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
RAVN_AVX2 inline void store32(uint8_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
RAVN_AVX512 inline __m512i load64(const uint8_t *p) { return _mm512_loadu_si512(p); }
RAVN_AVX512 inline void store64(uint8_t *p, __m512i v) { _mm512_storeu_si512(p, v); }

// Both copies test the commonest process-image sizes first (a branch more
// before them cost a third of a 64-byte copy), copy small sizes as overlapping
// vectors from both ends, and larger ones as an unaligned head, blocks of four
// vectors to an aligned destination and the last four vectors unaligned over
// what the blocks left.
RAVN_AVX2 void *copy_avx2(void *dst, const void *src, size_t n) noexcept {
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  if (n > 32 && n <= 64) {
    const __m256i a = load32(s), b = load32(s + n - 32);
    store32(d, a), store32(d + n - 32, b);
    return dst;
  }
  if (n <= 32) {
    copy_upto32(d, s, n);
    return dst;
  }
  if (n <= 128) {
    const __m256i a0 = load32(s), a1 = load32(s + 32), b0 = load32(s + n - 64), b1 = load32(s + n - 32);
    store32(d, a0), store32(d + 32, a1), store32(d + n - 64, b0), store32(d + n - 32, b1);
    return dst;
  }
  if (n > kVectorMax) return std::memcpy(dst, src, n);
  if (stores_alias_loads(d, s)) {
    // From the end down: the load of an address a store's matches modulo
    // 4 KiB comes before that store.
    uint8_t *q = d + n;
    store32(q - 32, load32(s + n - 32));
    q = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(q) & ~uintptr_t{31});
    for (; q - d > 128;) {
      q -= 128;
      const uint8_t *p = s + (q - d);
      const __m256i v0 = load32(p), v1 = load32(p + 32), v2 = load32(p + 64), v3 = load32(p + 96);
      auto *a = reinterpret_cast<__m256i *>(q);
      _mm256_store_si256(a, v0), _mm256_store_si256(a + 1, v1);
      _mm256_store_si256(a + 2, v2), _mm256_store_si256(a + 3, v3);
    }
    const __m256i h0 = load32(s), h1 = load32(s + 32), h2 = load32(s + 64), h3 = load32(s + 96);
    store32(d, h0), store32(d + 32, h1), store32(d + 64, h2), store32(d + 96, h3);
    return dst;
  }
  store32(d, load32(s));
  const size_t skip = 32 - (reinterpret_cast<uintptr_t>(d) & 31);
  uint8_t *q = d + skip;
  const uint8_t *p = s + skip;
  uint8_t *const end = d + n;
  for (; end - q > 128; q += 128, p += 128) {
    const __m256i v0 = load32(p), v1 = load32(p + 32), v2 = load32(p + 64), v3 = load32(p + 96);
    auto *a = reinterpret_cast<__m256i *>(q);
    _mm256_store_si256(a, v0), _mm256_store_si256(a + 1, v1);
    _mm256_store_si256(a + 2, v2), _mm256_store_si256(a + 3, v3);
  }
  const uint8_t *const tail = s + n - 128;
  const __m256i t0 = load32(tail), t1 = load32(tail + 32), t2 = load32(tail + 64), t3 = load32(tail + 96);
  store32(end - 128, t0), store32(end - 96, t1), store32(end - 64, t2), store32(end - 32, t3);
  return dst;
}

// 32 to 64 and 64 to 128 bytes as two overlapping vectors in registers 16
// and 17, which only the 64-byte instructions reach: their upper halves need
// no clearing on return (a vzeroupper cost a quarter of a 64-byte copy). The
// address sanitizer checks C++ accesses only, so there they are C++.
#if defined(__SANITIZE_ADDRESS__)
RAVN_AVX512 inline void copy_ends32(uint8_t *d, const uint8_t *s, size_t n) { copy_ends<__m256i>(d, s, n); }
RAVN_AVX512 inline void copy_ends64(uint8_t *d, const uint8_t *s, size_t n) { copy_ends<__m512i>(d, s, n); }
#else
RAVN_AVX512 inline void copy_ends32(uint8_t *d, const uint8_t *s, size_t n) {
  asm("vmovdqu64 (%[s]), %%ymm16\n\t"
      "vmovdqu64 -32(%[s],%[n]), %%ymm17\n\t"
      "vmovdqu64 %%ymm16, (%[d])\n\t"
      "vmovdqu64 %%ymm17, -32(%[d],%[n])"
      :
      : [d] "r"(d), [s] "r"(s), [n] "r"(n)
      : "xmm16", "xmm17", "memory");
}
RAVN_AVX512 inline void copy_ends64(uint8_t *d, const uint8_t *s, size_t n) {
  asm("vmovdqu64 (%[s]), %%zmm16\n\t"
      "vmovdqu64 -64(%[s],%[n]), %%zmm17\n\t"
      "vmovdqu64 %%zmm16, (%[d])\n\t"
      "vmovdqu64 %%zmm17, -64(%[d],%[n])"
      :
      : [d] "r"(d), [s] "r"(s), [n] "r"(n)
      : "xmm16", "xmm17", "memory");
}
#endif

RAVN_AVX512 void *copy_avx512(void *dst, const void *src, size_t n) noexcept {
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  // Straight through, without a taken branch, for the commonest image sizes.
  if (__builtin_expect(n - 32 <= 32, 1)) {
    copy_ends32(d, s, n);
    return dst;
  }
  if (n < 32) {
    copy_upto32(d, s, n);
    return dst;
  }
  if (n <= 128) {
    copy_ends64(d, s, n);
    return dst;
  }
  if (n <= 256) {
    const __m512i a0 = load64(s), a1 = load64(s + 64), b0 = load64(s + n - 128), b1 = load64(s + n - 64);
    store64(d, a0), store64(d + 64, a1), store64(d + n - 128, b0), store64(d + n - 64, b1);
    return dst;
  }
  if (n > kVectorMax) return std::memcpy(dst, src, n);
  if (stores_alias_loads(d, s)) {
    // From the end down: the load of an address a store's matches modulo
    // 4 KiB comes before that store.
    uint8_t *q = d + n;
    store64(q - 64, load64(s + n - 64));
    q = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(q) & ~uintptr_t{63});
    for (; q - d > 256;) {
      q -= 256;
      const uint8_t *p = s + (q - d);
      const __m512i v0 = load64(p), v1 = load64(p + 64), v2 = load64(p + 128), v3 = load64(p + 192);
      _mm512_store_si512(q, v0), _mm512_store_si512(q + 64, v1);
      _mm512_store_si512(q + 128, v2), _mm512_store_si512(q + 192, v3);
    }
    const __m512i h0 = load64(s), h1 = load64(s + 64), h2 = load64(s + 128), h3 = load64(s + 192);
    store64(d, h0), store64(d + 64, h1), store64(d + 128, h2), store64(d + 192, h3);
    return dst;
  }
  store64(d, load64(s));
  const size_t skip = 64 - (reinterpret_cast<uintptr_t>(d) & 63);
  uint8_t *q = d + skip;
  const uint8_t *p = s + skip;
  uint8_t *const end = d + n;
  for (; end - q > 256; q += 256, p += 256) {
    const __m512i v0 = load64(p), v1 = load64(p + 64), v2 = load64(p + 128), v3 = load64(p + 192);
    _mm512_store_si512(q, v0), _mm512_store_si512(q + 64, v1);
    _mm512_store_si512(q + 128, v2), _mm512_store_si512(q + 192, v3);
  }
  const uint8_t *const tail = s + n - 256;
  const __m512i t0 = load64(tail), t1 = load64(tail + 64), t2 = load64(tail + 128), t3 = load64(tail + 192);
  store64(end - 256, t0), store64(end - 192, t1), store64(end - 128, t2), store64(end - 64, t3);
  return dst;
}
// Card memory the card may be writing: vector loads in asm, which the compiler
// neither splits nor repeats (no C++ access races with the card's stores), and
// plain stores to the reader's memory; the tail under a vector in relaxed words.
#define RAVN_CARD_LOAD(mov, v, p) asm volatile(mov " %1, %0" : "=v"(v) : "m"(*reinterpret_cast<const Block *>(p)))
RAVN_AVX512 void card_read_avx512(void *dst, const void *src, size_t n) noexcept {
  struct Block {
    uint8_t b[64];
  };
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  if (stores_alias_loads(d, s)) {
    // From the end down, as the copy does.
    size_t at = n;
    for (; at >= 256; at -= 256) {
      __m512i v0, v1, v2, v3;
      RAVN_CARD_LOAD("vmovdqu64", v0, s + at - 256);
      RAVN_CARD_LOAD("vmovdqu64", v1, s + at - 192);
      RAVN_CARD_LOAD("vmovdqu64", v2, s + at - 128);
      RAVN_CARD_LOAD("vmovdqu64", v3, s + at - 64);
      store64(d + at - 256, v0), store64(d + at - 192, v1), store64(d + at - 128, v2), store64(d + at - 64, v3);
    }
    for (; at >= 64; at -= 64) {
      __m512i v;
      RAVN_CARD_LOAD("vmovdqu64", v, s + at - 64);
      store64(d + at - 64, v);
    }
    ravn::layout::shadow_copy_from(d, s, at);
    return;
  }
  size_t at = 0;
  for (; n - at >= 256; at += 256) {
    __m512i v0, v1, v2, v3;
    RAVN_CARD_LOAD("vmovdqu64", v0, s + at);
    RAVN_CARD_LOAD("vmovdqu64", v1, s + at + 64);
    RAVN_CARD_LOAD("vmovdqu64", v2, s + at + 128);
    RAVN_CARD_LOAD("vmovdqu64", v3, s + at + 192);
    store64(d + at, v0), store64(d + at + 64, v1), store64(d + at + 128, v2), store64(d + at + 192, v3);
  }
  for (; n - at >= 64; at += 64) {
    __m512i v;
    RAVN_CARD_LOAD("vmovdqu64", v, s + at);
    store64(d + at, v);
  }
  ravn::layout::shadow_copy_from(d + at, s + at, n - at);
}

RAVN_AVX2 void card_read_avx2(void *dst, const void *src, size_t n) noexcept {
  struct Block {
    uint8_t b[32];
  };
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  if (stores_alias_loads(d, s)) {
    // From the end down, as the copy does.
    size_t at = n;
    for (; at >= 128; at -= 128) {
      __m256i v0, v1, v2, v3;
      RAVN_CARD_LOAD("vmovdqu", v0, s + at - 128);
      RAVN_CARD_LOAD("vmovdqu", v1, s + at - 96);
      RAVN_CARD_LOAD("vmovdqu", v2, s + at - 64);
      RAVN_CARD_LOAD("vmovdqu", v3, s + at - 32);
      store32(d + at - 128, v0), store32(d + at - 96, v1), store32(d + at - 64, v2), store32(d + at - 32, v3);
    }
    for (; at >= 32; at -= 32) {
      __m256i v;
      RAVN_CARD_LOAD("vmovdqu", v, s + at - 32);
      store32(d + at - 32, v);
    }
    ravn::layout::shadow_copy_from(d, s, at);
    return;
  }
  size_t at = 0;
  for (; n - at >= 128; at += 128) {
    __m256i v0, v1, v2, v3;
    RAVN_CARD_LOAD("vmovdqu", v0, s + at);
    RAVN_CARD_LOAD("vmovdqu", v1, s + at + 32);
    RAVN_CARD_LOAD("vmovdqu", v2, s + at + 64);
    RAVN_CARD_LOAD("vmovdqu", v3, s + at + 96);
    store32(d + at, v0), store32(d + at + 32, v1), store32(d + at + 64, v2), store32(d + at + 96, v3);
  }
  for (; n - at >= 32; at += 32) {
    __m256i v;
    RAVN_CARD_LOAD("vmovdqu", v, s + at);
    store32(d + at, v);
  }
  ravn::layout::shadow_copy_from(d + at, s + at, n - at);
}
#undef RAVN_CARD_LOAD

#undef RAVN_AVX2
#undef RAVN_AVX512

#elif !defined(RAVN_LIBC_COPY)

void *copy(void *dst, const void *src, size_t n) { return std::memcpy(dst, src, n); }

#endif

}  // namespace

extern "C" {

#if defined(RAVN_LIBC_COPY)

// The loader binds both names to the copy chosen here, so a call costs what a
// call of memcpy does (a wrapper's second jump was most of a 64-byte copy). Not
// instrumented: a sanitizer's runtime is not set up yet when the loader runs it.
__attribute__((no_sanitize("address", "undefined"))) static decltype(&memcpy) choose_copy() {
#if defined(RAVN_AVX2_COPY)
  __builtin_cpu_init();
  // 64-byte vectors where they cost no clock speed, as the C library also chooses.
  if (__builtin_cpu_is("amd") && __builtin_cpu_supports("avx512f")) return &copy_avx512;
  if (__builtin_cpu_supports("avx2")) return &copy_avx2;
#endif
  return &memcpy;
}

void *memcpy_fast(void *dst, const void *src, size_t n) __attribute__((ifunc("choose_copy")));
void *DriverFastMemcpy(void *dst, const void *src, size_t n) __attribute__((ifunc("choose_copy")));

__attribute__((no_sanitize("address", "undefined"))) static decltype(&ravn_card_read) choose_card_read() {
#if defined(RAVN_AVX2_COPY)
  __builtin_cpu_init();
  if (__builtin_cpu_is("amd") && __builtin_cpu_supports("avx512f")) return &card_read_avx512;
  if (__builtin_cpu_supports("avx2")) return &card_read_avx2;
#endif
  return &ravn::layout::shadow_copy_from;
}

void ravn_card_read(void *dst, const void *src, size_t n) __attribute__((ifunc("choose_card_read")));

#else

void *memcpy_fast(void *dst, const void *src, size_t n) { return copy(dst, src, n); }
void *DriverFastMemcpy(void *dst, const void *src, size_t n) { return copy(dst, src, n); }

// Relaxed words: the form a thread sanitizer can follow.
void ravn_card_read(void *dst, const void *src, size_t n) { ravn::layout::shadow_copy_from(dst, src, n); }

#endif

}  // extern "C"
#undef RAVN_OWN_COPY
#undef RAVN_LIBC_COPY
#undef RAVN_AVX2_COPY
