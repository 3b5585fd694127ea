/* Symbols of libravn are hidden unless marked with RAVN_EXPORT. */
#ifndef RAVN_MASTER_EXPORT_H
#define RAVN_MASTER_EXPORT_H

#if defined(__GNUC__)
#define RAVN_EXPORT __attribute__((visibility("default")))
#else
#define RAVN_EXPORT
#endif

#ifdef __cplusplus
#define RAVN_EXTERN_C_BEGIN extern "C" {
#define RAVN_EXTERN_C_END }
#else
#define RAVN_EXTERN_C_BEGIN
#define RAVN_EXTERN_C_END
#endif

#endif /* RAVN_MASTER_EXPORT_H */
