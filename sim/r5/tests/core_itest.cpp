// The simulated R5 core seen from the host's side of the shared file: the
// counter, the command handshake with its fault knobs, and the frame pump.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ravn/master/r5_shm.h"
#include "ravnsim/r5/r5.h"

namespace {
namespace core_itest {

using namespace std::chrono_literals;
using ravnsim::r5::core;
using ravnsim::r5::match_answer;
using ravnsim::r5::options;

// A temporary folder with the memory file.
struct folder {
  std::filesystem::path dir;
  folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "r5sim-test-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~folder() { std::filesystem::remove_all(dir); }
  std::filesystem::path mem() const { return dir / "mem"; }
};

// The host's view: both windows of the file, mapped as the driver maps them.
struct host {
  uint8_t *shm = nullptr;
  uint8_t *timer = nullptr;
  explicit host(const std::filesystem::path &mem) {
    const int fd = open(mem.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    shm = static_cast<uint8_t *>(mmap(nullptr, ECAT_R5_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                      ECAT_R5_SHM_PHYS));
    timer = static_cast<uint8_t *>(mmap(nullptr, ECAT_R5_TIMER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                        ECAT_R5_TIMER_PHYS));
    close(fd);
  }
  ~host() {
    munmap(shm, ECAT_R5_SHM_SIZE);
    munmap(timer, ECAT_R5_TIMER_SIZE);
  }
  std::atomic_ref<uint32_t> w(uint32_t index) { return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t *>(shm)[index]); }
  uint32_t get(uint32_t index) { return w(index).load(std::memory_order_acquire); }
  void set(uint32_t index, uint32_t v) { w(index).store(v, std::memory_order_release); }
  uint32_t counter() {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(timer + ECAT_R5_TIMER_COUNTER)).load();
  }
  void identify() {
    set(ECAT_R5_W_IDENT_A, ECAT_R5_IDENT_A);
    set(ECAT_R5_W_IDENT_B, ECAT_R5_IDENT_B);
  }
  // Sends a command; true when answered within 200 ms.
  bool command(uint32_t opcode, uint32_t guard = ECAT_R5_GUARD) {
    set(ECAT_R5_W_RESPONSE, 0);
    set(ECAT_R5_W_RESULT, 0xDEADBEEF);
    set(ECAT_R5_W_COMMAND, guard << 16 | opcode);
    const auto deadline = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < deadline) {
      if (get(ECAT_R5_W_RESPONSE) == ECAT_R5_ACK_BASE + opcode && get(ECAT_R5_W_COMMAND) == 0) return true;
      std::this_thread::sleep_for(100us);
    }
    return false;
  }
  void put(uint32_t ring, const std::vector<uint8_t> &frame, uint32_t length_word) {
    const uint32_t producer_word = ring == 0 ? ECAT_R5_W_TX0_PRODUCER : ECAT_R5_W_TX1_PRODUCER;
    const uint32_t first = ring == 0 ? ECAT_R5_BLOCK_TX0 : ECAT_R5_BLOCK_TX1;
    const uint32_t p = get(producer_word);
    uint8_t *b = shm + (first + (p & 15)) * ECAT_R5_BLOCK_SIZE;
    std::memcpy(b, frame.data(), frame.size());
    std::memcpy(b + ECAT_R5_FRAME_LENGTH, &length_word, 4);
    set(producer_word, p + 1);
  }
};

// Keeps what the pump sends, its time stamps and (given the core) the
// counter each frame left at; answers nothing.
struct recording_link : ravnsim::r5::link {
  core *r5 = nullptr;
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint64_t> times;
  std::vector<uint32_t> counters;
  void send(const uint8_t *frame, size_t length, uint64_t time_ns) override {
    std::lock_guard<std::mutex> g(lock);
    frames.emplace_back(frame, frame + length);
    times.push_back(time_ns);
    if (r5 != nullptr) counters.push_back(r5->counter());
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return frames.size();
  }
};

template <class F>
bool eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

