// API layer of the remote card interface: argument checks, dispatch through
// the handle's protocol table, the fall-backs between the path and memory
// forms, and the two file helpers. Nothing here prints or locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include "mivo_vt.h"
#include "tcp_client.h"
#include "tcp_server.h"

// Turns a text such as ecm=name into a handle bound to one of three protocol tables, then sends
// calls on that handle through its table. MIVO_LibInit prepares the tables; MIVO_Open picks one by
// the name before the equals sign and lets that back-end create the handle. Dispatchers check the
// arguments first, then the table slot, then jump. Where a back-end has only the path form or only
// the memory form of Init or LoadFirmware, the other is built from it with a temporary file or a
// buffer.
const MIVO_PROTOCOL_VT *const __MIVO_ProtocolVt[] = {
    &__MIVO_ProtocolEcmVt, &__MIVO_ProtocolTcpClientVt, &__MIVO_ProtocolTcpServerVt};
const size_t __MIVO_ProtocolCount = sizeof __MIVO_ProtocolVt / sizeof __MIVO_ProtocolVt[0];

namespace {

// Plain word by design: MIVO_LibInit is called once, before other threads.
bool lib_initialised = false;

constexpr char kVersion[] = "0.9.1";
// Handed out by pointer in MIVO_LibGetInfo, so it must stay in static storage. It is kept by hand:
// a protocol added to the table above does not show up here by itself.
constexpr char kProtocols[] = "ecm;tcp;tcp_server;";

// Writes every byte and closes; a failing close (a full disk found at the
// final flush) counts as a short write.
int32_t write_and_close(int fd, const void *data, uint64_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  bool ok = true;
  // A write may take only part: with 10 bytes of which the first call takes 4, the next starts at
  // p + 4 with 6 left. A length of zero skips the loop and only closes.
  for (uint64_t done = 0; done < length;) {
    const ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too; retrying it could loop forever without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  if (::close(fd) != 0)
    ok = false;
  return ok ? 0 : MIVO_E_SHORT_IO;
}

// A temporary file in the current directory named from the processor clock
// as the pattern says, created exclusively (never through a planted link or
// over another call's file); a taken name moves on to the next number.
// Returns its descriptor and name, or -1.
int create_temporary(const char *pattern, char (&name)[64]) {
  int32_t n = static_cast<int32_t>(std::clock());
  // Only a taken name is worth another number; any other error returns at once, and 65536 taken
  // names in a row give up.
  for (int attempt = 0; attempt < (1 << 16); ++attempt, ++n) {
    std::snprintf(name, sizeof name, pattern, n);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  return -1;
}

// The memory form through a temporary file and the path form.
template <typename PathOp>
int32_t via_temporary(__MIVO_IMPL *h, PathOp op, const char *pattern, const void *data,
                      uint32_t length, MIVO_PROGRESS_CB callback, void *context) {
  char name[64];
  const int fd = create_temporary(pattern, name);
  if (fd < 0)
    return MIVO_E_INVALID_ARG;
  int32_t r = write_and_close(fd, data, length);
  // op runs only on a completely written file, and the name is removed whatever the result, so the
  // back-end must be done with the path when it returns.
  if (r == 0)
    r = op(h, name, callback, context);
  ::unlink(name);
  return r;
}

// The path form through a buffer and the memory form.
template <typename MemoryOp>
int32_t via_buffer(__MIVO_IMPL *h, MemoryOp op, const char *path, MIVO_PROGRESS_CB callback,
                   void *context) {
  mivo_buffer buffer;
  uint64_t length = 0;
  if (const int32_t r = mivo_load_whole_file(path, &buffer, &length); r != 0)
    return r;
  // The cast loses nothing, because a loaded file is shorter than MIVO_FALLBACK_BUFFER. The buffer
  // is freed on return, so op must not keep the pointer.
  return op(h, buffer.get(), static_cast<uint32_t>(length), callback, context);
}

}  // namespace

void mivo_free::operator()(void *p) const { std::free(p); }

int32_t mivo_load_whole_file(const char *path, mivo_buffer *buffer, uint64_t *length) {
  buffer->reset(static_cast<char *>(std::malloc(MIVO_FALLBACK_BUFFER)));
  if (!*buffer)
    return MIVO_E_NO_MEMORY;
  *length = MIVO_FALLBACK_BUFFER;
  // length goes in as the buffer's size and comes back as the file's length. On failure the buffer
  // stays with the caller's mivo_buffer, which frees it.
  return MIVO_LoadFileToMemory(path, buffer->get(), length);
}

extern "C" {

int32_t MIVO_LibInit(void) {
  if (lib_initialised)
    return 0;
  lib_initialised = true;  // before the calls: a failure is not retried
  // Tables are prepared in order and the first failure ends the walk, leaving later ones
  // unprepared. An empty LibInit slot counts as success.
  for (size_t i = 0; i < __MIVO_ProtocolCount; ++i) {
    const int32_t r = __MIVO_ProtocolVt[i]->LibInit ? __MIVO_ProtocolVt[i]->LibInit() : 0;
    if (r != 0)
      return r;
  }
  return 0;
}

int32_t MIVO_LibGetInfo(MIVO_LIB_INFO *info, uint32_t size) {
  if (!info || size < sizeof(MIVO_LIB_INFO))
    return MIVO_E_INVALID_ARG;
  std::memset(info, 0, sizeof *info);
  std::snprintf(info->version, sizeof info->version, "%s", kVersion);
  std::snprintf(info->build, sizeof info->build, "%s %s", __DATE__, __TIME__);
  info->protocols = kProtocols;
  return 0;
}

int32_t MIVO_Open(const char *text, uint32_t flags, __MIVO_IMPL **handle) {
  if (!handle)
    return MIVO_E_INVALID_ARG;
  // The first equals sign splits the text: ecm=a=b gives the name ecm and passes a=b to the
  // back-end. A missing sign or an empty name is refused.
  const char *eq = std::strchr(text, '=');
  if (!eq || eq == text)
    return MIVO_E_INVALID_ARG;
  const std::string_view name(text, static_cast<size_t>(eq - text));
  for (size_t i = 0; i < __MIVO_ProtocolCount; ++i) {
    const MIVO_PROTOCOL_VT *vt = __MIVO_ProtocolVt[i];
    if (name == vt->name)
      return vt->Open ? vt->Open(eq + 1, flags, handle) : MIVO_E_NOT_SUPPORTED;
  }
  return MIVO_E_UNKNOWN_PROTOCOL;
}

int32_t MIVO_NativeHandle(__MIVO_IMPL *h, uint64_t *native) {
  if (!h || !native)
    return MIVO_E_INVALID_ARG;
  *native = h->native;
  return 0;
}

// Every table fills Close.
int32_t MIVO_Close(__MIVO_IMPL *h) {
  if (!h)
    return MIVO_E_INVALID_ARG;
  return h->vt->Close(h);
}

// Generates one public function per PLAIN row. The short-circuit matters: check is evaluated only
// once h is known non-null, and bad arguments are reported before an empty slot is.
#define MIVO_PLAIN(slot, Name, params, args, check, form)                  \
  int32_t MIVO_##Name(__MIVO_IMPL *h MIVO_AFTER_HANDLE params) {           \
    if (!h || !(check))                                                    \
      return MIVO_E_INVALID_ARG;                                           \
    if (!h->vt->Name)                                                      \
      return MIVO_E_NOT_SUPPORTED;                                         \
    return h->vt->Name(h MIVO_AFTER_HANDLE args);                          \
  }
// Expands to nothing, because the OWN rows have hand-written functions here and a generated one
// would define them twice.
#define MIVO_OWN(slot, Name, params, args, check, form)
#define MIVO_DEFINE(slot, Name, params, args, check, form) \
  MIVO_##form(slot, Name, params, args, check, form)
MIVO_OPERATIONS(MIVO_DEFINE)
#undef MIVO_DEFINE
#undef MIVO_OWN
#undef MIVO_PLAIN

int32_t MIVO_FileInfo(__MIVO_IMPL *h, const char *name, MIVO_FILE_INFO *info) {
  return MIVO_FileGetInfo(h, name, info);
}

int32_t MIVO_SlaveIOOutputMaskWrite(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                                    const void *mask, const void *data, uint32_t size,
                                    uint32_t timeout) {
  // A null mask means a plain write; that function does its own handle and slot checks.
  if (!mask)
    return MIVO_SlaveIOOutputWrite(h, slave, type, data, size, timeout);
  if (!h)
    return MIVO_E_INVALID_ARG;
  if (!h->vt->SlaveIOOutputMaskWrite)
    return MIVO_E_NOT_SUPPORTED;
  return h->vt->SlaveIOOutputMaskWrite(h, slave, type, mask, data, size, timeout);
}

int32_t MIVO_Init(__MIVO_IMPL *h, const char *path, MIVO_PROGRESS_CB callback, void *context) {
  if (!h || !path)
    return MIVO_E_INVALID_ARG;
  // The back-end's own path form wins; the buffer detour is only for a table that has InitEx
  // alone.
  if (h->vt->Init)
    return h->vt->Init(h, path, callback, context);
  if (!h->vt->InitEx)
    return MIVO_E_NOT_SUPPORTED;
  return via_buffer(h, h->vt->InitEx, path, callback, context);
}

int32_t MIVO_InitEx(__MIVO_IMPL *h, const void *data, uint32_t length, MIVO_PROGRESS_CB callback,
                    void *context) {
  if (!data || length == 0 || !h)
    return MIVO_E_INVALID_ARG;
  if (h->vt->InitEx)
    return h->vt->InitEx(h, data, length, callback, context);
  if (!h->vt->Init)
    return MIVO_E_NOT_SUPPORTED;
  return via_temporary(h, h->vt->Init, "config_file%d", data, length, callback, context);
}

int32_t MIVO_LoadFirmware(__MIVO_IMPL *h, const char *path, MIVO_PROGRESS_CB callback,
                          void *context) {
  if (!h)
    return MIVO_E_INVALID_ARG;
  if (h->vt->LoadFirmware)
    return h->vt->LoadFirmware(h, path, callback, context);
  if (!h->vt->LoadFirmwareEx)
    return MIVO_E_NOT_SUPPORTED;
  return via_buffer(h, h->vt->LoadFirmwareEx, path, callback, context);
}

int32_t MIVO_LoadFirmwareEx(__MIVO_IMPL *h, const void *data, uint32_t length,
                            MIVO_PROGRESS_CB callback, void *context) {
  if (!data || length == 0 || !h)
    return MIVO_E_INVALID_ARG;
  if (h->vt->LoadFirmwareEx)
    return h->vt->LoadFirmwareEx(h, data, length, callback, context);
  if (!h->vt->LoadFirmware)
    return MIVO_E_NOT_SUPPORTED;
  // "fireware": the name the remote side expects.
  return via_temporary(h, h->vt->LoadFirmware, "fireware%d.bin", data, length, callback,
                       context);
}

int32_t MIVO_SaveFileFromMemory(const char *path, const void *data, uint64_t length) {
  // O_TRUNC empties an existing file at once, so its old contents are gone even if the write then
  // fails.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return MIVO_E_INVALID_ARG;
  return write_and_close(fd, data, length);
}

int32_t MIVO_LoadFileToMemory(const char *path, void *buffer, uint64_t *capacity) {
  std::FILE *f = std::fopen(path, "rb");
  if (!f)
    return MIVO_E_FILE_OPEN;
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(f, std::fclose);
  if (std::fseek(f, 0, SEEK_END) != 0)
    return MIVO_E_SHORT_IO;
  const long end = std::ftell(f);
  if (end < 0)
    return MIVO_E_SHORT_IO;
  const uint64_t length = static_cast<uint64_t>(end);
  // One byte is kept for the terminating NUL: a 10-byte file needs a capacity of 11, and 10 is
  // refused with capacity left unchanged.
  if (*capacity <= length)
    return MIVO_E_BUFFER_SMALL;
  std::rewind(f);
  if (std::fread(buffer, 1, length, f) != length)
    return MIVO_E_SHORT_IO;
  static_cast<char *>(buffer)[length] = '\0';
  *capacity = length;
  return 0;
}

}  // extern "C"
