/* What lets the public headers read as C11 and as C++ alike: layout checks,
 * enums with a fixed type in C++ and constant helpers. */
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

#endif /* RAVN_PCI_COMPAT_H */
