// The folder lock of ravnsim/folder_lock.h on Win32: a byte-range lock over the whole of
// "card.lock", with the Linux text in it. Wine lays such locks on the file as Unix
// locks, so a card of either kind excludes the other and the simulated driver of a
// Windows program sees a Linux card end as well as one of its own kind.
#include "ravnsim/folder_lock.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ravnsim {
namespace {

std::string lock_path(const std::string &dir) { return dir + "/card.lock"; }

std::wstring wide(const std::string &s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

constexpr char kServeWord[] = " serve";

HANDLE open_lock_file(const std::string &dir, DWORD disposition) {
  return CreateFileW(wide(lock_path(dir)).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The whole file and beyond its end, as the Linux lock takes it.
bool lock_whole(HANDLE f) {
  OVERLAPPED at{};
  return LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &at);
}

void unlock_whole(HANDLE f) {
  OVERLAPPED at{};
  UnlockFileEx(f, 0, MAXDWORD, MAXDWORD, &at);
}

// The lock file's text; empty when it cannot be read (a Windows holder's lock keeps
// other handles from reading it).
std::string read_text(HANDLE f) {
  char text[64] = {};
  DWORD n = 0;
  OVERLAPPED at{};
  if (!ReadFile(f, text, sizeof text - 1, &n, &at)) return {};
  return std::string(text, n);
}

pid_t pid_in(const std::string &text) {
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

std::unique_ptr<folder_lock> folder_lock::take(const std::string &dir, std::string *error,
                                               folder_use use) {
  HANDLE f = open_lock_file(dir, OPEN_ALWAYS);
  if (f == INVALID_HANDLE_VALUE) {
    if (error) *error = lock_path(dir) + ": Win32 error " + std::to_string(GetLastError());
    return nullptr;
  }
  if (!lock_whole(f)) {
    if (error) {
      const pid_t pid = pid_in(read_text(f));
      *error = dir + " is served by process " +
               (pid > 0 ? std::to_string(pid) : std::string("unknown"));
    }
    CloseHandle(f);
    return nullptr;
  }
  const std::string text = std::to_string(GetCurrentProcessId()) +
                           (use == folder_use::serve ? kServeWord : "") + "\n";
  DWORD written = 0;
  OVERLAPPED at{};
  if (!SetEndOfFile(f) ||
      !WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, &at) ||
      written != text.size()) {
    if (error) *error = lock_path(dir) + ": Win32 error " + std::to_string(GetLastError());
    unlock_whole(f);
    CloseHandle(f);
    return nullptr;
  }
  // The descriptor owns the handle from here.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(f), 0);
  if (fd < 0) {
    if (error) *error = lock_path(dir) + ": no descriptor for it";
    unlock_whole(f);
    CloseHandle(f);
    return nullptr;
  }
  return std::unique_ptr<folder_lock>(new folder_lock(fd));
}

// Unlocked first: a closed handle's locks go only when the system gets to them.
folder_lock::~folder_lock() {
  unlock_whole(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)));
  _close(fd_);
}

pid_t folder_card_ended(const std::string &dir) {
  HANDLE f = open_lock_file(dir, OPEN_EXISTING);
  if (f == INVALID_HANDLE_VALUE) return 0;
  pid_t pid = 0;
  // Only a folder a card served is tried: the test lock, short as it is, would
  // refuse a card starting in that instant.
  const std::string text = read_text(f);
  if (text.find(kServeWord) != std::string::npos && lock_whole(f)) {
    unlock_whole(f);
    pid = std::max<pid_t>(pid_in(text), 0);
  }
  CloseHandle(f);
  return pid;
}

std::string card_ended_text(const std::string &dir, pid_t pid) {
  return "no card stand-in: the cardsimd that served " + dir + " (process " + std::to_string(pid) +
         ") has ended; start cardsimd --dir " + dir + " again";
}

}  // namespace ravnsim
