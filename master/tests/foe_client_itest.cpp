// The FoE client in the application's thread against the engine driven by
// a second thread that stands in for the mailbox task and a slave that
// serves files: long transfers in random chunks, the read that finishes
// before the opener wakes, a mute slave or a stopped task ending waits, and
// a stop's forced pass releasing every blocked call.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "osal/osal_clock.h"
#include "tests/foe_support.h"

namespace {
namespace foe_client_itest {

using namespace ravn::test;
using ravn::osal::ManualClock;
using ravn::osal::ScopedClock;

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A slave's FoE as ETG.1000.6 has it, reduced to what these tests need.
class FileSlave {
 public:
  explicit FileSlave(uint16_t packet) : packet_(packet) {}

  // The answer to the master's telegram (service data), or nothing.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t op = t[0];
    const uint32_t word = u32(t, 2);
    switch (op) {
      case 1: {  // RRQ
        name_.assign(t.begin() + 6, t.end());
        sending_ = files_[name_];
        offset_ = 0;
        number_ = 1;
        return data();
      }
      case 2:  // WRQ
        name_.assign(t.begin() + 6, t.end());
        receiving_.clear();
        number_ = 1;
        return foe(4, 0);
      case 3:  // DATA
        receiving_.insert(receiving_.end(), t.begin() + 6, t.end());
        if (t.size() - 6 < packet_) files_[name_] = receiving_;
        return foe(4, word);
      case 4:  // ACK
        if (word != number_ - 1 || last_) return {};
        return data();
      default:
        return {};
    }
  }
  void put(const std::string& name, std::vector<uint8_t> content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = std::move(content);
  }
  std::vector<uint8_t> file(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_[name];
  }

 private:
  std::vector<uint8_t> data() {
    const size_t n = std::min<size_t>(packet_, sending_.size() - offset_);
    last_ = n < packet_;
    std::vector<uint8_t> d(sending_.begin() + offset_, sending_.begin() + offset_ + n);
    offset_ += n;
    return foe(3, number_++, d);
  }

  std::mutex mutex_;
  const uint16_t packet_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::string name_;
  std::vector<uint8_t> sending_;
  std::vector<uint8_t> receiving_;
  size_t offset_ = 0;
  uint32_t number_ = 0;
  bool last_ = false;
};

// The mailbox task: passes of the rig until stopped; the slave answers
// each written telegram on the next read. `mute` keeps every answer back;
// `tick` runs once per pass.
class Task {
 public:
  Task(FoERig& rig, FileSlave& slave, std::function<void()> tick = {})
      : rig_(rig), slave_(slave), tick_(std::move(tick)), thread_([this] { run(); }) {}
  ~Task() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> mute{false};

