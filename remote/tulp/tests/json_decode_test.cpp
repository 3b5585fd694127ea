/*
 * Exercises json_decode on its three input forms, binjson, JSON text and shell command lines,
 * mostly by turning what it reports into a line of events and comparing that with tables. The
 * table tests go through check and events, where a raise replaces the event text by the function
 * and message raised. Other tests pair a decoder with a target in a stream_convert_floor and call
 * on_to, which takes one top-level item per call from a position kept in the decoder. The input
 * must outlive the decoder, which gets pointers into it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_recorder.h"
#include "tulp/json.h"
#include "tulp_test_util.h"

namespace {
namespace json_decode_test {

using tulp::json_decode;
using tulp::stream_convert_floor;
using tulp_test::event_recorder;
using tulp_test::raise_of;

// The events of every top-level item of `input`, or the error it raised as
// "<function>: <message>".
std::string events(const std::string& input) {
  // An exactly sized copy, so that any read past the end is an ASan report.
  std::unique_ptr<char[]> exact(new char[input.size() + (input.empty() ? 1 : 0)]);
  // For empty input the array has one byte, but the decoder still gets equal start and end
  // pointers.
  std::memcpy(exact.get(), input.data(), input.size());
  event_recorder rec;
  json_decode d(exact.get(), exact.get() + input.size());
  std::string failure;
  // Events recorded before a raise are dropped: "[1 2]" gives just the message, without the "[ 1"
  // that came first.
  const auto r = raise_of([&] { d.print(rec); });
  if (r.function.empty()) return rec.text;
  return r.function + ": " + r.text;
}

// Takes ints, so that 0xff needs no cast, and keeps zero bytes, where a std::string made from a
// plain literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

struct row {
  std::string input;
  std::string expected;
};

void check(const std::vector<row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(events(r.input), r.expected) << tulp_test::hex(r.input);
}

TEST(JsonDecode, FormatDetection) {
  // The first byte decides in most rows. 1 and 8 give binjson, but 9, though it closes a binjson
  // dict, is also the tab and gives text. A leading '_', '~' or one of the other listed signs
  // gives a command, as does "mivo" in both spellings. A blank ahead of it makes " _f 1" text
  // again, and a name such as "remote_file_open" is text too.
  const struct {
    std::string input;
    json_decode::format_input format;
  } rows[] = {
      {bytes({1}), json_decode::binjson},          {bytes({8}), json_decode::binjson},
      {bytes({9}), json_decode::json_text},        {bytes({0}), json_decode::json_text},
      {"", json_decode::json_text},                {" \t\r\n", json_decode::json_text},
      {"MIVO_Open", json_decode::shell_command},   {"mivo", json_decode::shell_command},
      {"_f", json_decode::shell_command},          {"~", json_decode::shell_command},
      {"!", json_decode::shell_command},           {"@", json_decode::shell_command},
      {"#", json_decode::shell_command},           {"$", json_decode::shell_command},
      {"%", json_decode::shell_command},           {"^", json_decode::shell_command},
      {"&", json_decode::shell_command},           {"*", json_decode::shell_command},
      {" _f 1", json_decode::json_text},           {"\"f\" []", json_decode::json_text},
      {"remote_file_open", json_decode::json_text},
  };
  for (const auto& r : rows) {
    json_decode d(r.input.data(), r.input.size());
    EXPECT_EQ(d.format, r.format) << r.input;
  }
}

// An item starts with a tag: 1 null, 2 bool, 3 integer, 4 double, 5 string, 6 and 7 around a list,
// 8 and 9 around a dict. Integers and string lengths are zigzag varints, so 2 means 1 and 1 means
// -1; hence a string with length byte 1 is refused. In the long varint the last byte is shifted by
// 12 * 7 = 84, which wraps to 20, and 2^20 decodes to 524288.
TEST(JsonDecode, Binjson) {
  // A dict whose key starts with '-' is reported as key arguments at top level or in a list, but
  // not inside another dict. Combined short keys are split: "-abc" with 1 gives a, b and c with 1
  // each, and another value than the integer 1 is refused. Such a dict holds one pair, so a 9 must
  // follow the value.
  check({
      {bytes({3, 0}), "0"},
      {bytes({3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1}), "-9223372036854775808"},
      {bytes({2, 5}), "true"},
      {bytes({2, 0}), "false"},
      {bytes({1}), "null"},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}), "1.5d"},
      {bytes({5, 0}), "\"\""},
      {bytes({6, 7}), "[ ]"},
      {bytes({6, 3, 2, 3, 4, 7, 8, 9}), "[ 1 , 2 ] { }"},
      {bytes({8, 5, 4, 'a', 'b', 3, 2, 9}), "{ \"ab\" : 1 }"},
      {bytes({6, 6, 7, 1, 7}), "[ [ ] , null ]"},
      // Shift counts wrap at 64: a varint of any length decodes.
      {bytes({3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1}), "524288"},
      // Key arguments.
      {bytes({8, 5, 6, '-', '-', 'v', 1, 9}), "key(v) null /key"},
      {bytes({6, 8, 5, 4, '-', 'v', 3, 4, 9, 7}), "[ key(v) 2 /key ]"},
      {bytes({8, 5, 8, '-', 'a', 'b', 'c', 3, 2, 9}),
       "key(a) 1 /key key(b) 1 /key key(c) 1 /key"},
      {bytes({8, 5, 6, '-', '-', 'v', 1}), "char_next: Syntax error: Json text not complete!!"},
      {bytes({8, 5, 6, '-', '-', 'v', 1, 3}),
       "_binjson_parser_key_args: Syntax error: binjson key separate need 9, but is '3'"},
      {bytes({8, 5, 6, '-', 'a', 'b', 1, 9}),
       "_binjson_parser_key_args: Syntax error: binjson short key combine value must be int, but is '1'"},
      {bytes({8, 5, 6, '-', 'a', 'b', 3, 4, 9}),
       "_binjson_parser_key_args: Syntax error: binjson short key combine value must be 1, but is 4"},
      {bytes({8, 5, 4, '-', '-', 1, 9}), "_key_args_mode_convert: Syntax error: long key is null"},
      {bytes({8, 5, 2, '-', 1, 9}), "_key_args_mode_convert: Syntax error: short key is null"},
      // A string that starts with '-' is a plain key where no key argument can stand.
      {bytes({8, 5, 2, 'a', 8, 5, 4, '-', 'v', 1, 9, 9}), "{ \"a\" : { \"-v\" : null } }"},
      // Errors.
      {bytes({6, 0}), "_binjson_parser_body: Syntax error: unkown binjson target is '0'"},
      {bytes({8, 7}), "_binjson_parser_body: Syntax error: unkown binjson target is '7'"},
      {bytes({6, 9}), "_binjson_parser_body: Syntax error: unkown binjson target is '9'"},
      {bytes({6, 10}), "_binjson_parser_body: Syntax error: unkown binjson target is '10'"},
      {bytes({6, 0xff}), "_binjson_parser_body: Syntax error: unkown binjson target is '-1'"},
      {bytes({6, 0x80}), "_binjson_parser_body: Syntax error: unkown binjson target is '-128'"},
      {bytes({6}), "char_curr: Syntax error: Json text not complete!!"},
      {bytes({6, 3, 2}), "char_curr: Syntax error: Json text not complete!!"},
      {bytes({2}), "char_next: Syntax error: Json text not complete!!"},
      {bytes({3, 0x80}), "_binjson_parser_body: Syntax error: binjson int type no complete"},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0}), "_binjson_parser_body: Syntax error: binjson float type no complete"},
      {bytes({5, 1, 'a'}), "_binjson_parser_get_string: Syntax error: binjson string no complete."},
      {bytes({5, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       "_binjson_parser_get_string: Syntax error: binjson string no complete."},
      {bytes({5, 4, 'a'}), "_binjson_parser_get_string: Syntax error: binjson string no complete."},
      {bytes({5, 0x80}), "_binjson_parser_get_string: Syntax error: binjson string no complete."},
  });
}

TEST(JsonDecode, JsonText) {
  // A leading 0 means octal and 0x hexadecimal; a point or exponent makes a double, shown with d.
  // Integers are shown as signed 64-bit values, so 18446744073709551615 appears as -1. The colon
  // must directly follow a key argument: "{'--level' : 3}" fails on the blank, while the plain
  // dict in "{'a' 1}" skips the blank and fails on the 1.
  check({
      {"010", "8"},
      {"0x10", "16"},
      {"0X1f", "31"},
      {"1.5", "1.5d"},
      {"2e3", "2000d"},
      {"-5", "-5"},
      {"+7", "7"},
      {"-0x10", "-16"},
      {"-.5", "-0.5d"},
      {"18446744073709551615", "-1"},
      {"99999999999999999999", "-1"},  // out of range saturates, as strtoull does
      {"\"a\\\"b\"", "\"a\\\"b\""},     // no escape is translated
      {"'x' \"y\"", "\"x\" \"y\""},
      {"  [ 1 ,\t'x'\r\n]", "[ 1 , \"x\" ]"},
      {"[]", "[ ]"},
      {"[ ]", "[ ]"},
      {"{}", "{ }"},
      {"{'a': 1, 'b': [true, false, null]}", "{ \"a\" : 1 , \"b\" : [ true , false , null ] }"},
      {"\"remote_echo\" [1, 'ab', -5, 010, 0x10, 2e3]",
       "\"remote_echo\" [ 1 , \"ab\" , -5 , 8 , 16 , 2000d ]"},
      // Key arguments.
      {"{'--level': 3}", "key(level) 3 /key"},
      {"{ \"--level\":\"x\" }", "key(level) \"x\" /key"},
      {"[{'-v': null}]", "[ key(v) null /key ]"},
      {"{'-ab': 1}", "key(a) 1 /key key(b) 1 /key"},
      {"{'-ab': 2}", "_json_parser_key_args: Syntax error: short key combine value must be 1, but is '2'"},
      {"{'--': 1}", "_key_args_mode_convert: Syntax error: long key is null"},
      {"{'--level' : 3}",
       "_json_parser_key_args: Syntax error: key:value connect need ':', but is ' '"},
      {"{'-x': 1, 'y': 2}", "_json_parser_key_args: Syntax error: key separate need '}', but is ','"},
      {"{'a': {'--k': 1}}", "{ \"a\" : { \"--k\" : 1 } }"},  // no key arguments inside dicts
      // Errors.
      {"[1 2]", "_json_parser_list: Syntax error: list separate need ',' or ']', but is '2'"},
      {"tru", "_json_parser_body: Syntax error: need string 'true'"},
      {"fals", "_json_parser_body: Syntax error: need string 'false'"},
      {"nul", "_json_parser_body: Syntax error: need string 'null'"},
      {"{'a' 1}", "_json_parser_dict: Syntax error: key:value connect need ':', but is '1'"},
      {"{'a':1 'b'}", "_json_parser_dict: Syntax error: dict separate need ',' or '}', but is '''"},
      {"'abc", "_json_parser_get_string: Syntax error: json string no complete, can't find string end"},
      {"'ab\\'", "_json_parser_get_string: Syntax error: json string no complete, can't find string end"},
      {"x", "_json_parser_number: Syntax error: need number, but is 'x'"},
      {"-", "_json_parser_number: Syntax error: need number, but is '-'"},
      {"[1, +]", "_json_parser_number: Syntax error: need number, but is '+'"},
      {"[", "char_curr: Syntax error: Json text not complete!!"},
      {"[1,", "char_curr: Syntax error: Json text not complete!!"},
      {"{'--k':", "char_curr: Syntax error: Json text not complete!!"},
  });
}

TEST(JsonDecode, ShellText) {
  // A command gives two items, its name and a list of its arguments, and ends at ';' or a line
  // feed. With nothing after the name, as in a final "_g", there is no list, yet "_f;" gives an
  // empty one. A bare word is a string, but "nab" is taken for null because of its first letter
  // and refused. "-5" is a number and "-v" a key. A key without a value gets null, or 1 for each
  // of several combined letters.
  check({
      {"_f 1 'x' -v --name=abc --flag",
       "\"_f\" [ 1 , \"x\" , key(v) null /key , key(name) \"abc\" /key , key(flag) null /key ]"},
      {"_f -abc", "\"_f\" [ key(a) 1 /key key(b) 1 /key key(c) 1 /key ]"},
      {"_f -ab=3", "_shelljson_argv_parser_key: Syntax error: short key combine must be no value."},
      {"_f 1;_g 2", "\"_f\" [ 1 ] \"_g\" [ 2 ]"},
      {"_f 1\n_g 2\n", "\"_f\" [ 1 ] \"_g\" [ 2 ]"},
      {"_f a,b [1,2] {'k':true} -5 --v= x\t'y z'",
       "\"_f\" [ \"a,b\" , [ 1 , 2 ] , { \"k\" : true } , -5 , key(v) null /key , \"x\" , \"y z\" ]"},
      {"_f --name='a b' -x=[1]", "\"_f\" [ key(name) \"a b\" /key , key(x) [ 1 ] /key ]"},
      {"_f [{'--k': 1}]", "\"_f\" [ [ { \"--k\" : 1 } ] ]"},  // key flag off inside lists
      {"_f;", "\"_f\" [ ]"},
      {"_f \r\n_g", "\"_f\" [ ] \"_g\""},
      {"MIVO_Open 'ecm=0'", "\"MIVO_Open\" [ \"ecm=0\" ]"},
      {"_f;; ;_g", "\"_f\" [ ] \"_g\""},
      {" _f 1", "_json_parser_number: Syntax error: need number, but is '_'"},
      {"_f nab", "_shelljson_argv_parser_body: Syntax error: need string 'null'"},
      {"_f --=1", "_key_args_mode_convert: Syntax error: long key is null"},
      {"_f --", "_key_args_mode_convert: Syntax error: long key is null"},
      {"_f -", "_json_parser_number: Syntax error: need number, but is '-'"},
      {"_f 'x", "_json_parser_get_string: Syntax error: json string no complete, can't find string end"},
  });
}

TEST(JsonDecode, ShellCommandMissing) {
  const std::string text = "_f 1; ;";
  json_decode d(text.data(), text.size());
  event_recorder rec;
  stream_convert_floor fl{&d, &rec};
  // These two calls take the name "_f" and the list [ 1 ]; the third finds nothing but separators
  // and blanks.
  d.on_to(fl);
  d.on_to(fl);
  const auto r = raise_of([&] { d.on_to(fl); });
  EXPECT_EQ(r.function, "_shelljson_cmd_parser_body");
  EXPECT_EQ(r.text, "Syntax error: shell json cmd not find.");
}

TEST(JsonDecode, PrintLeavesTheBufferForDecoding) {
  const std::string text = "\"name\" [7]";
  json_decode d(text.data(), text.size());
  event_recorder rec;
  d.print(rec);
  // The second print gives the same events again, so print must put the read position back. on_to
  // then still gets the first item, the name.
  d.print(rec);
  EXPECT_EQ(rec.text, "\"name\" [ 7 ] \"name\" [ 7 ]");
  tulp::string_view_type name;
  tulp::convert_stream_to<tulp::string_view_type> dec(&name);
  stream_convert_floor fl{&d, &dec};
  d.on_to(fl);
  EXPECT_EQ(name.view(), "name");
}

TEST(JsonDecode, EncoderGetsKeyArgumentsAsDicts) {
  // The short key comes back as a dict key with two dashes, and its missing value as null.
  EXPECT_EQ(tulp_test::reprint("_f -v", tulp::json_encode::compact), "\"_f\"[{ \"--v\": null}]");
  EXPECT_EQ(tulp_test::reprint("{'--k': 1}", tulp::json_encode::compact), "{\"--k\":1}");
  EXPECT_EQ(tulp_test::hex(tulp_test::reprint("{'--k': 1}")),
            tulp_test::hex(bytes({8, 5, 6, '-', '-', 'k', 3, 2, 9})));
}

// Numbers at the very end of an exactly sized allocation: the conversion must stop at the
// buffer end (the server's buffers carry no terminator).
TEST(JsonDecode, NumbersStopAtTheBufferEnd) {
  // The target is a uint64_t, so -5 wraps to 2^64 - 5 and 1.5 loses its fraction. An unfinished
  // "0x" or "1e" is no error; the digit before the letter counts.
  const struct {
    const char* text;
    uint64_t want;
  } rows[] = {{"12", 12}, {"0x1f", 31}, {"077", 63}, {"-5", uint64_t(-5)}, {"2e3", 2000},
              {"1.5", 1}, {"0x", 0}, {"1e", 1}};
  for (const auto& r : rows) {
    // strlen leaves out the terminator, so byte n lies outside the allocation.
    const std::size_t n = std::strlen(r.text);
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), r.text, n);
    json_decode d(exact.get(), exact.get() + n);
    // 99 is in no row, so a target left unwritten fails the comparison.
    uint64_t v = 99;
    tulp::convert_stream_to<uint64_t> dec(&v);
    stream_convert_floor fl{&d, &dec};
    d.on_to(fl);
    EXPECT_EQ(v, r.want) << r.text;
  }
}

}  // namespace json_decode_test
}  // namespace
