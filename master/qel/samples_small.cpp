// Small helpers of the samples: string widening, path test, version and
// adapter queries, error texts, a slave's identity registers, the VoE echo.
#include <cstring>

#include "ravn/master/api.h"
#include "ravn/master/mailbox_voe.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

// Characters without the terminator: the text buffer has one more, so index 255 is its last.
constexpr uint32_t kErrorTextChars = 255;
constexpr uint16_t kEepromBytes = 16;
constexpr uint16_t kAlStatusRegister = 0x0130;

// Handed out when an argument is null, so the caller gets a readable empty text and not a null
// pointer.
char g_empty[1] = {};
uint16_t g_empty16[1] = {};

// Each thread's own text: two threads asking at once do not share it.
thread_local char t_description[kErrorTextChars + 1];

}  // namespace

extern "C" {

RAVN_EXPORT const char* QELwchar2char(char* out, const uint16_t* in) {
  if (out == nullptr || in == nullptr) return g_empty;
  size_t i = 0;
  // Only the low byte survives: 0x0041 becomes 'A', and so does 0x0141. The output needs one byte
  // per unit plus one for the terminator.
  for (; in[i] != 0; ++i) out[i] = static_cast<char>(in[i] & 0xFF);
  out[i] = '\0';
  return out;
}

RAVN_EXPORT const uint16_t* QELchar2wchar(uint16_t* out, const char* in) {
  if (out == nullptr || in == nullptr) return g_empty16;
  size_t i = 0;
  // The cast through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, where a
  // signed char would give 0xFFE9.
  for (; in[i] != '\0'; ++i) out[i] = static_cast<unsigned char>(in[i]);
  out[i] = 0;
  return out;
}

// Looks for a colon followed by a backslash anywhere in the text: "C:\dir" gives 1, while "/dir"
// and null give 0.
RAVN_EXPORT int CheckFullPath(const char* path) { return path != nullptr && std::strstr(path, ":\\") != nullptr; }

RAVN_EXPORT EcatResult QELPrintMasterVersion(void) {
  uint32_t version = 0;
  uint32_t build = 0;
  return QELGetMasterVersion(&version, &build);
}

RAVN_EXPORT EcatResult QELPrintAdapterList(void*) {
  uint16_t** names = nullptr;
  uint16_t count = 0;
  return QELGetAdapterList(nullptr, &names, &count);
}

RAVN_EXPORT EcatResult QELGetAdapterName(uint16_t index, uint16_t* name) {
  if (name == nullptr) return ECAT_E_INVALIDPOINTER;
  uint16_t** names = nullptr;
  uint16_t count = 0;
  const EcatResult r = QELGetAdapterList(nullptr, &names, &count);
  if (ECAT_FAILED(r)) return r;
  if (index >= count || names == nullptr || names[index] == nullptr) return ECAT_E_FAIL;
  size_t i = 0;
  // The bound leaves room for the terminator, so a longer name is cut to QEL_ADAPTER_NAME_UNITS -
  // 1 units. The caller's buffer must hold QEL_ADAPTER_NAME_UNITS.
  for (; i + 1 < QEL_ADAPTER_NAME_UNITS && names[index][i] != 0; ++i) name[i] = names[index][i];
  name[i] = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT const char* QELGetErrorDescription(EcatResult code) {
  uint32_t length = 0;
  if (ECAT_FAILED(QELGetErrorMessage(code, t_description, kErrorTextChars, &length))) {
    std::strcpy(t_description, "Unknown");
    return t_description;
  }
  // The reported length is capped before it is used as an index: 40 ends the text at 40, 300 ends
  // it at 255. The text stays valid until the same thread asks again.
  t_description[length < kErrorTextChars ? length : kErrorTextChars] = '\0';
  return t_description;
}

RAVN_EXPORT EcatResult QELShowSlaveInfo(void* hMaster, uint16_t position) {
  uint8_t eeprom[kEepromBytes] = {};
  QELReadEEPROMByPosIndex(hMaster, 1, &position, 0, sizeof eeprom, eeprom);
  _ECAT_REG_DL_STATUS status{};
  QELGetDLStatus(hMaster, 1, &position, &status);
  uint8_t al[2] = {};
  return QELReadMemoryByPosIndex(hMaster, 1, &position, kAlStatusRegister, sizeof al, al);
}

RAVN_EXPORT void EcatMbxVoE_EchoCallback(tagEcatVoENotification* notification) {
  if (notification == nullptr) return;
  QELDumpData(notification->data, notification->length);
}

}  // extern "C"
