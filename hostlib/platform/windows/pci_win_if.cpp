// The binding to the card's Windows driver: enumeration through SetupAPI, the device
// handle with its I/O controls, interrupt waits and DMA, and the driver version rules.
// Every driver call goes through the Win32-call table.
#include "pci_win_if.h"

#include <setupapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "win_calls.h"
#include "win_internal.h"

namespace {

using ravn::win::os;

// Equals Win32's WAIT_FAILED, so callers can treat WaitForInterrupt's result like that of a plain
// wait function.
constexpr DWORD WAIT_FAILED_RESULT = 0xFFFFFFFF;

// The device information set of the interface class; INVALID_HANDLE_VALUE on failure.
HDEVINFO open_interface_set() {
  return os().get_class_devs(&RAVN_INTERFACE_GUID, nullptr, nullptr,
                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

// Opening happens in the member initializer and release in the destructor, so each early return in
// the enumeration functions frees the set. Check valid() before using set.
struct interface_set {
  HDEVINFO set = open_interface_set();
  ~interface_set() {
    if (set != INVALID_HANDLE_VALUE) os().destroy_device_info_list(set);
  }
  bool valid() const { return set != INVALID_HANDLE_VALUE; }
};

// The device path of interface n, empty when there is none.
std::wstring interface_path(HDEVINFO set, DWORD n) {
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!os().enum_device_interfaces(set, nullptr, &RAVN_INTERFACE_GUID, n, &data)) return {};
  DWORD required = 0;
  // This sizing call is expected to fail: with no buffer it stores the needed byte count in
  // required and sets ERROR_INSUFFICIENT_BUFFER. Any other outcome, or a size too small for one
  // path character, counts as no path.
  os().get_device_interface_detail(set, &data, nullptr, 0, &required, nullptr);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      required < offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + sizeof(wchar_t))
    return {};
  // Storage aligned for the record; cbSize is that of the fixed part, as SetupAPI wants.
  std::vector<uint64_t> storage((required + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(storage.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!os().get_device_interface_detail(set, &data, detail, required, nullptr, nullptr)) return {};
  // The path may use only the bytes after the fixed header. With required = 30 and DevicePath at
  // offset 4, that is 13 characters, and wcsnlen stops there even if no terminator is found.
  const size_t chars =
      (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
  return std::wstring(detail->DevicePath, wcsnlen(detail->DevicePath, chars));
}

// A manual-reset event for one synchronous request on the overlapped handle.
struct request_event {
  OVERLAPPED ov{};
  // Manual reset keeps the event signalled after a wait. Dma depends on that: it waits on the
  // event itself and then has get_overlapped_result wait on the same request.
  request_event() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~request_event() {
    if (ov.hEvent) CloseHandle(ov.hEvent);
  }
};

}  // namespace

namespace ravn::win {

bool driver_version_accepted(uint64_t version) {
  return version >= RAVN_DRIVER_MIN && version != RAVN_DRIVER_REFUSED;
}

bool driver_version_has_dma(uint64_t version) { return version >= RAVN_DRIVER_DMA_MIN; }

bool device_gone(DWORD code) {
  switch (code) {
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
      return true;
    default:
      return false;
  }
}

std::string driver_version_text(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%hu.%hu.%hu.%hu", static_cast<unsigned short>(version >> 48),
                static_cast<unsigned short>(version >> 32),
                static_cast<unsigned short>(version >> 16), static_cast<unsigned short>(version));
  return text;
}

// The system allocates the message, so it must go back through LocalFree. Trailing line breaks and
// spaces are trimmed to let callers add their own ending; a code without a system message, say 5,
// would become "error 5".
std::string error_text(DWORD code) {
  char *buffer = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    text.assign(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  } else {
    text = "error " + std::to_string(code);
  }
  if (buffer) LocalFree(buffer);
  return text;
}

void print_last_error(const char *what) {
  // Read first, because the formatting and printing below may change the thread's last error.
  const DWORD code = GetLastError();
  std::fprintf(stderr, "%s: %s\n", what, error_text(code).c_str());
}

}  // namespace ravn::win

// ---- EtherCAT -------------------------------------------------------------------------

DWORD EtherCAT::GetCount() {
  interface_set s;
  if (!s.valid()) return 0;
  DWORD n = 0;
  // Indexes run from 0 without gaps, so the first index the enumeration refuses equals the count:
  // with two boards, 0 and 1 succeed and the call for 2 ends the loop.
  for (;; ++n) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!os().enum_device_interfaces(s.set, nullptr, &RAVN_INTERFACE_GUID, n, &data)) break;
  }
  return n;
}

