/* The master server's functions, declared with the RPC framework's server. */
#ifndef RAVN_MASTER_MASTER_SERVER_API_H
#define RAVN_MASTER_MASTER_SERVER_API_H

#include "ravn/master/result.h"
#include "ravn/rpc/master_server.h"

#endif /* RAVN_MASTER_MASTER_SERVER_API_H */
