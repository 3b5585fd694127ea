// A stop while mailbox work is queued: the forced pass confirms every queued
// CoE object exactly once, and the master's blocking object-dictionary calls
// come back at a stop or at their own bound, leaving nothing queued that
// points at the caller's records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/slave_od.h"
#include "tests/coe_support.h"

namespace ravn::test {
namespace {
namespace mailbox_stop_itest {

constexpr uint16_t kIndex = 0x2001;

uint16_t queued(const tagEcatCoE* coe) {
  return static_cast<uint16_t>((coe->appWrite + ravn::coe::kAppRingSize - coe->appRead) % ravn::coe::kAppRingSize);
}

// A CoE rig whose master lets work be queued (its mailbox thread marked as
// running) and a cached object 0x2001 with a 4-byte image to upload into.
struct StopRig {
  CoERig rig;
  std::vector<uint8_t> image = std::vector<uint8_t>(4 + 2, 0);
  tagEcatSlaveODesc description{};
  tagEcatSlaveODesc* descriptions[1] = {&description};
  uint16_t indexes[1] = {kIndex};
  tagEcatSlaveOD od{};

  StopRig() {
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
    description.readSize = 4;
    description.readImage = image.data();
    od.slave = 0;
    od.indexes = indexes;
    od.count = 1;
    od.descriptions = descriptions;
  }
  ~StopRig() {
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
    std::atomic_ref<uint8_t>(rig.master()->stopRequest).store(0);
  }
  tagEcatMaster* master() { return rig.master(); }
  uint16_t count() {
    ravn::mailbox::SlavesLock lock(master());
    return queued(rig.coe);
  }
};

// Waits (generously) for a condition another thread makes true.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(MailboxStop, TheForcedPassConfirmsEveryQueuedObjectExactlyOnce) {
  CoERig rig;
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(std::make_unique<Request>(2, kIndex, 1, std::vector<uint8_t>(4), 4));
    requests.back()->r.timeoutMs = 60'000;  // the slave holds its replies
    ASSERT_EQ(rig.queue(requests.back()->r), 7);
  }
  rig.pass();  // the first request went out; its answer never comes
  EXPECT_EQ(EcatMailboxProcessTimeouts(rig.mb, 1), ECAT_S_OK);
  for (const auto& q : requests) {
    EXPECT_TRUE(q->done());
    EXPECT_EQ(q->result(), ECAT_E_TIMEOUT);
    q->r.result = 0x1234;  // a second confirmation would overwrite this
  }
  EXPECT_EQ(queued(rig.coe), 0u);
  EXPECT_EQ(EcatMailboxProcessTimeouts(rig.mb, 1), ECAT_S_OK);
  for (const auto& q : requests) EXPECT_EQ(q->result(), 0x1234u) << "once";
}

// Runs the complete-access upload on a thread of its own; the result once it
// returned.
class BlockingCall {
 public:
  explicit BlockingCall(StopRig& s) : rig_(s) {
    thread_ = std::thread([this] {
      result_.store(EcatMasterSlaveODObjectCAUploadRequest(rig_.master(), &rig_.od, kIndex));
      done_.store(true);
    });
  }
  ~BlockingCall() { release(); }
  bool done() const { return done_.load(); }
  EcatResult result() const { return result_.load(); }
  // Today's fault left the call blocked: confirm everything one by one until
  // it comes back, so a failing test still ends.
  void release() {
    while (!done_.load()) {
      EcatMailboxProcessTimeouts(rig_.rig.mb, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  StopRig& rig_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<EcatResult> result_{0};
};

// Five uploads held by the slave and the master's blocking upload behind
// them: a stop brings the call back with an error, and the forced pass then
// confirms the five; the caller's record is no longer queued.
TEST(MailboxStop, ABlockingObjectDictionaryCallReturnsAtAStop) {
  StopRig s;
  std::vector<std::unique_ptr<Request>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Request>(2, kIndex, 1, std::vector<uint8_t>(4), 4));
    held.back()->r.timeoutMs = 60'000;
    ASSERT_EQ(s.rig.queue(held.back()->r), 7);
  }
  BlockingCall call(s);
  ASSERT_TRUE(eventually([&] { return s.count() == 6; }));
  std::atomic_ref<uint8_t>(s.master()->stopRequest).store(1);
  EXPECT_TRUE(eventually([&] { return call.done(); })) << "the call came back at the stop";
  call.release();
  EXPECT_EQ(call.result(), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(s.count(), 5u) << "its object was taken back";
  EXPECT_EQ(EcatMailboxProcessTimeouts(s.rig.mb, 1), ECAT_S_OK);
  for (const auto& q : held) EXPECT_EQ(q->result(), ECAT_E_TIMEOUT);
  EXPECT_EQ(s.count(), 0u);
}

// No stop, and a confirmation that never comes (the time-out passes do not
// run): the call's own bound brings it back.
TEST(MailboxStop, ABlockingObjectDictionaryCallHasABoundOfItsOwn) {
  osal::ManualClock clock;
  osal::ScopedClock use(clock);
  StopRig s;
  BlockingCall call(s);
  ASSERT_TRUE(eventually([&] { return s.count() == 1; }));
  EXPECT_FALSE(call.done());
  clock.advance(uint64_t{3600} * 1'000'000'000u);  // an hour
  EXPECT_TRUE(eventually([&] { return call.done(); })) << "the bound ended the wait";
  call.release();
  EXPECT_EQ(call.result(), ECAT_E_TIMEOUT);
  EXPECT_EQ(s.count(), 0u);
}

}  // namespace mailbox_stop_itest
}  // namespace
}  // namespace ravn::test
