// The threads of this process now, from its task list.
#pragma once

#include <dirent.h>

#include <cstddef>

inline size_t process_thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}
