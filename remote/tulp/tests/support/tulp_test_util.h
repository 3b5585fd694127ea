// Helpers shared by the tulp tests.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "tulp/exception.h"
#include "tulp/json.h"

namespace tulp_test {

// The function and the expanded message (without its "file(line): " head) of the
// reflect_exception that `f` raises; {"", "no exception"} when it raises none.
struct raised {
  std::string function;
  std::string text;
};

template <class F>
raised raise_of(F&& f) {
  try {
    f();
  } catch (const tulp::reflect_exception& e) {
    std::ostringstream os;
    os << tulp::format_exception{e};
    const std::string line = os.str();
    const auto head = line.find("): ");
    return {e.function(), head == std::string::npos ? line : line.substr(head + 3)};
  }
  return {"", "no exception"};
}

inline std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Every top-level item of `input` re-printed by an encoder of the given format.
inline std::string reprint(const std::string& input, int32_t format = tulp::json_encode::binjson) {
  std::ostringstream out;
  tulp::json_encode enc(out, format);
  tulp::json_decode dec(input.data(), input.size());
  dec.print(enc);
  return out.str();
}

}  // namespace tulp_test
