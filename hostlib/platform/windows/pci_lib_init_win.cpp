// What the library sets up when Windows loads it: the named mutexes of every mailbox,
// socket channel and process-image area, and the process-image mapping; the locks and
// their getters.
#include "pci_win_if.h"

#include <sddl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <type_traits>

#include "pci_print.h"
#include "win_internal.h"

extern "C" {
HANDLE mailbox_mutex[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_MAILBOX_SLOTS];
HANDLE sock_mutex[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_SOCK_SLOTS];
HANDLE pi_mutex[RAVN_MAX_BOARDS][RAVN_MAX_CHANNELS][RAVN_PI_AREAS];
pi_shared_memory *__pi_shared_memory = nullptr;
}

namespace {

constexpr char MUTEX_PREFIX[] = "qvx_mutex_str";
constexpr int KIND_MAILBOX = 1, KIND_SOCK = 2, KIND_PI = 3;

HANDLE pi_mapping = nullptr;
bool started = false;

// The current user's SID as text, empty when it cannot be read.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring sid;
  if (size > 0) {
    std::string buffer(size, '\0');
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      wchar_t *text = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return sid;
}

HANDLE create_mutex(const char *name) {
  HANDLE h = CreateMutexA(ravn::win::named_object_security(), FALSE, name);
  if (h == nullptr) {
    const DWORD code = GetLastError();
    // Typically a name that another user's process holds with a narrower ACL: the lock
    // stays unavailable rather than shared with that process.
    ravn_print_red("%s(%d): CreateMutex %s failed. %s\r\n", __func__, __LINE__, name,
                   ravn::win::error_text(code).c_str());
  }
  return h;
}

void create_named_mutexes() {
  char name[64];
  for (unsigned b = 0; b < RAVN_MAX_BOARDS; ++b)
    for (unsigned c = 0; c < RAVN_MAX_CHANNELS; ++c) {
      for (unsigned s = 0; s < RAVN_MAILBOX_SLOTS; ++s) {
        std::snprintf(name, sizeof name, "%s_%d_%d_%d_%d", MUTEX_PREFIX, KIND_MAILBOX, b, c, s);
        mailbox_mutex[b][c][s] = create_mutex(name);
        std::snprintf(name, sizeof name, "%s_%d_%d_%d_%d", MUTEX_PREFIX, KIND_SOCK, b, c, s);
        sock_mutex[b][c][s] = create_mutex(name);
      }
      // The five areas of a channel share one lock on Windows.
      std::snprintf(name, sizeof name, "%s_%d_%d_%d", MUTEX_PREFIX, KIND_PI, b, c);
      for (unsigned a = 0; a < RAVN_PI_AREAS; ++a) pi_mutex[b][c][a] = create_mutex(name);
    }
}

// A paging-file mapping under a fixed name in the session namespace: every process of
// the session that loads the library shares it wherever it was started, and no file in
// a shared directory can be planted in its place.
void open_pi_mapping() {
  pi_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, ravn::win::named_object_security(),
                                  PAGE_READWRITE, 0, static_cast<DWORD>(PI_SHARED_MEMORY_SIZE),
                                  ravn::win::PI_MAPPING_NAME);
  if (pi_mapping == nullptr) {
    std::printf("CreateFileMapping failed. %s\r\n", ravn::win::error_text(GetLastError()).c_str());
    return;
  }
  void *view = MapViewOfFile(pi_mapping, FILE_MAP_ALL_ACCESS, 0, 0, PI_SHARED_MEMORY_SIZE);
  if (view == nullptr) {
    std::printf("MapViewOfFile failed. %s\r\n", ravn::win::error_text(GetLastError()).c_str());
    CloseHandle(pi_mapping);
    pi_mapping = nullptr;
    return;
  }
  __pi_shared_memory = static_cast<pi_shared_memory *>(view);
}

static_assert(std::is_same_v<ravn_lock_t, HANDLE>);

template <size_t B, size_t C, size_t S>
ravn_lock_t *slot(HANDLE (&table)[B][C][S], int board, int channel, int index) {
  if (board < 0 || board >= static_cast<int>(B) || channel < 0 || channel >= static_cast<int>(C) ||
      index < 0 || index >= static_cast<int>(S) || table[board][channel][index] == nullptr)
    return nullptr;
  return &table[board][channel][index];
}

}  // namespace

namespace ravn::win {

SECURITY_ATTRIBUTES *named_object_security() {
  static SECURITY_ATTRIBUTES sa{};
  static bool built = [] {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) return false;
    // Protected DACL: full access for this user, SYSTEM and the administrators only.
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)(A;;GA;;;BA)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
      return false;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;  // kept for the life of the process
    sa.bInheritHandle = FALSE;
    return true;
  }();
  return built ? &sa : nullptr;
}

}  // namespace ravn::win

extern "C" {

void pre_init(void) {
  if (started) return;
  started = true;
  create_named_mutexes();
  open_pi_mapping();
}

// The named mutexes and the mapping live as long as the process.
void late_destory(void) {}

int driverLock(ravn_lock_t *mutex) {
  HANDLE h = mutex ? *mutex : nullptr;
  if (h == nullptr) {
    ravn_print_red("%s(%d): WaitForSingleObject return %d\n", __func__, __LINE__, EINVAL);
    return EINVAL;
  }
  DWORD w = WaitForSingleObject(h, INFINITE);
  // WAIT_ABANDONED: the holder died; the lock is now the caller's, the protected data in
  // whatever state it was left.
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return 0;
  const DWORD code = GetLastError();
  ravn_print_red("%s(%d): WaitForSingleObject return %lu (%s)\n", __func__, __LINE__, w,
                 ravn::win::error_text(code).c_str());
  return code ? static_cast<int>(code) : -1;
}

int driverUnlock(ravn_lock_t *mutex) {
  HANDLE h = mutex ? *mutex : nullptr;
  if (h == nullptr) return EINVAL;
  return ReleaseMutex(h) ? 0 : static_cast<int>(GetLastError());
}

ravn_lock_t *getMutex_mailbox(int board, int channel, int slot_no) {
  return slot(mailbox_mutex, board, channel, slot_no);
}

ravn_lock_t *getMutex_pi(int board, int channel, int area) {
  return slot(pi_mutex, board, channel, area);
}

ravn_lock_t *getMutex_sock(int board, int channel, int slot_no) {
  return slot(sock_mutex, board, channel, slot_no);
}

// Named mutexes have nothing to show; an empty text keeps callers that print it safe.
const char *getMutexDes(ravn_lock_t *) { return ""; }
// There is no lock space on Windows to describe.
const char *getProcessLockSpaceMsg(void) { return nullptr; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    pre_init();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Unloaded while the process goes on: give the boards back. At process exit the
    // system closes the device handles, which ends every outstanding request.
    closeDevice();
  }
  return TRUE;
}

}  // extern "C"
