// Reader of binjson, JSON text and shell text: replays one top-level item at a time as events.
// Every nested start first meets the receiving visitor before the reader descends, so typed
// decoders stop hostile nesting at once.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "binjson_codec.h"
#include "tulp/json.h"

namespace tulp {

namespace {

using floor_t = stream_convert_floor;

// Also tells _set_format whether a text holds anything but blanks.
constexpr const char json_blanks[] = " \t\r\n";
// The newline is left out because it ends a shell command: the argument reader has to see it, not
// step over it.
constexpr const char shell_blanks[] = " \t\r";
constexpr const char shell_word_ends[] = " \t\r\n;";

// strchr also matches the terminator of set, so without the first test a zero byte in the input
// would count as a member of whichever set is asked about.
bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Can leave the cursor at d.end, so callers test for that or go on with char_curr or char_next,
// which raise there.
void skip(json_decode& d, const char* set) {
  while (d.cursor < d.end && in_set(*d.cursor, set)) ++d.cursor;
}

// Peeks without moving the cursor. Raising at the end turns a cut-off text into an error before a
// byte past d.end is read.
char char_curr(const json_decode& d) {
  if (d.cursor >= d.end) TULP_RAISE("char_curr", "Syntax error: Json text not complete!!");
  return *d.cursor;
}

// Takes the current byte and steps past it.
char char_next(json_decode& d) {
  if (d.cursor >= d.end) TULP_RAISE("char_next", "Syntax error: Json text not complete!!");
  return *d.cursor++;
}

// ---- key arguments ----------------------------------------------------------------------

struct key_name {
  // Points into the input with the leading dashes taken off. For a combination it holds all the
  // letters together: -abc gives "abc".
  string_view_type key;
  bool combined;  // several one-letter flags, each with the value 1
};

// Splits a key argument whose first character the callers have already seen to be '-'. "-v" gives
// "v", "-abc" gives "abc" marked as combined, and "--name" gives "name", never combined. A bare
// "-" or "--" raises, so a returned key has at least one character.
key_name _key_args_mode_convert(string_view_type t) {
  if (t.size < 2) TULP_RAISE("_key_args_mode_convert", "Syntax error: short key is null");
  if (t.data[1] != '-') return {{t.data + 1, t.size - 1}, t.size > 2};
  if (t.size == 2) TULP_RAISE("_key_args_mode_convert", "Syntax error: long key is null");
  return {{t.data + 2, t.size - 2}, false};
}

// Opens the key argument; a combination is expanded and its last key is left for the caller
// to end.
void _key_args_short_decompression(floor_t& fl, const key_name& k) {
  // A single key gets only its start here; the caller sends the value and then the end.
  if (!k.combined) {
    fl.current->key_start(fl, k.key);
    return;
  }
  // For "abc" the events are start a, 1, end, start b, 1, end, start c, 1. Ending a key at the top
  // of the next round is what leaves c open, so callers finish single and combined keys with the
  // same key_end.
  for (uint32_t i = 0; i < k.key.size; ++i) {
    if (i > 0) fl.current->key_end(fl);
    fl.current->key_start(fl, {k.key.data + i, 1});
    fl.current->value(fl, int64_t{1});
  }
}

// ---- binjson ----------------------------------------------------------------------------

// Reads a string's length and bytes; false when they are not all there.
bool binjson_take_string(const char*& p, const char* end, string_view_type& out) {
  uint32_t v = 0;
  unsigned shift = 0;
  for (;;) {
    if (p >= end) return false;
    const auto b = static_cast<uint8_t>(*p++);
    // Seven bits per byte, lowest group first, with the top bit saying that more follow. A length
    // of 3 is zigzag 6 and so the single byte 0x06. The masks keep the shift below 32, since a
    // shift by 32 or more would be undefined.
    v |= uint32_t(b & 0x7F) << (shift & 31);
    shift = (shift + 7) & 31;
    if ((b & 0x80) == 0) break;
  }
  // A negative length is a huge count and never fits.
  const auto count = static_cast<uint32_t>(binjson::unzigzag32(v));
  // Compares against the bytes left instead of forming p + count, which could run past the buffer
  // before it was checked.
  if (count > static_cast<std::size_t>(end - p)) return false;
  out = {p, count};
  p += count;
  return true;
}

// The view points straight into the input and nothing is copied, so it is good only while that
// buffer is.
string_view_type _binjson_parser_get_string(json_decode& d) {
  string_view_type s;
  if (!binjson_take_string(d.cursor, d.end, s))
    TULP_RAISE("_binjson_parser_get_string", "Syntax error: binjson string no complete.");
  return s;
}

void _binjson_parser_body(json_decode& d, floor_t& fl, bool key_flag);

// Entered from binjson_dict with the cursor just behind the key string, which is passed in as
// text. No dict_start was sent; the visitor sees key events in place of a dict.
void _binjson_parser_key_args(json_decode& d, floor_t& fl, string_view_type text) {
  const key_name k = _key_args_mode_convert(text);
  _key_args_short_decompression(fl, k);
  // A combination has already had its values sent as 1, so the value in the input is only checked,
  // not reported. It must be the integer tag followed by 0x02, which is the zigzag form of 1.
  if (k.combined) {
    const char t = char_next(d);
    if (t != binjson::integer)
      TULP_RAISE("_binjson_parser_key_args",
                 "Syntax error: binjson short key combine value must be int, but is '%d'", t);
    const char b = char_next(d);
    if (b != 0x02)
      TULP_RAISE("_binjson_parser_key_args",
                 "Syntax error: binjson short key combine value must be 1, but is %d", b);
  } else {
    _binjson_parser_body(d, fl, false);
  }
  // The dict has to close right after its one pair. A second pair behind a dashed key raises here.
  const char e = char_next(d);
  if (e != binjson::dict_end)
    TULP_RAISE("_binjson_parser_key_args", "Syntax error: binjson key separate need 9, but is '%d'",
               e);
  fl.current->key_end(fl);
}

// key_flag is handed on to the elements, so a dict inside a list, or inside a list in a list, can
// still be a key argument. The format has no separator bytes: list_separate is sent whenever the
// byte after an element is not the end tag.
void binjson_list(json_decode& d, floor_t& fl, bool key_flag) {
  fl.current->list_start(fl);
  if (char_curr(d) == binjson::list_end) {
    ++d.cursor;
    // An empty list tells the visitor through on_fl_exit before list_end, because no element event
    // will come.
    fl.current->on_fl_exit(fl, false);
    fl.current->list_end(fl);
    return;
  }
  for (;;) {
    _binjson_parser_body(d, fl, key_flag);
    // Only peeked at, because a byte other than the end tag is the tag of the next element and
    // must stay for _binjson_parser_body.
    if (char_curr(d) == binjson::list_end) {
      ++d.cursor;
      fl.current->list_end(fl);
      return;
    }
    fl.current->list_separate(fl);
  }
}

void binjson_dict(json_decode& d, floor_t& fl, bool key_flag) {
  // The key has to be looked at before dict_start is sent, since an event cannot be taken back
  // once the visitor has it.
  if (key_flag && d.cursor < d.end && *d.cursor == binjson::string) {
    // Reads ahead on a copy of the cursor. If the string turns out not to be a key argument,
    // d.cursor still stands at its tag and the loop below reads it again as an ordinary key.
    const char* p = d.cursor + 1;
    string_view_type key;
    // The size test comes before data[0], as an empty key may have no byte to look at.
    if (binjson_take_string(p, d.end, key) && key.size > 0 && key.data[0] == '-') {
      d.cursor = p;
      _binjson_parser_key_args(d, fl, key);
      return;
    }
  }
  fl.current->dict_start(fl);
  if (char_curr(d) == binjson::dict_end) {
    ++d.cursor;
    fl.current->on_fl_exit(fl, false);
    fl.current->dict_end(fl);
    return;
  }
  // Keys and values follow each other with nothing between them; dict_connect and dict_separate
  // are made up here from the position alone. Both are read with key_flag false, so dicts below
  // this one are plain dicts.
  for (;;) {
    _binjson_parser_body(d, fl, false);
    fl.current->dict_connect(fl);
    _binjson_parser_body(d, fl, false);
    if (char_curr(d) == binjson::dict_end) {
      ++d.cursor;
      fl.current->dict_end(fl);
      return;
    }
    fl.current->dict_separate(fl);
  }
}

// Reads one whole value, tag first, and calls itself through binjson_list and binjson_dict for
// nested ones. key_flag matters only to those two.
void _binjson_parser_body(json_decode& d, floor_t& fl, bool key_flag) {
  const char tag = char_next(d);
  switch (static_cast<uint8_t>(tag)) {
    case binjson::null:
      fl.current->value(fl, null_type{});
      return;
    case binjson::boolean:
      // One byte follows the tag, and any value but 0 counts as true.
      fl.current->value(fl, char_next(d) != 0);
      return;
    case binjson::integer: {
      uint64_t v = 0;
      unsigned shift = 0;
      for (;;) {  // no length limit: shifts wrap at 64 as the wire format has always done
        if (d.cursor >= d.end)
          TULP_RAISE("_binjson_parser_body", "Syntax error: binjson int type no complete");
        const auto b = static_cast<uint8_t>(*d.cursor++);
        // Lowest seven bits first. The bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300, which
        // unzigzag64 turns into 150; 0x01 alone gives -1.
        v |= uint64_t(b & 0x7F) << (shift & 63);
        shift = (shift + 7) & 63;
        if ((b & 0x80) == 0) break;
      }
      fl.current->value(fl, binjson::unzigzag64(v));
      return;
    }
    case binjson::real: {
      // Checked before the read because get_double is given only a pointer and cannot know where
      // the input ends.
      if (d.end - d.cursor < 8)
        TULP_RAISE("_binjson_parser_body", "Syntax error: binjson float type no complete");
      const double v = binjson::get_double(reinterpret_cast<const uint8_t*>(d.cursor));
      d.cursor += 8;
      fl.current->value(fl, v);
      return;
    }
    case binjson::string: {
      const string_view_type s = _binjson_parser_get_string(d);
      fl.current->value(fl, s.data, s.size);
      return;
    }
    case binjson::list_start:
      binjson_list(d, fl, key_flag);
      return;
    case binjson::dict_start:
      binjson_dict(d, fl, key_flag);
      return;
    default:
      TULP_RAISE("_binjson_parser_body", "Syntax error: unkown binjson target is '%d'", tag);
  }
}

// ---- JSON text --------------------------------------------------------------------------

// A quoted string; a quote right after a backslash never closes it. No escape is translated.
string_view_type _json_parser_get_string(json_decode& d) {
  // The cursor stands on the opening quote, single or double, and only the same kind closes the
  // string. So p[-1] in the scan below is at least that opening quote and never lies before the
  // buffer.
  const char quote = *d.cursor;
  const char* p = d.cursor + 1;
  while (p < d.end && !(*p == quote && p[-1] != '\\')) ++p;
  const auto n = static_cast<std::size_t>(p - (d.cursor + 1));
  // Sizes travel as uint32_t, so a longer string is refused with the same error instead of being
  // cut by the cast below.
  if (p >= d.end || n > std::numeric_limits<uint32_t>::max())
    TULP_RAISE("_json_parser_get_string",
               "Syntax error: json string no complete, can't find string end");
  const string_view_type s{d.cursor + 1, static_cast<uint32_t>(n)};
  // Steps over the closing quote, which is not part of the view.
  d.cursor = p + 1;
  return s;
}

// 99 is above every base in use, so the one test against base in parse_integer stops at other
// characters as well as at digits too large for the base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// strtoull with base 0, bounded by the buffer end. Returns where the conversion stopped
// (`first` when there were no digits).
const char* parse_integer(const char* first, const char* end, uint64_t& out) {
  const char* p = first;
  bool negative = false;
  // Only notes the sign. The digits are gathered unsigned and negated at the end.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  unsigned base = 10;
  if (p < end && *p == '0') {
    // Takes the prefix only if a hex digit follows. "0x1F" gives 31, while "0xg" is read as the
    // octal number 0 and stops at the x.
    if (end - p > 2 && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
      base = 16;
      p += 2;
    } else {
      // p stays on the leading 0 so that it counts as a digit; otherwise a plain "0" would look
      // like a number without digits. "010" gives 8.
      base = 8;
    }
  }
  const char* digits = p;
  uint64_t v = 0;
  // Digits are still consumed after an overflow, so the returned position is behind the whole
  // number and the next token starts in the right place.
  bool overflow = false;
  for (; p < end; ++p) {
    const auto dv = static_cast<unsigned>(digit_value(*p));
    if (dv >= base) break;
    // Asks whether v * base + dv would exceed the largest uint64_t, rearranged so that the test
    // itself cannot wrap.
    if (v > (std::numeric_limits<uint64_t>::max() - dv) / base)
      overflow = true;
    else
      v = v * base + dv;
  }
  if (p == digits) return first;
  // Unsigned negation wraps, so "-5" becomes 2^64 - 5, and the caller's cast to int64_t makes it
  // -5 again. Too large a number gives the highest value whatever its sign, as strtoull does.
  out = overflow ? std::numeric_limits<uint64_t>::max() : (negative ? 0 - v : v);
  return p;
}

// strtod over the run of characters a decimal number can hold, bounded by the buffer end.
const char* parse_double(const char* first, const char* end, double& out) {
  const char* p = first;
  while (p < end && (is_digit(*p) || in_set(*p, "+-.eE"))) ++p;
  // strtod needs a terminated string, and the input buffer has an end pointer instead, so the run
  // is copied first.
  const std::string text(first, p);
  char* stop = nullptr;
  out = std::strtod(text.c_str(), &stop);
  // Maps the stopping place in the copy back to the input. For "1.5-3" the copy holds all five
  // characters, strtod stops after three, and the cursor will stand on the '-'.
  return first + (stop - text.c_str());
}

// Expects the cursor on a sign or a digit; callers have tested that.
void _json_parser_number_output(json_decode& d, floor_t& fl) {
  const char* first = d.cursor;
  const char* p = first + 1;
  while (p < d.end && is_digit(*p)) ++p;
  // The first character after the leading digits decides the type: "12" is an integer, "1.5" and
  // "1e3" are reals. "0x1e5" stays an integer because the scan stops at the x, before the e is
  // reached.
  const bool integer = p >= d.end || (*p != '.' && *p != 'e' && *p != 'E');
  const char* stop;
  uint64_t i = 0;
  double f = 0;
  if (integer)
    stop = parse_integer(first, d.end, i);
  else
    stop = parse_double(first, d.end, f);
  // A sign without digits would leave the cursor in place (and a replay looping forever).
  if (stop == first)
    TULP_RAISE("_json_parser_number", "Syntax error: need number, but is '%c'", *first);
  d.cursor = stop;
  if (integer)
    fl.current->value(fl, static_cast<int64_t>(i));
  else
    fl.current->value(fl, f);
}

void _json_parser_body(json_decode& d, floor_t& fl, bool key_flag);

// Expects a byte at the cursor, which picks the one word to compare with. Only the length of that
// word is compared, so whatever follows it is left for the caller to judge.
void json_word(json_decode& d, floor_t& fl, const char* function) {
  const auto left = static_cast<std::size_t>(d.end - d.cursor);
  auto is = [&](const char* w) {
    const std::size_t n = std::strlen(w);
    // The length test has to come first, or memcmp would read past the end of a cut-off word such
    // as "tru".
    return left >= n && std::memcmp(d.cursor, w, n) == 0;
  };
  switch (*d.cursor) {
    case 't':
      if (!is("true")) TULP_RAISE(function, "Syntax error: need string 'true'");
      d.cursor += 4;
      fl.current->value(fl, true);
      return;
    case 'f':
      if (!is("false")) TULP_RAISE(function, "Syntax error: need string 'false'");
      d.cursor += 5;
      fl.current->value(fl, false);
      return;
    default:
      if (!is("null")) TULP_RAISE(function, "Syntax error: need string 'null'");
      d.cursor += 4;
      fl.current->value(fl, null_type{});
      return;
  }
}

// Entered with the cursor on '['. Elements inherit key_flag, so a dict directly in the list can be
// a key argument.
void _json_parser_list(json_decode& d, floor_t& fl, bool key_flag) {
  fl.current->list_start(fl);
  ++d.cursor;
  skip(d, json_blanks);
  // Only a list that closes at once may be empty. After a comma _json_parser_body expects a value,
  // so "[1,]" raises.
  if (char_curr(d) == ']') {
    ++d.cursor;
    fl.current->on_fl_exit(fl, false);
    fl.current->list_end(fl);
    return;
  }
  for (;;) {
    _json_parser_body(d, fl, key_flag);
    skip(d, json_blanks);
    const char c = char_next(d);
    if (c == ',') {
      fl.current->list_separate(fl);
    } else if (c == ']') {
      fl.current->list_end(fl);
      return;
    } else {
      TULP_RAISE("_json_parser_list", "Syntax error: list separate need ',' or ']', but is '%c'",
                 c);
    }
  }
}

// Entered with the cursor on the opening quote of a text that starts with '-'. Reads the one pair
// and the closing brace: {"--size":3} becomes start "size", 3, end.
void _json_parser_key_args(json_decode& d, floor_t& fl) {
  const string_view_type text = _json_parser_get_string(d);
  const char colon = char_next(d);  // no blanks before the colon
  if (colon != ':')
    TULP_RAISE("_json_parser_key_args", "Syntax error: key:value connect need ':', but is '%c'",
               colon);
  const key_name k = _key_args_mode_convert(text);
  _key_args_short_decompression(fl, k);
  if (k.combined) {
    skip(d, json_blanks);
    // One character is taken and the next must be the brace, so {"-ab":10} fails on the 0 although
    // it starts with 1.
    const char one = char_next(d);
    if (one != '1')
      TULP_RAISE("_json_parser_key_args",
                 "Syntax error: short key combine value must be 1, but is '%c'", one);
  } else {
    _json_parser_body(d, fl, false);
  }
  skip(d, json_blanks);
  const char close = char_next(d);
  if (close != '}')
    TULP_RAISE("_json_parser_key_args", "Syntax error: key separate need '}', but is '%c'", close);
  fl.current->key_end(fl);
}

// Entered with the cursor on '{'. Keys are read by _json_parser_body like values, so a key need
// not be a string.
void _json_parser_dict(json_decode& d, floor_t& fl, bool key_flag) {
  ++d.cursor;
  if (key_flag) {
    skip(d, json_blanks);
    // Decided before dict_start is sent, as a key argument shows up as key events and not as a
    // dict. Two bytes are needed, the quote and the dash; anything shorter goes on as a plain dict
    // and raises there if it is cut off.
    if (d.end - d.cursor >= 2 && (*d.cursor == '"' || *d.cursor == '\'') && d.cursor[1] == '-') {
      _json_parser_key_args(d, fl);
      return;
    }
  }
  fl.current->dict_start(fl);
  skip(d, json_blanks);
  if (char_curr(d) == '}') {
    ++d.cursor;
    fl.current->on_fl_exit(fl, false);
    fl.current->dict_end(fl);
    return;
  }
  for (;;) {
    // key_flag is false for keys and values alike: key arguments are not looked for below a plain
    // dict.
    _json_parser_body(d, fl, false);
    skip(d, json_blanks);
    const char colon = char_next(d);
    if (colon != ':')
      TULP_RAISE("_json_parser_dict", "Syntax error: key:value connect need ':', but is '%c'",
                 colon);
    fl.current->dict_connect(fl);
    _json_parser_body(d, fl, false);
    skip(d, json_blanks);
    const char c = char_next(d);
    if (c == ',') {
      fl.current->dict_separate(fl);
    } else if (c == '}') {
      fl.current->dict_end(fl);
      return;
    } else {
      TULP_RAISE("_json_parser_dict", "Syntax error: dict separate need ',' or '}', but is '%c'",
                 c);
    }
  }
}

// The forms JSON text and shell arguments share: strings, lists, dicts and the three words
// (`word_function` names the raiser of the word texts). False when `c` starts none of them.
bool json_shared_forms(json_decode& d, floor_t& fl, char c, bool key_flag,
                       const char* word_function) {
  // Decides on the first character alone and moves the cursor only in the branches that return
  // true, so on false the caller can try its own forms from the same place.
  switch (c) {
    case '"':
    case '\'': {
      const string_view_type s = _json_parser_get_string(d);
      fl.current->value(fl, s.data, s.size);
      return true;
    }
    case '[':
      _json_parser_list(d, fl, key_flag);
      return true;
    case '{':
      _json_parser_dict(d, fl, key_flag);
      return true;
    case 't':
    case 'f':
    case 'n':
      json_word(d, fl, word_function);
      return true;
    default:
      return false;
  }
}

void _json_parser_body(json_decode& d, floor_t& fl, bool key_flag) {
  skip(d, json_blanks);
  const char c = char_curr(d);
  if (json_shared_forms(d, fl, c, key_flag, "_json_parser_body")) return;
  if (c == '+' || c == '-' || is_digit(c)) {
    _json_parser_number_output(d, fl);
    return;
  }
  TULP_RAISE("_json_parser_number", "Syntax error: need number, but is '%c'", c);
}

// ---- shell text -------------------------------------------------------------------------

string_view_type take_word(json_decode& d, const char* ends) {
  const char* first = d.cursor;
  while (d.cursor < d.end && !in_set(*d.cursor, ends)) ++d.cursor;
  // Can be empty, when the cursor already stands on one of the ends or at d.end.
  return {first, static_cast<uint32_t>(d.cursor - first)};
}

void _shelljson_argv_parser_body(json_decode& d, floor_t& fl, bool key_flag);

// Reads "--name=value", "--name", "-n=value", "-n" or "-abc". A single key without a value gets
// null, and the letters of a combination get 1 each.
void _shelljson_argv_parser_key(json_decode& d, floor_t& fl) {
  // '=' ends the word here, unlike in shell_word_ends, to part the key from its value.
  const string_view_type text = take_word(d, " \t\r\n;=");
  if (d.cursor < d.end && *d.cursor == '=') {
    ++d.cursor;
    const key_name k = _key_args_mode_convert(text);
    if (k.combined)
      TULP_RAISE("_shelljson_argv_parser_key", "Syntax error: short key combine must be no value.");
    fl.current->key_start(fl, k.key);
    // Without this test "--name= 5" would give 5 to name, because the argument reader skips blanks
    // before it reads. Here name gets null and 5 is the next argument.
    if (d.cursor >= d.end || in_set(*d.cursor, shell_word_ends))
      fl.current->value(fl, null_type{});
    else
      _shelljson_argv_parser_body(d, fl, false);
  } else {
    const key_name k = _key_args_mode_convert(text);
    _key_args_short_decompression(fl, k);
    // A combination has had its values sent already; a second value for its last letter would be
    // one too many.
    if (!k.combined) fl.current->value(fl, null_type{});
  }
  fl.current->key_end(fl);
}

// Reads one argument, or the value behind a key's '=', in which case key_flag is false and a dash
// can only start a number.
void _shelljson_argv_parser_body(json_decode& d, floor_t& fl, bool key_flag) {
  skip(d, shell_blanks);
  const char c = char_curr(d);
  // Lists and dicts inside arguments hold no key arguments.
  if (json_shared_forms(d, fl, c, false, "_shelljson_argv_parser_body")) return;
  // What follows the dash tells the two apart: "-v" and "--name" are keys, "-5" is a number.
  if (key_flag && c == '-' && d.end - d.cursor >= 2 &&
      (is_letter(d.cursor[1]) || d.cursor[1] == '-')) {
    _shelljson_argv_parser_key(d, fl);
  } else if (c == '+' || c == '-' || is_digit(c)) {
    _json_parser_number_output(d, fl);
  } else {
    // Anything else is a bare word, passed on as a string up to the next blank, newline or ';'.
    const string_view_type w = take_word(d, shell_word_ends);
    fl.current->value(fl, w.data, w.size);
  }
}

void _shelljson_cmd_parser_body(json_decode& d, floor_t& fl, bool) {
  // Separators are skipped here too, so empty commands as in "a;;b" leave no trace.
  skip(d, "; \t\r\n");
  if (d.cursor >= d.end)
    TULP_RAISE("_shelljson_cmd_parser_body", "Syntax error: shell json cmd not find.");
  const string_view_type name = take_word(d, shell_word_ends);
  fl.current->value(fl, name.data, name.size);
  // Name and arguments are two items. The switch makes the next on_to read the arguments, and
  // _shelljson_argv_parser switches back, so "add 1 2; sub 3" comes out as "add", [1, 2], "sub",
  // [3].
  d.format = json_decode::shell_arguments;
}

void _shelljson_argv_parser(json_decode& d, floor_t& fl, bool) {
  d.format = json_decode::shell_command;
  fl.current->list_start(fl);
  skip(d, shell_blanks);
  // No arguments before the end of the command: an empty list.
  if (d.cursor >= d.end || *d.cursor == ';' || *d.cursor == '\n') {
    // The ';' or newline belongs to this command and is used up, so that reading goes on with the
    // next one.
    if (d.cursor < d.end) ++d.cursor;
    fl.current->on_fl_exit(fl, false);
    fl.current->list_end(fl);
    return;
  }
  for (;;) {
    _shelljson_argv_parser_body(d, fl, true);
    skip(d, shell_blanks);
    // The end of the input closes the command just as ';' and a newline do.
    if (d.cursor >= d.end) break;
    if (*d.cursor == ';' || *d.cursor == '\n') {
      ++d.cursor;
      break;
    }
    fl.current->list_separate(fl);
  }
  fl.current->list_end(fl);
}

}  // namespace

// Guesses the format from the start of the input without moving the cursor.
void json_decode::_set_format() {
  if (cursor >= end) {
    format = json_text;
    return;
  }
  const auto b = static_cast<uint8_t>(*cursor);
  // These are binjson tags. The lowest blank, a tab, is 9, so leading blanks cannot be mistaken
  // for one.
  if (b >= 1 && b <= 8) {
    format = binjson;
    return;
  }
  // p only tells whether there is more than blanks. The choice below looks at b, the very first
  // byte.
  const char* p = cursor;
  while (p < end && in_set(*p, json_blanks)) ++p;
  if (p == end) {
    format = json_text;
    return;
  }
  // 'M'/'m' start the served card functions' wire names.
  format = (b == 'M' || b == 'm' || in_set(static_cast<char>(b), "~!@#$%^&*_")) ? shell_command
                                                                                  : json_text;
}

// Moves the cursor over what may stand between two items, so it is more than a question. In the
// argument state ';' and newline are not skipped: they still have to reach _shelljson_argv_parser,
// which makes an empty list of them.
bool json_decode::has_data() {
  static const char* const skip_sets[4] = {"; \t\r\n", " \t\r", " \t\r\n", ""};
  skip(*this, skip_sets[format & 3]);
  return cursor < end;
}

void json_decode::on_to(stream_convert_floor& fl) {
  using reader = void (*)(json_decode&, floor_t&, bool);
  // Indexed by format, like skip_sets in has_data, so the order has to follow the values of
  // format_input in both tables.
  static constexpr reader readers[4] = {_shelljson_cmd_parser_body, _shelljson_argv_parser,
                                        _json_parser_body, _binjson_parser_body};
  // Decoders take key arguments as such; an encoder re-printing input gets one-pair dicts.
  readers[format & 3](*this, fl, !fl.current->print_mode());
}

// Replays all remaining items into visitor and then puts the reader back, so the same input can be
// read again afterwards.
void json_decode::print(stream_convert_basic& visitor) {
  // Done in a destructor so that position and format also come back when an error leaves the loop
  // early. The format needs it too, as shell text changes it with each item.
  struct restore {
    json_decode& d;
    const char* cursor;
    format_input format;
    ~restore() {
      d.cursor = cursor;
      d.format = format;
    }
  } guard{*this, cursor, format};
  visitor.parent = nullptr;
  stream_convert_floor fl{this, &visitor};
  while (has_data()) {
    // Visitors get fl by reference and can put another one in current, so each top-level item
    // starts from the outer visitor again.
    fl.current = &visitor;
    on_to(fl);
  }
}

}  // namespace tulp
