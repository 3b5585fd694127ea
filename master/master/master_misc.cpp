// The master's small services: trace messages, folder and file names, state
// texts, and the fixed answers of what this master does not offer.
#include <cstdarg>
#include <cstring>

#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"

namespace {

constexpr char kLoggedFileName[] = "logmqel.emlog";
constexpr uint16_t kLoggedFileNameSize = sizeof(kLoggedFileName); /* with its terminator: 14 */

// On entry *length is the buffer's capacity, on return the bytes written including the terminator.
// With a null buffer it returns the size needed instead. For "Config", need is 7: a capacity of 4
// yields "Con" plus terminator, *length 4 and ECAT_S_MORE_CALLS. A further call starts again from
// the first character. Callers must rule out a capacity of 0, because the terminator goes to
// copied - 1.
EcatResult copy_folder(const char (&folder)[256], char* buffer, uint16_t* length) {
  // The bound of 255 keeps the scan inside the array even without a terminator, so need is at most
  // 256.
  const uint16_t need = static_cast<uint16_t>(strnlen(folder, sizeof(folder) - 1) + 1);
  if (buffer == nullptr) {
    *length = need;
    return ECAT_S_OK;
  }
  const uint16_t copied = *length < need ? *length : need;
  std::memcpy(buffer, folder, copied);
  buffer[copied - 1] = '\0';
  *length = copied;
  return copied < need ? ECAT_S_MORE_CALLS : ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT uint32_t EcatMasterSetError(tagEcatMaster* master, uint16_t severity, uint32_t code, const char* format,
                                        ...) {
  if (master == nullptr) return 0;
  va_list args;
  va_start(args, format);
  // The code is cut to its low 16 bits: 0xFFFFFFFF arrives as 0xFFFF.
  const uint32_t r = EcatErrorSetError(&master->error, severity, ECAT_TRACE_LOCATION_MASTER,
                                       static_cast<uint16_t>(code), format, args);
  va_end(args);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterAddTraceMessage(tagEcatMaster* master, const char* text) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The text is passed as an argument, not as the format, so percent signs in it are printed as
  // they are.
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, 0xFFFFFFFFu, "External Gateway: %s",
                     text != nullptr ? text : "");
  return ECAT_S_OK;
}

RAVN_EXPORT uint32_t EcatMasterGetAutoRecoveryTimeoutEx(tagEcatMaster* master) {
  // The relaxed load yields the value alone and orders no other memory access. A null master reads
  // the same as a timeout of 0.
  return master != nullptr ? ravn::master::load(master->autoRecoveryTimeoutMs, std::memory_order_relaxed) : 0;
}

RAVN_EXPORT EcatResult EcatMasterCallMailboxTimerExtCtrlFunc(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_S_OK;
  // The hook object lives until the function returns, so its scope spans the callback.
  const ravn::master::HookCall hook(master, ravn::master::Hook::mailboxTimer);
  if (hook) hook.mailbox()(hook.context());
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetFolderName(tagEcatMaster* master, char* buffer, uint16_t* length) {
  // A zero *length is refused even for a size query, so set it to nonzero before passing a null
  // buffer.
  if (master == nullptr || length == nullptr || *length == 0) return ECAT_E_INVALIDPOINTER;
  return copy_folder(master->DefaultFolder, buffer, length);
}

RAVN_EXPORT EcatResult EcatMasterGetFolderShareName(tagEcatMaster* master, char* buffer, uint16_t* length) {
  if (master == nullptr || length == nullptr || *length == 0) return ECAT_E_INVALIDPOINTER;
  return copy_folder(master->ShareName, buffer, length);
}

RAVN_EXPORT EcatResult EcatMasterGetLoggedFileName(tagEcatMaster* master, char* buffer, uint16_t* length) {
  if (master == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // Unlike the folder getters, this size query also accepts an incoming *length of 0.
  if (buffer == nullptr) {
    *length = kLoggedFileNameSize;
    return ECAT_S_OK;
  }
  // Below 14 the name comes without its terminator; *length tells how much came.
  if (*length > kLoggedFileNameSize) *length = kLoggedFileNameSize;
  // A capacity of 6 gives "logmqe" and still ECAT_S_OK, so only *length reveals a cut name.
  std::memcpy(buffer, kLoggedFileName, *length);
  return ECAT_S_OK;
}

// The whole byte is compared, so a state combined with further bits matches no single-state case.
// The results are string literals: callers must not free or modify them.
RAVN_EXPORT const char* EcatMasterGetStateString(tagEcatMaster* /*master*/, uint8_t state) {
  switch (state) {
    case ECAT_STATE_INIT: return "Init";
    case ECAT_STATE_PREOP: return "Pre-Operational";
    case ECAT_STATE_BOOT: return "Bootstrap";
    case ECAT_STATE_SAFEOP: return "Safe-Operational";
    case ECAT_STATE_OP: return "Operational";
    default: return "Unknown";
  }
}

RAVN_EXPORT EcatResult EcatMasterInitResources(tagEcatMaster* /*master*/) { return ECAT_S_OK; }

RAVN_EXPORT EcatResult EcatMasterFreeResources(tagEcatMaster* /*master*/) { return ECAT_S_OK; }

RAVN_EXPORT EcatResult EcatMasterLock(tagEcatMaster* /*master*/, const char* /*user*/, const char* /*password*/, ...) {
  return ECAT_E_NOTIMPL;
}

RAVN_EXPORT EcatResult EcatMasterUnLock(tagEcatMaster* /*master*/, const char* /*user*/, const char* /*password*/,
                                        ...) {
  return ECAT_E_NOTIMPL;
}

RAVN_EXPORT EcatResult EcatMasterGetCurrentUser(tagEcatMaster* /*master*/, uint8_t* name, uint16_t* length) {
  // Either pointer may be null; a name buffer needs room for one byte.
  if (name != nullptr) name[0] = 0;
  if (length != nullptr) *length = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetMasterIDValue(tagEcatMaster* /*master*/, uint8_t* id, uint32_t* length) {
  if (id == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  // One byte is written whatever *length held on entry.
  id[0] = 0;
  *length = 0;
  return ECAT_S_OK;
}

}  // extern "C"
