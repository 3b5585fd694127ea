// Byte-at-a-time INI parser. The state survives between calls, so a source
// may arrive in any pieces; parsing allocates nothing.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ini_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

namespace {

// Turns INI bytes into writes to bound variables. feed() drives a state machine with one byte at a
// time: scan() collects a token, finish_token() files it as section, key or value, and
// assign_all() writes a value to the bindings whose section and key match. Progress sits in the
// parser struct, so a line cut between two parse calls goes on where it stopped. Values are not
// stored for later, so a binding must be attached before the line that names it is parsed.
constexpr uint32_t kTokenSize = ECAT_INI_MAX_TOKEN + 1;
constexpr uint32_t kSectionSize = ECAT_INI_MAX_SECTION + 1;
constexpr uint32_t kKeySize = ECAT_INI_MAX_KEY + 1;

enum class State : uint8_t { None, LineStart, LineEnd, TokenStart, Token, ValueStart };
enum class Next : uint8_t { Section, Key, Assign };

}  // namespace

// Bindings and scan state in one block. A static parser points `table` at fixed global slots; a
// growable one owns the table and each record in it. Records are allocated singly, so a pointer
// from binding_at() stays good when the table grows.
struct tagEcatIniParserEx {
  uint32_t capacity;  // static: 64 slots; growable: size of `table`
  uint32_t count;
  tagEcatIniLookUpVariable** table;
  bool is_static;

  State state;
  // Tells finish_token() what the token being collected is for; it has meaning only once
  // begin_token() has set it.
  Next next;
  bool in_quotes;
  // Set once a closing quote is seen, so that blanks inside the quotes survive the trimming in
  // scan().
  bool quoted;
  // A header too long to keep: lines after it belong to no section we can name.
  bool section_lost;
  uint8_t terminator_count;
  char terminators[3];
  uint32_t token_length;
  // One byte longer than the longest token, so the closing zero fits even at token_length ==
  // ECAT_INI_MAX_TOKEN.
  char token[kTokenSize];
  char section[kSectionSize];
  char key[kKeySize];
  // Values a numeric key refused; the first one is kept for the caller's line.
  uint32_t refusals;
  char refusal[ravn::ini::kRefusalSize];
};

