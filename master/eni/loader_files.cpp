// The loader's files in the master's folder: the configuration cache, the
// project text and the data log, served back in pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "eni/eni_reader.h"
#include "eni/loader_internal.h"
#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/loader.h"

namespace ravn {

// Frees the reader of a document in progress (its end handlers run).
void loader_drop_cache(tagEcatMaster* master) {
  // The master's pointer is cleared before the reader is freed, so code that looks at configCache
  // while the end handlers run finds no reader. With no document in progress there is nothing to
  // do, and a second call is harmless.
  auto* reader = static_cast<tagEcatXmlParser*>(master->configCache);
  master->configCache = nullptr;
  if (reader == nullptr) return;
  // The context is fetched while the reader still exists and freed only after it, because the end
  // handlers that run during the free may still use it.
  void* context = EcatXmlGetUserData(reader);
  EcatXmlParserFree(reader);
  EcatFree(context);
}

namespace loader {

bool file_path(const tagEcatMaster* master, const char* file, char (&path)[kPathRoom]) {
  // The length is bounded by the array, so a folder that fills it without a terminator is not read
  // past its end.
  const size_t folder = strnlen(master->DefaultFolder, sizeof master->DefaultFolder);
  const size_t name = std::strlen(file);
  // No separator is added between the two. One byte stays free for the terminator: a folder of 200
  // characters takes a name of 55, and a name of 56 is refused with path left untouched.
  if (folder == 0 || folder + name > kPathRoom - 1) return false;
  std::memcpy(path, master->DefaultFolder, folder);
  std::memcpy(path + folder, file, name + 1);
  return true;
}

std::FILE* open_private(const char* path, Open how) {
  const int mode = how == Open::Truncate ? O_TRUNC : how == Open::Append ? O_APPEND : 0;
  // The permission argument counts only when the file is created, which is why the mode is set
  // again on the descriptor for a file that was already there.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0600);
  if (fd < 0) return nullptr;
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Unlike fopen, fdopen does not empty the file for "wb", so Rewrite keeps the old content. From
  // here the stream owns the descriptor; it is closed by hand only when no stream was made.
  std::FILE* file = ::fdopen(fd, how == Open::Append ? "ab" : "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace loader
}  // namespace ravn

namespace {

using namespace ravn::loader;

enum class Served { Config, Project, Log };

EcatResult serve(tagEcatMaster* master, Served which, uint8_t* buffer, uint32_t* length, uint32_t offset,
                 uint8_t* end) {
  if (master == nullptr || buffer == nullptr || length == nullptr || end == nullptr) return ECAT_E_INVALIDPOINTER;
  const char* file = which == Served::Config    ? ECAT_LOADER_CONFIG_FILE
                     : which == Served::Project ? ECAT_LOADER_PROJECT_FILE
                                                : ECAT_LOADER_LOG_FILE;
  char path[kPathRoom];
  if (!file_path(master, file, path)) return kPathTooLong;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return kOpenFailed;
  // length carries the room in buffer on entry and the bytes delivered on return. The returns
  // above leave it and end as the caller set them.
  const uint32_t wanted = *length;
  *length = 0;
  *end = 0;
  EcatResult r = ECAT_S_OK;
  // Seeking past the end is no error for a file: the read then gives 0 bytes and end becomes 1.
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
    r = which == Served::Log ? ECAT_E_FAIL : kReadFailed;
  } else {
    // For a file of 10 bytes read 5 at a time, offset 0 gives 5 bytes with end 0, and offset 5
    // gives 5 bytes with end 1, so no extra empty call is needed.
    const size_t got = wanted > 0 ? std::fread(buffer, 1, wanted, f) : 0;
    if (std::ferror(f)) {
      r = which == Served::Log ? ECAT_E_FAIL : kReadFailed;
    } else {
      *length = static_cast<uint32_t>(got);
      // The end is reached when nothing is left after what was read.
      if (std::fgetc(f) == EOF) *end = 1;
    }
  }
  std::fclose(f);
  // Only the configuration leaves a warning on the master; the other two report through the return
  // value alone.
  if (r == kReadFailed && which == Served::Config)
    EcatLoaderSetError(master, kWarning, kNoLevel, "Parsing warning: error while reading master configuration cash.");
  return r;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatLoaderGetConfigAsString(tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                   uint32_t offset, uint8_t* end) {
  return serve(master, Served::Config, buffer, length, offset, end);
}

RAVN_EXPORT EcatResult EcatLoaderGetProjectAsString(tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                    uint32_t offset, uint8_t* end) {
  return serve(master, Served::Project, buffer, length, offset, end);
}

RAVN_EXPORT EcatResult EcatLoaderGetLogFileAsByteArray(tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                       uint32_t offset, uint8_t* end) {
  return serve(master, Served::Log, buffer, length, offset, end);
}

RAVN_EXPORT EcatResult EcatLoaderLoadProjectAsString(tagEcatMaster* master, const uint8_t* data, uint32_t length,
                                                     uint8_t first) {
  // A null data pointer is accepted with length 0; together with first set, that leaves an empty
  // project file.
  if (master == nullptr || (data == nullptr && length != 0)) return ECAT_E_INVALIDPOINTER;
  char path[kPathRoom] = "";
  if (master->DefaultFolder[0] != '\0' && !file_path(master, ECAT_LOADER_PROJECT_FILE, path)) return kPathTooLong;
  // The first piece empties the file and later ones are added at its end, so pieces must arrive in
  // order. Without a default folder the path stays empty and the call ends as a failed open.
  std::FILE* f = path[0] != '\0' ? open_private(path, first != 0 ? Open::Truncate : Open::Append) : nullptr;
  if (f == nullptr) {
    EcatLoaderSetError(master, kWarning, kNoLevel, "Parsing warning: error while cashing QEL Norvane project.");
    return kOpenFailed;
  }
  const size_t written = length > 0 ? std::fwrite(data, 1, length, f) : 0;
  // Buffered bytes may reach the file only on closing, so a failed fclose counts as a failed write
  // even when fwrite took everything.
  const bool closed = std::fclose(f) == 0;
  if (written != length || !closed) {
    EcatLoaderSetError(master, kWarning, kNoLevel, "Parsing warning: error while cashing QEL Norvane project.");
    return kWriteFailed;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT uint32_t EcatLoaderSetError(tagEcatMaster* master, uint16_t severity, uint16_t level, const char* format,
                                        ...) {
  if (master == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r = EcatErrorSetError(&master->error, severity, ECAT_TRACE_LOCATION_LOADER, level, format, args);
  va_end(args);
  return r;
}

}  // extern "C"
