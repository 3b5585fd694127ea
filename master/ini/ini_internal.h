// Parser internals shared by the INI engine and the INI provider.
#pragma once

#include <cstdint>

#include "ravn/master/ini.h"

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

// Decimal conversion of INI values: leading blanks and a sign, digits up to
// the first other character, no digits = 0; saturates at the 64-bit range.
int64_t decimal(const char* text);

}  // namespace ravn::ini
