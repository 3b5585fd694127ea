// User accounts of an ENI and the fixed answers of locking by user.
#include <cstring>

#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/users.h"

namespace {

// Keeps the name out of plain sight in memory dumps; not a protection.
constexpr uint8_t kScramble = 0x5A;

void wipe(volatile char* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) buffer[i] = 0;
}

// Copies the text through the work buffer and scrambles it; NULL when it
// has 256 characters or more or memory runs out.
char* scrambled_copy(const char* text) {
  char work[ECAT_USER_WORK_BUFFER];
  const size_t length = strnlen(text, sizeof work);
  if (length >= sizeof work) return nullptr;
  std::memcpy(work, text, length);
  for (size_t i = 0; i < length; ++i) work[i] = static_cast<char>(work[i] ^ kScramble);
  auto* copy = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(length + 1)));
  if (copy != nullptr) {
    std::memcpy(copy, work, length);
    copy[length] = '\0';
  }
  wipe(work, sizeof work);
  return copy;
}

}  // namespace

extern "C" {

RAVN_EXPORT tagEcatUser* EcatUserCreate(const tagEcatDescUser* desc) {
  if (desc == nullptr || desc->Name == nullptr || desc->Password == nullptr) return nullptr;
  if (strnlen(desc->Password, ECAT_USER_WORK_BUFFER) >= ECAT_USER_WORK_BUFFER) return nullptr;
  auto* user = static_cast<tagEcatUser*>(EcatMalloc(sizeof(tagEcatUser)));
  if (user == nullptr) return nullptr;
  *user = tagEcatUser{};
  if ((desc->Presence & ECAT_DESC_USER_NAME) != 0) {
    user->name = scrambled_copy(desc->Name);
    if (user->name == nullptr) {
      EcatFree(user);
      return nullptr;
    }
    user->presence |= ECAT_USER_HAS_NAME;
  }
  if ((desc->Presence & ECAT_DESC_USER_ROLES) != 0) {
    user->roles = desc->Roles;
    user->presence |= ECAT_USER_HAS_ROLES;
  }
  // The password counts as stored, so the presence values are as with it,
  // but it is not kept.
  if ((desc->Presence & (ECAT_DESC_USER_NAME | ECAT_DESC_USER_ROLES)) != 0)
    user->presence |= ECAT_USER_HAS_NAME | ECAT_USER_HAS_ROLES;
  return user;
}

RAVN_EXPORT void EcatUserDestroy(tagEcatUser* user) {
  if (user == nullptr) return;
  if (user->name != nullptr) {
    wipe(user->name, std::strlen(user->name));
    EcatFree(user->name);
  }
  EcatFree(user->password);
  EcatFree(user);
}

RAVN_EXPORT EcatResult EcatUserLock(void) { return ECAT_E_NOTIMPL; }
RAVN_EXPORT EcatResult EcatUserUnLock(void) { return ECAT_E_NOTIMPL; }
RAVN_EXPORT EcatResult EcatUserGetCurrentUser(void) { return ECAT_E_NOTIMPL; }
RAVN_EXPORT EcatResult EcatUserIsMasterLocked(tagEcatMaster* /*master*/, uint8_t* /*locked*/) {
  return ECAT_E_NOTIMPL;
}

}  // extern "C"
