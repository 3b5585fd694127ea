/* INI parser of the card library and the name=value string list.
 *
 * A caller binds (section, key) pairs to typed destinations, then feeds bytes
 * in any pieces; every key=value line of a bound section writes its value
 * into each destination bound to that section and key. Names are
 * case-sensitive, numbers decimal, booleans 0/1, ';' starts a comment.
 *
 * An INI source is a file path, or scheme://authority/rest: scheme
 * "embedded" carries the INI text itself in rest, any other scheme names the
 * file rest (relative: "file:///etc/x.ini" opens "etc/x.ini"). */
#ifndef RAVN_MASTER_INI_H
#define RAVN_MASTER_INI_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum EcatIniVarType {
  ECAT_INI_VAR_STRING = 1,  /* cut to size-1 characters, terminated, rest zero-filled */
  ECAT_INI_VAR_INTEGER = 2, /* decimal, stored in the destination's width (low bytes) */
  ECAT_INI_VAR_BOOLEAN = 3, /* one byte, 1 when the decimal value is not 0 */
  ECAT_INI_VAR_STATE = 4    /* one byte, the low byte of the decimal value */
} EcatIniVarType;

/* Longest section and key names the parser keeps; a longer header makes the
 * following lines match nothing until the next header, a longer key skips
 * its line. */
#define ECAT_INI_MAX_SECTION 127u
#define ECAT_INI_MAX_KEY 255u
#define ECAT_INI_MAX_TOKEN 4095u
#define ECAT_INI_STATIC_SLOTS 64u

typedef struct tagEcatIniParserEx tagEcatIniParserEx;

/* The library's one static parser (64 binding slots, no allocation), reset. */
RAVN_EXPORT tagEcatIniParserEx* EcatIniParserExCreateStatic(void);
/* A growable parser, NULL when memory runs out. */
RAVN_EXPORT tagEcatIniParserEx* EcatIniParserExCreate(void);
/* NULL: nothing; the static parser: reset; a growable one: freed. */
RAVN_EXPORT void EcatIniParserExDestroy(tagEcatIniParserEx* parser);
/* section and key are borrowed and must outlive the parser. Integer
 * destinations are 1, 2, 4 or 8 bytes wide. */
RAVN_EXPORT EcatResult EcatIniParserExAttachLookUpVariable(tagEcatIniParserEx* parser, const char* section,
                                                           const char* key, EcatIniVarType type, void* destination,
                                                           uint32_t size);
RAVN_EXPORT EcatResult EcatIniParserExParse(tagEcatIniParserEx* parser, const void* bytes, uint32_t length);

RAVN_EXPORT EcatResult EcatMasterIniParserCreate(tagEcatIniParserEx** parser);
RAVN_EXPORT EcatResult EcatMasterIniParserDestroy(tagEcatIniParserEx* parser);
RAVN_EXPORT EcatResult EcatMasterIniParserAttachLookUpVariable(tagEcatIniParserEx* parser, const char* section,
                                                               const char* key, EcatIniVarType type,
                                                               void* destination, uint32_t size);
RAVN_EXPORT EcatResult EcatMasterIniParserParse(tagEcatIniParserEx* parser, const void* bytes, uint32_t length);

/* Reads a source (path or scheme form); 0x8003 for a malformed scheme form. */
RAVN_EXPORT EcatResult EcatIniParserParse(const char* source, tagEcatIniParserEx* parser);
/* Feeds the file, then one zero byte; 0x8050 when it cannot be opened. */
RAVN_EXPORT EcatResult EcatIniParserParseFile(const char* path, void* reserved, tagEcatIniParserEx* parser);
/* Feeds the text including its terminating zero byte. */
RAVN_EXPORT EcatResult EcatIniParserParseString(const char* text, void* reserved, tagEcatIniParserEx* parser);

/* ---- name=value strings ------------------------------------------------- */

typedef struct tagEcatCmdLine tagEcatCmdLine;

RAVN_EXPORT EcatResult EcatCmdLineCreate(tagEcatCmdLine** list);
RAVN_EXPORT EcatResult EcatCmdLineDestroy(tagEcatCmdLine* list);
RAVN_EXPORT EcatResult EcatCmdLineClearAll(tagEcatCmdLine* list);
RAVN_EXPORT EcatResult EcatCmdLineSetParamValue(tagEcatCmdLine* list, const char* name, const char* value);
RAVN_EXPORT EcatResult EcatCmdLineParse(tagEcatCmdLine* list, const char* text);
/* length = text length + 1 in every case; 0x8027 when capacity is smaller. */
RAVN_EXPORT EcatResult EcatCmdLineGetParamValue(tagEcatCmdLine* list, const char* name, char* buffer,
                                                uint32_t capacity, uint32_t* length);
RAVN_EXPORT EcatResult EcatCmdLineGetParamNameAt(tagEcatCmdLine* list, uint32_t index, char* buffer,
                                                 uint32_t capacity, uint32_t* length);
RAVN_EXPORT EcatResult EcatCmdLineGetParamValueAt(tagEcatCmdLine* list, uint32_t index, char* buffer,
                                                  uint32_t capacity, uint32_t* length);
RAVN_EXPORT EcatResult EcatCmdLineToString(tagEcatCmdLine* list, char* buffer, uint32_t capacity, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