namespace {

tagEcatIniLookUpVariable g_static_slots[ECAT_INI_STATIC_SLOTS];
tagEcatIniLookUpVariable* g_static_table[ECAT_INI_STATIC_SLOTS];
tagEcatIniParserEx g_static_parser;

// Leaves the bindings alone. The terminator bytes are not cleared either: with terminator_count at
// 0 is_terminator() does not read them.
void reset_scan_state(tagEcatIniParserEx& p) {
  p.state = State::None;
  p.next = Next::Key;
  p.in_quotes = false;
  p.quoted = false;
  p.section_lost = false;
  p.terminator_count = 0;
  p.token_length = 0;
  p.token[0] = '\0';
  p.section[0] = '\0';
  p.key[0] = '\0';
  p.refusals = 0;
  p.refusal[0] = '\0';
}

bool is_blank(uint8_t b) { return b == ' ' || b == '\t'; }

// Copies three of the four bytes; the fourth in each caller's array is filler. The length and
// quote flags are reset later, when feed() passes through TokenStart.
void begin_token(tagEcatIniParserEx& p, const char (&terminators)[4], Next next) {
  std::memcpy(p.terminators, terminators, 3);
  p.terminator_count = 3;
  p.next = next;
  p.state = State::TokenStart;
}

bool is_terminator(const tagEcatIniParserEx& p, uint8_t b) {
  for (uint8_t i = 0; i < p.terminator_count; ++i)
    if (static_cast<uint8_t>(p.terminators[i]) == b) return true;
  return false;
}

// Copies the token into a name buffer; false when it does not fit.
bool store_name(const tagEcatIniParserEx& p, char* buffer, uint32_t size) {
  // A name of exactly `size` bytes is refused too, because the closing zero needs a place.
  if (p.token_length >= size) return false;
  std::memcpy(buffer, p.token, p.token_length);
  buffer[p.token_length] = '\0';
  return true;
}

// Keeps the low bytes of the two's complement value, so signed and unsigned destinations share one
// path: -1 into 2 bytes stores 0xFFFF. The memcpy makes no demand on the destination's alignment.
void store_integer(void* destination, uint32_t size, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  switch (size) {
    case 1: *static_cast<uint8_t*>(destination) = static_cast<uint8_t>(v); break;
    case 2: { const auto w = static_cast<uint16_t>(v); std::memcpy(destination, &w, 2); break; }
    case 4: { const auto w = static_cast<uint32_t>(v); std::memcpy(destination, &w, 4); break; }
    case 8: std::memcpy(destination, &v, 8); break;
    default: break;  // refused at binding time
  }
}

// A number read 0 or cut short would run the master on a value nobody wrote:
// a numeric key takes a whole decimal number or nothing (empty stays 0).
bool numeric_value(const char* value) {
  const char* s = value;
  while (*s == ' ' || *s == '\t') ++s;
  // Empty or blank text passes and is later converted to 0.
  if (*s == '\0') return true;
  if (*s == '+' || *s == '-') ++s;
  if (*s < '0' || *s > '9') return false;
  while (*s >= '0' && *s <= '9') ++s;
  // Anything after the digits refuses the value: "0x10" stops at 'x', and a quoted "12 " stops at
  // the blank, while the same blank without quotes was already trimmed by scan().
  return *s == '\0';
}

void refuse(tagEcatIniParserEx& p, const char* value) {
  // Each refusal is counted, but only the first writes the text. A value over 64 characters is cut
  // and marked with "...", and snprintf ends the line within the buffer.
  if (p.refusals++ != 0) return;
  std::snprintf(p.refusal, sizeof(p.refusal), "[%s] %s=%.64s%s is not a decimal number", p.section, p.key,
                value, std::strlen(value) > 64 ? "..." : "");
}

void assign(tagEcatIniParserEx& p, const tagEcatIniLookUpVariable& var, const char* value) {
  // The check comes before any write, so a refused value leaves the destination with what it held
  // before.
  if (var.type != ECAT_INI_VAR_STRING && !numeric_value(value)) {
    refuse(p, value);
    return;
  }
  switch (var.type) {
    case ECAT_INI_VAR_STRING: {
      auto* dst = static_cast<char*>(var.destination);
      // Cuts the value to leave room for a zero: "abcdef" into 4 bytes gives "abc".
      // valid_binding() has refused size 0, so size - 1 cannot wrap.
      const size_t n = std::min<size_t>(p.token_length, var.size - 1);
      // Clearing the whole buffer leaves no tail of a longer earlier value behind the new one.
      std::memset(dst, 0, var.size);
      std::memcpy(dst, value, n);
      break;
    }
    case ECAT_INI_VAR_INTEGER:
      store_integer(var.destination, var.size, ravn::ini::decimal(value));
      break;
    // Writes one byte whatever size was bound; any nonzero number, -1 included, becomes 1.
    case ECAT_INI_VAR_BOOLEAN:
      *static_cast<uint8_t*>(var.destination) = ravn::ini::decimal(value) != 0 ? 1 : 0;
      break;
    case ECAT_INI_VAR_STATE:
      *static_cast<uint8_t*>(var.destination) = static_cast<uint8_t>(ravn::ini::decimal(value));
      break;
  }
}

// The token holds the value (possibly empty) of the current key.
void assign_all(tagEcatIniParserEx& p) {
  p.token[p.token_length] = '\0';
  if (p.section_lost) return;
  // The loop does not stop at a match, so several bindings of one key all receive the value. The
  // comparison is case-sensitive, and a key repeated in the source overwrites the earlier value.
  for (uint32_t i = 0; i < p.count; ++i) {
    const tagEcatIniLookUpVariable& var = *p.table[i];
    if (std::strcmp(var.section, p.section) == 0 && std::strcmp(var.key, p.key) == 0) assign(p, var, p.token);
  }
}

// A finished token goes to its continuation with the byte that ended it.
// Returns true when that byte is to be handled again.
bool finish_token(tagEcatIniParserEx& p) {
  p.token[p.token_length] = '\0';
  switch (p.next) {
    case Next::Section:
      if (store_name(p, p.section, kSectionSize)) {
        p.section_lost = false;
      } else {
        p.section[0] = '\0';
        // Emptying the name alone would not do: a binding with section "" matches lines before the
        // first header, and would then also match the lines under this one.
        p.section_lost = true;
      }
      p.state = State::LineEnd;
      return true;
    case Next::Key:
      if (p.token_length == 0 || !store_name(p, p.key, kKeySize)) {
        p.state = State::LineEnd;  // an over-long key can match nothing: skip its line
        return true;
      }
      p.state = State::ValueStart;
      return false;
    case Next::Assign:
      assign_all(p);
      p.state = State::LineEnd;
      // The ending byte may be the line feed itself; LineEnd must see it, or the whole next line
      // would be skipped.
      return true;
  }
  return false;
}

// Adds a byte to the token, keeping token_length at or below ECAT_INI_MAX_TOKEN. True means the
// token was dropped and the byte must be handled again under LineEnd.
bool append(tagEcatIniParserEx& p, uint8_t b) {
  if (p.token_length >= ECAT_INI_MAX_TOKEN) {
    // Too long to be any value we keep: drop it and skip the rest of the line.
    p.token_length = 0;
    p.in_quotes = false;
    p.state = State::LineEnd;
    return true;
  }
  p.token[p.token_length++] = static_cast<char>(b);
  return false;
}

bool scan(tagEcatIniParserEx& p, uint8_t b) {
  if (p.in_quotes) {
    if (b != '"') return append(p, b);  // no escapes; LF too, a quoted value may span lines
    p.in_quotes = false;
    p.quoted = true;
    // An empty pair of quotes assigns nothing, whereas a bare "key=" before a line end assigns the
    // empty value.
    if (p.token_length == 0) {
      p.state = State::LineEnd;
      return true;
    }
    return finish_token(p);
  }
  const bool terminator = is_terminator(p, b);
  // A quote opens a quoted token only as its first byte; further on it is an ordinary character.
  if (p.token_length == 0) {
    if (b == '"') {
      p.in_quotes = true;
      return false;
    }
    if (terminator) {
      p.state = State::LineEnd;
      return true;
    }
    return append(p, b);
  }
  if (!terminator) return append(p, b);
  // Trims what precedes the terminator: for "10 \r\n" the token is "10 \r" at the line feed and
  // becomes "10".
  if (!p.quoted) {
    while (p.token_length > 0) {
      const char c = p.token[p.token_length - 1];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      --p.token_length;
    }
  }
  return finish_token(p);
}

// In the loop `continue` handles the same byte again in the new state, and `return` consumes it.
// For "k=5;x\n" the 'k' passes None, LineStart, TokenStart and Token in one call; '=' ends the
// key, ';' assigns "5", 'x' is skipped and the line feed starts a new line.
void feed(tagEcatIniParserEx& p, uint8_t b) {
  static constexpr char kSectionEnd[4] = {' ', '\t', ']', ' '};
  static constexpr char kKeyEnd[4] = {' ', '\t', '=', ' '};
  static constexpr char kValueEnd[4] = {'\n', ';', '\0', '\n'};
  for (;;) {
    switch (p.state) {
      case State::None:
        p.key[0] = '\0';
        p.state = State::LineStart;
        continue;
      case State::LineStart:
        if (is_blank(b) || b == '\n' || b == '\r') return;
        if (b == ';') {
          p.state = State::LineEnd;
          continue;
        }
        if (b == '[') {
          begin_token(p, kSectionEnd, Next::Section);
          return;
        }
        begin_token(p, kKeyEnd, Next::Key);
        continue;
      case State::LineEnd:
        if (b == '\n') p.state = State::LineStart;
        return;
      case State::TokenStart:
        p.token_length = 0;
        p.in_quotes = false;
        p.quoted = false;
        p.state = State::Token;
        continue;
      case State::Token:
        if (scan(p, b)) continue;
        return;
      case State::ValueStart:
        // Skips any run of blanks and '=', so "k = 5" and "k 5" both give "5".
        if (is_blank(b) || b == '=') return;
        // An empty value is still assigned: it clears a string and sets a number to 0.
        if (b == '\n' || b == '\r' || b == ';') {
          p.token_length = 0;
          assign_all(p);
          p.state = State::LineEnd;
          continue;
        }
        begin_token(p, kValueEnd, Next::Assign);
        continue;
    }
  }
}

bool valid_binding(EcatIniVarType type, uint32_t size) {
  switch (type) {
    case ECAT_INI_VAR_STRING:
    case ECAT_INI_VAR_BOOLEAN:
    case ECAT_INI_VAR_STATE: return size > 0;
    case ECAT_INI_VAR_INTEGER: return size == 1 || size == 2 || size == 4 || size == 8;
  }
  // Reached by type numbers outside the enum, which callers can pass through a cast.
  return false;
}

}  // namespace

