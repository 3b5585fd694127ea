// The simulated board directory (ravnsim/simdir.h) on Win32: the same files as on Linux,
// mapped as file views; interrupt wake-ups through named events.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "ravnsim/simdir.h"
#include "win_irq.h"

namespace ravnsim {
namespace {

std::wstring wide(const std::string &s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool fail(std::string *error, const std::string &what) {
  if (error) *error = what + ": Win32 error " + std::to_string(GetLastError());
  return false;
}

bool write_text(const std::string &path, const std::string &text, std::string *error) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail(error, "write " + tmp);
  }
  if (!MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(error, "rename " + path);
  return true;
}

// Creates (or empties and resizes) a file of exactly `size` zero bytes.
bool make_file(const std::string &path, size_t size, std::string *error) {
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail(error, "create " + path);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  bool ok = SetFilePointerEx(f, end, nullptr, FILE_BEGIN) && SetEndOfFile(f);
  CloseHandle(f);
  return ok || fail(error, "size " + path);
}

void copy_text(char *dst, size_t cap, const std::string &src) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, src.data(), std::min(src.size(), cap - 1));
}

// Interrupt pages mapped by board_files, with the identity that names their events.
std::mutex pages_mutex;
std::map<const irq_page *, std::wstring> page_identity;

std::wstring identity_of(const irq_page *page) {
  std::lock_guard<std::mutex> lock(pages_mutex);
  auto it = page_identity.find(page);
  return it == page_identity.end() ? std::wstring() : it->second;
}

}  // namespace

namespace win {

void *map_file(const std::string &path, size_t *size, std::wstring *identity) {
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  void *view = nullptr;
  LARGE_INTEGER length{};
  if (GetFileSizeEx(f, &length) && length.QuadPart > 0) {
    BY_HANDLE_FILE_INFORMATION info{};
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
  CloseHandle(f);
  return view;
}

void unmap_file(void *view) {
  if (view) UnmapViewOfFile(view);
}

irq_page *map_irq_page(const std::string &dir, unsigned board, std::wstring *identity) {
  size_t size = 0;
  void *view = map_file(board_path(dir, board, "irq"), &size, identity);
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
  return std::atomic_ref<uint32_t>(const_cast<irq_page *>(page)->seq[line])
      .load(std::memory_order_acquire);
}

void irq_raise_named(irq_page *page, const std::wstring &identity, unsigned line) {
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
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

}  // namespace win

std::string driver_path(const std::string &dir) { return dir + "/driver"; }

std::string board_path(const std::string &dir, unsigned board, const std::string &suffix) {
  return dir + "/board" + std::to_string(board) + "." + suffix;
}

bool create_boards(const std::string &dir, const std::vector<board_spec> &boards,
                   const std::string &driver_version, std::string *error) {
  for (unsigned k = 0; k < boards.size(); ++k) {
    const board_spec &spec = boards[k];
    std::string node = spec.node_name.empty() ? "ravnbus" + std::to_string(k) : spec.node_name;
    if (!write_text(board_path(dir, k, "name"), node, error)) return false;
    for (unsigned n = 0; n < SIM_BARS; ++n)
      if (!make_file(board_path(dir, k, "bar" + std::to_string(n)), spec.bar_size[n], error))
        return false;
    if (!make_file(board_path(dir, k, "irq"), SIM_IRQ_PAGE_SIZE, error)) return false;

    auto files = board_files::open(dir, k, error);
    if (!files) return false;
    if (files->bar_size(1) >= BAR1_ROTARY_SWITCH + 4) {
      files->write_bar1(BAR1_FPGA_VERSION, spec.fpga_version);
      files->set_alias(spec.alias);
    }
    if (files->bar_size(2) >= sizeof(bar2_config)) {
      bar2_config *cfg = files->config();
      copy_text(cfg->version, sizeof cfg->version, spec.fw_version);
      copy_text(cfg->name, sizeof cfg->name, spec.card_name);
      copy_text(cfg->serial, sizeof cfg->serial, spec.serial);
      cfg->channel_count = spec.channel_count;
      files->set_ready(spec.ready);
    }
  }
  return write_text(driver_path(dir), driver_version + "\n" + std::to_string(boards.size()) + "\n",
                    error);
}

bool read_driver(const std::string &dir, std::string *version, unsigned *board_count) {
  std::ifstream in(driver_path(dir));
  std::string v;
  long count = -1;
  if (!std::getline(in, v) || !(in >> count) || count < 0 || count > 4096) return false;
  *version = v;
  *board_count = static_cast<unsigned>(count);
  return true;
}

std::unique_ptr<board_files> board_files::open(const std::string &dir, unsigned board,
                                               std::string *error) {
  std::unique_ptr<board_files> files(new board_files);
  for (unsigned n = 0; n < SIM_BARS; ++n) {
    std::string path = board_path(dir, board, "bar" + std::to_string(n));
    files->bar_[n] = static_cast<uint8_t *>(win::map_file(path, &files->size_[n]));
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
      std::lock_guard<std::mutex> lock(pages_mutex);
      page_identity.erase(irq_);
    }
    win::unmap_file(irq_);
  }
}

void board_files::write_bar1(uint32_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar_[1] + offset))
      .store(value, std::memory_order_release);
}

uint32_t board_files::read_bar1(uint32_t offset) const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar_[1] + offset))
      .load(std::memory_order_acquire);
}

void board_files::set_alias(uint32_t alias) {
  write_bar1(BAR1_ROTARY_SWITCH, ~alias & BAR1_ROTARY_MASK);
}

void board_files::set_ready(bool ready) {
  std::atomic_ref<uint32_t>(config()->magic)
      .store(ready ? BAR_CONFIG_DONE_MAGIC : 0, std::memory_order_release);
}

void board_files::raise_irq(unsigned line) { irq_raise(irq_, line); }

uint32_t board_files::irq_count(unsigned line) const { return win::irq_sequence(irq_, line); }

bool raise_irq(const std::string &dir, unsigned board, unsigned line) {
  if (line >= RAVN_IRQ_LINES) return false;
  std::wstring identity;
  irq_page *page = win::map_irq_page(dir, board, &identity);
  if (!page) return false;
  win::irq_raise_named(page, identity, line);
  win::unmap_file(page);
  return true;
}

void irq_raise(irq_page *page, unsigned line) {
  if (page == nullptr || line >= RAVN_IRQ_LINES) return;
  win::irq_raise_named(page, identity_of(page), line);
}

}  // namespace ravnsim
