// The client API's tables again, client, server and handlers as the card
// library carries them.
#include "ravn/master/result.h"  // both result headers in one program
#include "../ecatrpc_itest.cpp"
