#include "ravnsim/simdir.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ravnsim {
namespace {

bool fail(std::string *error, const std::string &what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

bool write_text(const std::string &path, const std::string &text, std::string *error) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, "create " + tmp);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return fail(error, "write " + path);
  return true;
}

// Creates (or resizes) a file of exactly `size` bytes, zero-filled when new.
bool make_file(const std::string &path, size_t size, std::string *error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, "create " + path);
  bool ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok || fail(error, "size " + path);
}

void *map_file(const std::string &path, size_t *size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void *p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    *size = static_cast<size_t>(st.st_size);
    p = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

void copy_text(char *dst, size_t cap, const std::string &src) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, src.data(), std::min(src.size(), cap - 1));
}

long futex(uint32_t *word, int op, uint32_t val, const timespec *timeout) {
  return ::syscall(SYS_futex, word, op, val, timeout, nullptr, 0);
}

}  // namespace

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
    for (unsigned n = 0; n < SIM_BARS; ++n) {
      if (!make_file(board_path(dir, k, "bar" + std::to_string(n)), spec.bar_size[n], error))
        return false;
    }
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
    files->bar_[n] = static_cast<uint8_t *>(map_file(path, &files->size_[n]));
    if (!files->bar_[n]) {
      fail(error, "map " + path);
      return nullptr;
    }
  }
  size_t irq_size = 0;
  std::string irq = board_path(dir, board, "irq");
  files->irq_ = static_cast<irq_page *>(map_file(irq, &irq_size));
  if (!files->irq_ || irq_size < sizeof(irq_page)) {
    fail(error, "map " + irq);
    return nullptr;
  }
  return files;
}

board_files::~board_files() {
  for (unsigned n = 0; n < SIM_BARS; ++n)
    if (bar_[n]) ::munmap(bar_[n], size_[n]);
  if (irq_) ::munmap(irq_, sizeof(irq_page));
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

uint32_t board_files::irq_count(unsigned line) const {
  return std::atomic_ref<uint32_t>(irq_->seq[line]).load(std::memory_order_acquire);
}

bool raise_irq(const std::string &dir, unsigned board, unsigned line) {
  if (line >= RAVN_IRQ_LINES) return false;
  size_t size = 0;
  auto *page = static_cast<irq_page *>(map_file(board_path(dir, board, "irq"), &size));
  if (!page) return false;
  if (size >= sizeof(irq_page)) irq_raise(page, line);
  ::munmap(page, size);
  return size >= sizeof(irq_page);
}

void irq_raise(irq_page *page, unsigned line) {
  std::atomic_ref<uint32_t>(page->seq[line]).fetch_add(1, std::memory_order_acq_rel);
  // Shared futex (no PRIVATE flag): waiters of other processes map the same file.
  futex(&page->seq[line], FUTEX_WAKE, INT_MAX, nullptr);
}

bool irq_wait(irq_page *page, unsigned line, uint32_t *last_seen, uint64_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  uint32_t *word = &page->seq[line];
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint32_t now_seq = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
    if (now_seq != *last_seen) {
      *last_seen = now_seq;
      return true;
    }
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // EAGAIN (value moved), EINTR and time-outs all lead back to the check above.
    futex(word, FUTEX_WAIT, *last_seen, &ts);
  }
}

}  // namespace ravnsim
