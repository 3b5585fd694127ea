// The simulated R5 core. Every word of the control block the host also
// touches goes through an atomic_ref: a frame and its length are written
// before the producer moves (release), the host's counters read with acquire.
#include "ravnsim/r5/r5.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "ravn/master/r5_shm.h"

namespace ravnsim::r5 {

namespace {

// The counter moves every 50 µs. The thread runs at a FIFO priority, which
// has no timer slack: at 10 µs it took half a CPU of a two-core host under a
// sanitizer, starving the very host it stands beside.
constexpr long kTickPeriodNs = 50'000;
// A wake-up further ahead than this is taken as stale or garbage: the frame
// goes at once rather than stalling the rings (twice the longest cycle).
constexpr uint32_t kHoldLimitTicks = 10'000 * ECAT_R5_TICKS_PER_US;

constexpr struct {
  uint32_t producer;
  uint32_t first_block;
} kRings[] = {{ECAT_R5_W_TX0_PRODUCER, ECAT_R5_BLOCK_TX0}, {ECAT_R5_W_TX1_PRODUCER, ECAT_R5_BLOCK_TX1}};

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::atomic_ref<uint32_t> word_at(uint8_t *base, uint32_t byte) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(base + byte));
}
uint8_t *block(uint8_t *shm, uint32_t index) { return shm + static_cast<size_t>(index) * ECAT_R5_BLOCK_SIZE; }

// The window's futex words, shared with the host's process: no private flag.
void futex_wait(uint8_t *shm, uint32_t index, uint32_t seen, long timeout_ns) {
  const timespec limit{0, timeout_ns};
  syscall(SYS_futex, shm + index * 4, FUTEX_WAIT, seen, &limit, nullptr, 0);
}
void add(uint8_t *shm, uint32_t index, int32_t amount) {
  word_at(shm, index * 4).fetch_add(static_cast<uint32_t>(amount), std::memory_order_acq_rel);
}
void futex_raise(uint8_t *shm, uint32_t index) {
  word_at(shm, index * 4).fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, shm + index * 4, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void fail(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text + ": " + std::strerror(errno);
}

}  // namespace

std::unique_ptr<core> core::create(const options &opt, std::string *error) {
  int fd = open(opt.mem.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(opt.mem.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fail(error, "cannot open " + opt.mem.string());
    return nullptr;
  }
  // One core per file, before anything in it changes: a second would take
  // the first one's frames. The lock goes with the process; the descriptor
  // stays open with the core, as closing any would let it go.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = ECAT_R5_LOCK_CORE;
  lock.l_len = 1;
  if (fcntl(fd, F_SETLK, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
    lock.l_pid = 0;
    fcntl(fd, F_GETLK, &lock);
    if (error != nullptr)
      *error = opt.mem.string() + " is served by the core of process " + std::to_string(lock.l_pid);
    close(fd);
    return nullptr;
  }
  // A mapping past the end of the file dies with SIGBUS: size it before any
  // driver maps it. Sparse, so it costs only the pages written.
  struct stat st {};
  if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < ECAT_R5_MEM_FILE_SIZE &&
                              ftruncate(fd, static_cast<off_t>(ECAT_R5_MEM_FILE_SIZE)) != 0)) {
    fail(error, "cannot size " + opt.mem.string());
    close(fd);
    return nullptr;
  }
  void *shm = mmap(nullptr, ECAT_R5_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ECAT_R5_SHM_PHYS);
  void *timer = mmap(nullptr, ECAT_R5_TIMER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ECAT_R5_TIMER_PHYS);
  if (shm == MAP_FAILED || timer == MAP_FAILED) {
    fail(error, "cannot map " + opt.mem.string());
    close(fd);
    if (shm != MAP_FAILED) munmap(shm, ECAT_R5_SHM_SIZE);
    if (timer != MAP_FAILED) munmap(timer, ECAT_R5_TIMER_SIZE);
    return nullptr;
  }
  std::unique_ptr<core> c(new core(opt));
  c->fd_ = fd;
  c->created_ = created;
  c->shm_ = static_cast<uint8_t *>(shm);
  c->timer_ = static_cast<uint8_t *>(timer);
  // A file left from an earlier run: no stale command or frames.
  for (uint32_t w = 0; w < ECAT_R5_BLOCK_SIZE / 4; ++w) word_at(c->shm_, w * 4).store(0, std::memory_order_release);
  word_at(c->timer_, ECAT_R5_TIMER_COMPARE).store(0, std::memory_order_release);
  c->origin_ns_ = monotonic_ns();
  c->tick();
  return c;
}

