// tshark as the referee of the frames the master writes: fields of every
// packet of a capture, and the packets it finds malformed or in error. A
// missing tshark fails the test (scripts/setup installs it).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ravn::test {

// Packets whose dissection is malformed or carries an expert error.
inline constexpr const char* kTsharkHealthFilter = "_ws.malformed || _ws.expert.severity >= \"error\"";

inline bool tshark_available() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The capture path goes into a shell command: the tests make it themselves,
// but quote it anyway.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline std::string run_tshark(const std::string& arguments) {
  std::string out;
  FILE* pipe = popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// One row per packet, one entry per field; a field that occurs several
// times in a packet (one per datagram) gives its values joined by ';'.
inline std::vector<std::vector<std::string>> tshark_fields(const std::filesystem::path& capture,
                                                           const std::vector<std::string>& fields) {
  std::string arguments = "-r " + shell_quote(capture.string()) + " -T fields -E separator=, -E aggregator=';'";
  for (const std::string& field : fields) arguments += " -e " + field;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : split(run_tshark(arguments), '\n'))
    if (!line.empty()) rows.push_back(split(line, ','));
  return rows;
}

// The frame numbers of unhealthy packets, one per line; empty when all are sound.
inline std::string tshark_unhealthy(const std::filesystem::path& capture) {
  return run_tshark("-r " + shell_quote(capture.string()) + " -Y " + shell_quote(kTsharkHealthFilter) +
                    " -T fields -e frame.number -e _ws.expert.message");
}

// Fails the test when tshark is not installed.
#define RAVN_REQUIRE_TSHARK() \
  ASSERT_TRUE(::ravn::test::tshark_available()) << "tshark is missing: run scripts/setup"

}  // namespace ravn::test
