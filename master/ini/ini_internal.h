// Parser internals shared by the INI engine and the INI provider, and the
// loading of the global parameter record at library initialisation.
#pragma once

#include <cstdint>

#include "ravn/master/ini.h"
#include "ravn/master/result.h"

struct tagEcatIniLookUpVariable {
  const char* section;  // borrowed
  const char* key;      // borrowed
  EcatIniVarType type;
  void* destination;
  uint32_t size;
};

namespace ravn::ini {

uint32_t binding_count(const tagEcatIniParserEx* parser);
const tagEcatIniLookUpVariable* binding_at(const tagEcatIniParserEx* parser, uint32_t index);

// Values refused by numeric keys since the parser was made or reset, and the
// first of them as a line ("[section] key=value is not a decimal number"),
// none when there was none.
inline constexpr uint32_t kRefusalSize = 512;
uint32_t refusal_count(const tagEcatIniParserEx* parser);
const char* first_refusal(const tagEcatIniParserEx* parser);

// The first refused value as one line on standard error, naming the source
// (a file, or the embedded text) and what the refusal stops; 0x8046 when the
// parser refused a value, else 0.
EcatResult report_refusal(const tagEcatIniParserEx* parser, const char* source, const char* stopped);

// Decimal conversion of INI values: leading blanks and a sign, digits up to
// the first other character, no digits = 0; saturates at the 64-bit range.
int64_t decimal(const char* text);

}  // namespace ravn::ini

namespace ravn {

// The INI source of the library: the given one, else $ECAT_MASTER_INI_FILE,
// else "/etc/ravn.ini".
const char* ini_source(const char* given);

// Fills the global record from a source: defaults and bindings on the static
// parser, one parse, DefaultFolder ended with '/'. 0x8001 when the bindings
// do not fit; the parse's code (0x8050 for a missing file). The record keeps
// its defaults when the parse fails.
EcatResult ini_load_params(const char* source);

// Appends '/' to a folder name that is non-empty, ends in neither '/' nor '\'
// and has room for one more character in `size` bytes.
void ini_terminate_folder(char* folder, uint32_t size);

}  // namespace ravn
