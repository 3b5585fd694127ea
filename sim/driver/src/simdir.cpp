// The simulated board directory on Linux: files written and mapped with POSIX calls,
// interrupt lines as shared futexes. The portable half is simdir_common.cpp.
#include "ravnsim/simdir.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "simdir_files.h"

namespace ravnsim {
namespace {

// Maps a board's BAR files and its interrupt page as shared memory, so that the card side and the
// host side can work on the same bytes from different processes. The files must exist with a size
// above zero before a board is opened; write_text and make_file produce them. An interrupt line is
// a counter in the shared page: irq_raise increments it and wakes the sleepers, and irq_wait
// compares it with the value its caller last saw. A raise that comes before the wait is therefore
// still noticed.
bool fail(std::string *error, const std::string &what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

void *map_file(const std::string &path, size_t *size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void *p = MAP_FAILED;
  // mmap refuses a length of zero, so an empty file ends as nullptr, just like one that cannot be
  // opened.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    *size = static_cast<size_t>(st.st_size);
    p = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

long futex(uint32_t *word, int op, uint32_t val, const timespec *timeout) {
  return ::syscall(SYS_futex, word, op, val, timeout, nullptr, 0);
}

}  // namespace

namespace files {

bool write_text(const std::string &path, const std::string &text, std::string *error) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, "create " + tmp);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The rename happens only after the whole text was written. A short write counts as failure and
  // leaves the old file in place.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return fail(error, "write " + path);
  return true;
}

bool make_file(const std::string &path, size_t size, std::string *error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error, "create " + path);
  // Growing a file fills it with zeros but keeps what it already held, so it is cut to nothing
  // first.
  bool ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok || fail(error, "size " + path);
}

}  // namespace files

std::unique_ptr<board_files> board_files::open(const std::string &dir, unsigned board,
                                               std::string *error) {
  std::unique_ptr<board_files> files(new board_files);
  for (unsigned n = 0; n < SIM_BARS; ++n) {
    std::string path = board_path(dir, board, "bar" + std::to_string(n));
    files->bar_[n] = static_cast<uint8_t *>(map_file(path, &files->size_[n]));
    // Leaving early destroys files, whose destructor unmaps the BARs mapped up to here.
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

bool raise_irq(const std::string &dir, unsigned board, unsigned line) {
  if (line >= RAVN_IRQ_LINES) return false;
  size_t size = 0;
  auto *page = static_cast<irq_page *>(map_file(board_path(dir, board, "irq"), &size));
  if (!page) return false;
  // Touching a page beyond the end of the file would raise SIGBUS, so a file too short for the
  // structure is left alone and reported as false.
  if (size >= sizeof(irq_page)) irq_raise(page, line);
  ::munmap(page, size);
  return size >= sizeof(irq_page);
}

void irq_raise(irq_page *page, unsigned line) {
  // The counter has to move before the wake: a woken waiter looks at it again and would go back to
  // sleep if it still held the old value.
  std::atomic_ref<uint32_t>(page->seq[line]).fetch_add(1, std::memory_order_acq_rel);
  // Shared futex (no PRIVATE flag): waiters of other processes map the same file.
  futex(&page->seq[line], FUTEX_WAKE, INT_MAX, nullptr);
}

// The caller owns last_seen, so each waiter has its own view and none uses up a raise for another.
// Several raises between two waits are reported as one. The line must be below RAVN_IRQ_LINES; it
// is not checked here.
bool irq_wait(irq_page *page, unsigned line, uint32_t *last_seen, uint64_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  uint32_t *word = &page->seq[line];
  // Longer than anyone waits, and short enough that the deadline stays within the clock.
  constexpr uint64_t LONGEST_WAIT_MS = uint64_t{1} << 40;  // about 35 years
  // 2^40 ms are about 1.1e18 ns, while a signed 64-bit count of nanoseconds ends near 9.2e18.
  const auto deadline =
      clock::now() + std::chrono::milliseconds(std::min(timeout_ms, LONGEST_WAIT_MS));
  for (;;) {
    uint32_t now_seq = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
    if (now_seq != *last_seen) {
      *last_seen = now_seq;
      return true;
    }
    auto left = deadline - clock::now();
    // Tested after the counter, so a time-out of 0 still reports a raise that is already there.
    if (left <= clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // FUTEX_WAIT takes a relative time, so the rest is worked out anew in each round: 1500 ms left
    // become 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // EAGAIN (value moved), EINTR and time-outs all lead back to the check above.
    futex(word, FUTEX_WAIT, *last_seen, &ts);
  }
}

}  // namespace ravnsim
