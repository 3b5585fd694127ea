/* Bounded printf-style formatter for 8-bit (A) and 16-bit (W) text.
 * Writes never pass the given size (in characters); integer, character,
 * string and pointer conversions only. Floating conversions consume their
 * argument and print nothing. Every failure answers ECAT_FORMAT_ERROR; what
 * was written before it stays. Note: "l" has no effect, so never pass a
 * 64-bit argument. */
#ifndef RAVN_MASTER_OSAL_FORMAT_H
#define RAVN_MASTER_OSAL_FORMAT_H

#include <stdarg.h>
#include <stdint.h>

#include "ravn/master/result.h"

#define ECAT_FORMAT_ERROR 0xFFFFFFFFu

#ifdef __cplusplus
typedef char16_t EcatWChar;
#else
typedef uint16_t EcatWChar;
#endif

RAVN_EXTERN_C_BEGIN

RAVN_EXPORT uint32_t ecatsprintf(char* buffer, uint32_t size, const char* format, ...);
RAVN_EXPORT uint32_t EcatFormat(char* buffer, uint32_t size, const char* format, ...);
RAVN_EXPORT uint32_t EcatFormatV(char* buffer, uint32_t size, const char* format, va_list args);
RAVN_EXPORT uint32_t EcatFormatVA(char* buffer, uint32_t size, const char* format, va_list args);
RAVN_EXPORT uint32_t EcatFormatCopyStringA(char* out, uint32_t room, const char* text);
RAVN_EXPORT uint32_t EcatFormatInt32ToStringA(uint32_t value, char* out, uint32_t room, uint32_t width,
                                           char pad, uint32_t base, uint8_t negative,
                                           uint8_t upper_case);

RAVN_EXPORT uint32_t ecatwsprintf(EcatWChar* buffer, uint32_t size, const EcatWChar* format, ...);
RAVN_EXPORT uint32_t EcatFormatVW(EcatWChar* buffer, uint32_t size, const EcatWChar* format,
                               va_list args);
RAVN_EXPORT uint32_t EcatFormatCopyStringW(EcatWChar* out, uint32_t room, const EcatWChar* text);
RAVN_EXPORT uint32_t EcatFormatInt32ToStringW(uint32_t value, EcatWChar* out, uint32_t room,
                                           uint32_t width, EcatWChar pad, uint32_t base,
                                           uint8_t negative, uint8_t upper_case);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_OSAL_FORMAT_H */
