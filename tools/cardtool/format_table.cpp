/*
 * Builds the whole line first, so one fputs writes what the caller gets back.
 */
#include "format_table.h"

namespace pcie_tools {

std::string IndentControl::operator()(const std::string &text) const {
  std::string line;
  for (const std::string &piece : pieces)
    line += piece;
  line += text;
  line += "\n";
  std::fputs(line.c_str(), stdout);
  return line;
}

}  // namespace pcie_tools
