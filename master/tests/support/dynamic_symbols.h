// The names of a program's or shared library's dynamic symbol table, as nm -D
// lists them.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace ravn::test {

// which: "--defined-only" or "--undefined-only". Empty when nm cannot run.
inline std::set<std::string> dynamic_symbols(const std::string& file, const char* which) {
  std::set<std::string> names;
  const std::string command = std::string("nm -D ") + which + " '" + file + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t last = text.find_last_of(' ');
    names.insert(last == std::string::npos ? text : text.substr(last + 1));
  }
  pclose(pipe);
  return names;
}

}  // namespace ravn::test
