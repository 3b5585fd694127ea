// The simulated Windows kernel driver behind the host library's Win32-call table.
#include "ravnsim/win_sim_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win_driver.h"
#include "ravnsim/folder_lock.h"
#include "ravnsim/simdir.h"
#include "win_irq.h"

namespace ravnsim::win {
namespace {

// NTSTATUS values a driver leaves in OVERLAPPED::Internal.
constexpr ULONG_PTR STATUS_OK = 0;
constexpr ULONG_PTR STATUS_WAITING = 0x103;      // STATUS_PENDING
constexpr ULONG_PTR STATUS_ABORTED = 0xC0000120;  // STATUS_CANCELLED
constexpr ULONG_PTR STATUS_GONE = 0xC00002B6;     // STATUS_DEVICE_REMOVED

// A null guid matches nothing, so callers can hand on their optional pointer without a check of
// their own.
bool same_guid(const GUID *a, const GUID &b) { return a && std::memcmp(a, &b, sizeof b) == 0; }

// Sets the last error and returns FALSE, so a failing path is a single return statement.
// ERROR_IO_PENDING goes out this way too, though it reports a request under way.
BOOL refuse(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// ---- device information sets ----------------------------------------------------------

struct device_set {
  // Boards found when the set was made; a later change of the folder does not move the indexes of
  // a set already handed out.
  unsigned count = 0;
};

// Guards sets. An HDEVINFO given to the caller is the address of one of its members.
std::mutex sets_mutex;
std::set<device_set *> sets;

// The handle is only compared with the live sets and not dereferenced, so a foreign or destroyed
// one yields null. The lock ends with the call: a set must not be destroyed while another call
// still uses it.
device_set *set_of(HDEVINFO h) {
  std::lock_guard<std::mutex> lock(sets_mutex);
  auto *s = static_cast<device_set *>(h);
  return sets.count(s) ? s : nullptr;
}

// Reads the folder anew at each call. No folder or unreadable driver data counts as no boards.
unsigned board_count_now() {
  const std::string dir = sim_dir();
  std::string version;
  unsigned count = 0;
  return !dir.empty() && read_driver(dir, &version, &count) ? count : 0;
}

// sim_create_file builds this text again and compares it with the path it is given, so both sides
// must go through here.
std::wstring device_path(unsigned board) {
  return L"\\\\?\\ravnsim#board" + std::to_wstring(board) +
         L"#{0c480372-56bd-454b-808d-9738270eb2bc}";
}

// "a.b.c.d" with parts of 16 bits; false for anything else.
bool parse_version(const std::string &text, uint64_t *version) {
  unsigned p[4];
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &p[0], &p[1], &p[2], &p[3], &tail) != 4)
    return false;
  // Without this check the casts below would cut a part silently: 70000 would become 4464.
  for (unsigned v : p)
    if (v > 0xFFFF) return false;
  *version = ravn_driver_version(static_cast<uint16_t>(p[0]), static_cast<uint16_t>(p[1]),
                                 static_cast<uint16_t>(p[2]), static_cast<uint16_t>(p[3]));
  return true;
}

// The environment variable wins over the folder's version. A malformed value fails instead of
// falling back; an unset or empty one, or one too long for the buffer, leaves the choice to the
// folder.
bool driver_version(uint64_t *version) {
  char buffer[64];
  DWORD n = GetEnvironmentVariableA("RAVN_SIM_DRIVER_VERSION", buffer, sizeof buffer);
  if (n > 0 && n < sizeof buffer) return parse_version(std::string(buffer, n), version);
  std::string text;
  unsigned count = 0;
  const std::string dir = sim_dir();
  return !dir.empty() && read_driver(dir, &text, &count) && parse_version(text, version);
}

// ---- devices --------------------------------------------------------------------------

// How often a waiting device looks whether its folder's card has ended.
constexpr ULONGLONG kEndedCheckMs = 100;

// A card that has ended answers nothing any more: the driver refuses the folder's
// devices then, as a removed device's driver does, instead of letting each wait run
// into its time-out. The process is told why once.
bool card_has_ended(const std::string &dir) {
  // 0 also stands for a lock file that cannot be opened, one without the serve word, and one still
  // locked. All of these count as a card that has not ended.
  const pid_t pid = folder_card_ended(dir);
  if (pid == 0) return false;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) std::fprintf(stderr, "%s\n", card_ended_text(dir, pid).c_str());
  return true;
}