// Looks at device 0 of the set and the first entry of its driver list. A result of 0 covers every
// failure on the way, including no device present.
uint64_t EtherCAT::GetDriverVersion() {
  interface_set s;
  if (!s.valid()) return 0;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  if (!os().enum_device_info(s.set, 0, &device)) return 0;
  // Only the driver installed for the device, not every driver that would fit it.
  SP_DEVINSTALL_PARAMS_W params{};
  params.cbSize = sizeof params;
  // The parameters are read, changed and written back so that the other settings survive. The flag
  // must be in place before the list is built, since it filters that build.
  if (os().get_device_install_params(s.set, &device, &params)) {
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER;
    os().set_device_install_params(s.set, &device, &params);
  }
  if (!os().build_driver_info_list(s.set, &device, SPDIT_CLASSDRIVER)) return 0;
  uint64_t version = 0;
  SP_DRVINFO_DATA_W info{};
  info.cbSize = sizeof info;
  if (os().enum_driver_info(s.set, &device, SPDIT_CLASSDRIVER, 0, &info))
    version = info.DriverVersion;
  // The driver list belongs to the device set, so it is released here, before s destroys the set
  // on return.
  os().destroy_driver_info_list(s.set, &device, SPDIT_CLASSDRIVER);
  return version;
}

// Refuses a second open, which would overwrite and leak the first handle. After a failed attempt
// device_ is still INVALID_HANDLE_VALUE, so Open may be tried again.
bool EtherCAT::Open(DWORD n) {
  if (IsOpen()) return false;
  std::wstring path;
  {
    interface_set s;
    if (!s.valid()) return false;
    path = interface_path(s.set, n);
  }
  if (path.empty()) return false;
  device_ = os().create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  return IsOpen();
}

// BARs are unmapped and outstanding waits cancelled while the handle is still open, because both
// go through the driver; closing comes last. No other thread may still be inside a call on this
// object.
EtherCAT::~EtherCAT() {
  for (void *&address : bar_)
    if (address) UnmapBarAddress(address);
  for (irq_slot &s : irq_) {
    std::lock_guard<std::mutex> lock(s.lock);
    // State 2 remains when a wait timed out and nobody took the request up again. The driver may
    // still write to s.ov, so cancelling alone is not enough: the blocking result call waits until
    // the request has ended.
    if (s.state == 2) {
      // The request must be finished before its record goes away.
      os().cancel_io_ex(device_, &s.ov);
      DWORD n = 0;
      os().get_overlapped_result(device_, &s.ov, &n, TRUE);
    }
    if (s.event) CloseHandle(s.event);
    s.event = nullptr;
    s.state = 0;
  }
  if (IsOpen()) os().close_handle(device_);
  device_ = INVALID_HANDLE_VALUE;
}

