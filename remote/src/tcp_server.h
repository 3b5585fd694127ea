// The "tcp_server" back-end: serves the card functions and the remote files to peers over
// TCP. The service is unauthenticated: every peer that reaches the port may call every
// function on this machine's cards, so only the network limits who can.
#pragma once

#include <cstdint>

#include "mivo_vt.h"
#include "tulp/reflection.h"

extern const MIVO_PROTOCOL_VT __MIVO_ProtocolTcpServerVt;

// The IPv4 address later servers listen on (null: "0.0.0.0", the default). Tests and examples
// bind the loopback address. Set it before opening.
void mivo_tcp_server_set_bind_address(const char *address);
// The port a "tcp_server" handle listens on (the kernel's choice for port 0); 0 for any
// other handle.
uint16_t mivo_tcp_server_port(__MIVO_IMPL *h);

// The port of an open text: automatic base (decimal, "0x" hexadecimal, leading "0" octal),
// read up to the first byte that does not fit, cut to 16 bits. False for a text without
// digits.
bool mivo_tcp_server_parse_port(const char *text, uint16_t *port);

// The served function for a wire name (a registry key), or null: the five remote file
// functions and the 32 card functions.
tulp::reflect_function *mivo_served_lookup(void *user, tulp::string_view_type name);

// Answers one whole request on the connection: decodes the name, looks it up, checks the
// rights, runs the function and replies in binjson, or with error 10 and the failure's text.
void mivo_served_parse(tulp_connect *connection, const void *data, uint32_t length);
