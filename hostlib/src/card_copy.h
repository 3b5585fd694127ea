// The library's copy of card memory that the card may be writing while it is
// read (an input slot), into the reader's own memory. A copy that overlaps the
// card's write may be torn: the caller's counters judge it and throw it away.
#pragma once

#include <cstddef>

#if defined(__ELF__)
#define RAVN_CARD_COPY_HIDDEN __attribute__((visibility("hidden")))
#else
#define RAVN_CARD_COPY_HIDDEN
#endif

extern "C" RAVN_CARD_COPY_HIDDEN void ravn_card_read(void *dst, const void *src, size_t n);

#undef RAVN_CARD_COPY_HIDDEN