core::core(const options &opt) : opt_(opt) {}

core::~core() {
  stop();
  if (shm_ != nullptr) munmap(shm_, ECAT_R5_SHM_SIZE);
  if (timer_ != nullptr) munmap(timer_, ECAT_R5_TIMER_SIZE);
  if (fd_ >= 0) close(fd_);
}

void core::set_link(link *l) { link_.store(l, std::memory_order_release); }

void core::start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] {
    run();
    // The thread's teardown (the C library's, a sanitizer's allocator lock)
    // may spin, yielding, on a lock a lower-priority thread on its CPU holds:
    // at a FIFO priority that never ends, so it ends at the default policy.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  });
  // The counter the host's clock reads moves only while this thread runs: a
  // real core is never preempted by the host's load. Refused (no privilege),
  // it keeps the default policy.
  if (opt_.priority > 0) {
    sched_param param{};
    param.sched_priority = opt_.priority;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
  }
}

void core::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void core::pause(bool paused) { paused_.store(paused, std::memory_order_release); }

uint64_t core::ticks() const {
  return opt_.counter_start + (monotonic_ns() - origin_ns_) * ECAT_R5_TICKS_PER_US / 1000;
}

uint64_t core::time_ns() const { return ticks() * 1000 / ECAT_R5_TICKS_PER_US; }

uint32_t core::counter() const { return word_at(timer_, ECAT_R5_TIMER_COUNTER).load(std::memory_order_acquire); }

uint32_t core::word(uint32_t index) const { return word_at(shm_, index * 4).load(std::memory_order_acquire); }

void core::set_statistics(uint32_t word133, uint32_t word135) {
  word_at(shm_, ECAT_R5_W_STAT_ERRORS * 4).store(word133, std::memory_order_release);
  word_at(shm_, ECAT_R5_W_STAT_TX_DROPPED * 4).store(word135, std::memory_order_release);
}

void core::set_link_state(uint32_t state) {
  // The core thread reads it at the next reset.
  std::atomic_ref<uint32_t>(opt_.link_state).store(state, std::memory_order_relaxed);
  word_at(shm_, ECAT_R5_W_LINK * 4).store(state, std::memory_order_release);
}

counts core::stats() const {
  std::lock_guard<std::mutex> g(lock_);
  return counts_;
}

bool core::start_capture(const std::filesystem::path &path, std::string *error) {
  std::lock_guard<std::mutex> g(lock_);
  return capture_.open(path, error);
}

void core::stop_capture() {
  std::lock_guard<std::mutex> g(lock_);
  capture_.close();
}

void core::record(const uint8_t *frame, size_t length, uint64_t time_ns) {
  std::lock_guard<std::mutex> g(lock_);
  if (capture_.is_open()) capture_.write(frame, length, time_ns);
}

void core::run() {
  while (!stop_.load()) {
    // Read before the rings: a frame queued after the pump changes it, and
    // the wait returns at once.
    const uint32_t queued = word(ECAT_R5_W_TX_WAKE);
    tick();
    serve_command();
    if (!paused_.load(std::memory_order_acquire)) pump();
    futex_wait(shm_, ECAT_R5_W_TX_WAKE, queued, kTickPeriodNs);
  }
}

uint64_t core::tick() {
  const uint64_t now = ticks();
  word_at(timer_, ECAT_R5_TIMER_COUNTER).store(static_cast<uint32_t>(now), std::memory_order_release);
  return now;
}

bool core::must_hold(uint64_t *due) {
  const uint64_t now = tick();
  if (opt_.match != match_answer::new_mode) return false;
  const auto ahead = static_cast<int32_t>(word(ECAT_R5_W_WAKEUP) - static_cast<uint32_t>(now));
  if (ahead <= 0 || static_cast<uint32_t>(ahead) > kHoldLimitTicks) return false;
  *due = now + static_cast<uint32_t>(ahead);
  return true;
}

