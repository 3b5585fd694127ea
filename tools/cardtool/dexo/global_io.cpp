/*
 * Converts the log level from and to text, lends out its address to callers that name its type,
 * and builds the names under which globals are listed.
 */
#include "dexo/global_io.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace dexo {

global_io_basic::~global_io_basic() = default;

void global_io_wrap<dexo_clog_level>::input(const char *text) {
  // Base 0 lets the prefix decide: "0x10" stores 16, "010" stores 8; null or text without a number
  // stores 0.
  value_.level = static_cast<int32_t>(std::strtol(text ? text : "0", nullptr, 0));
}

void global_io_wrap<dexo_clog_level>::output(std::ostream &out) const { out << value_.level; }

// The address points into this object, so it is valid only while the object lives.
void *global_io_wrap<dexo_clog_level>::pointer(const char *type) {
  if (!type)
    return nullptr;
  const char *mine = "dexo_clog_level";
  // Type names beginning with '*' are unique to their object: only the same
  // text matches them.
  if (type == mine || (type[0] != '*' && std::strcmp(type, mine) == 0))
    return &value_;
  return nullptr;
}

std::string global_name(const char *file, const char *switch_name, int line) {
  const char *base = file;
  for (const char *p = file; *p; ++p)
    if (*p == '/' || *p == '\\')
      base = p + 1;
  return std::string(base) + "@" + switch_name + "(" + std::to_string(line) + ")";
}

}  // namespace dexo
