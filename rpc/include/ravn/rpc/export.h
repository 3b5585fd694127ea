/* The RPC framework's C names that leave the card library. In the host tools'
 * static library the macro changes nothing. */
#ifndef RAVN_RPC_EXPORT_H
#define RAVN_RPC_EXPORT_H

#if defined(__GNUC__)
#define RAVN_RPC_EXPORT __attribute__((visibility("default")))
#else
#define RAVN_RPC_EXPORT
#endif

#endif /* RAVN_RPC_EXPORT_H */
