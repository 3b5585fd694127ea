// The "tcp" back-end: every card operation as a call to a "tcp_server" peer.
#pragma once

#include <cstdint>

#include "mivo_vt.h"

extern const MIVO_PROTOCOL_VT __MIVO_ProtocolTcpClientVt;

// Parts of an open text after "tcp=": "<ip>:<port>;<remote open text>". False when the ip
// has 32 bytes or more, or the ';' after the ':' is missing.
struct mivo_tcp_target {
  char ip[32];
  uint16_t port;
  const char *remote;  // into the text
};
bool mivo_tcp_parse_target(const char *text, mivo_tcp_target *out);

// Progress conversions of remote steps (64-bit intermediates: no overflow for large totals).
uint32_t mivo_tcp_file_progress(uint32_t percent, uint32_t total);
uint32_t mivo_tcp_init_progress(float fraction);
uint32_t mivo_tcp_firmware_push_progress(uint32_t done);
uint32_t mivo_tcp_firmware_progress(int32_t percent, uint32_t total);