// Runs one driver request to completion, blocking without a time limit. The record r lives on this
// stack, so the function returns only after the request was refused or has finished. bytes may be
// null; otherwise it is zeroed first and holds a count only on success.
bool EtherCAT::Control(DWORD code, const void *in, DWORD in_length, void *out, DWORD out_length,
                       DWORD *bytes) {
  if (bytes) *bytes = 0;
  if (!IsOpen()) return false;
  // The handle is overlapped, so even a quick request needs its own record and event.
  request_event r;
  if (!r.ov.hEvent) return false;
  BOOL ok = os().device_io_control(device_, code, const_cast<void *>(in), in_length, out,
                                   out_length, nullptr, &r.ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  DWORD n = 0;
  if (!os().get_overlapped_result(device_, &r.ov, &n, TRUE)) return false;
  if (bytes) *bytes = n;
  return true;
}

void *EtherCAT::MapBarAddress(unsigned bar) {
  if (bar >= RAVN_WIN_BARS) return nullptr;
  // Held across the driver call so that two threads asking for the same BAR cannot both map it:
  // the second finds the cached address. Control does not take this lock.
  std::lock_guard<std::mutex> lock(bar_lock_);
  if (bar_[bar]) return bar_[bar];
  uint32_t index = bar;
  uint64_t address = 0;
  DWORD bytes = 0;
  // A reply shorter than the full 64-bit address is treated as a failure, as is address 0, which
  // would look like an unmapped entry in bar_.
  if (!Control(IOCTL_RAVN_MAP_BAR, &index, sizeof index, &address, sizeof address, &bytes) ||
      bytes < sizeof address || address == 0)
    return nullptr;
  bar_[bar] = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  return bar_[bar];
}

// Only the exact address returned by MapBarAddress matches; a pointer further into the BAR yields
// false. The entry is cleared under the lock before the driver is asked, so of two callers passing
// the same address only one sends the request.
bool EtherCAT::UnmapBarAddress(void *address) {
  if (address == nullptr) return false;
  ravn_unmap_bar_req req{};
  {
    std::lock_guard<std::mutex> lock(bar_lock_);
    unsigned bar = 0;
    while (bar < RAVN_WIN_BARS && bar_[bar] != address) ++bar;
    if (bar == RAVN_WIN_BARS) return false;
    bar_[bar] = nullptr;
    req.bar = static_cast<uint8_t>(bar);
    req.address = reinterpret_cast<uintptr_t>(address);
  }
  DWORD bytes = 0;
  return Control(IOCTL_RAVN_UNMAP_BAR, &req, sizeof req, nullptr, 0, &bytes);
}

// Each line's slot moves from state 0 (no event) to 1 (idle) to 2 (request with the driver), and
// back to 1 once the event fires. The slot lock is held during the wait, so a second waiter's
// timeout_ms starts counting only after the first has returned.
DWORD EtherCAT::WaitForInterrupt(unsigned line, DWORD timeout_ms) {
  if (line >= RAVN_WIN_IRQ_LINES || !IsOpen()) {
    SetLastError(IsOpen() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return WAIT_FAILED_RESULT;
  }
  irq_slot &s = irq_[line];
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.state == 0) {
    // Auto-reset: the successful wait below consumes the signal, leaving the event ready for the
    // next request.
    s.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!s.event) return WAIT_FAILED_RESULT;
    s.state = 1;
  }
  if (s.state == 1) {
    // The record is cleared for reuse, which is allowed only in state 1, when no request refers to
    // it. It lives in the slot and not on the stack because the request can outlast this call.
    s.ov = OVERLAPPED{};
    s.ov.hEvent = s.event;
    s.line = line;
    BOOL ok = os().device_io_control(device_, IOCTL_RAVN_WAIT_INTERRUPT, &s.line, sizeof s.line,
                                     nullptr, 0, nullptr, &s.ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      const DWORD why = GetLastError();  // the caller's to read, not the close's
      CloseHandle(s.event);
      s.event = nullptr;
      s.state = 0;
      SetLastError(why);
      return WAIT_FAILED_RESULT;
    }
    s.state = 2;
  }
  // On a time-out the request stays with the driver: the next wait takes it up, so an
  // interrupt that arrives in between is not lost.
  DWORD w = WaitForSingleObject(s.event, timeout_ms);
  if (w == WAIT_TIMEOUT) return WAIT_TIMEOUT;
  if (w != WAIT_OBJECT_0) return WAIT_FAILED_RESULT;
  // The request is finished whether or not it succeeded, so the slot goes idle before the result
  // is read and the next wait issues a new request.
  s.state = 1;
  DWORD n = 0;
  // No blocking is needed, as the event has already signalled completion. A request that completed
  // with an error is reported as a failure, not as an interrupt.
  return os().get_overlapped_result(device_, &s.ov, &n, FALSE) ? 0 : WAIT_FAILED_RESULT;
}

// A result of 0 can mean a failed request or one that moved no bytes; the two are not told apart.
DWORD EtherCAT::Read(uint32_t offset, uint32_t size, void *buffer, DWORD length) {
  ravn_register_req req{offset, size};
  DWORD bytes = 0;
  return Control(IOCTL_RAVN_READ_REGISTER, &req, sizeof req, buffer, length, &bytes) ? bytes : 0;
}

DWORD EtherCAT::Write(uint32_t offset, uint32_t size, const void *buffer, DWORD length) {
  ravn_register_req req{offset, size};
  DWORD bytes = 0;
  // A direct-I/O control: the data goes to the driver through the second buffer.
  return Control(IOCTL_RAVN_WRITE_REGISTER, &req, sizeof req, const_cast<void *>(buffer), length,
                 &bytes)
             ? bytes
             : 0;
}

