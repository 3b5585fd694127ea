// The handler tables again, with the handlers as the card library carries them.
#include "ravn/master/result.h"  // both result headers in one program
#include "../handler_tables_test.cpp"
#include "../batch_handlers_test.cpp"