// Whether the card that serves a device's folder is still there, looked at no more
// often than kEndedCheckMs.
struct card_presence {
  std::string dir;
  // Starting at 0 makes the first look due at once on any system up for longer than kEndedCheckMs.
  std::atomic<ULONGLONG> checked_ms{0};
  std::atomic<bool> gone{false};  // what the last look found

  // Only a hint, hence the relaxed load: ended() tests the time again and claims the look itself.
  bool look_due() const {
    return GetTickCount64() - checked_ms.load(std::memory_order_relaxed) >= kEndedCheckMs;
  }

  // Looks at the folder when a look is due and no other thread is at it; the last look's
  // finding otherwise.
  bool ended() {
    ULONGLONG last = checked_ms.load(std::memory_order_relaxed);
    const ULONGLONG now = GetTickCount64();
    // The exchange claims the look. If two threads both read 1000 at time 1100, one stores 1100
    // and looks at the folder; the other's exchange fails and it takes the previous finding. A
    // later look may set gone back to false when a card serves the folder again.
    if (now - last >= kEndedCheckMs && checked_ms.compare_exchange_strong(last, now))
      gone.store(card_has_ended(dir), std::memory_order_release);
    return gone.load(std::memory_order_acquire);
  }
};

// One outstanding interrupt wait. The device owns it, while the watch list and the registered wait
// hold plain pointers to it, so it must stay at one address and leave both before it is freed.
struct irq_request {
  // The caller's structure, which must stay valid until the request is finished.
  OVERLAPPED *ov = nullptr;
  std::shared_ptr<card_presence> presence;
  irq_page *page = nullptr;
  unsigned line = 0;
  // The line's sequence word when the wait began; any other value in the page means an interrupt
  // has been raised since.
  uint32_t generation_number = 0;
  HANDLE generation = nullptr;  // the named event of that generation
  HANDLE wait = nullptr;
  // Whoever turns this to true completes ov; all others leave it alone.
  std::atomic<bool> done{false};
};

// The byte count goes in before the status is released, so a thread that sees the final status
// also sees the right count. The event comes last, so a woken waiter no longer finds the request
// pending.
void finish(OVERLAPPED *ov, ULONG_PTR status, ULONG_PTR bytes) {
  ov->InternalHigh = bytes;
  std::atomic_ref<ULONG_PTR>(ov->Internal).store(status, std::memory_order_release);
  if (ov->hEvent) SetEvent(ov->hEvent);
}

// The event callback, the watcher and a cancel can reach a request at the same time. The exchange
// lets the first one through, so ov gets one result and is not written again.
void finish(irq_request *r, ULONG_PTR status) {
  if (!r->done.exchange(true, std::memory_order_acq_rel)) finish(r->ov, status, 0);
}

// Runs on a thread-pool thread without the device's lock; only the done flag orders it against the
// watcher and a cancel.
void CALLBACK on_generation(PVOID context, BOOLEAN) {
  finish(static_cast<irq_request *>(context), STATUS_OK);
}

// A card in a process that is no Windows program (the Linux card stand-in sharing the
// same board files) moves the sequence word without signalling the events: waiting
// requests also look at their word every millisecond. Their card's presence is looked at
// here too: a request whose card has ended fails.
std::mutex watch_mutex;
// Guarded by watch_mutex, as is the timer. Finished requests stay listed, and are skipped, until
// unwatch takes them out.
std::vector<irq_request *> watched;
HANDLE watch_timer = nullptr;

