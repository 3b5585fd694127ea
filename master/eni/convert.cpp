// Text converters of the ENI reader.
#include <cstring>

#include "eni_convert.h"

namespace {

// Texts from the configuration become numbers or codes: numeric ones are read digit by digit in a
// base taken from the text itself, names are matched exactly against fixed tables. The narrower
// number converters build on the 32-bit ones and add a range check. A converter that returns 0
// leaves its output untouched. A 1 does not prove the text was well formed, since an unreadable
// number is read as 0.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at the first character that does not match, so an empty or one-character text is not read
// past its end. Callers also ask for a character after the prefix.
bool has_hex_prefix(const char* text) { return text[0] == '#' && (text[1] == 'x' || text[1] == 'X'); }

struct NamedCode {
  const char* name;
  uint32_t code;
};

// Several names may share a code, as DT and DATE_AND_TIME do. Codes 36 to 41 are absent here
// because kArrayTypes uses them.
constexpr NamedCode kDataTypes[] = {
    {"BOOL", 1},    {"BYTE", 2},     {"WORD", 3},    {"DWORD", 4},        {"SINT", 5},    {"USINT", 6},
    {"INT", 7},     {"UINT", 8},     {"DINT", 9},    {"UDINT", 10},       {"REAL", 11},   {"LREAL", 12},
    {"STRING", 13}, {"TIME", 14},    {"TIME_OF_DAY", 15}, {"TOD", 15},    {"DATE", 16},   {"DATE_AND_TIME", 17},
    {"DT", 17},     {"BIT1", 18},    {"BIT2", 19},   {"BIT3", 20},        {"BIT4", 21},   {"BIT5", 22},
    {"BIT6", 23},   {"BIT7", 24},    {"BIT8", 25},   {"INT24", 26},       {"UINT24", 27}, {"INT40", 28},
    {"UINT40", 29}, {"INT48", 30},   {"UINT48", 31}, {"INT56", 32},       {"UINT56", 33}, {"LINT", 34},
    {"ULINT", 35},  {"GUID", 42},    {"BITARR8", 43}, {"BITARR16", 44},   {"BITARR32", 45},
};

// Searched in this order, so "] OF UINT" is found before "] OF INT".
constexpr NamedCode kArrayTypes[] = {
    {"] OF BYTE", 36}, {"] OF UINT", 37}, {"] OF INT", 38}, {"] OF SINT", 39}, {"] OF DINT", 40}, {"] OF UDINT", 41},
};

// The high byte is the state left and the low byte the state entered, with the numbers of kStates:
// PS is 0x0204, from PREOP (2) to SAFEOP (4).
constexpr NamedCode kTransitions[] = {
    {"IP", 0x0102}, {"IB", 0x0103}, {"PI", 0x0201}, {"BI", 0x0301}, {"PS", 0x0204}, {"SI", 0x0401}, {"SP", 0x0402},
    {"SO", 0x0408}, {"OI", 0x0801}, {"OP", 0x0802}, {"OS", 0x0804}, {"II", 0x0101}, {"PP", 0x0202}, {"SS", 0x0404},
};

constexpr NamedCode kStates[] = {{"PREOP", 2}, {"SAFEOP", 4}, {"OP", 8}};
constexpr NamedCode kRequires[] = {{"frame", 1}, {"cycle", 2}};
constexpr NamedCode kProtocols[] = {{"AoE", 1}, {"EoE", 2}, {"CoE", 3}, {"CANopen", 3},
                                    {"FoE", 4}, {"SoE", 5}, {"VoE", 15}};

// Compares with case and writes `code` only on a match.
template <size_t N>
bool lookup(const NamedCode (&table)[N], const char* text, uint32_t* code) {
  for (const NamedCode& row : table) {
    if (std::strcmp(row.name, text) == 0) {
      *code = row.code;
      return true;
    }
  }
  return false;
}

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

// EcatCstoULL(text, EcatXmlStrGetBase(text)) for a non-empty text in one
// pass: the decimal and the hex reading are kept side by side until the end
// shows which base the text has.
uint64_t unsigned_value(const char* text) {
  if (has_hex_prefix(text) && text[2] != '\0') return EcatCstoULL(text, 16);
  uint64_t decimal = 0;
  uint64_t hex = 0;
  bool letter = false;
  for (const char* c = text; *c != '\0'; ++c) {
    const int d = digit_value(*c);
    if (d < 0) return 0;
    letter = letter || d >= 10;
    // For "1A" the decimal reading runs 1, 20 and the hex reading 1, 26; the letter selects 26.
    // For "10" no letter is seen and the decimal 10 is returned.
    decimal = decimal * 10u + static_cast<uint64_t>(d);
    hex = hex * 16u + static_cast<uint64_t>(d);
  }
  return letter ? hex : decimal;
}

}  // namespace

