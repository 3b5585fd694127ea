// The R5 network driver behind the driver manager, against the simulated R5
// core running as a thread of this process with a line of three simulated
// slaves behind it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal_clock.h"
#include "ravnsim/r5/r5.h"
#include "support/pcap_check.h"
#include "support/r5_exchange.h"
#include "support/temp_dir.h"
#include "support/thread_keys.h"

namespace ravn::test {
namespace {
namespace r5_driver_itest {

using namespace std::chrono_literals;

const std::string kFixtures = RAVN_FIXTURES_DIR;

class R5Sim : public R5DriverTest {
 protected:
  TempDir dir_;
  ScopedEnv mem_{"KORAX_MEM", dir_.file("mem").c_str()};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;

  // Starts the simulated core with these options over the three slaves.
  void start(ravnsim::r5::options opt = {}) {
    std::string error;
    segment_ = ravnsim::segment::segment::from_json_file(kFixtures + "/slaves/line3.json", &error);
    ASSERT_TRUE(segment_) << error;
    opt.mem = dir_.file("mem");
    if (opt.priority == 0) opt.priority = kWireCorePriority;
    r5_ = ravnsim::r5::core::create(opt, &error);
    ASSERT_TRUE(r5_) << error;
    link_ = std::make_unique<ravnsim::r5::segment_link>(*r5_, *segment_);
    r5_->set_link(link_.get());
    r5_->start();
  }
  // The core started and "ravn0" opened with a callback into `answers`.
  tagEcatDriver* open_on_core(Answers& answers) {
    start();
    tagEcatDriver* drv = nullptr;
    if (r5_) open_ravn0(&drv, answers);
    return drv;
  }
  void TearDown() override {
    R5DriverTest::TearDown();  // the drivers close while the core still runs
    if (r5_) r5_->stop();
  }
  // Frames a core answers late still reach the callback until TearDown closes the
  // driver, so their record outlives the test body.
  Answers answers_;
  // The silence watch's clock of a test: the driver's threads may still read
  // it after the body ended, until TearDown closes the driver.
  ravn::osal::ManualClock watch_clock_;

