// INI sources: a file path, or scheme://authority/rest where scheme
// "embedded" carries the INI text and any other scheme names a file.
#include <cstdio>
#include <cstring>

#include "ravn/master/ini.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ini_internal.h"

namespace {

constexpr size_t kMaxSchemeOrAuthority = 255;
constexpr char kEmbedded[] = "embedded";

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatIniParserParseFile(const char* path, void* /*reserved*/, tagEcatIniParserEx* parser) {
  if (path == nullptr) return ECAT_E_FAIL;
  void* file = EcatGenericFileOpen(path, "rb");
  if (file == nullptr) return ECAT_E_FILE_OPEN;
  uint8_t chunk[4096];
  EcatResult result = ECAT_S_OK;
  for (;;) {
    const uint32_t n = EcatGenericFileRead(file, chunk, sizeof(chunk));
    if (n == 0) break;
    result = EcatIniParserExParse(parser, chunk, n);
    if (result != ECAT_S_OK) break;
  }
  if (result == ECAT_S_OK) {
    // The zero byte ends a last line that has no line feed.
    const uint8_t end = 0;
    result = EcatIniParserExParse(parser, &end, 1);
  }
  EcatGenericFileClose(file);
  return result;
}

RAVN_EXPORT EcatResult EcatIniParserParseString(const char* text, void* /*reserved*/, tagEcatIniParserEx* parser) {
  if (text == nullptr) return ECAT_E_FAIL;
  const size_t length = std::strlen(text) + 1;  // with the terminating zero byte
  if (length > UINT32_MAX) return ECAT_E_FAIL;
  return EcatIniParserExParse(parser, text, static_cast<uint32_t>(length));
}

RAVN_EXPORT EcatResult EcatIniParserParse(const char* source, tagEcatIniParserEx* parser) {
  if (source == nullptr) return ECAT_E_FAIL;
  const char* separator = std::strstr(source, "://");
  if (separator == nullptr) return EcatIniParserParseFile(source, nullptr, parser);
  const size_t scheme_length = static_cast<size_t>(separator - source);
  const char* authority = separator + 3;
  const char* slash = std::strchr(authority, '/');
  if (*authority == '\0' || slash == nullptr) return ECAT_E_FAIL;
  if (scheme_length > kMaxSchemeOrAuthority || static_cast<size_t>(slash - authority) > kMaxSchemeOrAuthority)
    return ECAT_E_FAIL;
  const char* rest = slash + 1;
  if (scheme_length == sizeof(kEmbedded) - 1 && std::memcmp(source, kEmbedded, scheme_length) == 0)
    return EcatIniParserParseString(rest, nullptr, parser);
  return EcatIniParserParseFile(rest, nullptr, parser);
}

}  // extern "C"

namespace ravn::ini {

EcatResult report_refusal(const tagEcatIniParserEx* parser, const char* source, const char* stopped) {
  const char* refusal = first_refusal(parser);
  if (refusal == nullptr) return ECAT_S_OK;
  // Embedded text may be long and hold anything: name the form only.
  const bool embedded = source != nullptr && std::strncmp(source, "embedded://", 11) == 0;
  std::fprintf(stderr, "ravn master: INI %s%s: %s; %s\n", embedded ? "text" : "file ",
               embedded ? "" : (source != nullptr ? source : "(none)"), refusal, stopped);
  return ECAT_E_BAD_INI;
}

}  // namespace ravn::ini
