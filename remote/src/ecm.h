// Internals of the local card back-end that tests reach.
#pragma once

#include <cstdint>

// The monotonic clock of the link-status window in nanoseconds; null goes
// back to the steady clock. A seam for tests, so none waits the window out.
void mivo_ecm_set_clock(uint64_t (*now_ns)());
