/*
 * Finds out whether there is a card driver to talk to and, if not, says why in one line.
 * missing_driver looks at the folder named by RAVN_SIM_DIR when that is set, otherwise at the
 * management node; report_missing_driver prints its answer. An empty string means that nothing was
 * found missing.
 */
#include "driver_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravn/layout/driver.h"

#if RAVN_SIM_DRIVER
#include <dirent.h>

#include "ravnsim/folder_lock.h"
#endif

namespace tool_args {
namespace {

#if RAVN_SIM_DRIVER
// The simulated driver's files: the list, and every board file the library
// maps for reading and writing.
std::string unusable_sim_files(const std::string &dir) {
  const std::string list = dir + "/driver";
  if (::access(list.c_str(), R_OK) != 0)
    return errno == ENOENT ? "no card driver: RAVN_SIM_DIR names " + dir +
                                 ", which holds no boards (simdrv create or cardsimd --dir lays them out)"
                           : "no card driver: " + list + ": " + std::strerror(errno);
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr)
    return "";
  std::string why;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The board files themselves are tested, such as "board0"; names like "board0.name" and
    // "board0.tmp" are passed over.
    if (name.rfind("board", 0) != 0 || name.find(".name") != std::string::npos || name.find(".tmp") != std::string::npos)
      continue;
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      why = "no card driver: " + path + ": " + std::strerror(errno);
      // Leaves the loop instead of returning, so that the directory is still closed.
      break;
    }
  }
  ::closedir(d);
  return why;
}
#endif

}  // namespace

std::string missing_driver() {
  const char *dir = std::getenv("RAVN_SIM_DIR");
  // A variable set to an empty string counts as unset and leads to the management node.
  if (dir != nullptr && *dir != '\0') {
    if (::access(dir, R_OK | X_OK) != 0)
      return std::string("no card driver: RAVN_SIM_DIR names ") + dir + ", which cannot be read: " +
             std::strerror(errno);
#if RAVN_SIM_DRIVER
    // An ended card is reported ahead of the state of its files.
    if (const pid_t gone = ravnsim::folder_card_ended(dir))
      return ravnsim::card_ended_text(dir, gone);
    return unusable_sim_files(dir);
#else
    return "";
#endif
  }
  // Existence is tested apart from access, because a missing node and a forbidden one get
  // different lines.
  if (::access(RAVN_MANAGEMENT_NODE, F_OK) != 0)
    return std::string("no card driver: ") + RAVN_MANAGEMENT_NODE + " " +
           (errno == ENOENT ? "does not exist" : std::strerror(errno)) +
           " and RAVN_SIM_DIR is not set";
  if (::access(RAVN_MANAGEMENT_NODE, R_OK | W_OK) != 0)
    return std::string("no card driver: ") + RAVN_MANAGEMENT_NODE + ": " + std::strerror(errno);
  return "";
}

bool report_missing_driver() {
  const std::string line = missing_driver();
  if (line.empty())
    return false;
  // Flushed first so that earlier output comes before the message when both streams share a
  // destination.
  std::fflush(stdout);
  // Red where a person reads it; a log or a pipe gets the plain line.
  const bool colour = ::isatty(STDERR_FILENO) != 0;
  std::fprintf(stderr, "%s%s: %s%s\n", colour ? "\033[31m" : "", program_invocation_short_name, line.c_str(),
               colour ? "\033[0m" : "");
  return true;
}

}  // namespace tool_args
