// Segment keys and the guarded first attach of the lock space. Internal to the library;
// tests reach it to drive the cases that only occur between processes.
//
// Keys: without an override a segment of size S has the key S + 0x22352FAD - 1.
// RAVN_TEST_SHM_KEY (tests only) replaces the keys, read once at library load:
//   "auto"    the process takes keys of its own, derived from its pid, writes the number
//             back into RAVN_TEST_SHM_KEY so that exec'd helpers share them (forked
//             children share them anyway), and removes both segments when it exits;
//   <number>  base key: lock space = base, process-image segment = base + 1.
// Test programs link tests/support/test_isolation.cpp, which makes "auto" their default.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct process_lock_space;

namespace ravn::seg {

// Reads RAVN_TEST_SHM_KEY; called by pre_init, again by tests after changing it.
void load_key_rule();
key_t segment_key(uint32_t size);
// The product's key of a segment of size S, whatever the override says.
key_t product_key(uint32_t size);
bool key_overridden();

// Attaches (creating exclusively when missing) the lock space under `key`. The creator
// initialises it and publishes LOCK_SPACE_MAGIC last; others wait for the magic and
// take over if the initialiser died. *initialised_here tells whether this call did it.
process_lock_space *open_lock_space(key_t key, bool *initialised_here);

// Removes the segment under `key` if there is one (IPC_RMID).
void remove_segment(key_t key);

}  // namespace ravn::seg
