// What the loader's two files share.
#pragma once

#include <stdint.h>

#include <cstdio>

#include "ravn/master/master.h"

namespace ravn::loader {

constexpr uint16_t kWarning = 2;
constexpr uint16_t kError = 4;
constexpr uint16_t kNoLevel = 0xFFFF;
constexpr EcatResult kPathTooLong = 0x8050;
constexpr EcatResult kWriteFailed = 0x8051;
constexpr EcatResult kReadFailed = 0x8052;
constexpr EcatResult kOpenFailed = 0x8005;
constexpr size_t kPathRoom = 256; // 255 characters and the terminator

// folder + file into path; false when the folder is empty or the two exceed
// 255 characters.
bool file_path(const tagEcatMaster* master, const char* file, char (&path)[kPathRoom]);
enum class Open { Truncate, Append, Rewrite };
// Opens for writing, created owner-only (also when it exists): Truncate
// empties it, Append writes at its end, Rewrite writes over it from the
// start (the caller cuts what is left). NULL when it cannot be opened.
std::FILE* open_private(const char* path, Open how);

}  // namespace ravn::loader