// Starts one overlapped transfer, waits up to timeout milliseconds and cancels it if the wait did
// not succeed. The caller's buffer is in use by the driver until this returns.
DWORD EtherCAT::Dma(bool write, uint64_t card_address, void *buffer, DWORD length,
                    DWORD timeout) {
  if (!IsOpen() || buffer == nullptr || length == 0) return 0;
  request_event r;
  if (!r.ov.hEvent) return 0;
  // The card address travels as the file offset, split into halves: 0x100001000 becomes Offset
  // 0x1000 and OffsetHigh 1.
  r.ov.Offset = static_cast<DWORD>(card_address);
  r.ov.OffsetHigh = static_cast<DWORD>(card_address >> 32);
  BOOL ok = write ? os().write_file(device_, buffer, length, nullptr, &r.ov)
                  : os().read_file(device_, buffer, length, nullptr, &r.ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return 0;
  if (WaitForSingleObject(r.ov.hEvent, timeout) != WAIT_OBJECT_0)
    os().cancel_io_ex(device_, &r.ov);
  // Completed or cancelled: either way the buffer is free only once the driver says so.
  DWORD n = 0;
  // This wait has no limit, so the call can last longer than timeout. If the transfer completes
  // just before the cancel takes effect, its byte count is still returned.
  if (!os().get_overlapped_result(device_, &r.ov, &n, TRUE)) return 0;
  return n;
}

DWORD EtherCAT::DmaRead(uint64_t card_address, void *buffer, DWORD length, DWORD timeout) {
  return Dma(false, card_address, buffer, length, timeout);
}

DWORD EtherCAT::DmaWrite(uint64_t card_address, const void *buffer, DWORD length,
                         DWORD timeout) {
  return Dma(true, card_address, const_cast<void *>(buffer), length, timeout);
}

// ---- plain wrappers -------------------------------------------------------------------

extern "C" {

DWORD EtherCATGetCount(void) { return EtherCAT::GetCount(); }

uint64_t EtherCATGetDriverVersion(void) { return EtherCAT::GetDriverVersion(); }

// With no device or no readable driver entry the version checked is 0.
bool EtherCATVerifyDriverVersion(void) {
  return ravn::win::driver_version_accepted(EtherCAT::GetDriverVersion());
}

// The caller owns the result and must hand it to EtherCATClose. If Open fails, the unique_ptr
// destroys the object.
EtherCAT *EtherCATOpen(DWORD n) {
  auto object = std::make_unique<EtherCAT>();
  return object->Open(n) ? object.release() : nullptr;
}

// Null is allowed, as delete ignores it. The destructor does the unmapping, cancelling and
// closing.
void EtherCATClose(EtherCAT *object) { delete object; }

void *EtherCATMapBarAddress(EtherCAT *object, unsigned bar) {
  return object ? object->MapBarAddress(bar) : nullptr;
}

bool EtherCATUnmapBarAddress(EtherCAT *object, void *address) {
  return object && object->UnmapBarAddress(address);
}

// Sets the last error for a null object as well, so a caller can read GetLastError after a failure
// here just as after the method's own.
DWORD EtherCATWaitForInterrupt(EtherCAT *object, unsigned line, DWORD timeout_ms) {
  if (object) return object->WaitForInterrupt(line, timeout_ms);
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED_RESULT;
}

DWORD EtherCATRead(EtherCAT *object, uint32_t offset, uint32_t size, void *buffer, DWORD length) {
  return object ? object->Read(offset, size, buffer, length) : 0;
}

DWORD EtherCATWrite(EtherCAT *object, uint32_t offset, uint32_t size, const void *buffer,
                    DWORD length) {
  return object ? object->Write(offset, size, buffer, length) : 0;
}

DWORD EtherCATDmaRead(EtherCAT *object, uint64_t card_address, void *buffer, DWORD length,
                      DWORD timeout) {
  return object ? object->DmaRead(card_address, buffer, length, timeout) : 0;
}

DWORD EtherCATDmaWrite(EtherCAT *object, uint64_t card_address, const void *buffer, DWORD length,
                       DWORD timeout) {
  return object ? object->DmaWrite(card_address, buffer, length, timeout) : 0;
}

}  // extern "C"
