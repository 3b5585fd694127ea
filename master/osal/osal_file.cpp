// Files of the card library: the handle is a standard I/O stream. A null
// handle answers the stream functions' own failure value instead of crashing.
#include <cstdio>

#include "ravn/master/osal.h"

namespace {
FILE* stream(void* handle) { return static_cast<FILE*>(handle); }
}  // namespace

extern "C" {

void* EcatGenericFileOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    return fopen(path, mode);
}

int EcatGenericFileClose(void* file) { return file != nullptr ? fclose(stream(file)) : EOF; }

int EcatGenericFileFlush(void* file) { return file != nullptr ? fflush(stream(file)) : EOF; }

int EcatGenericFileRemove(const char* path) { return path != nullptr ? remove(path) : -1; }

uint32_t EcatGenericFileRead(void* file, void* buffer, uint32_t size) {
    if (file == nullptr || buffer == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(fread(buffer, 1, size, stream(file)));
}

uint32_t EcatGenericFileWrite(void* file, const void* buffer, uint32_t size) {
    if (file == nullptr || buffer == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(fwrite(buffer, 1, size, stream(file)));
}

// Leaves the position at the end, as callers expect.
long EcatGenericFileGetSize(void* file) {
    if (file == nullptr || fseek(stream(file), 0, SEEK_END) != 0) {
        return -1;
    }
    return ftell(stream(file));
}

int EcatGenericFileSetPos(void* file, uint32_t offset) {
    return file != nullptr ? fseek(stream(file), static_cast<long>(offset), SEEK_SET) : -1;
}

long EcatGenericFileGetPos(void* file) { return file != nullptr ? ftell(stream(file)) : -1; }

}  // extern "C"
