// Golden files: output compared byte for byte ("\r\n" kept), with the source-line
// numbers of "<%d>" masked since they belong to the implementation. With
// RAVN_UPDATE_GOLDEN=1 set the file is written instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace tooltest {

inline std::string mask_source_lines(const std::string &text) {
  static const std::regex line_number("<[0-9]+>");
  return std::regex_replace(text, line_number, "<%d>");
}

inline void expect_golden(const std::string &name, const std::string &actual) {
  const std::string path = std::string(TOOLS_GOLDEN_DIR) + "/" + name;
  const std::string masked = mask_source_lines(actual);
  if (const char *u = std::getenv("RAVN_UPDATE_GOLDEN"); u && *u == '1') {
    std::ofstream(path, std::ios::binary) << masked;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(masked, expected) << "differs from " << path;
}

}  // namespace tooltest
