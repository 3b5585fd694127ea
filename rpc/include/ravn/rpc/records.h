/* The records the master hands out belong to the card library; the RPC layer
 * moves them as they are defined there. */
#ifndef RAVN_RPC_RECORDS_H
#define RAVN_RPC_RECORDS_H

#include "ravn/master/records.h"

#endif /* RAVN_RPC_RECORDS_H */
