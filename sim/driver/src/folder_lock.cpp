/*
 * Keeps one holder per simulation folder through a kernel lock on its lock file, and leaves a text
 * in that file which outlives the lock. A taker locks first and rewrites the text only afterwards,
 * so a refused taker leaves the holder's record intact. Readers probe the lock without taking it
 * and combine its state with the text: a held lock names the current holder, a free one with the
 * serve word names a card that has ended.
 */
#include "ravnsim/folder_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ravnsim {
namespace {

std::string lock_path(const std::string &dir) { return dir + "/card.lock"; }

// The lock file's text: the process id, then " serve" for a card.
constexpr char kServeWord[] = " serve";

// Open-file-description locks: two cards in one process exclude each other
// too, and closing another descriptor of the file keeps the lock.
flock whole_file(short type) {
  // Zeroing matters twice: open-file-description commands demand l_pid 0, and l_start 0 with l_len
  // 0 covers the file to its end, however long it grows.
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// The number ends at the first non-digit, so "4711 serve" gives 4711. An empty or unreadable text
// gives -1, which callers take as holder unknown.
pid_t holder_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::string served_text(const std::string &dir, pid_t pid) {
  return dir + " is served by process " + (pid > 0 ? std::to_string(pid) : std::string("unknown"));
}

}  // namespace

std::unique_ptr<folder_lock> folder_lock::take(const std::string &dir, std::string *error, folder_use use) {
  const int fd = ::open(lock_path(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) {
    if (error)
      *error = lock_path(dir) + ": " + std::strerror(errno);
    return nullptr;
  }
  flock l = whole_file(F_WRLCK);
  // Does not wait: a lock held elsewhere fails at once with EACCES or EAGAIN, and only then is the
  // holder's id read for the message.
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    if (error)
      *error = errno == EACCES || errno == EAGAIN ? served_text(dir, holder_pid(fd))
                                                  : lock_path(dir) + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  const std::string pid = std::to_string(::getpid()) + (use == folder_use::serve ? kServeWord : "") + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    if (error)
      *error = lock_path(dir) + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<folder_lock>(new folder_lock(fd));
}

// Closing drops the lock but leaves the text, which folder_card_ended depends on.
folder_lock::~folder_lock() { ::close(fd_); }

namespace {

// What the lock file says: whether a process holds the lock, the process id
// it names and whether that process took it to serve. False when there is none.
struct lock_record {
  bool held = false;
  bool served = false;
  pid_t pid = -1;
};

bool read_lock(const std::string &dir, lock_record *out) {
  const int fd = ::open(lock_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  // Asking for a write lock makes a lock of either type conflict; the kernel sets l_type to
  // F_UNLCK when nothing does.
  flock l = whole_file(F_WRLCK);
  const bool known = ::fcntl(fd, F_OFD_GETLK, &l) == 0;
  char text[64] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  out->held = known && l.l_type != F_UNLCK;
  out->served = n > 0 && std::strstr(text, kServeWord) != nullptr;
  out->pid = holder_pid(fd);
  ::close(fd);
  return known;
}

}  // namespace

pid_t folder_served_by(const std::string &dir) {
  lock_record r;
  // A holder that has locked but not yet written its id yields -1, so callers must test for
  // nonzero, not for positive.
  return read_lock(dir, &r) && r.held ? r.pid : 0;
}

pid_t folder_card_ended(const std::string &dir) {
  lock_record r;
  // A later layout rewrites the text without the serve word, which ends the report of the old
  // card.
  return read_lock(dir, &r) && !r.held && r.served ? std::max<pid_t>(r.pid, 0) : 0;
}

std::string card_ended_text(const std::string &dir, pid_t pid) {
  return "no card stand-in: the cardsimd that served " + dir + " (process " + std::to_string(pid) +
         ") has ended; start cardsimd --dir " + dir + " again";
}

bool ensure_folder(const std::string &dir, std::string *error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return true;
    if (error)
      *error = dir + " is not a folder";
    return false;
  }
  // EEXIST counts as success because another process may create the folder between the stat and
  // this call.
  if (::mkdir(dir.c_str(), 0770) == 0 || errno == EEXIST)
    return true;
  if (error) {
    const size_t slash = dir.find_last_of('/');
    *error = errno == ENOENT && slash != std::string::npos && slash > 0
                 ? "the folder " + dir.substr(0, slash) + " is missing"
                 : "cannot create the folder " + dir + ": " + std::strerror(errno);
  }
  return false;
}

}  // namespace ravnsim
