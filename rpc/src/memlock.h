// Memory locking of the framework's worker (host tools) and, later, the
// master server's thread.
#pragma once

namespace ravn::rpc {

// False while RAVN_NO_MLOCKALL is set to a non-empty value other than "0"
// (tests run as root under ASan, whose shadow memory must not be locked).
bool memory_lock_wanted();

// mlockall(MCL_CURRENT | MCL_FUTURE) when wanted; the result is ignored.
void lock_process_memory();

}  // namespace ravn::rpc
