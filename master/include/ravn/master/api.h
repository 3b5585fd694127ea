/* The card API: the flat functions a card program, the RPC server and the
 * convenience layer call. Every function that takes a master takes its
 * handle (hMaster) first; an unknown, null or freed handle answers 0x8002, a
 * missing mandatory pointer 0x8015, a master not configured 0x8007, not
 * connected 0x8008, not started 0x803A; any other result is the operation's,
 * unchanged. A call holds its master until it returns: freeing a master waits
 * for the calls in flight on it. A call that fails in these checks changes
 * nothing. */
#ifndef RAVN_MASTER_API_H
#define RAVN_MASTER_API_H

#include "ravn/master/about.h"
#include "ravn/master/api_master.h"
#include "ravn/master/api_pi.h"
#include "ravn/master/api_mailbox.h"
#include "ravn/master/api_slaves.h"
#include "ravn/master/api_trace.h"

#endif /* RAVN_MASTER_API_H */
