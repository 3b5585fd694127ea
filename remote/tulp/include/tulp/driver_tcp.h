// The IPv4 TCP drivers of the RPC bus: one connection to a server, or a listening port
// whose message loops serve one client each.
#pragma once

#include <cstdint>

#include "tulp/bus.h"

// Connects at once; when that fails the message loop keeps trying. Null address: 0.0.0.0.
// Null when no socket can be made.
tulp_driver_basic* tulp_driver_create_tcp_client(const char* address, uint16_t port,
                                                 const tulp_driver_event_vtrable* events,
                                                 void* user);

// Listens on 0.0.0.0 and `port` (0: the kernel chooses). Null when the socket cannot be
// made, bound or put to listening.
tulp_driver_basic* tulp_driver_create_tcp_server(uint16_t port,
                                                 const tulp_driver_event_vtrable* events,
                                                 void* user);
// The same on the IPv4 address `bind_address` (dotted form; null: 0.0.0.0).
tulp_driver_basic* tulp_driver_create_tcp_server_at(const char* bind_address, uint16_t port,
                                                    const tulp_driver_event_vtrable* events,
                                                    void* user);
