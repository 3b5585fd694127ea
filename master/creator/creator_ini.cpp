// What the creator answers about the INI text it was made from: the text
// itself, single values, and the master configuration names of key "Masters".
#include <cstring>

#include "creator/creator_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/params.h"

namespace {

using ravn::creator::Locked;
using ravn::creator::Scope;

// The key is fixed here, while its section is supplied by `read_masters_value`, so counting names
// and fetching one by index look up the same value.
constexpr char kMastersKey[] = "Masters";
constexpr char kDefaultSeparators[] = ",";
constexpr char kDefaultWhitespace[] = " \t\n";

// Parses the init string for the "Masters" value of section "QELMaster" into
// `buffer`. Runs under the creator lock.
EcatResult read_masters_value(tagEcatMasterCreator* record, char* buffer, uint32_t size) {
  // The parser lives for this one lookup. Attaching only binds `buffer` as the destination, and
  // the parse that follows fills it.
  tagEcatIniParserEx* parser = EcatIniParserExCreate();
  if (parser == nullptr) return ECAT_E_OUTOFMEMORY;
  // The callers pass buffers kept in the creator record, so clearing stops names from an earlier
  // call showing through if the parse writes nothing.
  std::memset(buffer, 0, size);
  EcatResult r = EcatIniParserExAttachLookUpVariable(parser, ECAT_INI_SECTION_MASTER, kMastersKey,
                                                     ECAT_INI_VAR_STRING, buffer, size);
  if (r == ECAT_S_OK) r = EcatIniParserParse(record->initString, parser);
  // Reached whether attaching or parsing failed or not, so the parser is released on every path
  // after its creation.
  EcatIniParserExDestroy(parser);
  return r;
}

}  // namespace

