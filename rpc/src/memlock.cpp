/*
 * Pins the process's current and future pages in RAM unless an environment variable, read at each
 * call, opts out.
 */
#include "memlock.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace ravn::rpc {

bool memory_lock_wanted() {
    const char* off = std::getenv("RAVN_NO_MLOCKALL");
    return off == nullptr || off[0] == '\0' || std::strcmp(off, "0") == 0;
}

void lock_process_memory() {
    if (memory_lock_wanted()) (void)mlockall(MCL_CURRENT | MCL_FUTURE);
}

}  // namespace ravn::rpc
