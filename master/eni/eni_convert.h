// Text converters of the ENI reader. Each answers 1 on success and 0 on
// failure and writes its output only on success. ENI numbers are "#x" hex or
// decimal; a text with a character outside its base reads 0 without failing.
#pragma once

#include <cstdint>

extern "C" {

// 0 for empty text, 16 for "#x"/"#X" plus at least one character or when a
// letter A-F occurs, else 10 when a digit occurs, else 0.
int EcatXmlStrGetBase(const char* text);
uint64_t EcatCstoULL(const char* text, int base);
int64_t EcatCstoLL(const char* text, int base);

int EcatXmlStrToDword(const char* text, uint32_t* value);
int EcatXmlStrToSDword(const char* text, uint32_t* value);
int EcatXmlStrToWord(const char* text, uint16_t* value);
int EcatXmlStrToSWord(const char* text, int16_t* value);
int EcatXmlStrToByte(const char* text, uint8_t* value);
int EcatXmlStrToHexBin(const char* text, uint8_t* buffer, uint32_t capacity, uint32_t* length);
int EcatXmlStrToTransition(const char* text, uint32_t* value);
int EcatXmlStrToState(const char* text, uint32_t* value);
int EcatXmlStrToRequiries(const char* text, uint8_t* value);
int EcatXmlStrToProtocol(const char* text, uint32_t* value);
int EcatXmlStrToDataType(const char* text, uint32_t* value);

}  // extern "C"
