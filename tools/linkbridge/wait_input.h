// The wait of the bridge programs' main threads for their key.
#pragma once

namespace linkbridge_detail {

// Reads standard input until accept(c) holds for a character c. At the end
// of input (a pipe from /dev/null, a service manager) it keeps waiting for
// SIGINT or SIGTERM without polling. Returns the character, or -1 after a
// signal. With end_at_eof the end of input ends the wait as well (-1).
int wait_key_or_signal(bool (*accept)(int c), bool end_at_eof = false);

}  // namespace linkbridge_detail
