// What tests and benchmarks ask of the TCP drivers beyond the driver table.
#pragma once

#include <netinet/in.h>

#include "tulp/bus.h"

// The address and port a server driver's listener is bound to (the kernel's port when 0 was
// asked for); false for a driver without a listener.
bool tulp_driver_tcp_server_address(tulp_driver_basic* server, sockaddr_in* out);
