#include "dexo/global_io.h"
#include "entry.h"

// The dexo log level, registered before main; nothing in cardtool reads it.
DEXO_REGISTER_LOG_SWITCH(0);

int main(int argc, char **argv) { return cardtool::run(argc, argv); }
