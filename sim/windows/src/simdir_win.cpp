// The simulated board directory (ravnsim/simdir.h) on Win32: the same files as on Linux,
// mapped as file views; interrupt wake-ups through named events. The portable half is
// sim/driver/src/simdir_common.cpp.
#include <windows.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "ravnsim/simdir.h"
#include "simdir_files.h"
#include "win_irq.h"

namespace ravnsim {
namespace {

std::wstring wide(const std::string &s) {
  // MultiByteToWideChar fails for a length of 0, so the empty string is answered here.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Returns false in every case, so a caller can report and leave in one statement. A null error
// drops the text.
bool fail(std::string *error, const std::string &what) {
  if (error) *error = what + ": Win32 error " + std::to_string(GetLastError());
  return false;
}

// Interrupt pages mapped by board_files, with the identity that names their events.
std::mutex pages_mutex;
// Lets irq_raise, which is given only a page, find the event names. board_files::open adds an
// entry and the destructor removes it.
std::map<const irq_page *, std::wstring> page_identity;

std::wstring identity_of(const irq_page *page) {
  std::lock_guard<std::mutex> lock(pages_mutex);
  auto it = page_identity.find(page);
  return it == page_identity.end() ? std::wstring() : it->second;
}

}  // namespace

namespace files {

bool write_text(const std::string &path, const std::string &text, std::string *error) {
  // Written beside the target and then moved over it, so a reader finds either the old text or the
  // whole new one.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail(error, "write " + tmp);
  }
  // The stream is closed by the end of its block; the move must not come while it is still open.
  if (!MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(error, "rename " + path);
  return true;
}

bool make_file(const std::string &path, size_t size, std::string *error) {
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail(error, "create " + path);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // Moving the pointer and setting the end there gives the emptied file its length without writing
  // data.
  bool ok = SetFilePointerEx(f, end, nullptr, FILE_BEGIN) && SetEndOfFile(f);
  CloseHandle(f);
  return ok || fail(error, "size " + path);
}

}  // namespace files

namespace win {

// Returns null on any failure and sets size only on success. The caller owns the view and ends it
// with unmap_file.
void *map_file(const std::string &path, size_t *size, std::wstring *identity) {
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  void *view = nullptr;
  LARGE_INTEGER length{};
  // An empty file cannot be mapped, so it counts as a failure.
  if (GetFileSizeEx(f, &length) && length.QuadPart > 0) {
    BY_HANDLE_FILE_INFORMATION info{};
    // Volume serial and file index identify the file itself, so processes that reach it by
    // different paths still agree on the event names.
    if (identity && GetFileInformationByHandle(f, &info)) {
      wchar_t text[64];
      swprintf(text, 64, L"Local\\ravnsim-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
               info.nFileIndexHigh, info.nFileIndexLow);
      *identity = text;
    }
    HANDLE mapping = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping) {
      view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
      CloseHandle(mapping);  // the view keeps the mapping
    }
    if (view) *size = static_cast<size_t>(length.QuadPart);
  }
  // The view outlives this handle too, so nothing but the view has to be kept.
  CloseHandle(f);
  return view;
}

void unmap_file(void *view) {
  if (view) UnmapViewOfFile(view);
}

irq_page *map_irq_page(const std::string &dir, unsigned board, std::wstring *identity) {
  size_t size = 0;
  void *view = map_file(board_path(dir, board, "irq"), &size, identity);
  // A file shorter than the page is refused, since reading a sequence word could run past its end.
  if (view && size < sizeof(irq_page)) {
    unmap_file(view);
    return nullptr;
  }
  return static_cast<irq_page *>(view);
}

std::wstring irq_event_name(const std::wstring &identity, unsigned line, uint32_t generation) {
  return identity + L"-l" + std::to_wstring(line) + L"-g" + std::to_wstring(generation);
}

uint32_t irq_sequence(const irq_page *page, unsigned line) {
  // atomic_ref needs a non-const object, hence the cast; the word is only loaded.
  return std::atomic_ref<uint32_t>(const_cast<irq_page *>(page)->seq[line])
      .load(std::memory_order_acquire);
}

void irq_raise_named(irq_page *page, const std::wstring &identity, unsigned line) {
  // The word moves before the event is opened. Going from 7 to 8 sets the event for 7, the one
  // waiters on 7 hold. In the other order a waiter could create its event after the open, still
  // read 7, and miss the interrupt.
  const uint32_t left = std::atomic_ref<uint32_t>(page->seq[line])
                            .fetch_add(1, std::memory_order_acq_rel);
  // No event means nobody waits on that generation.
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, irq_event_name(identity, line, left).c_str());
  if (h) {
    SetEvent(h);
    CloseHandle(h);
  }
}

std::string sim_dir() {
  char buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("RAVN_SIM_DIR", buffer, sizeof buffer);
  // An unset, empty or overlong value gives an empty string, which callers treat as no folder.
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

}  // namespace win

std::unique_ptr<board_files> board_files::open(const std::string &dir, unsigned board,
                                               std::string *error) {
  std::unique_ptr<board_files> files(new board_files);
  for (unsigned n = 0; n < SIM_BARS; ++n) {
    std::string path = board_path(dir, board, "bar" + std::to_string(n));
    files->bar_[n] = static_cast<uint8_t *>(win::map_file(path, &files->size_[n]));
    // Returning null drops files, whose destructor unmaps the BARs mapped so far.
    if (!files->bar_[n]) {
      fail(error, "map " + path);
      return nullptr;
    }
  }
  std::wstring identity;
  files->irq_ = win::map_irq_page(dir, board, &identity);
  if (!files->irq_) {
    fail(error, "map " + board_path(dir, board, "irq"));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(pages_mutex);
  page_identity[files->irq_] = identity;
  return files;
}

board_files::~board_files() {
  for (unsigned n = 0; n < SIM_BARS; ++n) win::unmap_file(bar_[n]);
  if (irq_) {
    {
      // Erased before the unmapping: once the address is free, another page may be mapped there
      // and registered under it.
      std::lock_guard<std::mutex> lock(pages_mutex);
      page_identity.erase(irq_);
    }
    win::unmap_file(irq_);
  }
}

// Maps the page for this one interrupt, so the caller needs no open board; the identity comes
// fresh from the file.
bool raise_irq(const std::string &dir, unsigned board, unsigned line) {
  if (line >= RAVN_IRQ_LINES) return false;
  std::wstring identity;
  irq_page *page = win::map_irq_page(dir, board, &identity);
  if (!page) return false;
  win::irq_raise_named(page, identity, line);
  win::unmap_file(page);
  return true;
}

// Meant for a page from board_files, whose identity is on record. A null page or a line out of
// range is ignored.
void irq_raise(irq_page *page, unsigned line) {
  if (page == nullptr || line >= RAVN_IRQ_LINES) return;
  win::irq_raise_named(page, identity_of(page), line);
}

}  // namespace ravnsim
