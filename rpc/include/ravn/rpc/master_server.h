/* The master server's functions belong to the card library, which declares
 * them; the RPC layer's server code defines them. */
#ifndef RAVN_RPC_MASTER_SERVER_H
#define RAVN_RPC_MASTER_SERVER_H

#include "ravn/master/master_server_api.h"
#include "ravn/rpc/rpc_types.h"

#endif /* RAVN_RPC_MASTER_SERVER_H */