void CALLBACK on_watch(PVOID, BOOLEAN) {
  // The folders are looked at outside the lock: that takes file calls.
  std::vector<std::shared_ptr<card_presence>> due;
  {
    // First pass: collects the folders due for a look. Requests of one device share one presence,
    // so it is listed once, and the shared pointers keep it alive if the request is released once
    // the lock is dropped.
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (irq_request *r : watched)
      if (!r->done.load(std::memory_order_acquire) && r->presence->look_due() &&
          std::find(due.begin(), due.end(), r->presence) == due.end())
        due.push_back(r->presence);
  }
  // The finding is left in gone, where the second pass picks it up.
  for (const auto &p : due) p->ended();
  std::lock_guard<std::mutex> lock(watch_mutex);
  // Requests are finished with the lock held, so unwatch cannot return while one is still being
  // worked on here.
  for (irq_request *r : watched) {
    if (r->done.load(std::memory_order_acquire)) continue;
    // The sequence word is tested before the card's presence: an interrupt raised just before the
    // card ended is still delivered as a success.
    if (irq_sequence(r->page, r->line) != r->generation_number)
      finish(r, STATUS_OK);
    else if (r->presence->gone.load(std::memory_order_acquire))
      finish(r, STATUS_GONE);
  }
}

// The first request starts the one-millisecond timer and later ones share it.
void watch(irq_request *r) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  watched.push_back(r);
  if (!watch_timer &&
      !CreateTimerQueueTimer(&watch_timer, nullptr, on_watch, nullptr, 1, 1, WT_EXECUTEDEFAULT))
    watch_timer = nullptr;  // the events alone still serve Windows processes
}

// After this the watcher no longer touches r.
void unwatch(irq_request *r) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  watched.erase(std::remove(watched.begin(), watched.end(), r), watched.end());
  // The last request out stops the timer, so an idle process is not woken every millisecond; the
  // next watch() makes a new one.
  if (watched.empty() && watch_timer) {
    // Without waiting: a callback still to come finds the list under the lock.
    DeleteTimerQueueTimer(nullptr, watch_timer, nullptr);
    watch_timer = nullptr;
  }
}

struct view {
  // Kept beside the address because an unmap request must name both.
  unsigned bar;
  void *address;
};

// State behind one open handle. The lock serialises control codes, transfers and cancels, while
// completions come from other threads and are settled by each request's done flag. Calls hold the
// device by shared pointer, so it outlives a close that overlaps them.
struct device {
  std::mutex lock;
  unsigned board = 0;
  std::shared_ptr<card_presence> presence;
  std::unique_ptr<board_files> files;  // the driver's own access to BAR1 and BAR2
  // A mapping of the interrupt page made apart from the one inside files, so the destructor has to
  // unmap it itself.
  irq_page *irq = nullptr;
  // Names the interrupt page's file and forms the first part of its event names.
  std::wstring identity;
  std::vector<view> views;  // BARs mapped for the caller
  std::vector<std::unique_ptr<irq_request>> requests;

  // Requests must be cancelled before this point, as sim_close_handle does: the watcher reads the
  // interrupt page that is unmapped here.
  ~device() {
    for (const view &v : views) unmap_file(v.address);
    unmap_file(irq);
  }

  // Ends a request's wait registration and frees it; the request must be finished or
  // its registration already gone.
  static void release(irq_request &r) {
    unwatch(&r);
    // INVALID_HANDLE_VALUE makes the call wait for a callback already running, so on_generation
    // cannot touch the request afterwards. The event is closed only then, because a handle must
    // stay open while a wait on it is registered.
    if (r.wait) UnregisterWaitEx(r.wait, INVALID_HANDLE_VALUE);
    r.wait = nullptr;
    if (r.generation) CloseHandle(r.generation);
    r.generation = nullptr;
  }

  // Frees the requests already finished. Needs the device's lock; both callers, wait_interrupt and
  // cancel, run under it.
  void reap() {
    // The predicate releases as it tests, which works because remove_if applies it exactly once to
    // each element.
    auto finished = [](const std::unique_ptr<irq_request> &r) {
      if (!r->done.load(std::memory_order_acquire)) return false;
      release(*r);
      return true;
    };
    requests.erase(std::remove_if(requests.begin(), requests.end(), finished), requests.end());
  }