extern "C" {

// Hands out the record's own pointer, not a copy. `EcatMasterCreatorSetInitString` frees that
// memory, so a caller must not keep the pointer across such a call. Null means either no creator
// or no text.
RAVN_EXPORT const char* EcatMasterCreatorGetIniString(tagEcatObject* creator) {
  Scope scope(creator);
  return scope ? scope.record()->initString : nullptr;
}

RAVN_EXPORT EcatResult EcatMasterCreatorGetInitString(tagEcatObject* creator, char* buffer, uint32_t* length) {
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  tagEcatMasterCreator* record = scope.record();
  // Declared after `scope`, so it is destroyed first: the lock is released while the creator is
  // still pinned.
  Locked locked(record);
  const char* text = record->initString;
  const size_t text_length = text != nullptr ? std::strlen(text) : 0;
  // A zero length is a size query, and `buffer` is not looked at. The answer excludes the
  // terminator, so the caller must add one before asking for the text.
  if (*length == 0) {
    if (text != nullptr) *length = static_cast<uint32_t>(text_length);
    return ECAT_S_OK;
  }
  if (buffer == nullptr) return ECAT_E_INVALIDARG;
  const uint32_t room = *length;
  EcatResult r = ECAT_S_OK;
  // Clears all `room` bytes, so `*length` must not exceed the real buffer. These zeros also
  // terminate both copies below, neither of which writes a terminator itself.
  std::memset(buffer, 0, room);
  if (text_length < room) {
    if (text_length != 0) std::memcpy(buffer, text, text_length);
  } else {
    // A caller must never get a text without its end: cut it and say so.
    std::memcpy(buffer, text, room - 1);
    // With text "abcde" and room 4, the caller gets "abc", this code and a length of 5.
    r = ECAT_E_BUFFER_SIZE;
  }
  *length = static_cast<uint32_t>(text_length);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterCreatorSetInitString(tagEcatObject* creator, const char* text) {
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  tagEcatMasterCreator* record = scope.record();
  Locked locked(record);
  // Null and empty text both remove the stored string, so the record never holds an empty one from
  // here.
  if (text == nullptr || *text == '\0') {
    EcatFreeEx(record->initString);
    record->initString = nullptr;
    return ECAT_S_OK;
  }
  const size_t n = std::strlen(text) + 1;
  // Checked before the cast below, which would otherwise shorten the size and let the copy overrun
  // the allocation.
  if (n > UINT32_MAX) return ECAT_E_OUTOFMEMORY;
  auto* copy = static_cast<char*>(EcatMallocEx(static_cast<uint32_t>(n)));
  if (copy == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memcpy(copy, text, n);
  // The old string goes only after the copy is complete. A failed allocation thus leaves the
  // record unchanged, and `text` may be the stored string itself.
  EcatFreeEx(record->initString);
  record->initString = copy;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterCreatorGetInitParameter(tagEcatObject* creator, void* reserved,
                                                         const char* section, const char* key, uint32_t type,
                                                         void* destination, uint32_t size) {
  if (reserved != nullptr) return ECAT_E_INVALIDARG;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  char name[256] = ECAT_INI_SECTION_MASTER;
  if (section != nullptr && *section != '\0') {
    std::memset(name, 0, sizeof(name));
    // Copies at most 255 characters; the last byte stays zero, so a longer section name is cut but
    // still terminated.
    std::strncpy(name, section, sizeof(name) - 1);
  }
  tagEcatMasterCreator* record = scope.record();
  Locked locked(record);
  tagEcatIniParserEx* parser = EcatIniParserExCreate();
  if (parser == nullptr) return ECAT_E_OUTOFMEMORY;
  EcatResult r = EcatIniParserExAttachLookUpVariable(parser, name, key, static_cast<EcatIniVarType>(type),
                                                     destination, size);
  if (r == ECAT_S_OK) r = EcatIniParserParse(record->initString, parser);
  EcatIniParserExDestroy(parser);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterCreatorGetConfigurationsCount(tagEcatObject* creator, uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  tagEcatMasterCreator* record = scope.record();
  Locked locked(record);
  const EcatResult r = read_masters_value(record, record->namesBuffer, sizeof(record->namesBuffer));
  if (r != ECAT_S_OK) return r;
  uint32_t n = 0;
  char name[ECAT_CREATOR_NAMES_BUFFER];
  // Each successful extraction moves `p` past one name. Any failure ends the count, including the
  // normal one when no name is left.
  for (const char* p = record->namesBuffer;
       EcatCreatorExtractMasterName(p, name, sizeof(name), &p, nullptr, nullptr) == ECAT_S_OK;)
    ++n;
  *count = n;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterCreatorGetConfigurationName(tagEcatObject* creator, uint32_t index, char* buffer,
                                                             uint32_t* size) {
  if (size == nullptr) return ECAT_E_INVALIDPOINTER;
  Scope scope(creator);
  if (!scope) return ECAT_E_FAIL;
  tagEcatMasterCreator* record = scope.record();
  Locked locked(record);
  const EcatResult r = read_masters_value(record, record->nameBuffer, sizeof(record->nameBuffer));
  // Index 0xFFFFFFFF passes the lookup's own error through; every other index reports an invalid
  // argument.
  if (r != ECAT_S_OK) return index == 0xFFFFFFFFu ? r : ECAT_E_INVALIDARG;
  char name[ECAT_CREATOR_NAMES_BUFFER];
  const char* p = record->nameBuffer;
  for (uint32_t i = 0;; ++i) {
    if (EcatCreatorExtractMasterName(p, name, sizeof(name), &p, nullptr, nullptr) != ECAT_S_OK)
      return ECAT_E_INVALIDARG;
    // For "A,B", index 1 stops at "B" and index 2 fails on the third extraction.
    if (i == index) break;
  }
  // Unlike the init string's length, this size includes the terminator. It is reported even
  // without a buffer, and a buffer that is too small is left untouched.
  const auto needed = static_cast<uint32_t>(std::strlen(name) + 1);
  EcatResult result = ECAT_S_OK;
  if (buffer != nullptr) {
    if (*size >= needed)
      std::memcpy(buffer, name, needed);
    else
      result = ECAT_E_BUFFER_SIZE;
  }
  *size = needed;
  return result;
}

RAVN_EXPORT EcatResult EcatCreatorExtractMasterName(const char* text, char* destination, uint32_t size,
                                                    const char** next, const char* separators,
                                                    const char* whitespace) {
  if (text == nullptr || destination == nullptr) return ECAT_E_INVALIDPOINTER;
  if (separators == nullptr) separators = kDefaultSeparators;
  if (whitespace == nullptr) whitespace = kDefaultWhitespace;
  uint32_t length = 0;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    // Whitespace is dropped inside a name too, so "a b" yields "ab".
    if (std::strchr(whitespace, c) != nullptr) continue;
    if (std::strchr(separators, c) != nullptr) {
      // Empty items are skipped: " A, ,B" yields "A", then "B".
      if (length == 0) continue;
      destination[length] = '\0';
      if (next != nullptr) *next = p + 1;
      return ECAT_S_OK;
    }
    // Keeps one byte for the terminator: size 4 takes three characters. On this failure
    // `destination` is unterminated and `next` unchanged.
    if (length + 1 >= size) return ECAT_E_BUFFER_SIZE;
    destination[length++] = c;
  }
  if (length == 0) return ECAT_E_FAIL;
  destination[length] = '\0';
  // Points at the terminator, so the following call finds no name and returns ECAT_E_FAIL, which
  // ends the callers' loops.
  if (next != nullptr) *next = p;
  return ECAT_S_OK;
}

}  // extern "C"
