/*
 * Emulates open, close, ioctl and mmap on the driver's device nodes with the files of a simulation
 * folder. An open checks the folder and stores an entry under a made-up number in a mutex-guarded
 * table; ioctl and mmap copy that entry out and work without the mutex, so a long interrupt wait
 * holds up no other call. Management entries answer driver and board queries, while board entries
 * serve interrupt waits, DMA copies and BAR mappings. Failures come back as -1 or MAP_FAILED with
 * errno set, as from the system calls.
 */
#include "ravnsim/driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "ravnsim/folder_lock.h"
#include "ravnsim/simdir.h"

namespace ravnsim {
namespace {

constexpr int FIRST_FD = 10000;

// Shared by the table entry and every copy a running call holds. The interrupt page is unmapped
// when the last of them goes, so closing a descriptor during a wait does not pull the page away
// from the waiter.
struct board_ref {
  std::string dir;
  unsigned index = 0;
  irq_page *irq = nullptr;
  // Device and inode identify the interrupt file itself, so a thread's last seen count carries
  // over when the same board is opened again.
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<int64_t> ended_checked_ms{0};  // steady ms of the last look for the card
  ~board_ref() {
    if (irq) ::munmap(irq, sizeof(irq_page));
  }
};

struct fd_entry {
  bool management = false;
  std::string dir;
  std::shared_ptr<board_ref> board;
};

std::mutex fds_mutex;
std::map<int, fd_entry> fds;
// Only counts up, so a closed number is not handed out again and a stale descriptor gets EBADF
// instead of another board.
int next_fd = FIRST_FD;

int set_errno(int e) {
  errno = e;
  return -1;
}

bool lookup(int fd, fd_entry *out) {
  std::lock_guard<std::mutex> lock(fds_mutex);
  auto it = fds.find(fd);
  if (it == fds.end()) return false;
  *out = it->second;
  return true;
}

int add_fd(fd_entry entry) {
  std::lock_guard<std::mutex> lock(fds_mutex);
  int fd = next_fd++;
  fds.emplace(fd, std::move(entry));
  return fd;
}

std::string sim_dir() {
  const char *dir = std::getenv("RAVN_SIM_DIR");
  return dir ? dir : "";
}

std::string read_name(const std::string &dir, unsigned k) {
  std::ifstream in(board_path(dir, k, "name"));
  std::string name;
  std::getline(in, name);
  return name;
}

std::shared_ptr<board_ref> open_board(const std::string &dir, unsigned k) {
  int fd = ::open(board_path(dir, k, "irq").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto ref = std::make_shared<board_ref>();
  struct stat st {};
  void *page = MAP_FAILED;
  // The size check comes before mapping because touching a mapped page beyond the end of the file
  // raises SIGBUS.
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(irq_page))
    page = ::mmap(nullptr, sizeof(irq_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) return nullptr;
  ref->dir = dir;
  ref->index = k;
  ref->irq = static_cast<irq_page *>(page);
  ref->dev = st.st_dev;
  ref->ino = st.st_ino;
  return ref;
}

int file_size(const std::string &path, size_t *size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  *size = static_cast<size_t>(st.st_size);
  return 0;
}

int do_driver_info(const fd_entry &e, driver_info_req *rec) {
  std::string version;
  unsigned count = 0;
  if (!read_driver(e.dir, &version, &count)) return set_errno(EIO);
  std::memset(rec, 0, sizeof *rec);
  std::snprintf(rec->driver_version, sizeof rec->driver_version, "%s", version.c_str());
  rec->board_count = count;
  return 0;
}

int do_board_lookup(const fd_entry &e, board_lookup_req *rec) {
  // One byte longer than the field, so the text is terminated even when the caller fills the whole
  // key.
  char key[RAVN_BOARD_KEY_LEN + 1] = {};
  std::memcpy(key, rec->key, RAVN_BOARD_KEY_LEN);
  int index = -1, used = 0;
  // %n records how many characters were read, and the key must end there: "ID0" gives index 0 with
  // used 3, while "ID0x" is refused because key[3] is not the terminator. "ID-1" parses but fails
  // the sign check.
  if (std::sscanf(key, "ID%d%n", &index, &used) != 1 || key[used] != '\0' || index < 0)
    return set_errno(EINVAL);
  std::string version;
  unsigned count = 0;
  if (!read_driver(e.dir, &version, &count)) return set_errno(EIO);
  if (static_cast<unsigned>(index) >= count) return set_errno(ENODEV);
  std::string name = read_name(e.dir, static_cast<unsigned>(index));
  if (name.empty()) return set_errno(ENODEV);
  // The kernel driver copies at most the field's size; a long name arrives unterminated.
  std::memset(rec->name, 0, sizeof rec->name);
  std::memcpy(rec->name, name.data(), std::min(name.size(), sizeof rec->name));
  for (unsigned n = 0; n < RAVN_BAR_COUNT; ++n) {
    size_t size = 0;
    // A BAR without a file, or one beyond the simulated ones, is reported with size 0 and does not
    // fail the lookup.
    rec->bar_size[n] = 0;
    if (n < SIM_BARS &&
        file_size(board_path(e.dir, static_cast<unsigned>(index), "bar" + std::to_string(n)),
                  &size) == 0)
      rec->bar_size[n] = static_cast<uint32_t>(size);
  }
  return 0;
}

// A folder whose card has ended answers no mailbox: every wait would run into
// its time-out. The open fails at once instead, and the process is told why
// once.
bool card_has_ended(const std::string &dir) {
  const pid_t pid = folder_card_ended(dir);
  if (pid == 0) return false;
  // One flag for the whole process, whatever the folder; the exchange lets just one of several
  // racing threads print.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) std::fprintf(stderr, "%s\n", card_ended_text(dir, pid).c_str());
  return true;
}

// How often a waiting board looks whether its card has ended.
constexpr uint64_t kEndedCheckMs = 100;

// A raise and a time-out both return 0 and differ only in timed_out; -1 is kept for a bad line
// number and for a card that has ended.
int do_wait_irq(const fd_entry &e, irq_wait_req *rec) {
  if (rec->irq >= RAVN_IRQ_LINES) return set_errno(EINVAL);
  // Last value seen per thread, board and line: a raise between two waits of one thread
  // is not lost, and a first wait waits for the next raise.
  thread_local std::map<std::tuple<dev_t, ino_t, unsigned>, uint32_t> last_seen;
  board_ref &b = *e.board;
  auto key = std::make_tuple(b.dev, b.ino, unsigned{rec->irq});
  auto it = last_seen.find(key);
  if (it == last_seen.end()) {
    // Other processes change the counter through the shared mapping, hence the atomic load on a
    // plain word.
    uint32_t now = std::atomic_ref<uint32_t>(b.irq->seq[rec->irq]).load(std::memory_order_acquire);
    it = last_seen.emplace(key, now).first;
  }
  // In slices, so that a card ending meanwhile fails the wait at once, as a
  // removed device's driver does, instead of after its whole time-out.
  for (uint64_t left = rec->timeout_ms;;) {
    // Looked at once a slice, not once a cycle: the cycle's waits come a thousand a second.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    // The time stamp is shared by the threads waiting through this open, so together they look
    // about once per interval. Two threads passing the test at once merely look twice, which is
    // why relaxed order is enough.
    if (now_ms - b.ended_checked_ms.load(std::memory_order_relaxed) >= static_cast<int64_t>(kEndedCheckMs)) {
      b.ended_checked_ms.store(now_ms, std::memory_order_relaxed);
      if (card_has_ended(b.dir)) return set_errno(ENODEV);
    }
    // A time-out of 250 ms waits 100, 100 and 50. A time-out of 0 still makes one pass with an
    // empty slice, so a raise that already happened is reported.
    const uint64_t slice = std::min<uint64_t>(left, kEndedCheckMs);
    // Updates the count stored for this thread in place, so the thread's next wait starts from the
    // raise reported here.
    if (irq_wait(b.irq, rec->irq, &it->second, slice)) {
      rec->timed_out = 0;
      return 0;
    }
    left -= slice;
    if (left == 0) break;
  }
  rec->timed_out = 1;
  return 0;
}

int do_dma_copy(const fd_entry &e, const dma_copy_req *rec) {
  std::string path = board_path(e.board->dir, e.board->index, "bar2");
  size_t size = 0;
  if (file_size(path, &size) != 0) return set_errno(EIO);
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With a BAR of 4194304 bytes, offset 4194300 leaves 4, so a length of 8 is
  // refused.
  if (rec->card_offset > size || rec->length > size - rec->card_offset ||
      rec->direction > RAVN_DMA_HOST_TO_CARD || rec->buffer == 0)
    return set_errno(EINVAL);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return set_errno(EIO);
  auto *buf = reinterpret_cast<void *>(static_cast<uintptr_t>(rec->buffer));
  auto off = static_cast<off_t>(rec->card_offset);
  // Going through the file keeps the copy coherent with the shared mappings of the BAR. A bad
  // buffer address makes the system call fail, which becomes EIO below instead of a crash.
  ssize_t n = rec->direction == RAVN_DMA_CARD_TO_HOST ? ::pread(fd, buf, rec->length, off)
                                                      : ::pwrite(fd, buf, rec->length, off);
  ::close(fd);
  return n == static_cast<ssize_t>(rec->length) ? 0 : set_errno(EIO);
}

}  // namespace

int drv_open(const char *path, int /*flags*/) {
  if (path == nullptr) return set_errno(EFAULT);
  // Read again at each open and kept in the entry, so changing the variable later affects new
  // opens but not descriptors already handed out.
  std::string dir = sim_dir();
  std::string version;
  unsigned count = 0;
  if (dir.empty() || !read_driver(dir, &version, &count)) return set_errno(ENOENT);
  // Comes before the path is examined, so the management node and the board nodes are refused
  // alike.
  if (card_has_ended(dir)) return set_errno(ENODEV);
  if (std::strcmp(path, RAVN_MANAGEMENT_NODE) == 0) {
    fd_entry e;
    e.management = true;
    e.dir = dir;
    return add_fd(std::move(e));
  }
  const size_t prefix = std::strlen(RAVN_DEVICE_DIR);
  if (std::strncmp(path, RAVN_DEVICE_DIR, prefix) != 0) return set_errno(ENOENT);
  for (unsigned k = 0; k < count; ++k) {
    if (read_name(dir, k) != path + prefix) continue;
    auto board = open_board(dir, k);
    if (!board) return set_errno(EIO);
    fd_entry e;
    e.dir = dir;
    e.board = std::move(board);
    return add_fd(std::move(e));
  }
  return set_errno(ENOENT);
}

int drv_close(int fd) {
  std::lock_guard<std::mutex> lock(fds_mutex);
  // Only the table entry goes; BAR mappings made through the descriptor stay until drv_munmap, as
  // with real files.
  return fds.erase(fd) ? 0 : set_errno(EBADF);
}

int drv_ioctl(int fd, unsigned long request, void *arg) {
  fd_entry e;
  if (!lookup(fd, &e)) return set_errno(EBADF);
  if (arg == nullptr) return set_errno(EFAULT);
  if (e.management) {
    switch (request) {
      case IOCTL_DRIVER_INFO: return do_driver_info(e, static_cast<driver_info_req *>(arg));
      case IOCTL_BOARD_LOOKUP: return do_board_lookup(e, static_cast<board_lookup_req *>(arg));
      default: return set_errno(ENOTTY);
    }
  }
  switch (request) {
    case IOCTL_WAIT_IRQ: return do_wait_irq(e, static_cast<irq_wait_req *>(arg));
    case IOCTL_CTRL_COPY: return do_dma_copy(e, static_cast<const dma_copy_req *>(arg));
    case IOCTL_CDMA_INFO: std::memset(arg, 0, sizeof(dma_info_req)); return 0;
    default: return set_errno(ENOTTY);
  }
}

void *drv_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  fd_entry e;
  if (!lookup(fd, &e) || !e.board) {
    // A failed lookup leaves the entry at its defaults, so an unknown number gives EBADF and a
    // management descriptor, which has no BARs, gives ENODEV.
    errno = e.management ? ENODEV : EBADF;
    return MAP_FAILED;
  }
  // The offset selects a BAR and is no position inside it: 0 is BAR 0, one stride is BAR 1, two
  // strides BAR 2. Offsets between strides are refused, and the mapping below starts at the file's
  // beginning.
  if (offset < 0 || offset % RAVN_BAR_MMAP_STRIDE != 0 ||
      offset / RAVN_BAR_MMAP_STRIDE >= SIM_BARS || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  unsigned n = static_cast<unsigned>(offset / RAVN_BAR_MMAP_STRIDE);
  std::string path = board_path(e.board->dir, e.board->index, "bar" + std::to_string(n));
  int real = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (real < 0) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  struct stat st {};
  void *p = MAP_FAILED;
  // A length beyond the file is refused here, since mmap itself would accept it and the first
  // access past the end would fault.
  if (::fstat(real, &st) != 0 || length > static_cast<size_t>(st.st_size))
    errno = EINVAL;
  else
    p = ::mmap(addr, length, prot, flags, real, 0);
  // Closing may overwrite errno, so the reason for a failed mapping is carried across it.
  int saved = errno;
  ::close(real);
  errno = saved;
  return p;
}

// The addresses come from a real mmap, so no bookkeeping has to be undone.
int drv_munmap(void *addr, size_t length) { return ::munmap(addr, length); }

}  // namespace ravnsim