  // Cancels the requests of ov (all when null); true when one was still waiting.
  bool cancel(OVERLAPPED *ov) {
    bool found = false;
    for (auto &r : requests) {
      if (ov && r->ov != ov) continue;
      unwatch(r.get());
      // Ending the registration first waits out a running callback. With the watcher gone as well,
      // done can no longer change behind the next lines: a request whose interrupt came in time
      // keeps its success and does not count as cancelled.
      if (r->wait) UnregisterWaitEx(r->wait, INVALID_HANDLE_VALUE);
      r->wait = nullptr;
      if (!r->done.load(std::memory_order_acquire)) found = true;
      finish(r.get(), STATUS_ABORTED);
    }
    // Each request picked above is finished by now, so this frees them all.
    reap();
    return found;
  }
};

std::mutex devices_mutex;
// Keyed by the event handle that sim_create_file returns as the device handle.
std::map<HANDLE, std::shared_ptr<device>> devices;

// Returns a shared pointer and drops devices_mutex before the caller takes the device's own lock,
// so a slow call on one device does not hold up the others.
std::shared_ptr<device> device_of(HANDLE h) {
  std::lock_guard<std::mutex> lock(devices_mutex);
  auto it = devices.find(h);
  return it == devices.end() ? nullptr : it->second;
}

// Answers a request at once, as a driver that completes it in its dispatch routine.
BOOL complete_now(OVERLAPPED *ov, LPDWORD returned, DWORD bytes) {
  // The count goes both to the caller's variable and into ov, so the caller may take the result
  // from the TRUE return or from sim_get_overlapped_result.
  if (returned) *returned = bytes;
  if (ov) finish(ov, STATUS_OK, bytes);
  return TRUE;
}

BOOL map_bar(device &d, const void *in, DWORD in_length, void *out, DWORD out_length,
             LPDWORD returned, OVERLAPPED *ov) {
  uint32_t bar = 0;
  if (!in || in_length < sizeof bar || !out || out_length < sizeof(uint64_t))
    return refuse(ERROR_INVALID_PARAMETER);
  // Copied rather than cast, since the caller's buffer need not be aligned.
  std::memcpy(&bar, in, sizeof bar);
  if (bar >= SIM_BARS) return refuse(ERROR_INVALID_PARAMETER);
  size_t size = 0;
  void *address =
      map_file(board_path(sim_dir(), d.board, "bar" + std::to_string(bar)), &size);
  if (!address) return refuse(ERROR_NOT_ENOUGH_MEMORY);
  // Recorded so that unmap_bar can recognise the address and the destructor can unmap what the
  // caller leaves mapped.
  d.views.push_back({bar, address});
  // The address always travels as 64 bits, whatever the pointer size of the program.
  const uint64_t value = reinterpret_cast<uintptr_t>(address);
  std::memcpy(out, &value, sizeof value);
  return complete_now(ov, returned, sizeof value);
}

BOOL unmap_bar(device &d, const void *in, DWORD in_length, LPDWORD returned, OVERLAPPED *ov) {
  ravn_unmap_bar_req req;
  if (!in || in_length != sizeof req) return refuse(ERROR_INVALID_PARAMETER);
  std::memcpy(&req, in, sizeof req);
  // Bar and address must both match a recorded view, so an address that map_bar did not hand out
  // is refused instead of unmapped.
  auto it = std::find_if(d.views.begin(), d.views.end(), [&](const view &v) {
    return v.bar == req.bar && reinterpret_cast<uintptr_t>(v.address) == req.address;
  });
  if (it == d.views.end()) return refuse(ERROR_INVALID_PARAMETER);
  unmap_file(it->address);
  d.views.erase(it);
  return complete_now(ov, returned, 0);
}

// Register controls work on BAR1.
BOOL registers(device &d, bool write, const void *in, DWORD in_length, void *data,
               DWORD data_length, LPDWORD returned, OVERLAPPED *ov) {
  ravn_register_req req;
  if (!in || in_length < sizeof req) return refuse(ERROR_INVALID_PARAMETER);
  std::memcpy(&req, in, sizeof req);
  // Summed in 64 bits: in 32, offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 and look like a
  // valid end.
  const uint64_t end = uint64_t{req.offset} + req.size;
  if (!data || req.size > data_length || end > d.files->bar_size(1))
    return refuse(ERROR_INVALID_PARAMETER);
  uint8_t *reg = d.files->bar(1) + req.offset;
  if (write)
    std::memcpy(reg, data, req.size);
  else
    std::memcpy(data, reg, req.size);
  return complete_now(ov, returned, req.size);
}