namespace ravn::ini {

uint32_t binding_count(const tagEcatIniParserEx* parser) { return parser != nullptr ? parser->count : 0; }

const tagEcatIniLookUpVariable* binding_at(const tagEcatIniParserEx* parser, uint32_t index) {
  return parser != nullptr && index < parser->count ? parser->table[index] : nullptr;
}

uint32_t refusal_count(const tagEcatIniParserEx* parser) { return parser != nullptr ? parser->refusals : 0; }

const char* first_refusal(const tagEcatIniParserEx* parser) {
  return parser != nullptr && parser->refusals != 0 ? parser->refusal : nullptr;
}

int64_t decimal(const char* text) {
  const char* s = text;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; *s >= '0' && *s <= '9'; ++s) {
    const unsigned digit = static_cast<unsigned>(*s - '0');
    // Tests before multiplying, so nothing overflows. With the limit 9223372036854775807 and
    // magnitude 922337203685477580, a digit 7 still fits, while 8 gives 922337203685477579 on the
    // right and saturates.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so it is returned directly
  // as INT64_MIN.
  return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

}  // namespace ravn::ini

extern "C" {

// Hands out the same global parser each time; a further call drops the bindings and scan state
// that an earlier caller set up.
RAVN_EXPORT tagEcatIniParserEx* EcatIniParserExCreateStatic(void) {
  tagEcatIniParserEx& p = g_static_parser;
  p.capacity = ECAT_INI_STATIC_SLOTS;
  p.count = 0;
  p.table = g_static_table;
  p.is_static = true;
  for (uint32_t i = 0; i < ECAT_INI_STATIC_SLOTS; ++i) g_static_table[i] = &g_static_slots[i];
  reset_scan_state(p);
  return &p;
}

RAVN_EXPORT tagEcatIniParserEx* EcatIniParserExCreate(void) {
  auto* p = static_cast<tagEcatIniParserEx*>(EcatMallocEx(sizeof(tagEcatIniParserEx)));
  if (p == nullptr) return nullptr;
  p->capacity = 0;
  p->count = 0;
  p->table = nullptr;
  p->is_static = false;
  reset_scan_state(*p);
  return p;
}

RAVN_EXPORT void EcatIniParserExDestroy(tagEcatIniParserEx* parser) {
  if (parser == nullptr) return;
  // Static storage cannot be freed, so destroying it means resetting it for the next user.
  if (parser->is_static) {
    EcatIniParserExCreateStatic();
    return;
  }
  for (uint32_t i = 0; i < parser->count; ++i) EcatFreeEx(parser->table[i]);
  EcatFreeEx(parser->table);
  EcatFreeEx(parser);
}

// Stores the section and key pointers without copying the text, so both strings and the
// destination must outlive the parser's use of them.
RAVN_EXPORT EcatResult EcatIniParserExAttachLookUpVariable(tagEcatIniParserEx* parser, const char* section,
                                                           const char* key, EcatIniVarType type, void* destination,
                                                           uint32_t size) {
  if (parser == nullptr) return ECAT_E_INVALIDPOINTER;
  if (section == nullptr || key == nullptr || destination == nullptr || !valid_binding(type, size))
    return ECAT_E_INVALIDARG;
  tagEcatIniLookUpVariable* var = nullptr;
  if (parser->is_static) {
    if (parser->count >= parser->capacity) return ECAT_E_OUTOFMEMORY;
    var = parser->table[parser->count];
  } else {
    if (parser->count == parser->capacity) {
      // Capacity runs 0, 8, 16, 32 and so on. The new table goes to a local first, so a failure
      // does not overwrite the pointer to the old one.
      const uint32_t capacity = parser->capacity == 0 ? 8 : parser->capacity * 2;
      auto* table = static_cast<tagEcatIniLookUpVariable**>(
          EcatReallocEx(parser->table, static_cast<uint32_t>(capacity * sizeof(tagEcatIniLookUpVariable*))));
      if (table == nullptr) return ECAT_E_OUTOFMEMORY;
      parser->table = table;
      parser->capacity = capacity;
    }
    var = static_cast<tagEcatIniLookUpVariable*>(EcatMallocEx(sizeof(tagEcatIniLookUpVariable)));
    if (var == nullptr) return ECAT_E_OUTOFMEMORY;
    parser->table[parser->count] = var;
  }
  *var = {section, key, type, destination, size};
  // Counted last, so a failed attach leaves no half-made record for assign_all() or the destroy
  // loop to reach.
  ++parser->count;
  return ECAT_S_OK;
}

// The result does not tell of refused values; callers compare refusal_count() for that. A length
// of 0 changes nothing.
RAVN_EXPORT EcatResult EcatIniParserExParse(tagEcatIniParserEx* parser, const void* bytes, uint32_t length) {
  if (parser == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bytes == nullptr) return ECAT_E_INVALIDARG;
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < length; ++i) feed(*parser, b[i]);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterIniParserCreate(tagEcatIniParserEx** parser) {
  if (parser == nullptr) return ECAT_E_INVALIDPOINTER;
  *parser = EcatIniParserExCreate();
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterIniParserDestroy(tagEcatIniParserEx* parser) {
  // A null parser is an error here, while EcatIniParserExDestroy accepts it silently.
  if (parser == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatIniParserExDestroy(parser);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterIniParserAttachLookUpVariable(tagEcatIniParserEx* parser, const char* section,
                                                               const char* key, EcatIniVarType type,
                                                               void* destination, uint32_t size) {
  return EcatIniParserExAttachLookUpVariable(parser, section, key, type, destination, size);
}

RAVN_EXPORT EcatResult EcatMasterIniParserParse(tagEcatIniParserEx* parser, const void* bytes, uint32_t length) {
  return EcatIniParserExParse(parser, bytes, length);
}

}  // extern "C"
