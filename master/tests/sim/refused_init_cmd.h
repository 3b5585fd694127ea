// A copy of a configuration whose first 0x1C12 init command is moved to
// 0x2FFF, an index the CoE slave refuses: the master loads the copy while
// the segment keeps the original.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace ravn::test {

// False when the configuration holds no such command or the copy cannot be
// written.
inline bool write_refused_copy(const std::string& eni, const std::string& copy) {
  std::ifstream in(eni);
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  const std::string from = "<Index>#x1c12</Index>";
  const size_t at = xml.find(from);
  if (at == std::string::npos) return false;
  xml.replace(at, from.size(), "<Index>#x2fff</Index>");
  std::ofstream out(copy);
  out << xml;
  return static_cast<bool>(out);
}

}  // namespace ravn::test