BOOL wait_interrupt(device &d, const void *in, DWORD in_length, OVERLAPPED *ov) {
  uint32_t line = 0;
  if (!ov || !in || in_length < sizeof line) return refuse(ERROR_INVALID_PARAMETER);
  std::memcpy(&line, in, sizeof line);
  if (line >= RAVN_WIN_IRQ_LINES) return refuse(ERROR_INVALID_PARAMETER);
  // Finished requests are not freed when they complete, so each new wait clears them first and the
  // list does not grow.
  d.reap();
  if (d.presence->ended()) return refuse(ERROR_DEVICE_REMOVED);
  auto r = std::make_unique<irq_request>();
  r->ov = ov;
  r->presence = d.presence;
  r->page = d.irq;
  r->line = line;
  // Read before the event exists and again after it does. A raiser moves the word first and then
  // opens the event of the number it left. If the word is 7 and goes to 8 before the event for 7
  // is created, the raiser finds no event, but the second read sees 8 and completes the request. A
  // raise after the creation finds the event and sets it.
  const uint32_t generation = irq_sequence(d.irq, line);
  r->generation_number = generation;
  // Created by name, so waiters on the same generation share one event, in other processes too. It
  // is manual-reset so that one SetEvent wakes them all, and needs no reset because the next
  // generation has another name.
  r->generation =
      CreateEventW(nullptr, TRUE, FALSE, irq_event_name(d.identity, line, generation).c_str());
  if (!r->generation) return refuse(ERROR_NOT_ENOUGH_MEMORY);
  // Must precede the registration: the callback may run at once, and a later store would overwrite
  // its result with the waiting status.
  std::atomic_ref<ULONG_PTR>(ov->Internal).store(STATUS_WAITING, std::memory_order_release);
  ov->InternalHigh = 0;
  if (irq_sequence(d.irq, line) != generation) {
    // Raised meanwhile: the request completes at once.
    CloseHandle(r->generation);
    // Nothing is registered or watched yet, so the event is all there is to close; the request
    // itself goes with its unique pointer.
    return complete_now(ov, nullptr, 0);
  }
  // The event stays signalled once set, so without WT_EXECUTEONLYONCE the callback would be run
  // again and again.
  if (!RegisterWaitForSingleObject(&r->wait, r->generation, on_generation, r.get(), INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    CloseHandle(r->generation);
    return refuse(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Moving the unique pointer afterwards leaves the request's address as it is. A cancel cannot
  // slip in between, since the caller holds the device's lock.
  watch(r.get());
  d.requests.push_back(std::move(r));
  // FALSE with ERROR_IO_PENDING is the usual Win32 answer for an overlapped request that will
  // complete later.
  return refuse(ERROR_IO_PENDING);
}

// Reads and writes at a card address: an offset into BAR2.
BOOL transfer(HANDLE h, bool write, void *buffer, DWORD length, LPDWORD moved, OVERLAPPED *ov) {
  auto d = device_of(h);
  if (!d) return refuse(ERROR_INVALID_HANDLE);
  if (!ov || !buffer) return refuse(ERROR_INVALID_PARAMETER);
  // The two halves make one 64-bit offset: OffsetHigh 1 and Offset 0x10 give 0x100000010.
  const uint64_t offset = uint64_t{ov->OffsetHigh} << 32 | ov->Offset;
  std::lock_guard<std::mutex> lock(d->lock);
  // The length is compared with what is left after the offset, so no sum can overflow. A zero
  // length exactly at the end passes.
  if (offset > d->files->bar_size(2) || length > d->files->bar_size(2) - offset)
    return refuse(ERROR_INVALID_PARAMETER);
  uint8_t *card = d->files->bar(2) + offset;
  if (write)
    std::memcpy(card, buffer, length);
  else
    std::memcpy(buffer, card, length);
  return complete_now(ov, moved, length);
}

}  // namespace

// ---- SetupAPI -------------------------------------------------------------------------

HDEVINFO WINAPI sim_get_class_devs(const GUID *guid, PCWSTR, HWND, DWORD flags) {
  // Another class, or flags without DIGCF_DEVICEINTERFACE, gives an empty set rather than a
  // failure. The set lives until sim_destroy_device_info_list.
  auto *s = new device_set;
  if ((flags & DIGCF_DEVICEINTERFACE) && same_guid(guid, RAVN_INTERFACE_GUID))
    s->count = board_count_now();
  std::lock_guard<std::mutex> lock(sets_mutex);
  sets.insert(s);
  return s;
}

BOOL WINAPI sim_enum_device_interfaces(HDEVINFO h, PSP_DEVINFO_DATA, const GUID *guid,
                                       DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
  device_set *s = set_of(h);
  if (!s) return refuse(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return refuse(ERROR_INVALID_USER_BUFFER);
  // ERROR_NO_MORE_ITEMS is what ends a caller's enumeration loop; a foreign interface class looks
  // like an empty list.
  if (!same_guid(guid, RAVN_INTERFACE_GUID) || index >= s->count)
    return refuse(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = RAVN_INTERFACE_GUID;
  data->Flags = SPINT_ACTIVE;
  // Carries the board number to sim_get_device_interface_detail, which gets no index of its own.
  data->Reserved = index;
  return TRUE;
}

BOOL WINAPI sim_get_device_interface_detail(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                            PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                            DWORD size, PDWORD required,
                                            PSP_DEVINFO_DATA device_data) {
  device_set *s = set_of(h);
  if (!s) return refuse(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved >= s->count)
    return refuse(ERROR_INVALID_PARAMETER);
  const unsigned board = static_cast<unsigned>(data->Reserved);
  const std::wstring path = device_path(board);
  // The part before the path plus the path with its terminator. For board 0 that is 4 + 58 * 2 =
  // 120 bytes.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (path.size() + 1) * sizeof(wchar_t));
  // Set before the buffer is looked at: callers first ask with no buffer and size 0, get
  // ERROR_INSUFFICIENT_BUFFER and this size, and then call again.
  if (required) *required = need;
  if (!detail) return refuse(size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
  // cbSize is the size of the fixed structure, not of the caller's buffer, which is checked
  // against size next.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return refuse(ERROR_INVALID_USER_BUFFER);
  if (size < need) return refuse(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  // Optional output: a null pointer or a wrong cbSize skips it without failing the call.
  if (device_data && device_data->cbSize == sizeof(SP_DEVINFO_DATA)) {
    // One above the board number, so that board 0 does not get instance 0. sim_enum_device_info
    // numbers them the same way.
    device_data->DevInst = board + 1;
    device_data->Reserved = board;
  }
  return TRUE;
}

BOOL WINAPI sim_enum_device_info(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA device_data) {
  device_set *s = set_of(h);
  if (!s) return refuse(ERROR_INVALID_HANDLE);
  if (!device_data || device_data->cbSize != sizeof(SP_DEVINFO_DATA))
    return refuse(ERROR_INVALID_USER_BUFFER);
  if (index >= s->count) return refuse(ERROR_NO_MORE_ITEMS);
  device_data->ClassGuid = GUID{};
  device_data->DevInst = index + 1;
  device_data->Reserved = index;
  return TRUE;
}

BOOL WINAPI sim_get_device_install_params(HDEVINFO h, PSP_DEVINFO_DATA,
                                          PSP_DEVINSTALL_PARAMS_W params) {
  if (!set_of(h)) return refuse(ERROR_INVALID_HANDLE);
  if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
    return refuse(ERROR_INVALID_USER_BUFFER);
  // Clears everything behind cbSize, which the caller has set and still needs.
  std::memset(reinterpret_cast<char *>(params) + sizeof params->cbSize, 0,
              sizeof *params - sizeof params->cbSize);
  return TRUE;
}

// Checks its arguments and accepts the parameters without storing them; a later get returns zeros
// again.
BOOL WINAPI sim_set_device_install_params(HDEVINFO h, PSP_DEVINFO_DATA,
                                          PSP_DEVINSTALL_PARAMS_W params) {
  if (!set_of(h)) return refuse(ERROR_INVALID_HANDLE);
  if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
    return refuse(ERROR_INVALID_USER_BUFFER);
  return TRUE;
}

// Builds nothing: sim_enum_driver_info works out its one entry at each call.
BOOL WINAPI sim_build_driver_info_list(HDEVINFO h, PSP_DEVINFO_DATA, DWORD) {
  return set_of(h) ? TRUE : refuse(ERROR_INVALID_HANDLE);
}

BOOL WINAPI sim_enum_driver_info(HDEVINFO h, PSP_DEVINFO_DATA device_data, DWORD type,
                                 DWORD index, PSP_DRVINFO_DATA_W info) {
  device_set *s = set_of(h);
  if (!s) return refuse(ERROR_INVALID_HANDLE);
  if (!info || info->cbSize != sizeof(SP_DRVINFO_DATA_W)) return refuse(ERROR_INVALID_USER_BUFFER);
  uint64_t version = 0;
  // Each device has one driver, at index 0. If no version can be read, the list appears empty.
  if (!device_data || device_data->Reserved >= s->count || index != 0 || !driver_version(&version))
    return refuse(ERROR_NO_MORE_ITEMS);
  // Saved because the clearing below wipes cbSize along with the rest.
  const DWORD size = info->cbSize;
  std::memset(info, 0, sizeof *info);
  info->cbSize = size;
  info->DriverType = type;
  wcsncpy(info->Description, L"RAVN PCIe EtherCAT (simulated)", LINE_LEN - 1);
  info->DriverVersion = version;
  return TRUE;
}

BOOL WINAPI sim_destroy_driver_info_list(HDEVINFO h, PSP_DEVINFO_DATA, DWORD) {
  return set_of(h) ? TRUE : refuse(ERROR_INVALID_HANDLE);
}

BOOL WINAPI sim_destroy_device_info_list(HDEVINFO h) {
  std::lock_guard<std::mutex> lock(sets_mutex);
  auto *s = static_cast<device_set *>(h);
  // Erased by value before the delete, so a second destroy of the same handle is refused and frees
  // nothing twice.
  if (!sets.erase(s)) return refuse(ERROR_INVALID_HANDLE);
  delete s;
  return TRUE;
}

// ---- the device -----------------------------------------------------------------------

HANDLE WINAPI sim_create_file(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                              DWORD flags, HANDLE) {
  unsigned board = 0;
  const std::string dir = sim_dir();
  // swscanf only fetches the number; comparing with the rebuilt path rejects what the scan lets
  // through, such as "board01", "board+1" or another GUID.
  if (!path || swscanf(path, L"\\\\?\\ravnsim#board%u#", &board) != 1 ||
      device_path(board) != path || dir.empty() || board >= board_count_now()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The driver answers overlapped requests only.
  if (disposition != OPEN_EXISTING || !(flags & FILE_FLAG_OVERLAPPED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (card_has_ended(dir)) {
    SetLastError(ERROR_DEVICE_REMOVED);
    return INVALID_HANDLE_VALUE;
  }
  auto d = std::make_shared<device>();
  d->board = board;
  d->presence = std::make_shared<card_presence>();
  d->presence->dir = dir;
  std::string error;
  // Each step runs only if the one before worked, and any failure ends at the null handle below,
  // where dropping d unmaps what was mapped so far.
  d->files = board_files::open(dir, board, &error);
  d->irq = d->files ? map_irq_page(dir, board, &d->identity) : nullptr;
  // A real kernel object serves as the device handle, so its value differs from the process's
  // other open handles and ::CloseHandle can close it.
  HANDLE h = d->irq ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!h) {
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(devices_mutex);
  devices[h] = std::move(d);
  return h;
}

BOOL WINAPI sim_close_handle(HANDLE h) {
  std::shared_ptr<device> d;
  {
    std::lock_guard<std::mutex> lock(devices_mutex);
    auto it = devices.find(h);
    // Handles that are no device of ours, such as the caller's own events, go on to the system.
    if (it == devices.end()) return ::CloseHandle(h);
    d = std::move(it->second);
    // Out of the map first, so no new call can find the device while its requests are being
    // cancelled.
    devices.erase(it);
  }
  {
    // Closing the device ends its outstanding requests, as the real driver's cleanup does.
    std::lock_guard<std::mutex> lock(d->lock);
    d->cancel(nullptr);
  }
  // Closed last: while the handle is open, the system cannot give its value to a new device.
  return ::CloseHandle(h);
}

BOOL WINAPI sim_device_io_control(HANDLE h, DWORD code, LPVOID in, DWORD in_length, LPVOID out,
                                  DWORD out_length, LPDWORD returned, LPOVERLAPPED ov) {
  auto d = device_of(h);
  if (!d) return refuse(ERROR_INVALID_HANDLE);
  // Held for the whole control code. Even the interrupt wait returns at once with its request
  // pending, so a cancel is not kept out for the length of a wait.
  std::lock_guard<std::mutex> lock(d->lock);
  switch (code) {
    case IOCTL_RAVN_MAP_BAR:
      return map_bar(*d, in, in_length, out, out_length, returned, ov);
    case IOCTL_RAVN_UNMAP_BAR:
      return unmap_bar(*d, in, in_length, returned, ov);
    case IOCTL_RAVN_READ_REGISTER:
      return registers(*d, false, in, in_length, out, out_length, returned, ov);
    case IOCTL_RAVN_WRITE_REGISTER:
      // A register write also takes its data from the out buffer; in holds only the offset and
      // size.
      return registers(*d, true, in, in_length, out, out_length, returned, ov);
    case IOCTL_RAVN_WAIT_INTERRUPT:
      return wait_interrupt(*d, in, in_length, ov);
    default:
      return refuse(ERROR_INVALID_FUNCTION);
  }
}

BOOL WINAPI sim_read_file(HANDLE h, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED ov) {
  return transfer(h, false, buffer, length, read, ov);
}

BOOL WINAPI sim_write_file(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD written,
                           LPOVERLAPPED ov) {
  // The const_cast is harmless because transfer only reads the buffer when writing to the card.
  return transfer(h, true, const_cast<void *>(buffer), length, written, ov);
}

BOOL WINAPI sim_get_overlapped_result(HANDLE, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  if (!ov || !bytes) return refuse(ERROR_INVALID_PARAMETER);
  std::atomic_ref<ULONG_PTR> status(ov->Internal);
  // The status decides, not the event: an event set by something else just leads to another look.
  // Without an event the status is polled every millisecond.
  while (status.load(std::memory_order_acquire) == STATUS_WAITING) {
    if (!wait) return refuse(ERROR_IO_INCOMPLETE);
    if (ov->hEvent)
      WaitForSingleObject(ov->hEvent, INFINITE);
    else
      Sleep(1);
  }
  // The acquire pairs with the release in finish, which makes InternalHigh valid to read next.
  const ULONG_PTR result = status.load(std::memory_order_acquire);
  *bytes = static_cast<DWORD>(ov->InternalHigh);
  if (result == STATUS_OK) return TRUE;
  return refuse(result == STATUS_ABORTED ? ERROR_OPERATION_ABORTED
                : result == STATUS_GONE  ? ERROR_DEVICE_REMOVED
                                         : ERROR_GEN_FAILURE);
}

BOOL WINAPI sim_cancel_io_ex(HANDLE h, LPOVERLAPPED ov) {
  auto d = device_of(h);
  if (!d) return refuse(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(d->lock);
  // A null ov cancels every request of the device. Cancelled requests are already complete on
  // return; ERROR_NOT_FOUND means none was still waiting.
  return d->cancel(ov) ? TRUE : refuse(ERROR_NOT_FOUND);
}

}  // namespace ravnsim::win