bool core::hold(uint64_t due) {
  // The counter keeps moving for the host while the frames wait. What the
  // host queues meanwhile goes out at the same wake-up, however late this
  // thread itself wakes.
  batch_ = false;
  for (uint64_t now = tick(); now < due; now = tick()) {
    if (stop_.load()) return false;
    for (uint32_t r = 0; r < 2; ++r) batch_end_[r] = word(kRings[r].producer);
    const uint64_t left_ns = (due - now) * 1000 / ECAT_R5_TICKS_PER_US;
    const timespec pause{0, static_cast<long>(std::min<uint64_t>(left_ns, kTickPeriodNs))};
    nanosleep(&pause, nullptr);
  }
  batch_ = true;
  batch_ns_ = due * 1000 / ECAT_R5_TICKS_PER_US;
  return true;
}

void core::serve_command() {
  const uint32_t command = word(ECAT_R5_W_COMMAND);
  if (command == 0) return;
  const uint32_t opcode = command & 0xFFFFu;
  auto answer = [&](uint32_t result) {
    word_at(shm_, ECAT_R5_W_RESULT * 4).store(result, std::memory_order_release);
    word_at(shm_, ECAT_R5_W_RESPONSE * 4).store(ECAT_R5_ACK_BASE + opcode, std::memory_order_release);
    word_at(shm_, ECAT_R5_W_COMMAND * 4).store(0, std::memory_order_release);
    std::lock_guard<std::mutex> g(lock_);
    ++counts_.commands;
  };
  auto ignore = [&] {
    // Counted once: the word stays as the host left it.
    if (last_ignored_ == command) return;
    last_ignored_ = command;
    std::lock_guard<std::mutex> g(lock_);
    ++counts_.ignored;
  };
  if ((command >> 16) != ECAT_R5_GUARD) return ignore();
  switch (opcode) {
    case ECAT_R5_OP_RESET: {
      if (!opt_.answer_reset) return;
      if (word(ECAT_R5_W_IDENT_A) != ECAT_R5_IDENT_A || word(ECAT_R5_W_IDENT_B) != ECAT_R5_IDENT_B) return ignore();
      for (uint32_t w : {ECAT_R5_W_TX0_PRODUCER, ECAT_R5_W_TX0_CONSUMER, ECAT_R5_W_TX1_PRODUCER,
                         ECAT_R5_W_TX1_CONSUMER, ECAT_R5_W_RX_PRODUCER, ECAT_R5_W_RX_CONSUMER,
                         ECAT_R5_W_STAT_DROPPED, ECAT_R5_W_STAT_ERRORS, ECAT_R5_W_STAT_TX_DROPPED,
                         ECAT_R5_W_IN_FLIGHT})
        word_at(shm_, w * 4).store(0, std::memory_order_release);
      word_at(shm_, ECAT_R5_W_WAKE_MARK * 4).store(opt_.wake_words ? ECAT_R5_WAKE_MARK : 0, std::memory_order_release);
      batch_ = false;  // the ring counters start again
      word_at(shm_, ECAT_R5_W_LINK * 4)
          .store(std::atomic_ref<uint32_t>(opt_.link_state).load(std::memory_order_relaxed), std::memory_order_release);
      return answer(0);
    }
    case ECAT_R5_OP_VERSION:
      if (opt_.answer_version) answer(opt_.version);
      return;
    case ECAT_R5_OP_MATCH:
      if (opt_.match != match_answer::silent) answer(opt_.match == match_answer::new_mode ? 1 : 0);
      return;
    default:
      return ignore();
  }
}

