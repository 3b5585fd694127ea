#include "driver_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravn/layout/driver.h"

namespace tool_args {

std::string missing_driver() {
  const char *dir = std::getenv("RAVN_SIM_DIR");
  if (dir != nullptr && *dir != '\0') {
    if (::access(dir, R_OK | X_OK) == 0)
      return "";
    return std::string("no card driver: RAVN_SIM_DIR names ") + dir + ", which cannot be read: " +
           std::strerror(errno);
  }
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
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
  return true;
}

}  // namespace tool_args
