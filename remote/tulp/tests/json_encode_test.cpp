/*
 * Drives the JSON encoder, the typed decoders, the reference producers, the version parser and the
 * output buffer, mostly without parsing text. Encoder, decoders and producers meet in
 * stream_convert_floor: its `current` member is the target, and lists, dicts and values reach it
 * as calls made by a test, by `<<`, or by json_decode. The encoder turns those calls into bytes,
 * the decoders store them in variables, and a call that does not suit a decoder raises. Separators
 * are calls too, so whoever sends a list must issue them between the items.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "tulp/json.h"
#include "tulp_test_util.h"

namespace {
namespace json_encode_test {

using tulp::json_encode;
using tulp::stream_convert_floor;
using tulp_test::hex;
using tulp_test::raise_of;

// Runs `events` on an encoder of `format` and returns what it wrote.
template <class F>
std::string encode(int32_t format, F&& events) {
  std::ostringstream out;
  json_encode enc(out, format);
  stream_convert_floor fl{nullptr, &enc};
  events(fl);
  return out.str();
}

// The list 1, 2, "x".
void list_1_2_x(stream_convert_floor& fl) {
  auto* e = fl.current;
  e->list_start(fl);
  e->value(fl, int64_t{1});
  e->list_separate(fl);
  e->value(fl, int64_t{2});
  e->list_separate(fl);
  e->value(fl, "x", 1);
  e->list_end(fl);
}

// The dict {"a": 1}.
void dict_a_1(stream_convert_floor& fl) {
  auto* e = fl.current;
  e->dict_start(fl);
  // The key goes out as an ordinary string value, and dict_connect must come between it and its
  // value.
  e->value(fl, "a", 1);
  e->dict_connect(fl);
  e->value(fl, int64_t{1});
  e->dict_end(fl);
}

// Zigzag maps 0, -1, 1 to 0, 1, 2, so the smallest int64_t becomes 2^64 - 1 (nine ff and 01) and
// the largest 2^64 - 2. 64 becomes 128 and needs two bytes, 80 01, as a number and as a string
// length. Doubles are eight little-endian bytes, and -0.0 keeps its sign bit. key_start puts two
// dashes before the name: "--level" has 7 characters, hence 0e.
TEST(JsonEncode, BinjsonGoldenValues) {
  const std::string s64(64, 'q');
  struct row {
    std::string bytes;
    const char* want;
  } rows[] = {
      {encode(2, [](auto& fl) { fl.current->value(fl, int64_t{0}); }), "0300"},
      {encode(2, [](auto& fl) { fl.current->value(fl, int64_t{-1}); }), "0301"},
      {encode(2, [](auto& fl) { fl.current->value(fl, int64_t{1}); }), "0302"},
      {encode(2, [](auto& fl) { fl.current->value(fl, int64_t{64}); }), "038001"},
      {encode(2, [](auto& fl) { fl.current->value(fl, std::numeric_limits<int64_t>::min()); }),
       "03ffffffffffffffffff01"},
      {encode(2, [](auto& fl) { fl.current->value(fl, std::numeric_limits<int64_t>::max()); }),
       "03feffffffffffffffff01"},
      {encode(2, [](auto& fl) { fl.current->value(fl, "", 0); }), "0500"},
      {encode(2, [&](auto& fl) { fl.current->value(fl, s64.data(), 64); }).substr(0, 4),
       "\x05\x80\x01q"},
      {encode(2, [](auto& fl) { fl.current->value(fl, true); }), "0201"},
      {encode(2, [](auto& fl) { fl.current->value(fl, false); }), "0200"},
      {encode(2, [](auto& fl) { fl.current->value(fl, tulp::null_type{}); }), "01"},
      {encode(2, [](auto& fl) { fl.current->value(fl, 1.0); }), "04000000000000f03f"},
      {encode(2, [](auto& fl) { fl.current->value(fl, -0.0); }), "040000000000000080"},
      {encode(2, [](auto& fl) { fl.current->key_start(fl, {"level", 5}); fl.current->value(fl, int64_t{3}); fl.current->key_end(fl); }),
       "08050e2d2d6c6576656c030609"},
      {encode(2, dict_a_1), "08050261030209"},
      // The request f(1, "ab"): the name, then the argument list.
      {encode(2, [](auto& fl) {
         // The name is a top-level item of its own; no separator call stands between it and the
         // list.
         fl << "f";
         fl.current->list_start(fl);
         fl.current->value(fl, int64_t{1});
         fl.current->list_separate(fl);
         fl.current->value(fl, "ab", 2);
         fl.current->list_end(fl);
       }),
       "0502660603020504616207"},
  };
  for (const auto& r : rows) {
    // A `want` that starts with the byte 5 is compared raw, the others as hex digits.
    if (r.want[0] == '\x05')
      EXPECT_EQ(r.bytes, r.want);
    else
      EXPECT_EQ(hex(r.bytes), r.want);
  }
}

TEST(JsonEncode, TextFormats) {
  EXPECT_EQ(encode(0, list_1_2_x), "[1,2,\"x\"]");
  EXPECT_EQ(encode(1, list_1_2_x), "[1, 2, \"x\"]");
  // In format 3 the outer list loses its brackets and its strings their quotes, and it ends with a
  // line break. A list or key argument inside it keeps brackets and quotes, as the nested case
  // shows.
  EXPECT_EQ(encode(3, list_1_2_x), "1,2,x\r\n");
  EXPECT_EQ(encode(0, dict_a_1), "{\"a\":1}");
  // Format 1 breaks lines in dicts, while the list above stays on one line.
  EXPECT_EQ(encode(1, dict_a_1), "{\n  \"a\": 1\n}");
  EXPECT_EQ(encode(3, dict_a_1), "{a:1}");

  auto nested = [](stream_convert_floor& fl) {
    auto* e = fl.current;
    e->list_start(fl);
    e->value(fl, int64_t{-1});
    e->list_separate(fl);
    list_1_2_x(fl);
    e->list_separate(fl);
    // "k" is given without dashes. The encoder adds them, with a blank after the brace and after
    // the colon even in format 0.
    e->key_start(fl, {"k", 1});
    e->value(fl, "v", 1);
    e->key_end(fl);
    e->list_separate(fl);
    e->value(fl, 2.5);
    e->list_separate(fl);
    e->value(fl, 1e20);
    e->list_end(fl);
  };
  EXPECT_EQ(encode(0, nested), "[-1,[1,2,\"x\"],{ \"--k\": \"v\"},2.5,1e+20]");
  EXPECT_EQ(encode(3, nested), "-1,[1,2,\"x\"],{ \"--k\": \"v\"},2.5,1e+20\r\n");
  EXPECT_EQ(encode(1, [](auto& fl) {
              fl.current->key_start(fl, {"k", 1});
              dict_a_1(fl);
              fl.current->key_end(fl);
            }),
            "{\n  \"--k\": {\n    \"a\": 1\n  }\n}");
  // The sum is 0.30000000000000004, but the text keeps fewer digits, so a double may change on a
  // round trip.
  EXPECT_EQ(encode(0, [](auto& fl) { fl.current->value(fl, 0.1 + 0.2); }), "0.3");
}

TEST(JsonEncode, DeepIndentUsesTheBlankRunInPieces) {
  const std::string out = encode(1, [](auto& fl) {
    for (int i = 0; i < 20; ++i) fl.current->dict_start(fl);
  });
  // 40 characters for the braces and line feeds and 2 * 210 = 420 blanks, 460 together. No
  // dict_end follows, so the text ends in the indent of depth 20.
  EXPECT_EQ(out.size(), 20 * 2 + 2 * (20 * 21 / 2));  // "{\n" and depth blanks each time
  EXPECT_EQ(out.substr(out.size() - 40), std::string(40, ' '));
}

TEST(JsonEncode, WideStringRaisesInEveryFormat) {
  const char32_t units[] = {U'a'};
  for (int32_t f = 0; f < 4; ++f) {
    // The char32_t array selects the overload of value that raises, whatever the format.
    const auto r = raise_of([&] { encode(f, [&](auto& fl) { fl.current->value(fl, units, 1); }); });
    EXPECT_EQ(r.function, "value");
    EXPECT_EQ(r.text, "System error: json_encode not support uncode string!");
  }
}

// ---- typed decoders ----------------------------------------------------------------------

template <class T, class V>
T convert(V v) {
  T target{};
  tulp::convert_stream_to<T> dec(&target);
  stream_convert_floor fl{nullptr, &dec};
  if constexpr (std::is_same_v<V, const char*>)
    dec.value(fl, v, static_cast<uint32_t>(std::strlen(v)));
  else
    dec.value(fl, v);
  return target;
}

TEST(ConvertStreamTo, ConversionTable) {
  const double nan = std::nan("");
  EXPECT_TRUE(convert<bool>(int64_t{5}));
  EXPECT_FALSE(convert<bool>(int64_t{0}));
  // NaN differs from 0 and so counts as true, while as an int32_t below it becomes 0.
  EXPECT_TRUE(convert<bool>(nan));
  EXPECT_FALSE(convert<bool>(0.0));
  EXPECT_TRUE(convert<bool>(true));

  // 70000 - 65536 = 4464: the low 16 bits are kept.
  EXPECT_EQ(convert<uint16_t>(int64_t{70000}), 4464);
  EXPECT_EQ(convert<uint16_t>(true), 1);
  EXPECT_EQ(convert<uint16_t>(3.9), 3);
  // Cut towards zero to -1 first, then reduced to the low 16 bits.
  EXPECT_EQ(convert<uint16_t>(-1.5), 65535);

  EXPECT_EQ(convert<int32_t>(int64_t{0x100000005}), 5);
  EXPECT_EQ(convert<int32_t>(int64_t{-7}), -7);
  EXPECT_EQ(convert<int32_t>(-2.7), -2);
  EXPECT_EQ(convert<int32_t>(nan), 0);

  EXPECT_EQ(convert<uint32_t>(int64_t{-1}), 0xFFFFFFFFu);
  EXPECT_EQ(convert<uint32_t>(4294967297.0), 1u);  // through 64 bits, low 32 kept
  EXPECT_EQ(convert<uint32_t>(false), 0u);

  EXPECT_EQ(convert<uint64_t>(int64_t{-1}), UINT64_MAX);
  // Lies between 2^63 and 2^64, so a conversion through int64_t alone could not hold it.
  EXPECT_EQ(convert<uint64_t>(1.8e19), 18000000000000000000ull);
  EXPECT_EQ(convert<uint64_t>(9.2233720368547758e18), 9223372036854775808ull);
  EXPECT_EQ(convert<uint64_t>(1e30), UINT64_MAX);  // out of range: clamped
  // The lower bound is that of int64_t, not 0, so the result is 2^63.
  EXPECT_EQ(convert<uint64_t>(-1e30), static_cast<uint64_t>(INT64_MIN));

  EXPECT_EQ(convert<std::string>("abc"), "abc");
  EXPECT_EQ(convert<tulp::string_view_type>("abc").view(), "abc");
}

TEST(ConvertStreamTo, RefusesOtherKinds) {
  uint32_t u = 0;
  tulp::convert_stream_to<uint32_t> dec(&u);
  stream_convert_floor fl{nullptr, &dec};
  const std::string name = tulp::stored_type_name(typeid(dec));
  // The calls run while the table is built, on one shared decoder. The message names the kind of
  // input and the decoder's type.
  struct row {
    tulp_test::raised got;
    const char* function;
    std::string text;
  } rows[] = {
      {raise_of([&] { dec.value(fl, "x", 1); }), "value", "Type error: input 'string' not match to '" + name + "'"},
      {raise_of([&] { dec.value(fl, tulp::null_type{}); }), "value", "Type error: input 'null' not match to '" + name + "'"},
      {raise_of([&] { dec.list_start(fl); }), "list_start", "Type error: input '[' not match to '" + name + "'"},
      {raise_of([&] { dec.dict_connect(fl); }), "dict_connect", "Type error: input ':' not match to '" + name + "'"},
      {raise_of([&] { dec.key_start(fl, {"k", 1}); }), "key_start", "Type error: input '{' not match to '" + name + "'"},
      {raise_of([&] { dec.on_child(fl, &dec); }), "on_child", "Type error: input 'child' not match to '" + name + "'"},
  };
  // The j is unsigned int in the Itanium C++ ABI, so these texts depend on the compiler's ABI. The
  // std::string name below depends on libstdc++ as well.
  EXPECT_EQ(name, "N4tulp17convert_stream_toIjEE");  // stored names are not demangled
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.function, r.function);
    EXPECT_EQ(r.got.text, r.text);
  }
  std::string s;
  tulp::convert_stream_to<std::string> sdec(&s);
  stream_convert_floor sfl{nullptr, &sdec};
  EXPECT_EQ(raise_of([&] { sdec.value(sfl, int64_t{1}); }).text,
            "Type error: input 'int' not match to 'N4tulp17convert_stream_toINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEE'");
}

TEST(ConvertStreamTo, DirectStorageOnlyForItsOwnType) {
  uint32_t u = 0;
  tulp::convert_stream_to<uint32_t> dec(&u);
  stream_convert_floor fl{nullptr, &dec};
  // Null means that the decoder offers no storage for this type. For its own type it returns the
  // address of the target, which the producer can then write directly.
  EXPECT_EQ(dec.value(fl, typeid(int64_t)), nullptr);
  EXPECT_EQ(dec.value(fl, typeid(uint32_t)), &u);
}

// Decodes JSON text into a tuple decoder.
template <class Tuple>
void decode_text(std::string_view text, Tuple& t) {  // views point into `text`
  tulp::json_decode d(text.data(), text.size());
  stream_convert_floor fl{&d, &t};
  d.on_to(fl);
}

TEST(TupleDecoder, ListsOfExactlyN) {
  {
    tulp::convert_stream_to_tuple_nokey<int32_t, int32_t> t;
    decode_text("[1, 2]", t);
    EXPECT_EQ(std::get<0>(t.values), 1);
    EXPECT_EQ(std::get<1>(t.values), 2);
  }
  {
    uint32_t a = 0;
    tulp::string_view_type s;
    uint64_t b = 0;
    // With reference parameters the tuple writes straight into a, s and b, which must outlive its
    // use.
    tulp::convert_stream_to_tuple_nokey<uint32_t&, tulp::string_view_type&, uint64_t&> t(a, s, b);
    decode_text("[7, 'seven', 0x10]", t);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(s.view(), "seven");
    EXPECT_EQ(b, 16u);
  }
  // The position moves on at a separator, so a third item is refused at the second comma (2 < 2)
  // before it is read, and a list that is too short is noticed at its end. A wrong element is
  // reported under the element's decoder, but a key argument under the tuple's.
  struct row {
    const char* text;
    const char* function;
    const char* message;
  } rows[] = {
      {"[1]", "list_end", "Index error: condition: _pos_index==sizeof...(_Args), args: 1 == 2"},
      {"[1,2,3]", "list_separate", "Index error: condition: _pos_index<sizeof...(_Args), args: 2 < 2"},
      {"[]", "list_end", "Index error: condition: _pos_index==sizeof...(_Args), args: 0 == 2"},
      {"['a', 2]", "value", "Type error: input 'string' not match to 'N4tulp17convert_stream_toIiEE'"},
      {"[1, {'--k': 1}]", "key_start",
       "Type error: input '{' not match to 'N4tulp29convert_stream_to_tuple_nokeyIJiiEEE'"},
      {"[1, [2]]", "list_start", "Type error: input '[' not match to 'N4tulp17convert_stream_toIiEE'"},
      {"5", "value", "Type error: input 'int' not match to 'N4tulp29convert_stream_to_tuple_nokeyIJiiEEE'"},
  };
  for (const auto& r : rows) {
    // New for each row, since a raise can stop in the middle of a list.
    tulp::convert_stream_to_tuple_nokey<int32_t, int32_t> t;
    const auto got = raise_of([&] { decode_text(r.text, t); });
    EXPECT_EQ(got.function, r.function) << r.text;
    EXPECT_EQ(got.text, r.message) << r.text;
  }
}

TEST(TupleDecoder, EmptyTuple) {
  tulp::convert_stream_to_tuple_empty t;
  decode_text("[]", t);
  EXPECT_EQ(raise_of([&] { decode_text("[5]", t); }).text,
            "Type error: input 'int' not match to 'N4tulp29convert_stream_to_tuple_emptyE'");
}

// ---- producers ---------------------------------------------------------------------------

TEST(AnyReference, EmitsWidenedValuesAndOffersStorage) {
  int32_t i = -5;
  uint16_t w = 65535;
  uint32_t u = 0xFFFFFFFF;
  uint64_t big = UINT64_MAX;
  bool b = true;
  tulp::string_view_type v{"sv", 2};
  std::string s = "str";
  tulp::_any_reference refs[] = {
      tulp::_any_reference::of(i), tulp::_any_reference::of(w), tulp::_any_reference::of(u),
      tulp::_any_reference::of(big), tulp::_any_reference::of(b), tulp::_any_reference::of(v),
      tulp::_any_reference::of(s)};
  const std::string out = encode(0, [&](auto& fl) {
    fl << tulp::array_view_type<tulp::_any_reference>{refs, 7};
  });
  // Integers go out as int64_t: 4294967295 still fits, while UINT64_MAX becomes -1.
  EXPECT_EQ(out, "[-5,65535,4294967295,-1,true,\"sv\",\"str\"]");
  EXPECT_EQ(s, "str");  // an encoder offers no storage: the text stays

  // A reply decoded straight into the caller's variables; the std::string is moved.
  int32_t ri = 0;
  std::string rs;
  // The targets have the very types of i and s, so the decoder can offer its storage, and the
  // string is moved out of s itself, not out of a copy.
  tulp::convert_stream_to_tuple_nokey<int32_t&, std::string&> t(ri, rs);
  tulp::_any_reference pair[] = {tulp::_any_reference::of(i), tulp::_any_reference::of(s)};
  stream_convert_floor fl{nullptr, &t};
  fl << tulp::array_view_type<tulp::_any_reference>{pair, 2};
  EXPECT_EQ(ri, -5);
  EXPECT_EQ(rs, "str");
  EXPECT_TRUE(s.empty());
}

TEST(AnyReference, EmptyListsAndTexts) {
  // A default-constructed reference writes nothing: a list of one gives the same 06 07 as a count
  // of 0.
  tulp::_any_reference empty[1];
  EXPECT_EQ(hex(encode(2, [&](auto& fl) { fl << tulp::array_view_type<tulp::_any_reference>{empty, 1}; })),
            "0607");
  EXPECT_EQ(hex(encode(2, [&](auto& fl) { fl << tulp::array_view_type<tulp::_any_reference>{empty, 0}; })),
            "0607");
  tulp::convert_stream_to_tuple_empty t;
  stream_convert_floor fl{nullptr, &t};
  fl << tulp::array_view_type<tulp::_any_reference>{nullptr, 0};
  EXPECT_EQ(hex(encode(2, [](auto& fl) { fl << "hi"; })), "05046869");
}

// ---- data version ------------------------------------------------------------------------

TEST(DataVersion, FromString) {
  // Missing parts are 0 and a fourth is ignored. The major part keeps its low 8 bits: 300 - 256 =
  // 44, and 123456789012345 ends in the byte 0x79. That text has 15 characters, the longest
  // accepted.
  struct row {
    const char* text;
    int major, minor, patch;
  } rows[] = {{"1.0.0", 1, 0, 0}, {"2", 2, 0, 0},      {"1.2", 1, 2, 0},
              {"300.5.7", 44, 5, 7}, {"", 0, 0, 0}, {"9.8.7.6", 9, 8, 7},
              {"123456789012345", 0x79, 0, 0}};
  for (const auto& r : rows) {
    tulp::data_version v;
    v.from_string(r.text, static_cast<uint32_t>(std::strlen(r.text)));
    EXPECT_EQ(v.major, r.major) << r.text;
    EXPECT_EQ(v.minor, r.minor) << r.text;
    EXPECT_EQ(v.patch, r.patch) << r.text;
  }
  tulp::data_version v{1, 0, 0};
  EXPECT_EQ(v.to_string(), "1.0.0");
  // One character too many: the check n < 16 fails before v is changed.
  const auto r = raise_of([&] { v.from_string("1234567890123456", 16); });
  EXPECT_EQ(r.function, "from_string");
  EXPECT_EQ(r.text, "Index error: condition: n<sizeof(buff), args: 16 < 16");
  EXPECT_EQ(v.to_string(), "1.0.0");
}

// ---- output buffer -----------------------------------------------------------------------

struct owned_buffer : tulp::buffer_append_dearray {
  ~owned_buffer() {
    // release stays null while the buffer uses a test's own array, which must not be freed. It
    // gets base, not data, since the allocation begins with the headroom.
    if (release != nullptr) release(base);
  }
};

TEST(BufferAppendDearray, GrowableDoublesAndKeepsHeadroom) {
  uint8_t storage[12];
  owned_buffer b;
  b.base = storage;
  b.data = storage + 4;
  b.end = storage + 12;  // capacity 8 behind a headroom of 4
  b.growable = 1;
  b.write("abc", 3);
  EXPECT_EQ(b.base, storage);  // it fits: no move
  const std::string thirty(30, 'z');
  // 3 + 30 = 33 bytes exceed 8, so the new capacity is 2 * 33 = 66. The headroom and the 3 bytes
  // already written are carried over.
  b.write(thirty.data(), 30);
  EXPECT_NE(b.base, storage);
  EXPECT_EQ(b.end - b.data, 2 * 33);
  EXPECT_EQ(b.data - b.base, 4);
  EXPECT_EQ(b.release, &tulp::dearray_free);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.length), "abc" + thirty);

  owned_buffer g;
  uint8_t small[8];
  g.base = g.data = small;
  g.end = small + 8;
  g.growable = 1;
  g.write(thirty.data(), 30);
  EXPECT_EQ(g.end - g.data, 60);
}

TEST(BufferAppendDearray, MoveFlagTakesOwnStorage) {
  uint8_t storage[64] = {};
  owned_buffer b;
  b.base = b.data = storage;
  b.end = storage + 64;
  b.growable = 1;
  // The one byte would fit; the flag alone forces an allocation, at the old capacity of 64 and not
  // doubled. It is cleared by the write, so it works once.
  b.move = 1;
  b.write("x", 1);
  EXPECT_NE(b.base, storage);
  EXPECT_EQ(b.end - b.data, 64);  // same capacity, now its own
  EXPECT_EQ(b.release, &tulp::dearray_free);
  EXPECT_EQ(b.move, 0);
}

TEST(BufferAppendDearray, FullFixedBufferIsLeftUnchanged) {
  uint8_t storage[8];
  // growable is left at its default, so 5 + 4 = 9 bytes cannot fit in 8. The refused write must
  // leave the length at 5.
  tulp::buffer_append_dearray b;
  b.base = b.data = storage;
  b.end = storage + 8;
  b.write("12345", 5);
  const auto r = raise_of([&] { b.write("6789", 4); });
  EXPECT_EQ(r.function, "write");
  EXPECT_EQ(r.text, "System error: Not more memory");
  EXPECT_EQ(b.length, 5u);
  EXPECT_EQ(b.base, storage);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), 5), "12345");
}

TEST(BufferAppendDearray, EncoderWritesThroughTheStorageLessStream) {
  owned_buffer b;
  b.growable = 1;
  // The stream passes its bytes to write_sink with &b. b starts without storage, so the first
  // write has to allocate it.
  tulp::stream_to_any_traits<void> os(&b, tulp::buffer_append_dearray::write_sink);
  json_encode enc(os, json_encode::binjson);
  stream_convert_floor fl{nullptr, &enc};
  list_1_2_x(fl);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(b.data), b.length)), "0603020304050278" "07");

  uint8_t storage[4];
  tulp::buffer_append_dearray fixed;
  fixed.base = fixed.data = storage;
  // The list needs 9 bytes, as the hex above shows, so 4 run out midway. The raise from write
  // reaches the caller through the stream and the encoder.
  fixed.end = storage + 4;
  tulp::stream_to_any_traits<void> fos(&fixed, tulp::buffer_append_dearray::write_sink);
  json_encode fenc(fos, json_encode::binjson);
  stream_convert_floor ffl{nullptr, &fenc};
  EXPECT_EQ(raise_of([&] { list_1_2_x(ffl); }).text, "System error: Not more memory");
}

}  // namespace json_encode_test
}  // namespace