  static EcatResult stats(tagEcatDriver* drv, _EcatLinkStatistics* s) { return drv->get_stats(drv->context, s); }
};

TEST_F(R5Sim, ThreeSlavesAnswerRingsFillAndTheClockPassesTheWrap) {
  ravnsim::r5::options opt;
  opt.counter_start = 0xFFFFFFFFu - 25 * 400'000;  // 400 ms before the wrap
  start(opt);
  Answers answers;
  tagEcatDriver* drv = nullptr;
  const std::string printed = open_ravn0(&drv, answers);
  ASSERT_NE(drv, nullptr);
  EXPECT_NE(printed.find("r5_version: 1.2.3\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("r5 used new martch: 1\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("open(/dev/ecat) on port=0 use usleep\n"), std::string::npos) << printed;
  EXPECT_EQ(r5_context(drv)->wait_code, ECAT_R5_WAIT_NEW);

  brd_answers(drv, answers, 3);
  uint8_t link = 0;
  EXPECT_EQ(drv->get_link_state(drv->context, &link), ECAT_S_OK);
  EXPECT_EQ(link, 1);
  EXPECT_EQ(drv->get_link_state(drv->context, nullptr), ECAT_E_INVALIDPOINTER);

  // The clock across the counter's wrap: read every millisecond, it never jumps.
  clock_follows_counter(drv);
  uint64_t previous = EcatGetSystemTimeNs(drv);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (previous < (uint64_t{1} << 32) * 40 + 20'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    const uint64_t now = EcatGetSystemTimeNs(drv);
    ASSERT_GE(now, previous);
    ASSERT_LT(now - previous, 500'000'000u);
    previous = now;
  }
  EXPECT_GE(previous, (uint64_t{1} << 32) * 40);

  // Each ring holds 16 pending frames; the 17th is refused and counted.
  ASSERT_EQ(drv->rst_stats(drv->context), ECAT_S_OK);
  r5_->pause(true);
  for (const uint8_t index : {uint8_t{0x80}, uint8_t{1}}) {  // ring 1, then the cyclic ring 0
    SCOPED_TRACE(int{index});
    for (int i = 0; i < 16; ++i) ASSERT_EQ(send(drv, brd_frame(index)), ECAT_S_OK) << i;
    EXPECT_EQ(send(drv, brd_frame(index)), ECAT_E_FAIL);
  }
  _EcatLinkStatistics s{};
  ASSERT_EQ(stats(drv, &s), ECAT_S_OK);
  EXPECT_EQ(s.tx_packets, 32u);
  EXPECT_EQ(s.tx_bytes, 32u * 60);
  EXPECT_EQ(s.tx_errors, 2u);  // word 6: frames dropped
  EXPECT_EQ(stats(drv, nullptr), ECAT_E_INVALIDPOINTER);

  // Unpaused, every queued frame comes back.
  const size_t before = answers.size();
  r5_->pause(false);
  ASSERT_TRUE(answers.wait_for(before + 32));
  ASSERT_EQ(stats(drv, &s), ECAT_S_OK);
  EXPECT_GE(s.rx_packets, 32u);
  EXPECT_GE(s.rx_bytes, 32u * 60);
  ASSERT_EQ(drv->rst_stats(drv->context), ECAT_S_OK);
  ASSERT_EQ(stats(drv, &s), ECAT_S_OK);
  const auto* words = reinterpret_cast<const uint32_t*>(&s);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(words[i], 0u) << i;

  // The R5's own counters show in words 5 and 8.
  r5_->set_statistics(5, 8);
  ASSERT_EQ(stats(drv, &s), ECAT_S_OK);
  EXPECT_EQ(s.rx_errors, 5u);
  EXPECT_EQ(s.tx_dropped, 8u);
}

TEST_F(R5Sim, AnR5SilentOnTheMatchQueryLeavesTheOldMode) {
  struct Row {
    ravnsim::r5::match_answer match;
    const char* line;
    uint32_t wait_code;
    bool old_target;
  };
  const Row rows[] = {
      {ravnsim::r5::match_answer::silent, "r5 used new martch: 0\n", ECAT_R5_WAIT_OLD, true},
      {ravnsim::r5::match_answer::old_mode, "r5 used new martch: 0\n", ECAT_R5_WAIT_OLD, true},
      {ravnsim::r5::match_answer::new_mode, "r5 used new martch: 1\n", ECAT_R5_WAIT_NEW, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    clean();
    if (r5_) r5_->stop();
    ravnsim::r5::options opt;
    opt.match = row.match;
    start(opt);
    Answers answers;
    tagEcatDriver* drv = nullptr;
    const std::string printed = open_ravn0(&drv, answers);
    ASSERT_NE(drv, nullptr);
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    tagEcatR5Context* c = r5_context(drv);
    EXPECT_EQ(c->wait_code, row.wait_code);
    // A wake-up at 4 µs is tick 100, in the old mode's compare word or in word 11.
    EcatDrvManage* m = ravn::drv::manager_of(drv);
    ASSERT_EQ(m->driver.fnSetWakeup(m->driver.context, 4'000, 0, 0), ECAT_S_OK);
    uint32_t compare = 0;
    std::memcpy(&compare, c->timer + ECAT_R5_TIMER_COMPARE, 4);
    EXPECT_EQ(compare, row.old_target ? 100u : 0u);
    EXPECT_EQ(r5_->word(ECAT_R5_W_WAKEUP), row.old_target ? 0u : 100u);
    brd_answers(drv, answers, 3);
  }
}

// The handshake's time-outs pass about twenty times faster than real time:
// each read moves the clock by 1 µs, each sleep by its length while it
// really sleeps 50 µs, long enough for the simulated core to answer.
class SteppingClock final : public ravn::osal::Clock {
 public:
  uint64_t monotonic_ns() override { return now_.fetch_add(1'000) + 1'000; }
  void sleep_ns(uint64_t ns) override {
    std::this_thread::sleep_for(50us);
    now_.fetch_add(ns);
  }

 private:
  std::atomic<uint64_t> now_{1'000'000'000};
};

TEST_F(R5Sim, OpenRefusesWrongPortsNamesAndSilentR5s) {
  struct Row {
    const char* what;
    bool answer_reset, answer_version;
    const char* line;
  };
  const Row rows[] = {
      {"reset unanswered", false, true, "error: ecat reset r5 fail\n"},
      {"version unanswered", true, false, "error: get r5 version fail, please update r5 fireware!\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clean();
    if (r5_) r5_->stop();
    ravnsim::r5::options opt;
    opt.answer_reset = row.answer_reset;
    opt.answer_version = row.answer_version;
    start(opt);
    SteppingClock clock;
    ravn::osal::ScopedClock use(clock);
    Answers answers;
    tagEcatDriver* drv = nullptr;
    const std::string printed = open_ravn0(&drv, answers, ECAT_E_FAIL);
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    uint8_t link = 1;
    EXPECT_EQ(drv->get_link_state(drv->context, &link), ECAT_S_OK);
    EXPECT_EQ(link, 0);
  }

  clean();
  r5_->stop();
  start();
  tagEcatDriver* drv = nullptr;
  ASSERT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
  EXPECT_EQ(drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn1"), 0), ECAT_E_FAIL);
  EcatDrvManage* m = ravn::drv::manager_of(drv);
  ASSERT_NE(m->driver.fnOpen, nullptr);
  EXPECT_EQ(m->driver.fnOpen(m->driver.context, "ravn0", 1), ECAT_E_FAIL);
  // Sending before the open finds no rings.
  const std::vector<uint8_t> f = brd_frame();
  EXPECT_EQ(m->driver.fnSendFrame(m->driver.context, f.data(), 60, 0), ECAT_E_FAIL);
  EXPECT_EQ(drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0), ECAT_S_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m->driver.fnOpen(m->driver.context, "ravn0", 0), ECAT_S_OK);  // already open
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(R5Sim, ReceiveNeverCopiesABlockLongerThanTheCallersBuffer) {
  ravnsim::r5::options opt;
  opt.wake_words = false;  // the sleeping receive of a window without wake words
  start(opt);
  Answers answers;
  tagEcatDriver* drv = nullptr;
  open_ravn0(&drv, answers);
  ASSERT_NE(drv, nullptr);
  r5_->pause(true);
  tagEcatR5Context* c = r5_context(drv);
  // Three blocks as another core might leave them: past the block, past the
  // caller's 1514 bytes, and a frame that fits.
  auto put = [&](uint32_t slot, uint32_t length, uint8_t tag) {
    uint8_t* b = c->shm + (ECAT_R5_BLOCK_RX + slot) * ECAT_R5_BLOCK_SIZE;
    std::memset(b, tag, ECAT_R5_FRAME_MAX);
    std::memcpy(b + ECAT_R5_FRAME_LENGTH, &length, 4);
  };
  put(0, 5000, 0xAA);
  put(1, 1600, 0xBB);
  put(2, 60, 0xCC);
  std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(c->shm)[ECAT_R5_W_RX_PRODUCER]).store(3);
  std::vector<uint8_t> buffer(1514 + 16, 0x11);
  uint16_t length = 0;
  uint16_t port = 9;
  ASSERT_EQ(drv->recv_frame(drv->context, buffer.data(), 1514, &length, &port), ECAT_S_OK);
  EXPECT_EQ(length, 60);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(buffer[0], 0xCC);
  EXPECT_EQ(buffer[1514], 0x11);  // nothing past the caller's size
  EXPECT_EQ(r5_->word(ECAT_R5_W_RX_CONSUMER), 3u);
  _EcatLinkStatistics s{};
  ASSERT_EQ(drv->get_stats(drv->context, &s), ECAT_S_OK);
  EXPECT_EQ(s.rx_packets, 1u);
  EXPECT_EQ(s.tx_errors, 2u);
  // An empty ring without "/dev/ecat": 20 waits of 200 µs, then 0x8003.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(drv->recv_frame(drv->context, buffer.data(), 1514, &length, &port), ECAT_E_FAIL);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4ms);
}

// Without "/dev/ecat" on the simulated core's file the driver waits on the
// window's receive wake word, which the core bumps per frame it puts on the
// ring; each frame the driver queues bumps the transmit word, a refused one
// does not.
TEST_F(R5Sim, WakeWordsCountTheFramesOfAFileBackedWindow) {
  Answers answers;
  tagEcatDriver* drv = open_on_core(answers);
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(r5_context(drv)->wake_futex, 1);
  r5_->pause(true);
  const uint32_t tx = r5_->word(ECAT_R5_W_TX_WAKE);
  const uint32_t rx = r5_->word(ECAT_R5_W_RX_WAKE);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(send(drv, brd_frame(0x80)), ECAT_S_OK) << i;
  EXPECT_EQ(send(drv, brd_frame(0x80)), ECAT_E_FAIL);
  EXPECT_EQ(r5_->word(ECAT_R5_W_TX_WAKE), tx + 16);
  // Every answer bumped the receive word and reached the receiver.
  const size_t before = answers.size();
  r5_->pause(false);
  ASSERT_TRUE(answers.wait_for(before + 16));
  EXPECT_EQ(r5_->word(ECAT_R5_W_RX_WAKE), rx + 16);
  // The receive thread, waiting on the empty ring, takes a frame put there
  // with the core's pump held.
  r5_->pause(true);
  const std::vector<uint8_t> frame = brd_frame(0x81);
  ASSERT_TRUE(r5_->receive(frame.data(), frame.size()));
  ASSERT_TRUE(answers.wait_for(before + 17));
  EXPECT_EQ(answers.all()[before + 16], frame);
  EXPECT_EQ(r5_->word(ECAT_R5_W_RX_WAKE), rx + 17);
}

// Without a high receive thread the cyclic thread drains the ring itself: a
// receive then ends on an idle core, and still takes the answer of a frame
// that was on a transmit ring. Before the first send no thread runs.
TEST_F(R5Sim, ADrainOnlyReceiveEndsOnAnIdleCoreAndWaitsForAFrameInFlight) {
  Answers answers;
  tagEcatDriver* drv = open_on_core(answers);
  ASSERT_NE(drv, nullptr);
  tagEcatR5Context* c = r5_context(drv);
  EcatOsalDriver& table = ravn::drv::manager_of(drv)->driver;
  ASSERT_EQ(table.fnSetBlock(table.context, 0), ECAT_S_OK);
  std::vector<uint8_t> got(1514);
  uint16_t length = 0;
  uint16_t port = 0;
  EXPECT_EQ(drv->recv_frame(drv->context, got.data(), 1514, &length, &port), ECAT_E_FAIL);
  r5_->pause(true);
  const std::vector<uint8_t> frame = brd_frame(0x82);
  ASSERT_EQ(ecat_drv_net_r5_send_frame_ex(c, frame.data(), static_cast<uint16_t>(frame.size()), 0, 1), ECAT_S_OK);
  std::atomic<int> result{-1};
  // Each call waits out at most its 20 bounded waits; a loaded machine may
  // hold the core longer than that.
  std::thread receiver([&] {
    EcatResult r = ECAT_E_FAIL;
    for (int tries = 0; tries < 2500 && r != ECAT_S_OK; ++tries)
      r = drv->recv_frame(drv->context, got.data(), 1514, &length, &port);
    result = static_cast<int>(r);
  });
  std::this_thread::sleep_for(1ms);
  r5_->pause(false);
  receiver.join();
  EXPECT_EQ(result.load(), static_cast<int>(ECAT_S_OK));
  EXPECT_EQ(got[17], 0x82);
  EXPECT_EQ(first_wkc(std::vector<uint8_t>(got.begin(), got.begin() + length)), 3);
}

// A core that stops: its timer stands still. Said once and counted, the
// clock goes on from the core's last time, so a wait on it still ends; a
// timer that moves again is the clock again. A core that keeps its timer but leaves a
// transmit ring full is found the same way.
TEST_F(R5Sim, ACoreThatStopsAnsweringIsSaidOnceCountedAndTheClockGoesOn) {
  tagEcatDriver* drv = open_on_core(answers_);
  ASSERT_NE(drv, nullptr);
  r5_->stop();
  testing::internal::CaptureStdout();
  const uint64_t stopped = EcatGetSystemTimeNs(drv);
  uint64_t now = stopped;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (now - stopped < 1'000'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    const uint64_t later = EcatGetSystemTimeNs(drv);
    ASSERT_GE(later, now);
    now = later;
  }
  // Another full second on the moving clock: a sleep until a time ahead ends.
  const uint64_t target = now + 1'000'000'000;
  while (EcatGetSystemTimeNs(drv) < target && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  std::vector<uint8_t> got(1514);
  uint16_t length = 0;
  uint16_t port = 0;
  EXPECT_EQ(drv->recv_frame(drv->context, got.data(), 1514, &length, &port), ECAT_E_FAIL);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_GE(EcatGetSystemTimeNs(drv), target);
  const std::string line = "the frame core stopped answering (its timer stood still for 500 ms)\n";
  EXPECT_EQ(printed, line);
  _EcatLinkStatistics s{};
  ASSERT_EQ(stats(drv, &s), ECAT_S_OK);
  EXPECT_EQ(s.tx_errors, 1u);

  // A core only held up: once its timer moves again, the clock is its time.
  const uint32_t stood = r5_->counter();
  r5_->start();
  while (r5_->counter() == stood && std::chrono::steady_clock::now() < deadline + 20s)
    std::this_thread::sleep_for(1ms);
  EcatGetSystemTimeNs(drv);
  clock_follows_counter(drv);
}

// The silence watch on a clock of the test's own.
class ScopedWatchClock {
 public:
  explicit ScopedWatchClock(ravn::osal::Clock& clock) { ravn::r5::set_watch_clock(&clock); }
  ~ScopedWatchClock() { ravn::r5::set_watch_clock(nullptr); }
  ScopedWatchClock(const ScopedWatchClock&) = delete;
  ScopedWatchClock& operator=(const ScopedWatchClock&) = delete;
};

// A stopped core's timer seen still only before and after a watcher that
// was itself held up is no silence: the watched span starts again after the
// gap, and the silence is said once the core was seen still for 500 ms.
TEST_F(R5Sim, AWatcherHeldUpNeverDeclaresSilenceAndAGoneCoreStillIs) {
  tagEcatDriver* drv = open_on_core(answers_);
  ASSERT_NE(drv, nullptr);
  ravn::osal::ManualClock& clock = watch_clock_;
  ScopedWatchClock watch(clock);
  r5_->stop();
  auto silent = [&] { return std::atomic_ref<uint32_t>(r5_context(drv)->counters.core_silent).load(); };
  testing::internal::CaptureStdout();
  const uint64_t stood = EcatGetSystemTimeNs(drv);
  for (int i = 0; i < 49; ++i) {
    clock.advance(10'000'000);
    EcatGetSystemTimeNs(drv);
  }
  clock.advance(600'000'000);  // the watcher held up
  EXPECT_EQ(EcatGetSystemTimeNs(drv), stood);
  for (int i = 0; i < 49; ++i) {
    clock.advance(10'000'000);
    EXPECT_EQ(EcatGetSystemTimeNs(drv), stood) << i;
  }
  EXPECT_EQ(silent(), 0u);
  clock.advance(10'000'000);
  EcatGetSystemTimeNs(drv);
  EXPECT_EQ(silent(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "the frame core stopped answering (its timer stood still for 500 ms)\n");
  // The clock runs on from the core's last time.
  clock.advance(10'000'000);
  EXPECT_EQ(EcatGetSystemTimeNs(drv), stood + 510'000'000);
}

// A core that stops for longer than the silence limit and then runs again:
// each silence is said and counted once, ends once the core moves what it
// left standing (its timer, the full ring), and the exchanges after it are
// answered. The watch samples on the test's clock, 10 ms apart.
TEST_F(R5Sim, ASilenceEndsOnceTheCoreRunsAgainAndEachIsCounted) {
  tagEcatDriver* drv = open_on_core(answers_);
  ASSERT_NE(drv, nullptr);
  ravn::osal::ManualClock& clock = watch_clock_;
  ScopedWatchClock watch(clock);
  tagEcatR5Context* c = r5_context(drv);
  auto silences = [&] { return std::atomic_ref<uint32_t>(c->counters.core_silent).load(); };
  auto silent = [&] { return std::atomic_ref<uint8_t>(c->watch.silent).load() != kEcatR5Answering; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits, in real time, until the core's counter moved from `from`.
  auto counter_moves = [&](uint32_t from) {
    while (r5_->counter() == from && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return r5_->counter() != from;
  };

  // The core stops: its timer stands.
  r5_->stop();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200 && silences() == 0; ++i) {
    clock.advance(10'000'000);
    EcatGetSystemTimeNs(drv);
  }
  EXPECT_EQ(silences(), 1u);
  EXPECT_TRUE(silent());
  // Still stopped: nothing more is said or counted.
  for (int i = 0; i < 100; ++i) {
    clock.advance(10'000'000);
    EcatGetSystemTimeNs(drv);
  }
  EXPECT_EQ(silences(), 1u);
  // It runs again: the next reading of its clock ends the silence.
  const uint32_t stood = r5_->counter();
  r5_->start();
  ASSERT_TRUE(counter_moves(stood));
  EcatGetSystemTimeNs(drv);
  EXPECT_FALSE(silent());
  EcatGetSystemTimeNs(drv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "the frame core stopped answering (its timer stood still for 500 ms)\n"
            "the frame core answers again (its timer runs again)\n");
  brd_answers(drv, answers_, 3);
  brd_answers(drv, answers_, 3);

  // It stops taking frames while its timer runs: ring 1 fills and stays
  // full. Each sample waits for the timer to move, so only the ring is still.
  r5_->pause(true);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(send(drv, brd_frame(0x80)), ECAT_S_OK) << i;
  for (int i = 0; i < 200 && silences() == 1; ++i) {
    const uint32_t before = r5_->counter();
    ASSERT_TRUE(counter_moves(before));
    EcatGetSystemTimeNs(drv);
    clock.advance(10'000'000);
    EXPECT_EQ(send(drv, brd_frame(0x80)), ECAT_E_FAIL);
  }
  EXPECT_EQ(silences(), 2u);
  EXPECT_TRUE(silent());
  // Its running timer is no sign that it answers.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(counter_moves(r5_->counter()));
    EcatGetSystemTimeNs(drv);
  }
  EXPECT_TRUE(silent());
  // It takes the frames again: the ring drains and the next send says so.
  const size_t before = answers_.size();
  r5_->pause(false);
  ASSERT_TRUE(answers_.wait_for(before + 16, 30s));
  brd_answers(drv, answers_, 3);
  EXPECT_FALSE(silent());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "the frame core stopped answering (transmit ring 1 stayed full for 500 ms)\n"
            "the frame core answers again (transmit ring 1 drains)\n");
  EXPECT_EQ(silences(), 2u);
  brd_answers(drv, answers_, 3);
}

// A core whose timer runs but which leaves a transmit ring full is as silent.
TEST_F(R5Sim, ATransmitRingLeftFullIsACoreThatStoppedAnswering) {
  tagEcatDriver* drv = open_on_core(answers_);
  ASSERT_NE(drv, nullptr);
  r5_->pause(true);
  testing::internal::CaptureStdout();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::atomic_ref<uint32_t>(r5_context(drv)->counters.core_silent).load() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    send(drv, brd_frame(0x80));
    std::this_thread::sleep_for(10ms);
  }
  const std::string full = testing::internal::GetCapturedStdout();
  r5_->pause(false);
  // A loaded machine may hold the paused core's timer as long: that is said instead.
  EXPECT_TRUE(full == "the frame core stopped answering (transmit ring 1 stayed full for 500 ms)\n" ||
              full == "the frame core stopped answering (its timer stood still for 500 ms)\n")
      << full;
  clock_follows_counter(drv);
}

// The working folder of the card program, for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() {
    if (!old_.empty()) {
      EXPECT_EQ(chdir(old_.c_str()), 0);
    }
  }

 private:
  std::string old_;
};

// Sends `count` BRD frames one after the other, each awaited.
void exchange(tagEcatDriver* drv, Answers& answers, int count) {
  for (int i = 0; i < count; ++i) {
    const size_t before = answers.size();
    ASSERT_EQ(drv->send_frame(drv->context, brd_frame(0x80).data(), 60, 0), ECAT_S_OK) << i;
    ASSERT_TRUE(answers.wait_for(before + 1)) << i;
  }
}

TEST_F(R5Sim, PortOpenRecordsAHundredExchangesIntoACompleteCardFile) {
  ScopedEnv size("KORAX_RECORD_MAX_SIZE", "1048576");
  ScopedCwd cwd(dir_.path());
  start();
  Answers answers;
  tagEcatDriver* drv = nullptr;
  open_ravn0(&drv, answers);
  ASSERT_NE(drv, nullptr);
  exchange(drv, answers, 100);
  ASSERT_EQ(drv->close(drv->context), ECAT_S_OK);
  const std::string file = dir_.file("ravn0_record.pcap");
  EXPECT_EQ(check_pcap_records(read_file(file), 0), 200u);
  check_with_tshark(file, 200, 0);
}

TEST_F(R5Sim, TheWiresharkFileStreamsMoreThanItsBufferWhileFramesFlow) {
  start();
  Answers answers;
  tagEcatDriver* drv = nullptr;
  open_ravn0(&drv, answers);
  ASSERT_NE(drv, nullptr);
  tagEcatDriverFile* file = EcatDriverFileOpen(drv, "wireshark", 0, 3);
  ASSERT_NE(file, nullptr);
  const uint32_t param[2] = {65536, 0};
  ASSERT_EQ(EcatDriverFileWrite(file, param, 8), 8);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    exchange(drv, answers, 500);
    done.store(true);
  });
  std::vector<uint8_t> stream;
  std::vector<uint8_t> piece(16384);
  for (;;) {
    const bool finished = done.load();
    const int64_t n = EcatDriverFileRead(file, piece.data(), piece.size());
    ASSERT_GE(n, 0);
    stream.insert(stream.end(), piece.begin(), piece.begin() + n);
    if (n == 0 && finished) break;
    if (n == 0) std::this_thread::sleep_for(1ms);
  }
  sender.join();
  EXPECT_GT(stream.size(), 65536u);
  EXPECT_EQ(check_pcap_records(stream, 0), 1000u);
  {
    std::ofstream out(dir_.file("stream.pcap"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  check_with_tshark(dir_.file("stream.pcap"), 1000, 0);
  const uint32_t stop = 0;
  EXPECT_EQ(EcatDriverFileWrite(file, &stop, 4), 4);
  EXPECT_EQ(EcatDriverFileRead(file, piece.data(), piece.size()), -0x8052);

  // Filled without a reader: its bytes, then the end of the capture.
  const uint32_t small[2] = {4096, 0};
  ASSERT_EQ(EcatDriverFileWrite(file, small, 8), 8);
  exchange(drv, answers, 30);  // 60 records of 76 bytes: more than 4096
  std::vector<uint8_t> rest;
  int64_t n = 0;
  while ((n = EcatDriverFileRead(file, piece.data(), piece.size())) > 0) rest.insert(rest.end(), piece.begin(), piece.begin() + n);
  EXPECT_EQ(n, -0x8071);
  EXPECT_EQ(check_pcap_records(rest, 0), (4096u - 24 - 1) / 76);
  EXPECT_EQ(EcatDriverFileClose(file), ECAT_S_OK);
}

}  // namespace r5_driver_itest
}  // namespace
}  // namespace ravn::test
