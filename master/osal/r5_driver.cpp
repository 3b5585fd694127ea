// The R5 network driver: frames move through a window of physical memory
// shared with the card's R5 frame core (a control block, two transmit rings
// and one receive ring of 16 blocks each); the R5's free-running 25 MHz timer
// is the driver's clock; "/dev/ecat" lets the receiver sleep until the R5
// signals new frames.
//
// Every control-block word the R5 also touches goes through an atomic_ref:
// a frame and its length are written before the producer counter moves
// (release), and the other side's counters are read with acquire.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "osal/osal_clock.h"
#include "osal/r5_internal.h"
#include "ravn/master/osal.h"

namespace {

constexpr char kDevice[] = "/dev/ecat";
constexpr char kDefaultMem[] = "/dev/mem";
constexpr int32_t kPacingStack = 1 << 20;
constexpr int64_t kPacingMarginNs = 30'000;
constexpr uint64_t kNsPerMs = 1'000'000;

tagEcatR5Context* ctx_of(void* context) { return static_cast<tagEcatR5Context*>(context); }

// ---- shared words ----

std::atomic_ref<uint32_t> word_at(uint8_t* base, uint32_t byte) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + byte));
}
std::atomic_ref<uint32_t> cb_word(uint8_t* control, uint32_t index) { return word_at(control, index * 4); }
uint32_t cb_load(uint8_t* control, uint32_t index) {
  return cb_word(control, index).load(std::memory_order_acquire);
}
void cb_store(uint8_t* control, uint32_t index, uint32_t value) {
  cb_word(control, index).store(value, std::memory_order_release);
}
uint8_t* block(uint8_t* shm, uint32_t index) { return shm + static_cast<size_t>(index) * ECAT_R5_BLOCK_SIZE; }