extern "C" {

// One letter from a to f anywhere makes the text hexadecimal. A text without any digit gives 0,
// and with that base EcatCstoULL refuses every digit and returns 0.
int EcatXmlStrGetBase(const char* text) {
  if (!has_text(text)) return 0;
  if (has_hex_prefix(text) && text[2] != '\0') return 16;
  bool digit = false;
  for (const char* c = text; *c != '\0'; ++c) {
    if ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')) return 16;
    if (*c >= '0' && *c <= '9') digit = true;
  }
  return digit ? 10 : 0;
}

uint64_t EcatCstoULL(const char* text, int base) {
  if (text == nullptr) return 0;
  if (base == 16 && std::strlen(text) >= 3 && has_hex_prefix(text)) text += 2;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    const int d = digit_value(*c);
    // One character outside the base voids the whole text: "12x" gives 0, not 12.
    if (d < 0 || d >= base) return 0;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return value;
}

// A sign, then the unsigned rules: identity values are often written "#x...",
// and reading them as 0 would make every such slave look foreign.
int64_t EcatCstoLL(const char* text, int base) {
  if (text == nullptr) return 0;
  const bool negative = text[0] == '-';
  const uint64_t magnitude = EcatCstoULL(negative ? text + 1 : text, base);
  // Negated as an unsigned number, where wrapping is defined: for "-5" this is 2^64 - 5, which the
  // cast turns into -5.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

int EcatXmlStrToDword(const char* text, uint32_t* value) {
  if (!has_text(text)) return 0;
  *value = static_cast<uint32_t>(unsigned_value(text));
  return 1;
}

// The signed value is handed out as its 32-bit pattern, so "-1" gives 0xFFFFFFFF.
int EcatXmlStrToSDword(const char* text, uint32_t* value) {
  if (!has_text(text)) return 0;
  *value = static_cast<uint32_t>(EcatCstoLL(text, EcatXmlStrGetBase(text)));
  return 1;
}

int EcatXmlStrToWord(const char* text, uint16_t* value) {
  uint32_t v = 0;
  if (!EcatXmlStrToDword(text, &v) || v > 0xFFFFu) return 0;
  *value = static_cast<uint16_t>(v);
  return 1;
}

int EcatXmlStrToSWord(const char* text, int16_t* value) {
  uint32_t v = 0;
  if (!EcatXmlStrToSDword(text, &v)) return 0;
  // Turns the bit pattern back into a signed number before the range check: "-1" passes, while
  // "40000" is refused.
  const int32_t s = static_cast<int32_t>(v);
  if (s < -32768 || s > 32767) return 0;
  *value = static_cast<int16_t>(s);
  return 1;
}

int EcatXmlStrToByte(const char* text, uint8_t* value) {
  uint32_t v = 0;
  if (!EcatXmlStrToDword(text, &v) || v > 0xFFu) return 0;
  *value = static_cast<uint8_t>(v);
  return 1;
}

// Two characters make one byte: "0A1F" gives 0x0A, 0x1F. An odd number of characters is refused,
// and a character that is no hex digit counts as 0. Output stops at `capacity`, and `length` tells
// how many bytes were written.
int EcatXmlStrToHexBin(const char* text, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  if (!has_text(text)) return 0;
  const size_t chars = std::strlen(text);
  if (chars % 2 != 0) return 0;
  uint32_t written = 0;
  for (size_t i = 0; i < chars && written < capacity; i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    buffer[written++] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  *length = written;
  return 1;
}

int EcatXmlStrToTransition(const char* text, uint32_t* value) {
  return has_text(text) && lookup(kTransitions, text, value) ? 1 : 0;
}

int EcatXmlStrToState(const char* text, uint32_t* value) {
  return has_text(text) && lookup(kStates, text, value) ? 1 : 0;
}

// The tables hold 32-bit codes, so the lookup goes through a local before the result is narrowed
// to the caller's byte.
int EcatXmlStrToRequiries(const char* text, uint8_t* value) {
  uint32_t code = 0;
  if (!has_text(text) || !lookup(kRequires, text, &code)) return 0;
  *value = static_cast<uint8_t>(code);
  return 1;
}

int EcatXmlStrToProtocol(const char* text, uint32_t* value) {
  return has_text(text) && lookup(kProtocols, text, value) ? 1 : 0;
}

// Unlike the other name converters, an unknown name succeeds with code 0; only a null or empty
// text fails.
int EcatXmlStrToDataType(const char* text, uint32_t* value) {
  if (!has_text(text)) return 0;
  uint32_t code = 0;
  // The bounds of an array are ignored and only the element type counts: "ARRAY [0..3] OF UINT"
  // contains "] OF UINT" and gives 37.
  if (std::strncmp(text, "ARRAY [", 7) == 0) {
    for (const NamedCode& row : kArrayTypes) {
      if (std::strstr(text, row.name) != nullptr) {
        code = row.code;
        break;
      }
    }
  } else if (!lookup(kDataTypes, text, &code)) {
    code = 0;
  }
  *value = code;
  return 1;
}

}  // extern "C"
