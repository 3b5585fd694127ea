// binjson requests and replies written and read byte by byte, so tests of served functions
// do not check the library's codec with itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace wire {

// Seven bits per byte, lowest group first, with the high bit set on all but the last: 300 becomes
// AC 02, and 0 is a single 00.
inline std::string varint(uint64_t u) {
  std::string out;
  while (u >= 0x80) {
    out += static_cast<char>((u & 0x7F) | 0x80);
    u >>= 7;
  }
  out += static_cast<char>(u);
  return out;
}

// Zigzag puts the sign in the lowest bit so small negatives stay short: -1 becomes 03 01 and 1
// becomes 03 02.
inline std::string i(int64_t v) {
  return "\x03" + varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
inline std::string u(uint64_t v) { return i(static_cast<int64_t>(v)); }
inline std::string boolean(bool b) { return std::string("\x02") + (b ? '\x01' : '\x00'); }
// The length is doubled, leaving its lowest bit clear, and kept to 32 bits: "hi" becomes 05 04 68
// 69.
inline std::string str(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return "\x05" + varint((static_cast<uint64_t>(n) << 1) & 0xFFFFFFFFu) + s;
}
inline std::string list(std::initializer_list<std::string> items) {
  std::string out = "\x06";
  for (const auto& it : items) out += it;
  return out + "\x07";
}
inline std::string request(const std::string& name, std::initializer_list<std::string> args) {
  return str(name) + list(args);
}

// One decoded value of a reply list: an integer, a bool or a string.
struct value {
  char tag = 0;
  int64_t number = 0;
  std::string bytes;
};

// Returns at the closing tag without looking at bytes after it. Throws on truncated input, a
// missing list tag or a tag other than integer, bool or string, which includes a nested list.
inline std::vector<value> parse_list(const std::string& b) {
  std::size_t p = 0;
  auto need = [&](std::size_t n) {
    if (p + n > b.size()) throw std::runtime_error("truncated reply");
  };
  auto read_varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      need(1);
      const auto c = static_cast<uint8_t>(b[p++]);
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if ((c & 0x80) == 0) return v;
    }
  };
  need(1);
  if (b[p++] != '\x06') throw std::runtime_error("not a list");
  std::vector<value> out;
  while (true) {
    need(1);
    value v;
    v.tag = b[p++];
    if (v.tag == '\x07') return out;
    if (v.tag == '\x03') {
      const uint64_t z = read_varint();
      // Undoes the zigzag: the right side is all ones for odd z and zero for even, so 1 gives -1
      // and 2 gives 1.
      v.number = static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
    } else if (v.tag == '\x02') {
      need(1);
      v.number = b[p++];
    } else if (v.tag == '\x05') {
      // Mirrors `str`: the shift drops the lowest bit, so a prefix of 4 means two bytes.
      const uint64_t z = read_varint() & 0xFFFFFFFFu;
      const std::size_t n = static_cast<std::size_t>(z >> 1);
      need(n);
      v.bytes = b.substr(p, n);
      p += n;
    } else {
      throw std::runtime_error("unexpected tag");
    }
    out.push_back(std::move(v));
  }
}

// An index past the end gives all ones, which list_i64 turns into -1. A string item gives 0, as
// its `number` is never set.
inline uint64_t list_u64(const std::string& reply, std::size_t index) {
  const auto l = parse_list(reply);
  return index < l.size() ? static_cast<uint64_t>(l[index].number) : ~0ull;
}
inline int64_t list_i64(const std::string& reply, std::size_t index) {
  return static_cast<int64_t>(list_u64(reply, index));
}
// Integers and bools give an empty string; only an index past the end gives "<missing>".
inline std::string list_string(const std::string& reply, std::size_t index) {
  const auto l = parse_list(reply);
  return index < l.size() ? l[index].bytes : "<missing>";
}

}  // namespace wire
