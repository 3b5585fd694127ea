// Two framework instances on loopback: one listens, the other connects.
#pragma once

#include "ravn/rpc/socket_fc.h"

namespace rpctest {

// Starts both workers and connects the client to the server's new port;
// false when any step fails. The connection completes on the workers.
inline bool start_and_connect(CFSocketThread& server, CFSocketThread& client, uint16_t& port, uint32_t& id) {
    port = 0;
    return server.OpenPort(port, "127.0.0.1") == 0 && server.Start() == 0 && client.Start() == 0 &&
           client.Connect("127.0.0.1", port, id) == 0;
}

}  // namespace rpctest
