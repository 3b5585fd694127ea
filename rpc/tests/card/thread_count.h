// The threads of this process now, from its task list.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdlib>
#include <set>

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

// Their ids: a thread that ended and one that started cannot cancel out.
inline std::set<long> process_thread_ids() {
    std::set<long> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
        }
        closedir(d);
    }
    return ids;
}