// Futex words of a file-backed window, shared with another process: no
// private flag.
void wake_wait(uint8_t* control, uint32_t index, uint32_t seen, uint64_t timeout_ns) {
  timespec limit{static_cast<time_t>(timeout_ns / 1'000'000'000ull), static_cast<long>(timeout_ns % 1'000'000'000ull)};
  syscall(SYS_futex, control + index * 4, FUTEX_WAIT, seen, &limit, nullptr, 0);
}
void wake_raise(uint8_t* control, uint32_t index) {
  cb_word(control, index).fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, control + index * 4, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void count(uint32_t& counter, uint32_t amount) {
  std::atomic_ref<uint32_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}
uint32_t read_count(uint32_t& counter) { return std::atomic_ref<uint32_t>(counter).load(std::memory_order_relaxed); }

// Always-printed lines go out whatever the debug mask says.
__attribute__((format(printf, 1, 2))) void always(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// ---- the process's windows ----

// Mapped at the first init and kept: every new driver manager runs init, and
// mapping again each time would leak two mappings per connect.
struct Windows {
  std::mutex lock;
  uint8_t* shm = nullptr;
  uint8_t* timer = nullptr;
  bool file_backed = false;  // a regular file stands in for physical memory
  // The lock on the memory file while any context of the process is open.
  int lock_fd = -1;
  uint32_t holders = 0;
};
Windows g_windows;

const char* mem_path() {
  const char* path = getenv("KORAX_MEM");
  return path == nullptr || *path == '\0' ? kDefaultMem : path;
}

void map_windows(tagEcatR5Context* c) {
  std::lock_guard<std::mutex> guard(g_windows.lock);
  if (g_windows.shm == nullptr) {
    g_windows.shm = static_cast<uint8_t*>(hw_vir_map(ECAT_R5_SHM_PHYS, ECAT_R5_SHM_SIZE));
    struct stat st {};
    g_windows.file_backed = g_windows.shm != nullptr && stat(mem_path(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (g_windows.timer == nullptr)
    g_windows.timer = static_cast<uint8_t*>(hw_vir_map(ECAT_R5_TIMER_PHYS, ECAT_R5_TIMER_SIZE));
  c->shm = g_windows.shm;
  c->timer = g_windows.timer;
  c->file_backed = g_windows.file_backed;
}

// ---- one master per memory ----

// Takes the process's hold on the memory file: a master of another process
// on it would take this one's frames and answers. A file that cannot be
// locked at all (no locks on the device) is used unlocked.
bool hold_memory(tagEcatR5Context* c) {
  std::lock_guard<std::mutex> guard(g_windows.lock);
  if (g_windows.holders == 0) {
    const char* path = mem_path();
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = ECAT_R5_LOCK_MASTER;
    lock.l_len = 1;
    if (fd >= 0 && fcntl(fd, F_SETLK, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
      lock.l_pid = 0;
      fcntl(fd, F_GETLK, &lock);
      close(fd);
      always("the card memory %s is in use by the master of process %d\n", path, static_cast<int>(lock.l_pid));
      return false;
    }
    g_windows.lock_fd = fd;
  }
  ++g_windows.holders;
  c->holds_memory = 1;
  return true;
}

void release_memory(tagEcatR5Context* c) {
  if (c->holds_memory == 0) return;
  c->holds_memory = 0;
  std::lock_guard<std::mutex> guard(g_windows.lock);
  if (--g_windows.holders != 0) return;
  if (g_windows.lock_fd >= 0) close(g_windows.lock_fd);
  g_windows.lock_fd = -1;
}

// ---- commands ----

// Polls until the R5 acknowledged the opcode and cleared the command word:
// spins the first 5 ms, then sleeps 1 ms between reads.
bool r5_command(uint8_t* control, uint32_t opcode, uint32_t timeout_ms) {
  for (uint32_t i = 0; i < ECAT_R5_RESULT_WORDS; ++i) cb_store(control, ECAT_R5_W_RESULT + i, 0);
  cb_store(control, ECAT_R5_W_COMMAND, (ECAT_R5_GUARD << 16) | opcode);
  ravn::osal::Clock& clock = ravn::osal::active_clock();
  const uint64_t start = clock.monotonic_ns();
  for (;;) {
    if (cb_load(control, ECAT_R5_W_RESPONSE) == ECAT_R5_ACK_BASE + opcode &&
        cb_load(control, ECAT_R5_W_COMMAND) == 0)
      return true;
    const uint64_t elapsed = clock.monotonic_ns() - start;
    if (elapsed >= timeout_ms * kNsPerMs) return false;
    if (elapsed >= ECAT_R5_POLL_SPIN_MS * kNsPerMs) clock.sleep_ns(ECAT_R5_POLL_SLEEP_MS * kNsPerMs);
  }
}

void channel_init(tagEcatR5Context* c, uint8_t* control) {
  cb_store(control, ECAT_R5_W_IDENT_A, ECAT_R5_IDENT_A);
  cb_store(control, ECAT_R5_W_IDENT_B, ECAT_R5_IDENT_B);
  cb_store(control, ECAT_R5_W_COMMAND, 0);
  cb_store(control, ECAT_R5_W_RESPONSE, 0);
  cb_store(control, ECAT_R5_W_DEBUG, ecat_debug_mask());
  cb_store(control, ECAT_R5_W_RESERVED, ECAT_R5_RESERVED_VALUE);
  cb_store(control, ECAT_R5_W_TX_WIN_OFF, static_cast<uint32_t>(c->config->pdo_tx_win_off_us));
  for (uint32_t w = ECAT_R5_W_ZERO_FIRST; w <= ECAT_R5_W_ZERO_LAST; ++w) cb_store(control, w, 0);
  for (uint32_t i = 0; i < ECAT_R5_RESULT_WORDS; ++i) cb_store(control, ECAT_R5_W_RESULT + i, 0);
}

// ---- the core's life ----

// Real time, whatever clock a test installed: the core's silence is judged
// against the wall of the process.
std::atomic<ravn::osal::Clock*> g_watch_clock{nullptr};
uint64_t watch_now() {
  ravn::osal::Clock* clock = g_watch_clock.load(std::memory_order_acquire);
  return (clock != nullptr ? *clock : ravn::osal::system_clock()).monotonic_ns();
}

bool core_silent(tagEcatR5Context* c) {
  return std::atomic_ref<uint8_t>(c->watch.silent).load(std::memory_order_relaxed) != kEcatR5Answering;
}

void reset_span(tagEcatR5Span& span) {
  std::atomic_ref<uint64_t>(span.first_ns).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(span.last_ns).store(0, std::memory_order_relaxed);
}

// Said and counted once per silence: the snapshot of the words the core
// moves is taken, and the line printed, before any thread may end it.
void declare_silent(tagEcatR5Context* c, uint8_t why, uint32_t stood, const char* what) {
  tagEcatR5Watch& w = c->watch;
  std::atomic_ref<uint8_t> silent(w.silent);
  uint8_t expected = kEcatR5Answering;
  if (!silent.compare_exchange_strong(expected, kEcatR5Declaring, std::memory_order_acq_rel)) return;
  uint8_t* control = std::atomic_ref<uint8_t*>(c->control).load(std::memory_order_acquire);
  std::atomic_ref<uint32_t>(w.rx_seen).store(control != nullptr ? cb_load(control, ECAT_R5_W_RX_PRODUCER) : 0,
                                             std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(w.stood_seen).store(stood, std::memory_order_relaxed);
  count(c->counters.core_silent, 1);
  always("the frame core stopped answering (%s)\n", what);
  silent.store(why, std::memory_order_release);
}

// A silent core that moved a word only it moves runs again: the silence
// ends, said once, and the watched spans start afresh, so a core that stops
// again is watched its full time before it counts as a new silence.
void watch_life(tagEcatR5Context* c, uint8_t* control) {
  tagEcatR5Watch& w = c->watch;
  std::atomic_ref<uint8_t> silent(w.silent);
  uint8_t why = silent.load(std::memory_order_acquire);
  if (why == kEcatR5Answering || why == kEcatR5Declaring) return;
  const char* how = nullptr;
  const uint32_t stood = std::atomic_ref<uint32_t>(w.stood_seen).load(std::memory_order_relaxed);
  if (why == kEcatR5TimerStill) {
    uint8_t* source = std::atomic_ref<uint8_t*>(c->clock_source).load(std::memory_order_acquire);
    if (source != nullptr && word_at(source, ECAT_R5_TIMER_COUNTER).load(std::memory_order_acquire) != stood)
      how = "its timer runs again";
  } else {
    const uint32_t ring = why == kEcatR5Ring0Full ? 0 : 1;
    if (cb_load(control, ring == 0 ? ECAT_R5_W_TX0_CONSUMER : ECAT_R5_W_TX1_CONSUMER) != stood)
      how = ring == 0 ? "transmit ring 0 drains" : "transmit ring 1 drains";
  }
  if (how == nullptr &&
      cb_load(control, ECAT_R5_W_RX_PRODUCER) != std::atomic_ref<uint32_t>(w.rx_seen).load(std::memory_order_relaxed))
    how = "frames come back";
  if (how == nullptr || !silent.compare_exchange_strong(why, kEcatR5Declaring, std::memory_order_acq_rel)) return;
  reset_span(w.still);
  for (tagEcatR5Span& span : w.full) reset_span(span);
  always("the frame core answers again (%s)\n", how);
  silent.store(kEcatR5Answering, std::memory_order_release);
}

void reset_watch(tagEcatR5Context* c) {
  tagEcatR5Watch& w = c->watch;
  std::atomic_ref<uint64_t>(w.frozen_since_ns).store(0, std::memory_order_relaxed);
  reset_span(w.still);
  for (tagEcatR5Span& span : w.full) reset_span(span);
  std::atomic_ref<uint8_t>(w.silent).store(kEcatR5Answering, std::memory_order_release);
}

// A slower cycle samples once a cycle: two of them may pass between samples.
uint64_t watch_gap(tagEcatR5Context* c) {
  const uint64_t cycles = 2 * std::atomic_ref<uint64_t>(c->cycle_ns).load(std::memory_order_relaxed);
  return cycles > kEcatR5WatchGapNs ? cycles : kEcatR5WatchGapNs;
}

// A span's busy flag, if no other thread holds it.
class Sampling {
 public:
  explicit Sampling(tagEcatR5Span& span)
      : busy_(span.busy), held_(busy_.exchange(1, std::memory_order_acquire) == 0) {}
  ~Sampling() {
    if (held_) busy_.store(0, std::memory_order_release);
  }
  Sampling(const Sampling&) = delete;
  Sampling& operator=(const Sampling&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic_ref<uint8_t> busy_;
  bool held_;
};

// A timer still over a watched span of kEcatR5SilentNs stopped with its
// core: the clock goes on from the last time it showed.
void watch_timer(tagEcatR5Context* c, uint8_t* source, uint32_t ticks, uint64_t ns) {
  tagEcatR5Watch& w = c->watch;
  Sampling sampling(w.still);
  if (!sampling.held()) return;
  // The time first, the counter after it: a sampler held up in between
  // reads a later counter, never an older one than its time.
  const uint64_t now = watch_now();
  const uint32_t current = word_at(source, ECAT_R5_TIMER_COUNTER).load(std::memory_order_acquire);
  std::atomic_ref<uint32_t> seen(w.ticks);
  if (current != ticks || seen.load(std::memory_order_relaxed) != ticks) {
    seen.store(current, std::memory_order_relaxed);
    reset_span(w.still);
    return;
  }
  if (!ecat_r5_span_lasted(w.still, now, watch_gap(c))) return;
  std::atomic_ref<uint64_t>(w.frozen_core_ns).store(ns, std::memory_order_relaxed);
  uint64_t none = 0;
  const uint64_t since = std::atomic_ref<uint64_t>(w.still.first_ns).load(std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(w.frozen_since_ns).compare_exchange_strong(none, since, std::memory_order_release);
  declare_silent(c, kEcatR5TimerStill, ticks, "its timer stood still for 500 ms");
}

// A transmit ring that stays full: nothing takes the frames.
void watch_ring(tagEcatR5Context* c, uint32_t ring, bool full, uint32_t consumer) {
  tagEcatR5Span& span = c->watch.full[ring];
  Sampling sampling(span);
  if (!sampling.held()) return;
  if (!full) {
    if (std::atomic_ref<uint64_t>(span.first_ns).load(std::memory_order_relaxed) != 0) reset_span(span);
    return;
  }
  if (ecat_r5_span_lasted(span, watch_now(), watch_gap(c)))
    declare_silent(c, ring == 0 ? kEcatR5Ring0Full : kEcatR5Ring1Full, consumer,
                   ring == 0 ? "transmit ring 0 stayed full for 500 ms" : "transmit ring 1 stayed full for 500 ms");
}

// ---- statistics ----

// The counters as the record reports them, before the baseline comes off.
_EcatLinkStatistics current_totals(tagEcatR5Context* c) {
  tagEcatR5Counters& n = c->counters;
  uint32_t r5_dropped = 0;
  uint32_t r5_errors = 0;
  uint32_t r5_tx_dropped = 0;
  if (c->shm != nullptr) {
    r5_dropped = cb_load(c->shm, ECAT_R5_W_STAT_DROPPED);
    r5_errors = cb_load(c->shm, ECAT_R5_W_STAT_ERRORS);
    r5_tx_dropped = cb_load(c->shm, ECAT_R5_W_STAT_TX_DROPPED);
  }
  _EcatLinkStatistics s{};
  s.rx_packets = read_count(n.rx_frames);
  s.tx_packets = read_count(n.tx_frames[0]) + read_count(n.tx_frames[1]);
  s.rx_bytes = read_count(n.rx_bytes);
  s.tx_bytes = read_count(n.tx_bytes[0]) + read_count(n.tx_bytes[1]);
  s.rx_errors = r5_errors;
  s.tx_errors = r5_dropped + read_count(n.tx_dropped[0]) + read_count(n.tx_dropped[1]) + read_count(n.rx_dropped) +
                read_count(n.core_silent);
  s.tx_dropped = r5_tx_dropped;
  return s;
}

constexpr size_t kStatWords = sizeof(_EcatLinkStatistics) / sizeof(uint32_t);

void set_baseline(tagEcatR5Context* c) {
  const _EcatLinkStatistics now = current_totals(c);
  const auto* from = reinterpret_cast<const uint32_t*>(&now);
  auto* to = reinterpret_cast<uint32_t*>(&c->baseline);
  for (size_t i = 0; i < kStatWords; ++i) std::atomic_ref<uint32_t>(to[i]).store(from[i], std::memory_order_relaxed);
}

// ---- the table's operations ----

EcatResult ecat_drv_net_r5_open(void* context, const char* name, uint16_t port) {
  tagEcatR5Context* c = ctx_of(context);
  ECAT_DRV_DEBUG("*** driver=%p, name=%s, port=%d", context, name, port);
  if (port != 0) {
    ECAT_DRV_DEBUG("invalid port");
    return ECAT_E_FAIL;
  }
  if (c->control != nullptr) {
    ECAT_DRV_DEBUG("ready opend, port=%d", port);
    return ECAT_S_OK;
  }
  if (name == nullptr || strlen(name) < 5 || name[4] != '0') {
    ECAT_DRV_DEBUG("invalid name(%s)", name != nullptr ? name : "");
    return ECAT_E_FAIL;
  }
  if (c->shm == nullptr || c->timer == nullptr) {
    ECAT_DRV_DEBUG("channel(%s) init failed in port(%d)", name, port);
    return ECAT_E_FAIL;
  }
  if (!hold_memory(c)) return ECAT_E_FAIL;
  uint8_t* control = block(c->shm, ECAT_R5_BLOCK_CONTROL);
  reset_watch(c);
  channel_init(c, control);
  if (!r5_command(control, ECAT_R5_OP_RESET, ECAT_R5_RESET_TIMEOUT_MS)) {
    release_memory(c);
    always("error: ecat reset r5 fail\n");
    ECAT_DRV_DEBUG("channel(%s) init failed in port(%d)", name, port);
    return ECAT_E_FAIL;
  }
  if (!r5_command(control, ECAT_R5_OP_VERSION, ECAT_R5_QUERY_TIMEOUT_MS)) {
    release_memory(c);
    always("error: get r5 version fail, please update r5 fireware!\n");
    ECAT_DRV_DEBUG("channel(%s) init failed in port(%d)", name, port);
    return ECAT_E_FAIL;
  }
  const uint32_t version = cb_load(control, ECAT_R5_W_RESULT);
  always("r5_version: %d.%d.%d\n", static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
         static_cast<int>((version >> 8) & 0xFF));
  uint32_t match = 0;
  if (r5_command(control, ECAT_R5_OP_MATCH, ECAT_R5_QUERY_TIMEOUT_MS)) match = cb_load(control, ECAT_R5_W_RESULT);
  always("r5 used new martch: %d\n", static_cast<int>(match));
  const bool new_mode = match != 0;
  // The clock and the wake-up are read from other threads at any time.
  std::atomic_ref<uint8_t*>(c->clock_source).store(c->timer, std::memory_order_release);
  std::atomic_ref<uint8_t*>(c->wakeup_target)
      .store(new_mode ? control + ECAT_R5_W_WAKEUP * 4 : c->timer + ECAT_R5_TIMER_COMPARE, std::memory_order_release);
  c->wait_code = new_mode ? ECAT_R5_WAIT_NEW : ECAT_R5_WAIT_OLD;
  std::atomic_ref<uint8_t*>(c->control).store(control, std::memory_order_release);
  if (c->device < 0) {
    c->device = open(kDevice, O_RDWR);
    if (c->device < 0) always("open(%s) on port=%d use usleep\n", kDevice, port);
  }
  // Without the device, a simulated core that marks its window wakes the
  // receiver through the window's futex word instead of leaving it to poll.
  const bool marked = cb_load(control, ECAT_R5_W_WAKE_MARK) == ECAT_R5_WAKE_MARK;
  std::atomic_ref<uint8_t>(c->wake_futex)
      .store(c->device < 0 && c->file_backed && marked ? 1 : 0, std::memory_order_relaxed);
  ECAT_DRV_DEBUG("open(%s) succeeded on port=%d", name, port);
  set_baseline(c);
  if (c->config->cpu_affinity == -1) {
    c->config->cpu_affinity = 1;
    ECAT_DRV_DEBUG("set cpu_affinity: %d", c->config->cpu_affinity);
  }
  memset(&c->prebuilt, 0, sizeof(c->prebuilt));
  ecat_osal_init_thread(&c->pacing);
  return ECAT_S_OK;
}

EcatResult ecat_drv_net_r5_close(void* context) {
  tagEcatR5Context* c = ctx_of(context);
  ecat_osal_kill_thread(&c->pacing);
  release_memory(c);
  pthread_mutex_destroy(&c->ring1_lock);
  if (c->device >= 0) close(c->device);
  free(c);
  return ECAT_S_OK;
}

// The device decides how long a wait blocks. On a simulated core's window,
// without a high receive thread the cyclic thread drains the ring itself and
// must not wait out an idle core.
EcatResult ecat_drv_net_r5_set_block(void* context, uint8_t highThreadRunning) {
  std::atomic_ref<uint8_t>(ctx_of(context)->drain_only).store(highThreadRunning == 0 ? 1 : 0,
                                                              std::memory_order_relaxed);
  return ECAT_S_OK;
}

EcatResult ecat_drv_net_r5_send_frame(void* context, const uint8_t* frame, uint16_t length, uint16_t port) {
  const uint32_t ring = ecat_osal_is_ecat_pdo_frame(frame, length) != 0 ? 0 : 1;
  return ecat_drv_net_r5_send_frame_ex(context, frame, length, port, ring);
}

// True when the simulated core holds nothing the host sent: both transmit
// rings drained (read first) and nothing in flight.
bool core_idle(uint8_t* control) {
  return cb_load(control, ECAT_R5_W_TX0_PRODUCER) == cb_load(control, ECAT_R5_W_TX0_CONSUMER) &&
         cb_load(control, ECAT_R5_W_TX1_PRODUCER) == cb_load(control, ECAT_R5_W_TX1_CONSUMER) &&
         cb_load(control, ECAT_R5_W_IN_FLIGHT) == 0;
}

// Waits until the receive ring holds a frame: the counters first, then one
// wait on the device (on a simulated core's window its futex word, else
// 200 µs asleep), at most 20 times in all. The control block, or nullptr
// when no frame came.
uint8_t* wait_for_frame(tagEcatR5Context* c, uint32_t& waits) {
  const bool futex = std::atomic_ref<uint8_t>(c->wake_futex).load(std::memory_order_relaxed) != 0;
  const bool drain_only = std::atomic_ref<uint8_t>(c->drain_only).load(std::memory_order_relaxed) != 0;
  for (;;) {
    uint8_t* control = std::atomic_ref<uint8_t*>(c->control).load(std::memory_order_acquire);
    const bool simulated = control != nullptr && futex;
    if (control != nullptr) watch_life(c, control);
    // The wake word and the idle test come before the receive counters: a
    // frame put after them changes the word (the wait returns at once), and
    // an answer put before the core went idle shows in the counters.
    const uint32_t seen = simulated ? cb_load(control, ECAT_R5_W_RX_WAKE) : 0;
    const bool idle = simulated && drain_only && core_idle(control);
    if (control != nullptr && cb_load(control, ECAT_R5_W_RX_PRODUCER) != cb_load(control, ECAT_R5_W_RX_CONSUMER))
      return control;
    // Without a receive thread the cyclic thread drains the ring itself: an
    // idle core sends nothing more, so it stops at once instead of waiting
    // out every wait.
    if (waits == ECAT_R5_WAIT_TRIES || idle) return nullptr;
    ++waits;
    // A silent core may never signal the device: sleep instead, until it
    // shows it runs again.
    if (c->device >= 0 && !core_silent(c))
      ioctl(c->device, c->wait_code, 0);
    else if (simulated)
      wake_wait(control, ECAT_R5_W_RX_WAKE, seen, ECAT_R5_WAIT_SLEEP_US * 1000ull);
    else
      EcatTimerNsSleep(ECAT_R5_WAIT_SLEEP_US * 1000ull);
  }
}

EcatResult ecat_drv_net_r5_recv_frame(void* context, uint8_t* buffer, uint16_t size, uint16_t* length,
                                      uint16_t* port) {
  tagEcatR5Context* c = ctx_of(context);
  const uint32_t limit = size < ECAT_R5_FRAME_MAX ? size : ECAT_R5_FRAME_MAX;
  uint32_t waits = 0;
  while (uint8_t* control = wait_for_frame(c, waits)) {
    const uint32_t consumer = cb_word(control, ECAT_R5_W_RX_CONSUMER).load(std::memory_order_relaxed);
    uint8_t* slot = block(c->shm, ECAT_R5_BLOCK_RX + (consumer & (ECAT_R5_RING_SLOTS - 1)));
    const uint32_t got = word_at(slot, ECAT_R5_FRAME_LENGTH).load(std::memory_order_relaxed);
    // The length comes from the other core: one that does not fit the
    // caller's buffer is never copied, only consumed and counted.
    const bool fits = got <= limit;
    if (fits) ecat_dev_memmove(buffer, slot, got);
    cb_store(control, ECAT_R5_W_RX_CONSUMER, consumer + 1);
    if (!fits) {
      count(c->counters.rx_dropped, 1);
      continue;
    }
    if (length != nullptr) *length = static_cast<uint16_t>(got);
    if (port != nullptr) *port = 0;
    count(c->counters.rx_frames, 1);
    count(c->counters.rx_bytes, got);
    return ECAT_S_OK;
  }
  return ECAT_E_FAIL;
}

EcatResult ecat_drv_net_r5_get_stats(void* context, _EcatLinkStatistics* stats) {
  if (stats == nullptr) {
    ECAT_DRV_DEBUG("invalid parameter(s)");
    return ECAT_E_INVALIDPOINTER;
  }
  tagEcatR5Context* c = ctx_of(context);
  const _EcatLinkStatistics now = current_totals(c);
  const auto* from = reinterpret_cast<const uint32_t*>(&now);
  auto* base = reinterpret_cast<uint32_t*>(&c->baseline);
  auto* to = reinterpret_cast<uint32_t*>(stats);
  for (size_t i = 0; i < kStatWords; ++i)
    to[i] = from[i] - std::atomic_ref<uint32_t>(base[i]).load(std::memory_order_relaxed);
  return ECAT_S_OK;
}

EcatResult ecat_drv_net_r5_rst_stats(void* context) {
  set_baseline(ctx_of(context));
  return ECAT_S_OK;
}

EcatResult ecat_drv_net_r5_get_link_state(void* context, uint8_t* state) {
  if (state == nullptr) {
    ECAT_DRV_DEBUG("invalid parameter(s)");
    return ECAT_E_INVALIDPOINTER;
  }
  uint8_t* control = std::atomic_ref<uint8_t*>(ctx_of(context)->control).load(std::memory_order_acquire);
  *state = control != nullptr && cb_load(control, ECAT_R5_W_LINK) == 1 ? 1 : 0;
  return ECAT_S_OK;
}

uint64_t ecat_drv_net_r5_get_systemtime_ns(void* context) {
  tagEcatR5Context* c = ctx_of(context);
  uint8_t* source = std::atomic_ref<uint8_t*>(c->clock_source).load(std::memory_order_acquire);
  if (source == nullptr) source = c->timer;
  if (source == nullptr) return ravn::osal::active_clock().monotonic_ns();
  tagEcatR5Watch& w = c->watch;
  const uint32_t now = word_at(source, ECAT_R5_TIMER_COUNTER).load(std::memory_order_acquire);
  // Before open the window may have no core behind it yet.
  uint8_t* control = std::atomic_ref<uint8_t*>(c->control).load(std::memory_order_acquire);
  if (control != nullptr) watch_life(c, control);
  std::atomic_ref<uint64_t> frozen(w.frozen_since_ns);
  if (uint64_t frozen_since = frozen.load(std::memory_order_acquire); frozen_since != 0) {
    if (now == std::atomic_ref<uint32_t>(w.ticks).load(std::memory_order_relaxed))
      return std::atomic_ref<uint64_t>(w.frozen_core_ns).load(std::memory_order_relaxed) + watch_now() - frozen_since;
    // The timer moves again (a core held up, not gone): the clock is its
    // time again, which is never behind the time carried on meanwhile.
    frozen.compare_exchange_strong(frozen_since, 0, std::memory_order_acq_rel);
  }
  const uint64_t ns = ecat_tick_convert_32to64_get(&c->ticks, now) * 1000 / ECAT_R5_TICKS_PER_US;
  if (control != nullptr) watch_timer(c, source, now, ns);
  return ns;
}

EcatResult ecat_drv_net_r5_set_wakeup(void* context, uint64_t wakeupNs, int64_t /*offsetNs*/,
                                      uint32_t /*offsetIndex*/) {
  uint8_t* target = std::atomic_ref<uint8_t*>(ctx_of(context)->wakeup_target).load(std::memory_order_acquire);
  if (target != nullptr)
    word_at(target, 0).store(static_cast<uint32_t>(wakeupNs * ECAT_R5_TICKS_PER_US / 1000),
                                       std::memory_order_release);
  sched_yield();
  return ECAT_S_OK;
}

// Sends the prebuilt frame once per its period; with nothing prebuilt it
// only keeps step with the cycle.
void* pacing_thread(void* record) {
  auto* self = static_cast<EcatOsalThread*>(record);
  tagEcatR5Context* c = ctx_of(self->context);
  tagEcatDriver* drv = c->pacing_driver;
  const auto cycle = static_cast<int64_t>(c->cycle_ns);
  int64_t next = c->pacing_next_ns;
  while (!ecat_osal_thread_stopping(self)) {
    int64_t period = cycle;
    if (static_cast<int64_t>(EcatGetSystemTimeNs(drv)) + kPacingMarginNs >= next) {
      tagEcatR5PrebuiltFrame& p = c->prebuilt;
      if (p.enable != 0 && p.period_ns != 0) {
        ecat_drv_net_r5_send_frame_ex(c, p.frame, p.length, 0, 0);
        period = p.period_ns;
      }
      next += period;
    }
    const int64_t remaining = next - static_cast<int64_t>(EcatGetSystemTimeNs(drv));
    if (remaining < 0)
      next += (-remaining / period + 1) * period;
    else if (remaining > 0)
      EcatTimerNsSleep(static_cast<uint64_t>((remaining + 999) / 1000 * 1000));
  }
  return nullptr;
}

EcatResult ecat_drv_net_r5_start_thread(void* context, uint64_t cycleNs) {
  tagEcatR5Context* c = ctx_of(context);
  ecat_osal_kill_thread(&c->pacing);
  std::atomic_ref<uint64_t>(c->cycle_ns).store(cycleNs, std::memory_order_relaxed);
  // The time zero is taken here, on the starting thread: it also settles the
  // manager's transmit offset, which the starting thread reads next.
  tagEcatDriver* drv = nullptr;
  if (cycleNs == 0 || cycleNs > INT64_MAX || EcatDrvLookup(c->hMaster, &drv) != ECAT_S_OK) return ECAT_S_OK;
  c->pacing_driver = drv;
  c->pacing_next_ns = EcatGetSystemTimeNsZero(drv, cycleNs);
  c->pacing.context = c;
  ecat_osal_start_thread(c->config->cpu_affinity, c->config->high_thread_prio, kPacingStack, pacing_thread,
                         &c->pacing);
  return ECAT_S_OK;
}

}  // namespace

void* hw_vir_map(uint64_t physical, size_t length) {
  const char* path = mem_path();
  const int fd = open(path, O_RDWR | O_SYNC);
  if (fd < 0) {
    ECAT_DRV_DEBUG("Can't open /dev/mem.");
    return nullptr;
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(physical));
  // The mapping outlives the descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    ECAT_DRV_DEBUG("error: real_addr 0x%llx Can't map the memory to user space.",
                   static_cast<unsigned long long>(physical));
    return nullptr;
  }
  return p;
}

void ecat_dev_memmove(void* destination, const void* source, size_t length) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  if (length == 0 || d == s) return;
  const auto da = reinterpret_cast<uintptr_t>(d);
  const auto sa = reinterpret_cast<uintptr_t>(s);
  size_t width = 1;
  if (da % 4 == 0 && sa % 4 == 0)
    width = 4;
  else if (da % 2 == 0 && sa % 2 == 0)
    width = 2;
  const size_t words = length / width;
  const size_t body = words * width;
  // Device memory takes accesses of exactly the chosen width.
  auto copy_unit = [&](size_t at, size_t w) {
    if (w == 4)
      *reinterpret_cast<volatile uint32_t*>(d + at) = *reinterpret_cast<const volatile uint32_t*>(s + at);
    else if (w == 2)
      *reinterpret_cast<volatile uint16_t*>(d + at) = *reinterpret_cast<const volatile uint16_t*>(s + at);
    else
      *reinterpret_cast<volatile uint8_t*>(d + at) = *reinterpret_cast<const volatile uint8_t*>(s + at);
  };
  if (d > s && d < s + length) {
    for (size_t at = length; at > body; --at) copy_unit(at - 1, 1);
    for (size_t i = words; i > 0; --i) copy_unit((i - 1) * width, width);
  } else {
    for (size_t i = 0; i < words; ++i) copy_unit(i * width, width);
    for (size_t at = body; at < length; ++at) copy_unit(at, 1);
  }
}

EcatResult ecat_drv_net_r5_send_frame_ex(void* context, const uint8_t* frame, uint16_t length, uint16_t port,
                                         uint32_t ring) {
  tagEcatR5Context* c = ctx_of(context);
  uint8_t* control = std::atomic_ref<uint8_t*>(c->control).load(std::memory_order_acquire);
  if (port != 0 || control == nullptr || length > ECAT_R5_FRAME_MAX) return ECAT_E_FAIL;
  const uint32_t r = ring == 0 ? 0 : 1;
  const uint32_t producer_word = r == 0 ? ECAT_R5_W_TX0_PRODUCER : ECAT_R5_W_TX1_PRODUCER;
  const uint32_t first_block = r == 0 ? ECAT_R5_BLOCK_TX0 : ECAT_R5_BLOCK_TX1;
  // Ring 0 has one producer, the cyclic sender; acyclic frames come from
  // several threads.
  if (r == 1) pthread_mutex_lock(&c->ring1_lock);
  const uint32_t producer = cb_word(control, producer_word).load(std::memory_order_relaxed);
  const uint32_t consumer = cb_load(control, producer_word + 1);
  EcatResult result = ECAT_S_OK;
  const bool full = producer - consumer >= ECAT_R5_RING_SLOTS;
  watch_life(c, control);
  watch_ring(c, r, full, consumer);
  if (full) {
    count(c->counters.tx_dropped[r], 1);
    result = ECAT_E_FAIL;
  } else {
    uint8_t* slot = block(c->shm, first_block + (producer & (ECAT_R5_RING_SLOTS - 1)));
    ecat_dev_memmove(slot, frame, length);
    word_at(slot, ECAT_R5_FRAME_LENGTH).store(length, std::memory_order_relaxed);
    cb_store(control, producer_word, producer + 1);
    count(c->counters.tx_frames[r], 1);
    count(c->counters.tx_bytes[r], length);
  }
  if (r == 1) pthread_mutex_unlock(&c->ring1_lock);
  if (result == ECAT_S_OK && std::atomic_ref<uint8_t>(c->wake_futex).load(std::memory_order_relaxed) != 0)
    wake_raise(control, ECAT_R5_W_TX_WAKE);
  return result;
}

EcatResult ecat_drv_net_ravn_init(EcatOsalDriver* table, void* hMaster, EcatOsalConfig* config) {
  auto* c = static_cast<tagEcatR5Context*>(calloc(1, sizeof(tagEcatR5Context)));
  if (c == nullptr) return ECAT_E_OUTOFMEMORY;
  c->hMaster = hMaster;
  c->config = config;
  c->device = -1;
  ecat_tick_convert_32to64_init(&c->ticks, 0);
  pthread_mutex_init(&c->ring1_lock, nullptr);
  ecat_osal_init_thread(&c->pacing);
  map_windows(c);
  *table = EcatOsalDriver{};
  table->context = c;
  table->fnOpen = ecat_drv_net_r5_open;
  table->fnClose = ecat_drv_net_r5_close;
  table->fnSetBlock = ecat_drv_net_r5_set_block;
  table->fnSendFrame = ecat_drv_net_r5_send_frame;
  table->fnRecvFrame = ecat_drv_net_r5_recv_frame;
  table->fnGetStats = ecat_drv_net_r5_get_stats;
  table->fnRstStats = ecat_drv_net_r5_rst_stats;
  table->fnGetLinkState = ecat_drv_net_r5_get_link_state;
  table->fnStartThread = ecat_drv_net_r5_start_thread;
  table->fnGetSystemTimeNs = ecat_drv_net_r5_get_systemtime_ns;
  table->fnSetWakeup = ecat_drv_net_r5_set_wakeup;
  return ECAT_S_OK;
}

bool ecat_r5_span_lasted(tagEcatR5Span& span, uint64_t now_ns, uint64_t gap_ns) {
  std::atomic_ref<uint64_t> first(span.first_ns);
  std::atomic_ref<uint64_t> last(span.last_ns);
  const uint64_t start = first.load(std::memory_order_relaxed);
  const uint64_t previous = last.load(std::memory_order_relaxed);
  last.store(now_ns, std::memory_order_relaxed);
  if (start == 0 || now_ns - previous > gap_ns) {
    first.store(now_ns, std::memory_order_relaxed);
    return false;
  }
  return now_ns - start >= kEcatR5SilentNs;
}

namespace ravn::r5 {

void set_watch_clock(ravn::osal::Clock* clock) { g_watch_clock.store(clock, std::memory_order_release); }

void unmap_windows() {
  std::lock_guard<std::mutex> guard(g_windows.lock);
  if (g_windows.shm != nullptr) munmap(g_windows.shm, ECAT_R5_SHM_SIZE);
  if (g_windows.timer != nullptr) munmap(g_windows.timer, ECAT_R5_TIMER_SIZE);
  g_windows.shm = nullptr;
  g_windows.timer = nullptr;
}

}  // namespace ravn::r5
