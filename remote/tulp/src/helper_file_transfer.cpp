/*
 * Gives a peer access to files below a work directory and holds the client side that copies data
 * through it. The served functions share a table of open files kept in the context's user data:
 * open adds an entry and replies with its handle, read and write look the handle up, and close
 * removes it. Names pass a text check and are then resolved beneath the work directory. The two
 * client functions open a remote file, move a memory block in chunks and close the file even after
 * a failed chunk; download sends local data to the peer, upload fetches remote data.
 */
#include "tulp/helper_file_transfer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tulp {

// ---- confinement --------------------------------------------------------------------------

bool confined_name_ok(std::string_view name) {
  // Only relative names pass; an empty name or one starting with '/' or '~' is refused.
  if (name.empty() || name.front() == '/' || name.front() == '~') return false;
  // The name is later handed to the kernel as a C string, which ends at the first NUL. Refusing
  // NUL here keeps the checked text and the opened text the same.
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  // Checks the name one component at a time. "a/b.txt" passes, "a/../b" fails at its second part,
  // and "a//b" or "a/" fails because a part is empty.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// Owns one descriptor and closes it on scope exit unless release() was called. Copying is deleted
// because two owners would close the same number twice, and by then it might belong to another
// file.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    // A negative value means there is nothing to close, either because the open failed or because
    // release() has run.
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the duty to close passes to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Kernels without openat2: walk the components, following no link at all.
int open_walk(int dirfd, const std::string& name, int flags, mode_t mode) {
  // Works on a duplicate so that the loop can close each directory it leaves without closing the
  // caller's dirfd.
  int dir = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::size_t start = 0;
  while (dir >= 0) {
    const std::size_t slash = name.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = name.substr(start, last ? std::string::npos : slash - start);
    // Only the last component gets the caller's flags and mode. Those before it are opened as
    // O_PATH directories, which needs no read permission on them, and a symbolic link at any step
    // makes openat fail.
    const int next = last ? openat(dir, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                          : openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close() may change errno, and callers need the value that openat left.
    const int saved = errno;
    close(dir);
    errno = saved;
    if (last) return next;
    // If an intermediate component failed to open, dir becomes negative, the loop ends and -1 is
    // returned with errno still set.
    dir = next;
    start = slash + 1;
  }
  return -1;
}

}  // namespace

// Returns a descriptor the caller must close, or -1 with errno set. A refused name or an empty dir
// gives EACCES before the file system is touched.
int open_beneath(const std::string& dir, std::string_view name, int flags, mode_t mode) {
  if (dir.empty() || !confined_name_ok(name)) {
    errno = EACCES;
    return -1;
  }
  fd_guard base(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return -1;
  // A string_view need not end in NUL, so the system call gets a terminated copy.
  const std::string relative(name);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when the flags create nothing, so the mode is
  // passed only together with O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // The kernel itself refuses any path or symbolic link that would lead out of the base directory,
  // while links that stay inside it still work.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, base.get(), relative.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the component walk. Any other error is final, otherwise a path the kernel
  // has just refused would be tried again by another route.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return open_walk(base.get(), relative, flags, mode);
}

// ---- served file functions ----------------------------------------------------------------

namespace {

using fn_descriptor = reflect_function::descriptor;

transfer_files& files_of(reflect_context& ctx) {
  return ctx.user_data_get().get<transfer_files_item>(transfer_files_slot);
}
const std::string& workdir_of(reflect_context& ctx) {
  return ctx.user_data_get().get<transfer_workdir_item>(transfer_workdir_slot).path;
}

// Raises for an unknown handle, so callers get a valid reference and need no null check. Entries
// are held by pointer, so the reference survives later insertions and ends when the entry is
// removed.
TransferCtrlBlock& block_of(reflect_context& ctx, uint64_t handle) {
  auto& files = files_of(ctx);
  const auto it = files.open.find(handle);
  if (it == files.open.end())
    TULP_RAISE("remote_file", "file handle %d isn't exist.",
               static_cast<unsigned long>(handle));
  return *it->second;
}

// Opens a regular file below the work directory and replies with a new handle. A failure on the
// way raises, and the descriptor guard closes what was already opened.
struct file_open {
  static const fn_descriptor& descriptor() {
    // These are function-local statics, built on the first call. The descriptor stores the
    // addresses of both lists, so they must live as long as it does.
    static const argv_list<2> in{param_position("name", "tulp::string_view_type"),
                                 param_position("mode", "tulp::string_view_type")};
    static const argv_list<1> out{param_position("remoteFilp", "uintptr_t")};
    static const fn_descriptor d{make_view("remote_file_open"), {}, &in, &out,
                                 make_view("remote file open."), "1.0.0", 0x1ff};
    return d;
  }
  static int run(reflect_context& ctx) {
    string_view_type name, mode;
    ctx.decode_args(name, mode);
    const std::string name_text(name.view()), mode_text(mode.view());
    int flags = 0;
    const char* stdio_mode = nullptr;
    // The mode must match exactly; "r" or "r+b" ends in the error branch. The open flags and the
    // stdio mode are set together because fdopen needs a mode that fits the descriptor.
    if (mode.view() == "wb") {
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      stdio_mode = "wb";
    } else if (mode.view() == "rb") {
      flags = O_RDONLY;
      stdio_mode = "rb";
    } else if (mode.view() == "ab") {
      flags = O_WRONLY | O_CREAT | O_APPEND;
      stdio_mode = "ab";
    } else {
      // One text argument: the exception keeps room for one string only.
      TULP_RAISE("remote_file_open", "%s",
                 name_text + " open mode \"" + mode_text + "\"not support[support list:wb, rb, ab]");
    }
    auto& files = files_of(ctx);
    // The limit is tested before the open, since opening with "wb" would already have truncated
    // the file.
    if (files.open.size() >= transfer_files::max_open)
      TULP_RAISE("remote_file_open", "%s open failed.", name_text);
    // 0644 matters only when the file is created, and the process umask is still applied to it.
    fd_guard fd(open_beneath(workdir_of(ctx), name.view(), flags, 0644));
    struct stat st {};
    // The type is checked on the opened descriptor and not on the path, so the file checked is the
    // file used. Directories and devices are refused.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      TULP_RAISE("remote_file_open", "%s open failed.", name_text);
    auto block = std::make_unique<TransferCtrlBlock>();
    block->file = fdopen(fd.get(), stdio_mode);
    if (block->file == nullptr)
      TULP_RAISE("remote_file_open", "%s open failed.", name_text);
    // After a successful fdopen the FILE owns the descriptor. Releasing it only now lets the guard
    // close it if fdopen failed and avoids a second close if it succeeded.
    fd.release();
    // Handles come from a counter instead of being reused, so an old handle does not reach a file
    // opened later.
    uint64_t handle = files.next_handle++;
    files.open.emplace(handle, std::move(block));
    ctx.reply(handle);
    return 0;
  }
};

struct file_read {
  static const fn_descriptor& descriptor() {
    static const argv_list<3> in{param_position("remoteFilp", "uintptr_t"),
                                 param_position("offset", "uint32_t"),
                                 param_position("length", "uint32_t")};
    static const argv_list<1> out{param_position("data", "tulp::string_view_type")};
    static const fn_descriptor d{make_view("remote_file_read"), {}, &in, &out,
                                 make_view("remote file read."), "1.0.0", 0x1ff};
    return d;
  }
  // The peer sends the offset with each request, so reads don't depend on where the previous one
  // stopped.
  static int run(reflect_context& ctx) {
    uint64_t handle = 0;
    uint32_t offset = 0, length = 0;
    ctx.decode_args(handle, offset, length);
    TransferCtrlBlock& b = block_of(ctx, handle);
    // The entry's buffer bounds every read.
    length = std::min(length, TransferCtrlBlock::buffer_size);
    // n stays 0 if the seek fails, and the peer then receives empty data, just as it does at the
    // end of the file.
    std::size_t n = 0;
    if (std::fseek(b.file, static_cast<long>(offset), SEEK_SET) == 0)
      n = std::fread(b.buffer, 1, length, b.file);
    // The view points into the entry's own buffer, so the entry must stay in the table until the
    // reply has been made.
    string_view_type data{reinterpret_cast<const char*>(b.buffer), static_cast<uint32_t>(n)};
    ctx.reply(data);
    return 0;
  }
};

struct file_write {
  static const fn_descriptor& descriptor() {
    static const argv_list<2> in{param_position("remoteFilp", "uintptr_t"),
                                 param_position("data", "tulp::string_view_type")};
    static const argv_list<1> out{param_position("wr_len", "uint32_t")};
    static const fn_descriptor d{make_view("remote_file_write"), {}, &in, &out,
                                 make_view("remote file write."), "1.0.0", 0x1ff};
    return d;
  }
  // There is no offset here: data goes to the stream's current position, so the order of calls
  // decides the order in the file.
  static int run(reflect_context& ctx) {
    uint64_t handle = 0;
    string_view_type data;
    ctx.decode_args(handle, data);
    TransferCtrlBlock& b = block_of(ctx, handle);
    // The count may be smaller than data.size and is sent back as it is; the client compares it
    // with what it sent. Bytes counted here may still be in the stdio buffer until the close.
    uint32_t written = static_cast<uint32_t>(std::fwrite(data.data, 1, data.size, b.file));
    ctx.reply(written);
    return 0;
  }
};

struct file_close {
  static const fn_descriptor& descriptor() {
    static const argv_list<1> in{param_position("remoteFilp", "uintptr_t")};
    static const argv_list_empty out;
    static const fn_descriptor d{make_view("remote_file_close"), {}, &in, &out,
                                 make_view("remote file close."), "1.0.0", 0x1ff};
    return d;
  }
  static int run(reflect_context& ctx) {
    uint64_t handle = 0;
    ctx.decode_args(handle);
    // Called only for its check: it raises on an unknown handle, so the extract below finds an
    // entry.
    block_of(ctx, handle);
    auto& files = files_of(ctx);
    // The entry leaves the table before the close, so the handle is gone even if fclose reports an
    // error.
    auto node = files.open.extract(handle);
    // The block keeps a null pointer, because the FILE is invalid after fclose whatever that call
    // returns.
    std::FILE* f = std::exchange(node.mapped()->file, nullptr);
    // A full disk shows at the final flush: the peer must not take it for success.
    if (std::fclose(f) != 0)
      TULP_RAISE("remote_file_close", "file handle %d close failed.",
                 static_cast<unsigned long>(handle));
    ctx.reply();
    return 0;
  }
};

struct file_get_info {
  static const fn_descriptor& descriptor() {
    static const argv_list<1> in{param_position("name", "tulp::string_view_type")};
    static const argv_list<4> out{
        param_position("dir", "bool"), param_position("size", "uint32_t"),
        param_position("createTime", "uint64_t"), param_position("lastModefyTime", "uint64_t")};
    static const fn_descriptor d{make_view("remote_file_get_info"), {}, &in, &out,
                                 make_view("remote file get info."), "1.0.0", 0x1ff};
    return d;
  }
  static int run(reflect_context& ctx) {
    string_view_type name;
    ctx.decode_args(name);
    bool dir = false;
    // This value remains when the name is refused, the file can't be opened for reading or it
    // isn't a regular file. Such cases are reported through the size and not raised.
    uint32_t size = 0xFFFFFFFF;
    uint64_t created = 0, modified = 0;
    fd_guard fd(open_beneath(workdir_of(ctx), name.view(), O_RDONLY, 0));
    struct stat st {};
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
      size = static_cast<uint32_t>(st.st_size);
    ctx.reply(dir, size, created, modified);
    return 0;
  }
};

}  // namespace

TULP_REFLECT_REGISTER(file_open);
TULP_REFLECT_REGISTER(file_read);
TULP_REFLECT_REGISTER(file_write);
TULP_REFLECT_REGISTER(file_close);
TULP_REFLECT_REGISTER(file_get_info);

// The array size is written out, so adding a function means raising the 5 as well, or the extra
// initialiser won't compile.
const std::array<reflect_factory, 5> file_function_factories = {
    &__tulp_ref_func_factory__<file_open>::instance,
    &__tulp_ref_func_factory__<file_read>::instance,
    &__tulp_ref_func_factory__<file_write>::instance,
    &__tulp_ref_func_factory__<file_close>::instance,
    &__tulp_ref_func_factory__<file_get_info>::instance,
};

}  // namespace tulp

// ---- transfers ----------------------------------------------------------------------------

namespace {

// This is 61439 bytes, 4096 less than the 65535 given to transfer_call below, so a full chunk
// leaves that difference for the rest of a message.
constexpr uint32_t chunk_limit = 0xefff;
using transfer_call = tulp_client_basic<65535, 65535>;

// Opens the remote file: 0 and the handle, or the status (message printed, handle 0 is 3).
int32_t open_remote(transfer_call& call, tulp_bus* bus, uint8_t id, uint8_t code,
                    const char* name, const char* mode, uint64_t* handle) {
  *handle = 0;
  const tulp::string_view_type n = tulp::make_view(name), m = tulp::make_view(mode);
  // The function is addressed by its name, which must match the text in file_open's descriptor.
  // The arguments must keep the order that its decode_args expects.
  int32_t r = call.query(bus, id, code, "remote_file_open", n, m).get_result(*handle);
  if (r == 0 && *handle == 0) r = 3;
  if (r != 0) {
    std::printf("remote file(%s) open failed.", name);
    std::fflush(stdout);
  }
  return r;
}

int32_t close_remote(transfer_call& call, tulp_bus* bus, uint8_t id, uint8_t code,
                     uint64_t handle) {
  return call.query(bus, id, code, "remote_file_close", handle).get_result();
}

}  // namespace

// Sends size bytes from data to the remote file. For 100000 bytes the loop sends 61439 and then
// 38561. If the open fails, its status is returned and the callback is never called.
int32_t tulp_remote_file_download(tulp_bus* bus, uint8_t connection_id, uint8_t code,
                                  const char* name, const char* mode, const void* data,
                                  uint32_t size, tulp_file_progress_cb cb, void* user) {
  auto call = std::make_unique<transfer_call>();
  uint64_t handle = 0;
  if (const int32_t r = open_remote(*call, bus, connection_id, code, name, mode, &handle); r != 0)
    return r;
  const auto* p = static_cast<const char*>(data);
  uint32_t done = 0, remaining = size, chunk = chunk_limit;
  int32_t failed = 0;
  while (remaining > 0 && failed == 0) {
    chunk = std::min(chunk, remaining);
    const tulp::string_view_type piece{p + done, chunk};
    uint32_t written = 0;
    int32_t r = call->query(bus, connection_id, code, "remote_file_write", handle, piece)
                    .get_result(written);
    // A short write is a failed chunk, never a success.
    if (r == 0 && written != chunk) r = 3;
    // done is advanced before the status is examined, so on a failure the callback sees a count
    // that includes the failed chunk, with r telling the outcome.
    done += chunk;
    if (cb != nullptr) cb(user, done, size, 0, r);
    failed = r;
    remaining -= chunk;
  }
  // The close runs after a failed chunk too, since it is what frees the peer's table entry.
  const int32_t closed = close_remote(*call, bus, connection_id, code, handle);
  // The first failure wins. If all chunks succeeded, the close status counts, because buffered
  // data can still fail to reach the disk at that point.
  const int32_t result = failed != 0 ? failed : closed;
  // The final call passes 1 as its fourth argument, where calls for single chunks pass 0.
  if (cb != nullptr) cb(user, done, size, 1, result);
  return result;
}

// Reads the remote file from offset into buffer. On entry *size is the room in buffer, on return
// the number of bytes stored; it is left unchanged if the open fails.
int32_t tulp_remote_file_upload(tulp_bus* bus, uint8_t connection_id, uint8_t code,
                                const char* name, uint32_t offset, void* buffer, uint32_t* size,
                                tulp_file_progress_cb cb, void* user) {
  auto call = std::make_unique<transfer_call>();
  uint64_t handle = 0;
  if (const int32_t r = open_remote(*call, bus, connection_id, code, name, "rb", &handle); r != 0)
    return r;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint32_t total = *size;
  uint32_t remaining = total, done = 0, chunk = chunk_limit;
  int32_t failed = 0;
  while (remaining > 0) {
    chunk = std::min(chunk, remaining);
    tulp::string_view_type piece;
    failed = call->query(bus, connection_id, code, "remote_file_read", handle, offset, chunk)
                 .get_result(piece);
    if (failed != 0) break;
    // A reply longer than requested is cut to chunk, so the copy can't run past the end of buffer.
    const uint32_t n = std::min(piece.size, chunk);
    // piece is only a view, so its bytes are copied out before the call object is used for the
    // next query.
    std::memcpy(out + done, piece.data, n);
    done += n;
    offset += n;
    // With room for 100000 bytes and a file of 70000, the first read brings 61439. The second asks
    // for 38561, gets 8561 and ends the loop with done = 70000. That last piece is reported by the
    // final callback only.
    if (n < chunk) break;  // the file ended
    if (cb != nullptr) cb(user, done, total, 0, 0);
    remaining -= n;
  }
  *size = done;
  const int32_t closed = close_remote(*call, bus, connection_id, code, handle);
  // After a failed read the bytes already copied still count in *size, while the result carries
  // the error.
  const int32_t result = failed != 0 ? failed : closed;
  if (cb != nullptr) cb(user, done, total, 1, result);
  return result;
}
