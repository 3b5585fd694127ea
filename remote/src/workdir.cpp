/*
 * Computes the directory for board files, builds a board's component of the path and creates the
 * levels of a finished path. base() caches its result under the lock until
 * set_program_dir_override clears it. The other functions keep no state, so callers join the
 * pieces themselves.
 */
#include "workdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

namespace mivo_workdir {
namespace {

std::mutex lock;
std::optional<std::string> computed;
std::string override_dir;

std::string program_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result makes base() fall back to a path relative to the current directory.
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace

std::string base() {
  std::lock_guard g(lock);
  if (!computed) {
    const std::string dir = override_dir.empty() ? program_dir() : override_dir;
    computed = dir.empty() ? std::string("mivo_workdir") : dir + "/mivo_workdir";
  }
  return *computed;
}

void set_program_dir_override(const std::string& dir) {
  std::lock_guard g(lock);
  override_dir = dir;
  computed.reset();
}

std::string board_component(const uint8_t (&info)[160]) {
  const char* name = reinterpret_cast<const char*>(info);
  uint32_t alias = 0;
  std::memcpy(&alias, info + 136, sizeof alias);
  // strnlen stops at 160 bytes, so a name without a NUL is not read past the record.
  return board_component(std::string(name, strnlen(name, sizeof info)), alias);
}

std::string board_component(std::string name, uint32_t alias) {
  // The card's name must not move the directory elsewhere; with no separator left and
  // "_Alias" appended, no component can be "." or "..".
  for (char& c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return name + "_Alias" + std::to_string(alias);
}

int32_t make_directories(const std::string& path) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // For "/a//b/" this skips the slashes at 0 and 3 and creates "/a" and "/a//b". Text after the
    // last slash is not created.
    if (slash == 0 || path[slash - 1] == '/') continue;  // empty component
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace mivo_workdir
