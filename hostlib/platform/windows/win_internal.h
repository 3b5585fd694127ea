// Internal to the Windows layer; tests reach it to drive the rules and the cases that a
// working system does not produce (a refused priority, a squatted lock).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class EtherCAT;

namespace ravn::win {

// Driver version rules.
bool driver_version_accepted(uint64_t version);
bool driver_version_has_dma(uint64_t version);
// Whether a failed driver request's error says the device was removed: nothing it would
// answer can come any more.
bool device_gone(DWORD code);
// "a.b.c.d", each part printed with %hu.
std::string driver_version_text(uint64_t version);

// The open device behind a board node's descriptor; null when there is none.
EtherCAT *device_of(int fd);

// The system's text for a Win32 error code, without the trailing line break.
std::string error_text(DWORD code);
// Like perror: "what: <text of GetLastError()>" on standard error.
void print_last_error(const char *what);

// The two calls that raise a real-time thread; tests replace them to see a refusal.
struct priority_calls {
  decltype(&::SetPriorityClass) set_priority_class;
  decltype(&::SetThreadPriority) set_thread_priority;
};
// Null restores the system's calls.
void set_priority_calls(const priority_calls *calls);

// Security descriptor of the library's named objects: the current user, SYSTEM and the
// administrators only. Null when it cannot be built (the object then gets the default).
SECURITY_ATTRIBUTES *named_object_security();

// Name of the process-image mapping in the session namespace.
inline constexpr wchar_t PI_MAPPING_NAME[] = L"Local\\ravn_pi_shared_memory";

}  // namespace ravn::win
