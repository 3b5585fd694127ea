// Pieces of ENI text for the generated configurations of tests and
// benchmarks: data as hex, little-endian words, and init commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace ravn::test {

inline std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// The low `n` bytes of `v`, least significant first.
inline std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An init command run on each of `transitions`; `retries` 0 writes no
// Retries element.
inline std::string init_cmd(std::initializer_list<const char*> transitions, int cmd, uint16_t adp, uint16_t ado,
                            const std::vector<uint8_t>& data, int retries = 0) {
  std::string s = "<InitCmd>";
  for (const char* t : transitions) s += "<Transition>" + std::string(t) + "</Transition>";
  s += "<Requires>cycle</Requires><Cmd>" + std::to_string(cmd) + "</Cmd><Adp>" + std::to_string(adp) + "</Adp><Ado>" +
       std::to_string(ado) + "</Ado><Data>" + hex(data) + "</Data><Cnt>1</Cnt>";
  if (retries != 0) s += "<Retries>" + std::to_string(retries) + "</Retries>";
  return s + "</InitCmd>";
}

inline std::string init_cmd(const char* transition, int cmd, uint16_t adp, uint16_t ado,
                            const std::vector<uint8_t>& data) {
  return init_cmd({transition}, cmd, adp, ado, data);
}

}  // namespace ravn::test