 private:
  void run() {
    std::vector<uint8_t> pending;
    while (!stop_) {
      const auto seen = rig_.pass(mute ? std::vector<uint8_t>{} : pending);
      if (seen.read && !mute) pending.clear();
      if (!seen.written.empty() && (seen.written[5] & 0x0F) == ECAT_MAILBOX_TYPE_FOE)
        pending = slave_.answer(seen.body());
      if (tick_) tick_();
      std::this_thread::yield();
    }
  }
  FoERig& rig_;
  FileSlave& slave_;
  std::function<void()> tick_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

MailboxLayout large() {
  MailboxLayout l = FoERig::defaults();
  l.sendLength = 1024;
  l.recvLength = 1024;
  return l;
}

TEST(FoEClientThreads, AMebibyteWrittenAndReadInRandomChunks) {
  FoERig rig(large());
  ASSERT_NE(rig.foe->lock, nullptr);
  FileSlave slave(1024 - 12);
  Task task(rig, slave);
  const auto file = random_bytes(1 << 20, 77);
  std::mt19937 random(5);
  ASSERT_EQ(EcatFoEClientOpen(rig.foe, "big.bin", 0, ECAT_FOE_OPEN_WRITE), ECAT_S_OK);
  for (size_t at = 0; at < file.size();) {
    uint32_t n = std::min<uint32_t>(1 + random() % 5000, static_cast<uint32_t>(file.size() - at));
    ASSERT_EQ(EcatFoEClientWrite(rig.foe, file.data() + at, &n), ECAT_S_OK);
    at += n;
  }
  ASSERT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
  EXPECT_EQ(slave.file("big.bin"), file);

  ASSERT_EQ(EcatFoEClientOpen(rig.foe, "big.bin", 0, ECAT_FOE_OPEN_READ), ECAT_S_OK);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(5000);
  for (;;) {
    uint32_t n = 1 + random() % 5000;
    ASSERT_EQ(EcatFoEClientRead(rig.foe, buffer.data(), &n), ECAT_S_OK);
    if (n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    ASSERT_LE(got.size(), file.size());
  }
  EXPECT_EQ(got, file);
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
}

// The file is read to its end before the opener looks: it answers 0.
TEST(FoEClientThreads, AReadFinishedBeforeTheOpenerWakesOpens) {
  FoERig rig;
  FileSlave slave(128 - 12);
  slave.put("small", {1, 2, 3});
  std::atomic<EcatResult> opened{0xFFFF};
  std::thread opener([&] { opened = EcatFoEClientOpen(rig.foe, "small", 0, ECAT_FOE_OPEN_READ); });
  std::optional<ravn::foe::Lock> hold;
  for (;;) {
    hold.emplace(rig.foe);
    if (rig.foe->state == ECAT_FOE_STATE_READ_REQUESTED) break;
    hold.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // RRQ, the one DATA, its ACK: all while the opener cannot look.
  std::vector<uint8_t> pending;
  for (int i = 0; i < 20 && !(rig.foe->opcode == 0 && rig.foe->accepted != 0); ++i) {
    const auto seen = rig.pass(pending);
    if (seen.read) pending.clear();
    if (!seen.written.empty()) pending = slave.answer(seen.body());
  }
  EXPECT_EQ(rig.foe->state, 0);
  EXPECT_EQ(opened.load(), 0xFFFFu);
  hold.reset();
  opener.join();
  EXPECT_EQ(opened.load(), ECAT_S_OK);
  uint8_t b[8];
  uint32_t n = 8;
  ASSERT_EQ(EcatFoEClientRead(rig.foe, b, &n), ECAT_S_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
}

TEST(FoEClientThreads, AMuteSlaveFailsTheOpenAfterTheTransferTimeOut) {
  ManualClock clock;
  ScopedClock scoped(clock);
  FoERig rig;
  FileSlave slave(128 - 12);
  slave.put("f", {1});
  Task task(rig, slave, [&] { clock.advance(100'000'000); });
  task.mute = true;
  EXPECT_EQ(EcatFoEClientOpen(rig.foe, "f", 0, ECAT_FOE_OPEN_READ), ECAT_E_TIMEOUT);
  EXPECT_EQ(lines_with(rig.master(), "Timeout"), 1u);
  task.mute = false;
  EXPECT_EQ(EcatFoEClientOpen(rig.foe, "f", 0, ECAT_FOE_OPEN_READ), ECAT_S_OK);
}

// No mailbox task at all: the client's own slices end the wait.
TEST(FoEClientThreads, AStoppedTaskDoesNotHoldTheClient) {
  ManualClock clock;
  ScopedClock scoped(clock);
  FoERig rig;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock.advance(1'000'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(EcatFoEClientOpen(rig.foe, "f", 0, ECAT_FOE_OPEN_WRITE), ECAT_E_TIMEOUT);
  done = true;
  ticker.join();
}

// A client blocked in any call while no pass will move the transfer on (the
// mailbox task stopped): the stop's forced pass brings it back at once with
// the words of a failed transfer. The clock stands still, so the step
// time-out cannot be what ends the wait.
TEST(FoEClientThreads, AForcedPassReleasesEveryBlockedCall) {
  struct Row {
    const char* name;
    std::function<void(FoERig&)> runUp;
    std::function<EcatResult(FoERig&)> call;  // blocks until the transfer moves or ends
    EcatResult word;                          // its answer, or the next call's after a wake
  };
  const uint16_t packet = 128 - 12;
  // The rig opens without waiting; the blocked call waits.
  const auto blocking = [](FoERig& rig) {
    ravn::foe::Lock lock(rig.foe);
    rig.foe->access &= static_cast<uint16_t>(~ECAT_FOE_OPEN_NOWAIT);
  };
  const std::vector<Row> rows = {
      {"the open, its request queued", [](FoERig&) {},
       [](FoERig& rig) { return EcatFoEClientOpen(rig.foe, "f", 0, ECAT_FOE_OPEN_READ); }, ECAT_E_FILE_OPEN},
      {"a read, its ACK not confirmed",
       [&](FoERig& rig) {
         rig.open_read();
         blocking(rig);
         rig.pass(foe(3, 1, std::vector<uint8_t>(packet, 1)));
         rig.pass({}, 0);
         std::vector<uint8_t> b(packet);
         uint32_t n = packet;
         ASSERT_EQ(EcatFoEClientRead(rig.foe, b.data(), &n), ECAT_S_OK);
         ASSERT_EQ(n, packet);
       },
       [](FoERig& rig) {
         uint8_t b[8];
         uint32_t n = sizeof(b);
         return EcatFoEClientRead(rig.foe, b, &n);
       },
       ECAT_E_FILE_READ},
      {"a write, the ring full",
       [&](FoERig& rig) {
         rig.open_write();
         blocking(rig);
         rig.pass();
         std::vector<uint8_t> d(rig.foe->ringSize, 2);
         uint32_t n = static_cast<uint32_t>(d.size());
         ASSERT_EQ(EcatFoEClientWrite(rig.foe, d.data(), &n), ECAT_S_OK);
         ASSERT_EQ(n, d.size());
       },
       [](FoERig& rig) {
         uint8_t b[8] = {};
         uint32_t n = sizeof(b);
         const EcatResult r = EcatFoEClientWrite(rig.foe, b, &n);
         if (r != ECAT_S_OK || n != 0) return r;
         n = sizeof(b);  // woken without room: the caller offers again
         return EcatFoEClientWrite(rig.foe, b, &n);
       },
       ECAT_E_FILE_WRITE},
      {"the close of a write, its last DATA not out",
       [&](FoERig& rig) {
         rig.open_write();
         blocking(rig);
         rig.pass();
         uint8_t d[3] = {1, 2, 3};
         uint32_t n = sizeof(d);
         ASSERT_EQ(EcatFoEClientWrite(rig.foe, d, &n), ECAT_S_OK);
       },
       [](FoERig& rig) { return EcatFoEClientClose(rig.foe); },
       ECAT_E_ABORTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    ScopedClock scoped(clock);
    FoERig rig;
    row.runUp(rig);
    if (::testing::Test::HasFatalFailure()) return;
    std::atomic<bool> done{false};
    std::atomic<EcatResult> result{0xFFFF};
    std::thread client([&] {
      result = row.call(rig);
      done = true;
    });
    // The open's transfer exists once its call made it. The call is blocked
    // by the pass, or finds the failed transfer's words at once: either way
    // only the forced pass can end it.
    const auto under_way = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((rig.state() & 0x00F0u) == 0 && std::chrono::steady_clock::now() < under_way)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(rig.state() & 0x00F0u, 0u) << "a transfer under way";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EcatMailboxFoEProcessTimeoutFrames(rig.foe, 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(done.load()) << "the forced pass released the call";
    while (!done) {  // a failing case still ends: the time-out frees it
      clock.advance(uint64_t{ECAT_FOE_TRANSFER_TIMEOUT_MS} * 2'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.join();
    EXPECT_EQ(result.load(), row.word);
    EXPECT_EQ(lines_with(rig.master(), "Timeout"), 0u);
  }
}

}  // namespace foe_client_itest
}  // namespace
