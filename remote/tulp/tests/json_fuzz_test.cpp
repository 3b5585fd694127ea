// Mutated encodings of all three syntaxes, fed to a typed decoder and to a re-printing
// encoder: each run ends normally or with a reflect_exception, never with a crash or an
// ASan report.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tulp/json.h"

namespace {
namespace json_fuzz_test {

using tulp::stream_convert_floor;

// Builds twelve seeds: seven texts, binjson forms of the first four, and one binjson request
// written call by call. mutate() starts from these, so its results stay close enough to valid
// input to get past the first bytes of the decoder.
std::vector<std::string> seeds() {
  std::vector<std::string> s = {
      "\"remote_echo\" [1, 'ab', -5, 010, 0x10, 2e3]",
      "\"f\" [7, 'x', -3]",
      "{'--level': 3} [{'-ab': 1}, {'a': [true, false, null]}, \"q\\\"r\"]",
      "[[1, [2, [3, {}]]], {'k': {'j': [0x7f, -0.5e-3]}}]",
      "_f 1 'x' -v --name=abc --flag",
      "_echo 7 ab -3;_g [1,2] {'k':true} -abc\n_h --x='a b' -y=5",
      "MIVO_Open 'ecm=0' 5 -x",
  };
  // binjson: the JSON texts re-encoded, plus a request with every kind of value.
  for (std::size_t i = 0; i < 4; ++i) {
    std::ostringstream out;
    tulp::json_encode enc(out, tulp::json_encode::binjson);
    tulp::json_decode d(s[i].data(), s[i].size());
    d.print(enc);
    // The push comes after printing because growing the vector may move the strings, and the
    // decoder reads straight from s[i].
    s.push_back(out.str());
  }
  std::ostringstream out;
  tulp::json_encode enc(out, tulp::json_encode::binjson);
  // The floor has no decoder here, only an encoder, so it can be used for output alone.
  stream_convert_floor fl{nullptr, &enc};
  fl << "f";
  enc.list_start(fl);
  enc.value(fl, int64_t{7});
  enc.list_separate(fl);
  enc.value(fl, "ab", 2);
  enc.list_separate(fl);
  enc.value(fl, int64_t{-3});
  enc.list_separate(fl);
  enc.key_start(fl, {"abc", 3});
  enc.value(fl, 1.25);
  enc.key_end(fl);
  enc.list_end(fl);
  s.push_back(out.str());
  return s;
}

// Applies one to four random edits to its own copy of the seed. Each edit works on the result of
// the one before, so the string may become empty on the way, and the cases that index or erase
// check for that.
std::string mutate(std::string s, std::mt19937& rng) {
  static const char* const pieces[] = {"[", "]", "{", "}", "{'-", "{'--", "'", "\"", "\\", "-",
                                       "0x", "1e", ",", ":", ";", "\n", " ", "=", "\x05\x7f",
                                       "\x06", "\x08\x05\x04--", "\x03\xff", "\x05\x01"};
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    // The position may equal the size, which lets an insertion append. Cases that need an existing
    // byte wrap it: with size 5, position 5 becomes index 0.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:
        // Up to four bytes go; erase stops at the end of the string when fewer remain.
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 4);
        break;
      case 3:
        s.resize(at);
        break;
      case 4:
        s.insert(at, pieces[rng() % (sizeof pieces / sizeof pieces[0])]);
        break;
      default:
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
    }
  }
  return s;
}

// Decodes a request as a server would: the name, then (u32, string view, i32).
void decode_typed(const char* data, std::size_t n) {
  tulp::json_decode d(data, data + n);
  tulp::string_view_type name;
  tulp::convert_stream_to<tulp::string_view_type> name_dec(&name);
  stream_convert_floor fl{&d, &name_dec};
  d.on_to(fl);
  uint32_t a = 0;
  tulp::string_view_type b;
  int32_t c = 0;
  tulp::convert_stream_to_tuple_nokey<uint32_t&, tulp::string_view_type&, int32_t&> args(a, b, c);
  // The same decoder carries on behind the name; only the target changes, to a tuple holding
  // references to a, b and c.
  fl = {&d, &args};
  d.on_to(fl);
}

void reprint(const char* data, std::size_t n, int32_t format) {
  std::ostringstream out;
  tulp::json_encode enc(out, format);
  tulp::json_decode d(data, data + n);
  d.print(enc);
}

TEST(JsonFuzz, MutatedInputsEndNormallyOrWithReflectException) {
  const auto base = seeds();
  // The fixed seed and the plain use of rng() repeat the same inputs on every run, so a failure
  // can be reproduced.
  std::mt19937 rng(20261214);
  int completed = 0;
  int refused = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string input = mutate(base[static_cast<std::size_t>(i) % base.size()], rng);
    // Exactly sized: a read past the end is an ASan report.
    std::unique_ptr<char[]> exact(new char[input.size() + (input.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), input.data(), input.size());
    // Both decoders get the same bytes, which makes two outcomes for each of the 100000 inputs.
    for (int run = 0; run < 2; ++run) {
      try {
        if (run == 0)
          decode_typed(exact.get(), input.size());
        else
          reprint(exact.get(), input.size(), static_cast<int32_t>(i % 4));
        ++completed;
      } catch (const tulp::reflect_exception&) {
        ++refused;
      }
    }
  }
  // An exception of another type would leave the loop and fail the test before this sum is
  // reached.
  EXPECT_EQ(completed + refused, 200000);
  // The two lower bounds keep the test meaningful: mutations that were nearly all refused, or
  // nearly all accepted, would exercise only one path.
  EXPECT_GT(completed, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace json_fuzz_test
}  // namespace
