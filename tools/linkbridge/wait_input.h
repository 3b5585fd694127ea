// The wait of the bridge programs' main threads for their key.
#pragma once

namespace linkbridge_detail {

// Reads standard input until accept(c) holds for a character c. At the end
// of input (a pipe from /dev/null, a service manager) it keeps waiting for
// SIGINT or SIGTERM without polling. Returns the character, or -1 after a
// signal.
int wait_key_or_signal(bool (*accept)(int c));

}  // namespace linkbridge_detail
