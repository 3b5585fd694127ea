// The switch that keeps tests (root, ASan) from locking the process's memory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "memlock.h"

TEST(MemoryLock, SwitchedOffByANonEmptyValueOtherThanZero) {
    struct Case {
        const char* value;  // null: unset
        bool wanted;
    } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}, {"00", false}};
    for (const Case& c : cases) {
        if (c.value == nullptr)
            unsetenv("RAVN_NO_MLOCKALL");
        else
            setenv("RAVN_NO_MLOCKALL", c.value, 1);
        EXPECT_EQ(ravn::rpc::memory_lock_wanted(), c.wanted) << (c.value ? c.value : "(unset)");
    }
    setenv("RAVN_NO_MLOCKALL", "1", 1);
    ravn::rpc::lock_process_memory();  // switched off: nothing happens
}