TEST(R5Core, FileSizedForBothWindowsAndCounterRunsAt25MHzAcrossTheWrap) {
  folder f;
  options opt;
  opt.mem = f.mem();
  opt.counter_start = 0xFFFFFFFFu - 25'000;  // 1 ms before the wrap
  const auto t0 = std::chrono::steady_clock::now();
  auto r5 = core::create(opt);
  ASSERT_TRUE(r5);
  EXPECT_GE(std::filesystem::file_size(f.mem()), ECAT_R5_MEM_FILE_SIZE);
  host h(f.mem());
  r5->start();
  ASSERT_TRUE(eventually([&] { return h.counter() < opt.counter_start; }));  // wrapped
  std::this_thread::sleep_for(20ms);
  const uint32_t later = h.counter();
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  // Ticks since the start, across the wrap, against 25 per µs.
  const double ticks = static_cast<double>(static_cast<uint32_t>(later - opt.counter_start));
  EXPECT_GE(ticks, 25'000);  // past the wrap; a starved thread may lag, never lead
  EXPECT_LE(ticks, us * 25);
  EXPECT_GE(r5->time_ns(), (uint64_t{1} << 32) * 40);  // the timeline does not wrap
}

TEST(R5Core, CommandsAnswerAsConfiguredAndIgnoreAWrongGuard) {
  struct row {
    const char *what;
    match_answer match;
    bool answer_reset, answer_version;
    bool reset_ok, version_ok, match_ok;
    uint32_t match_result;
  };
  const row rows[] = {
      {"new match mode", match_answer::new_mode, true, true, true, true, true, 1},
      {"old match mode", match_answer::old_mode, true, true, true, true, true, 0},
      {"silent on the match query", match_answer::silent, true, true, true, true, false, 0},
      {"never answers reset", match_answer::new_mode, false, true, false, true, true, 1},
      {"never answers version", match_answer::new_mode, true, false, true, false, true, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    folder f;
    options opt;
    opt.mem = f.mem();
    opt.match = r.match;
    opt.answer_reset = r.answer_reset;
    opt.answer_version = r.answer_version;
    opt.version = 0x02070100;
    opt.link_state = 1;
    auto r5 = core::create(opt);
    ASSERT_TRUE(r5);
    host h(f.mem());
    r5->start();
    h.identify();
    for (uint32_t w : {64u, 65u, 66u, 67u, 68u, 69u, 129u, 133u, 135u}) h.set(w, 77);
    EXPECT_EQ(h.command(ECAT_R5_OP_RESET), r.reset_ok);
    if (r.reset_ok) {  // the words zeroed, the link up
      for (uint32_t w : {64u, 65u, 66u, 67u, 68u, 69u, 129u, 133u, 135u}) EXPECT_EQ(h.get(w), 0u) << w;
      EXPECT_EQ(h.get(ECAT_R5_W_LINK), 1u);
      EXPECT_EQ(h.get(ECAT_R5_W_RESULT), 0u);
    }
    EXPECT_EQ(h.command(ECAT_R5_OP_VERSION), r.version_ok);
    if (r.version_ok) {
      EXPECT_EQ(h.get(ECAT_R5_W_RESULT), 0x02070100u);
    }
    EXPECT_EQ(h.command(ECAT_R5_OP_MATCH), r.match_ok);
    if (r.match_ok) {
      EXPECT_EQ(h.get(ECAT_R5_W_RESULT), r.match_result);
    }
    r5->stop();
  }

  // A wrong guard, and a reset from a host that did not identify itself.
  folder f;
  options opt;
  opt.mem = f.mem();
  auto r5 = core::create(opt);
  ASSERT_TRUE(r5);
  host h(f.mem());
  r5->start();
  h.identify();
  EXPECT_FALSE(h.command(ECAT_R5_OP_VERSION, 0x1234));
  EXPECT_EQ(h.get(ECAT_R5_W_COMMAND), 0x1234u << 16 | ECAT_R5_OP_VERSION);
  h.set(ECAT_R5_W_IDENT_B, 0);
  EXPECT_FALSE(h.command(ECAT_R5_OP_RESET));
  EXPECT_EQ(r5->stats().ignored, 2u);
  EXPECT_EQ(r5->stats().commands, 0u);
}

TEST(R5Core, PumpMovesRingZeroThenOneDropsOversizeBlocksAndHonoursPause) {
  folder f;
  options opt;
  opt.mem = f.mem();
  auto r5 = core::create(opt);
  ASSERT_TRUE(r5);
  recording_link out;
  r5->set_link(&out);
  host h(f.mem());
  r5->pause(true);
  r5->start();
  auto frame = [](uint8_t tag, size_t n) { return std::vector<uint8_t>(n, tag); };
  h.put(1, frame(0x11, 60), 60);
  h.put(1, frame(0x12, 64), ECAT_R5_FRAME_MAX + 1);  // a length past the block
  h.put(0, frame(0x01, 60), 60);
  h.put(1, frame(0x13, ECAT_R5_FRAME_MAX), ECAT_R5_FRAME_MAX);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(out.size(), 0u);  // paused
  EXPECT_EQ(h.get(ECAT_R5_W_TX1_CONSUMER), 0u);
  r5->pause(false);
  ASSERT_TRUE(eventually([&] { return h.get(ECAT_R5_W_TX1_CONSUMER) == 3; }));
  ASSERT_TRUE(eventually([&] { return out.size() == 3; }));
  EXPECT_EQ(h.get(ECAT_R5_W_TX0_CONSUMER), 1u);
  std::lock_guard<std::mutex> g(out.lock);
  EXPECT_EQ(out.frames[0], frame(0x01, 60));  // ring 0 first
  EXPECT_EQ(out.frames[1], frame(0x11, 60));
  EXPECT_EQ(out.frames[2], frame(0x13, ECAT_R5_FRAME_MAX));
  EXPECT_LE(out.times[0], out.times[2]);
  EXPECT_EQ(r5->stats().oversize, 1u);
  EXPECT_EQ(r5->stats().sent, 3u);
}

// A core on a fresh file, its link recording, the host's view mapped.
struct rig {
  folder f;
  recording_link out;  // outlives the core's thread
  std::unique_ptr<core> r5;
  std::unique_ptr<host> h;
  explicit rig(options opt) {
    opt.mem = f.mem();
    r5 = core::create(opt);
    if (!r5) return;
    out.r5 = r5.get();
    r5->set_link(&out);
    h = std::make_unique<host>(f.mem());
  }
  // Starts the core and waits for its thread to tick: a thread slow to start
  // would hold up the first frame by itself.
  void start() {
    const uint32_t first = h->counter();
    r5->start();
    ASSERT_TRUE(eventually([&] { return h->counter() != first; }));
  }
  // `us` ahead of the core's timeline, in counter ticks (64-bit). From the
  // timeline, not the counter word: the thread may not have ticked yet.
  uint64_t ticks_ahead(int64_t us) const {
    return r5->time_ns() * ECAT_R5_TICKS_PER_US / 1000 + static_cast<uint64_t>(us * ECAT_R5_TICKS_PER_US);
  }
};

TEST(R5Core, NewMatchModeHoldsAFrameUntilTheWakeUpAndSendsAtOnceOtherwise) {
  constexpr uint32_t kMs = 1000 * ECAT_R5_TICKS_PER_US;
  struct row {
    const char *what;
    match_answer match;
    uint32_t counter_start;
    int64_t ahead_us;  // the wake-up against the counter when the frame is put
    bool held;
  };
  constexpr uint32_t kEarly = 20 * kMs, kBeforeWrap = 0xFFFFFFFFu - kMs;
  const row rows[] = {
      {"ahead: held", match_answer::new_mode, kEarly, 8'000, true},
      {"ahead across the wrap: held", match_answer::new_mode, kBeforeWrap, 8'000, true},
      {"passed: at once", match_answer::new_mode, kEarly, -1'000, false},
      {"past the bound: at once", match_answer::new_mode, kEarly, 200'000, false},
      {"old match mode: at once", match_answer::old_mode, kEarly, 9'000, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    options opt;
    opt.match = r.match;
    opt.counter_start = r.counter_start;
    rig t(opt);
    ASSERT_TRUE(t.r5);
    auto &out = t.out;
    t.start();
    const uint64_t wakeup = t.ticks_ahead(r.ahead_us);
    t.h->set(ECAT_R5_W_WAKEUP, static_cast<uint32_t>(wakeup));
    t.h->put(0, std::vector<uint8_t>(60, 0x01), 60);
    ASSERT_TRUE(eventually([&] { return out.size() == 1; }));
    std::lock_guard<std::mutex> g(out.lock);
    const uint64_t wakeup_ns = wakeup * 1000 / ECAT_R5_TICKS_PER_US;
    // A core thread starved past the wake-up sends late, never early.
    if (r.held) {
      EXPECT_GE(out.times[0], wakeup_ns);
      EXPECT_GE(static_cast<int32_t>(out.counters[0] - static_cast<uint32_t>(wakeup)), 0);  // never early
    } else if (r.ahead_us > 0) {
      EXPECT_LT(out.times[0], wakeup_ns);
    } else {
      EXPECT_GT(out.times[0], wakeup_ns);
    }
  }
}

TEST(R5Core, FramesQueuedBeforeTheWakeUpLeaveWithItHoweverLateTheCoreWakes) {
  rig t(options{});
  ASSERT_TRUE(t.r5);
  auto &out = t.out;
  t.r5->pause(true);
  t.start();
  t.h->put(0, std::vector<uint8_t>(60, 0x01), 60);
  t.h->put(1, std::vector<uint8_t>(60, 0x11), 60);
  const uint64_t wakeup = t.ticks_ahead(8'000);
  t.h->set(ECAT_R5_W_WAKEUP, static_cast<uint32_t>(wakeup));
  t.r5->pause(false);
  ASSERT_TRUE(eventually([&] { return out.size() == 2; }));
  std::lock_guard<std::mutex> g(out.lock);
  const uint64_t wakeup_ns = wakeup * 1000 / ECAT_R5_TICKS_PER_US;
  EXPECT_GE(out.times[0], wakeup_ns);
  // Unless a starved core took the first frame past the wake-up, the second
  // one, queued all along, leaves at the same time.
  if (out.times[0] == wakeup_ns) {
    EXPECT_EQ(out.times[1], wakeup_ns);
  }
  EXPECT_GE(out.times[1], out.times[0]);
}

TEST(R5Core, AStopEndsTheWaitForTheWakeUpAndTheFrameStaysOffTheWire) {
  rig t(options{});
  ASSERT_TRUE(t.r5);
  t.start();
  const auto wakeup = static_cast<uint32_t>(t.ticks_ahead(9'000));
  t.h->set(ECAT_R5_W_WAKEUP, wakeup);
  t.h->put(0, std::vector<uint8_t>(60, 0x01), 60);
  ASSERT_TRUE(eventually([&] { return t.h->get(ECAT_R5_W_TX0_CONSUMER) == 1; }));  // taken, waiting
  t.r5->stop();
  const auto after = static_cast<uint32_t>(t.ticks_ahead(0));
  // A starved test thread may stop the core after the wake-up; then the
  // frame has rightly gone.
  if (static_cast<int32_t>(wakeup - after) > 0) {
    EXPECT_EQ(t.out.size(), 0u);
    EXPECT_EQ(t.r5->stats().sent, 0u);
  }
}

TEST(R5Core, ReceiveRingHoldsSixteenThenCountsDropsInWord129) {
  folder f;
  options opt;
  opt.mem = f.mem();
  auto r5 = core::create(opt);
  ASSERT_TRUE(r5);
  host h(f.mem());
  std::vector<uint8_t> frame(60);
  for (uint8_t i = 0; i < 16; ++i) {
    frame[0] = i;
    EXPECT_TRUE(r5->receive(frame.data(), frame.size()));
  }
  EXPECT_FALSE(r5->receive(frame.data(), frame.size()));
  EXPECT_FALSE(r5->receive(frame.data(), ECAT_R5_FRAME_MAX + 1));
  EXPECT_EQ(h.get(ECAT_R5_W_RX_PRODUCER), 16u);
  EXPECT_EQ(h.get(ECAT_R5_W_STAT_DROPPED), 1u);
  // Block 33 + slot holds each frame and its length.
  for (uint32_t slot : {0u, 15u}) {
    const uint8_t *b = h.shm + (ECAT_R5_BLOCK_RX + slot) * ECAT_R5_BLOCK_SIZE;
    EXPECT_EQ(b[0], slot);
    uint32_t length = 0;
    std::memcpy(&length, b + ECAT_R5_FRAME_LENGTH, 4);
    EXPECT_EQ(length, 60u);
  }
  h.set(ECAT_R5_W_RX_CONSUMER, 1);  // one taken: room for one more
  EXPECT_TRUE(r5->receive(frame.data(), frame.size()));
}

// A waiter on the receive wake word, as the driver waits without "/dev/ecat":
// a frame put on the ring bumps the word and wakes it long before its
// time-out; a frame refused leaves the word alone.
TEST(R5Core, AFrameOnTheReceiveRingBumpsTheWakeWordAndWakesItsWaiter) {
  rig r{options{}};  // the core's thread is not needed
  ASSERT_TRUE(r.r5);
  core* r5 = r.r5.get();
  host& h = *r.h;
  std::vector<uint8_t> frame(60, 0x5A);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint32_t seen = h.get(ECAT_R5_W_RX_WAKE);
    std::atomic<bool> waiting{false};
    long result = 0;
    int error = 0;
    std::thread waiter([&] {
      const timespec limit{30, 0};
      waiting.store(true);
      result = syscall(SYS_futex, h.shm + ECAT_R5_W_RX_WAKE * 4, FUTEX_WAIT, seen, &limit, nullptr, 0);
      error = errno;
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(1ms);  // most often asleep by now; a late waiter sees the new value
    ASSERT_TRUE(r5->receive(frame.data(), frame.size()));
    waiter.join();
    EXPECT_TRUE(result == 0 || error == EAGAIN) << error;  // woken, never timed out
    EXPECT_EQ(h.get(ECAT_R5_W_RX_WAKE), seen + 1);
  }
  h.set(ECAT_R5_W_RX_PRODUCER, 16);
  h.set(ECAT_R5_W_RX_CONSUMER, 0);
  const uint32_t full = h.get(ECAT_R5_W_RX_WAKE);
  EXPECT_FALSE(r5->receive(frame.data(), frame.size()));
  EXPECT_EQ(h.get(ECAT_R5_W_RX_WAKE), full);
}

// A reset marks the window as having wake words unless told not to; a frame
// taken from a transmit ring counts as in flight until its hand-over ended.
TEST(R5Core, ResetMarksTheWakeWordsAndAHandedOverFrameLeavesNothingInFlight) {
  for (const bool wake : {true, false}) {
    SCOPED_TRACE(wake);
    options opt;
    opt.wake_words = wake;
    rig r(opt);
    ASSERT_TRUE(r.r5);
    r.start();
    r.h->identify();
    ASSERT_TRUE(r.h->command(ECAT_R5_OP_RESET));
    EXPECT_EQ(r.h->get(ECAT_R5_W_WAKE_MARK), wake ? ECAT_R5_WAKE_MARK : 0u);
    r.h->put(1, std::vector<uint8_t>(60, 0x22), 60);
    ASSERT_TRUE(eventually([&] { return r.out.size() == 1; }));
    EXPECT_TRUE(eventually([&] { return r.h->get(ECAT_R5_W_IN_FLIGHT) == 0; }));
    EXPECT_EQ(r.h->get(ECAT_R5_W_TX1_CONSUMER), 1u);
  }
}

}  // namespace core_itest
}  // namespace
