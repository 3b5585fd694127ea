// Files of the card library are standard I/O streams. A null stream answers
// the stream functions' own failure value instead of crashing.
#include <cstdio>

#include "ravn/master/osal.h"

extern "C" {

FILE* EcatGenericFileOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    return fopen(path, mode);
}

int EcatGenericFileClose(FILE* file) { return file != nullptr ? fclose(file) : EOF; }

int EcatGenericFileFlush(FILE* file) { return file != nullptr ? fflush(file) : EOF; }

int EcatGenericFileRemove(const char* path) { return path != nullptr ? remove(path) : -1; }

uint32_t EcatGenericFileRead(FILE* file, void* buffer, uint32_t size) {
    if (file == nullptr || buffer == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(fread(buffer, 1, size, file));
}

uint32_t EcatGenericFileWrite(FILE* file, const void* buffer, uint32_t size) {
    if (file == nullptr || buffer == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(fwrite(buffer, 1, size, file));
}

// Leaves the position at the end, as callers expect.
long EcatGenericFileGetSize(FILE* file) {
    if (file == nullptr || fseek(file, 0, SEEK_END) != 0) {
        return -1;
    }
    return ftell(file);
}

int EcatGenericFileSetPos(FILE* file, uint32_t offset) {
    return file != nullptr ? fseek(file, static_cast<long>(offset), SEEK_SET) : -1;
}

long EcatGenericFileGetPos(FILE* file) { return file != nullptr ? ftell(file) : -1; }

}  // extern "C"