void core::pump() {
  uint8_t frame[ECAT_R5_FRAME_MAX];
  for (;;) {
    // Both rings' frames queued before a wake-up leave with it: a frame of
    // one ring waiting for the next wake-up holds back no frame of the
    // other ring that is due now (the cyclic ring, refilled every cycle,
    // starved the acyclic one, whose frames then each waited a cycle).
    uint64_t due = 0;
    bool waiting = false;
    for (uint32_t r = 0; r < 2; ++r) {
      const auto &ring = kRings[r];
      // At most what the ring held at the start of the round: a ring the
      // host refills as fast as the wire takes it leaves the other its turn.
      const uint32_t end = word(ring.producer);
      for (;;) {
        // A frame goes out only while its answer has room: the wire is never
        // faster than the host takes answers.
        if (word(ECAT_R5_W_RX_PRODUCER) - word(ECAT_R5_W_RX_CONSUMER) >= ECAT_R5_RING_SLOTS) return;
        const uint32_t consumer = word(ring.producer + 1);
        if (consumer == end) break;
        // In the new match mode a frame waits for the programmed wake-up, so
        // the wire keeps the cycle however late the host handed it over.
        const bool batched = batch_ && static_cast<int32_t>(batch_end_[r] - consumer) > 0;
        uint64_t sent_ns = batch_ns_;  // queued before the wake-up: leaves with it
        if (!batched) {
          uint64_t at = 0;
          if (must_hold(&at)) {
            due = waiting ? std::min(due, at) : at;
            waiting = true;
            break;
          }
          sent_ns = tick() * 1000 / ECAT_R5_TICKS_PER_US;
        }
        uint8_t *slot = block(shm_, ring.first_block + (consumer & (ECAT_R5_RING_SLOTS - 1)));
        const uint32_t length = word_at(slot, ECAT_R5_FRAME_LENGTH).load(std::memory_order_relaxed);
        const bool fits = length <= ECAT_R5_FRAME_MAX;
        if (fits) std::memcpy(frame, slot, length);
        // In flight before the consumer moves: a host that sees the ring empty
        // sees the frame counted.
        if (fits) add(shm_, ECAT_R5_W_IN_FLIGHT, 1);
        // Moved only after the copy: the host may reuse the block at once.
        word_at(shm_, (ring.producer + 1) * 4).store(consumer + 1, std::memory_order_release);
        if (!fits) {
          std::lock_guard<std::mutex> g(lock_);
          ++counts_.oversize;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(lock_);
          ++counts_.sent;
        }
        record(frame, length, sent_ns);
        if (link *l = link_.load(std::memory_order_acquire)) l->send(frame, length, sent_ns);
        // Handed over: the in-process segment put its answer on the ring
        // meanwhile; a link answering from another thread is not waited for.
        add(shm_, ECAT_R5_W_IN_FLIGHT, -1);
      }
    }
    if (!waiting) return;
    if (!hold(due)) return;  // stopping: the card goes quiet
  }
}

bool core::receive(const uint8_t *frame, size_t length) {
  if (length > ECAT_R5_FRAME_MAX) return false;
  std::lock_guard<std::mutex> g(rx_lock_);
  const uint32_t producer = word(ECAT_R5_W_RX_PRODUCER);
  const uint32_t consumer = word(ECAT_R5_W_RX_CONSUMER);
  if (producer - consumer >= ECAT_R5_RING_SLOTS) {
    auto dropped = word_at(shm_, ECAT_R5_W_STAT_DROPPED * 4);
    dropped.store(dropped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    std::lock_guard<std::mutex> c(lock_);
    ++counts_.receive_dropped;
    return false;
  }
  uint8_t *slot = block(shm_, ECAT_R5_BLOCK_RX + (producer & (ECAT_R5_RING_SLOTS - 1)));
  std::memcpy(slot, frame, length);
  word_at(slot, ECAT_R5_FRAME_LENGTH).store(static_cast<uint32_t>(length), std::memory_order_relaxed);
  word_at(shm_, ECAT_R5_W_RX_PRODUCER * 4).store(producer + 1, std::memory_order_release);
  futex_raise(shm_, ECAT_R5_W_RX_WAKE);
  {
    std::lock_guard<std::mutex> c(lock_);
    ++counts_.received;
  }
  record(frame, length, time_ns());
  return true;
}

void segment_link::send(const uint8_t *frame, size_t length, uint64_t time_ns) {
  if (auto answer = seg_.process(frame, length, time_ns)) r5_.receive(answer->frame.data(), answer->frame.size());
}

}  // namespace ravnsim::r5
