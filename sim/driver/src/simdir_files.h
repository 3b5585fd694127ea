// The two file operations the portable half of the simulated board directory
// (simdir_common.cpp) needs from each platform (simdir.cpp on Linux, sim/windows'
// simdir_win.cpp on Win32).
#pragma once

#include <cstddef>
#include <string>

namespace ravnsim::files {

// Writes text to path through a temporary file and a rename: readers see all or nothing.
bool write_text(const std::string &path, const std::string &text, std::string *error);

// Creates (or empties and resizes) a file of exactly `size` zero bytes.
bool make_file(const std::string &path, size_t size, std::string *error);

}  // namespace ravnsim::files
