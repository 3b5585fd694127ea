/* What lets the public headers read as C11 and as C++ alike: layout checks,
 * enums with a fixed type in C++, constant helpers, and the mark of exported
 * data the library changes after it is loaded. */
#ifndef RAVN_PCI_COMPAT_H
#define RAVN_PCI_COMPAT_H

#ifdef __cplusplus
#define RAVN_STATIC_ASSERT(e) static_assert(e, #e)
#define RAVN_ALIGNOF(t) alignof(t)
#define RAVN_CONSTEXPR constexpr
#define RAVN_ENUM_TYPE(t) : t
/* Checks of the constant helpers, which only C++ evaluates at compile time. */
#define RAVN_CONSTEXPR_ASSERT(e) static_assert(e, #e)
#else
#define RAVN_STATIC_ASSERT(e) _Static_assert(e, #e)
#define RAVN_ALIGNOF(t) _Alignof(t)
#define RAVN_CONSTEXPR static inline
#define RAVN_ENUM_TYPE(t)
#define RAVN_CONSTEXPR_ASSERT(e) _Static_assert(1, "checked by C++")
#endif

/* The library binds its own references to its own definitions, so a caller's
 * copy of an exported variable (a copy relocation) would not see what the
 * library writes later. Compilers that can are told to reach such variables
 * through the library's own object. */
#if defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(nodirect_extern_access)
#define RAVN_LIVE_DATA __attribute__((nodirect_extern_access))
#endif
#endif
#ifndef RAVN_LIVE_DATA
#define RAVN_LIVE_DATA
#endif

#endif /* RAVN_PCI_COMPAT_H */
