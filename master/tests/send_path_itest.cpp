// Send path with answers from the driver's own thread and by polling:
// split lists, lost and late answers, and answers racing the time-out sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "ravn/master/frame_logger.h"
#include "tests/send_path_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace send_path_itest {

using std::chrono::microseconds;

TEST(SendPathThreaded, SplitListCompletesWithItsLastFrame) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(300));
  Connected m(driver);
  std::vector<CommandPtr> owned = status_reads(200);
  std::vector<tagEcatCommand*> list = raw(owned);
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list.data(), 200, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  EXPECT_GT(driver.sent().size(), 1u) << "200 datagrams do not fit one frame";
  for (const CommandPtr& c : owned) EXPECT_EQ(c->u.init.receivedWkc, 1) << "every frame was answered first";
  driver.drain();
  for (const CommandPtr& c : owned) EXPECT_EQ(c->refCount, 1u);
}

TEST(SendPathThreaded, DroppedAnswerTimesOutAndTheLateOneIsIgnored) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(200));
  Connected m(driver);
  m.get()->mailboxCycleTimeUs = 100;  // bound 6.5 ms
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  driver.late_next(1, microseconds(30000));
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x803Du);
  EXPECT_EQ(brd->refCount, 1u) << "the waiter's time-out finished the frame";
  driver.drain();  // the late answer arrives and finds nothing
  std::vector<uint8_t> late = driver.sent().back();
  wkc_responder(1)(late);
  uint16_t index = 0;
  ASSERT_EQ(EcatFrameGetCommandIndex(late.data(), static_cast<uint16_t>(late.size()), &index), 1);
  EXPECT_EQ(EcatSendQueueProcessReceivedFrame(&m.scheduler()->acyclicQueue, m.scheduler(), late.data(),
                                              static_cast<uint16_t>(late.size()), index, ECAT_SEND_ACYCLIC_BASE, 0),
            ECAT_E_FAIL);
  // The next exchange is not disturbed.
  m.get()->mailboxCycleTimeUs = kRoomyMailboxCycleUs;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
}

// The waiter's time-out detaches every frame of its chain: their late answers
// must not complete the next exchange that reuses the waiter.
TEST(SendPathThreaded, WaiterTimeoutDetachesTheWholeChain) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(200));
  Connected m(driver);
  std::vector<CommandPtr> owned = status_reads(200);
  std::vector<tagEcatCommand*> chain = raw(owned);
  m.get()->mailboxCycleTimeUs = 100;  // bound 6.5 ms
  driver.late_next(2, microseconds(40000));
  ASSERT_EQ(EcatMasterSendFrame(m.get(), chain.data(), 200, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x803Du);
  ASSERT_EQ(driver.sent().size(), 2u) << "a chain of two frames";
  for (const CommandPtr& c : owned) EXPECT_EQ(c->refCount, 1u) << "every frame of the chain was finished";
  // What the chain holds at its time-out; a stalled test thread may have let an
  // answer in before it, but nothing may change afterwards.
  std::vector<uint16_t> at_timeout;
  for (const CommandPtr& c : owned) at_timeout.push_back(c->u.init.receivedWkc);
  // The next exchange waits on the same waiter while the late answers come.
  m.get()->mailboxCycleTimeUs = kRoomyMailboxCycleUs;
  driver.late_next(1, microseconds(80000));
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  uint16_t wkc = 0;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 1) << "completed by its own answer, not by a late one of the chain";
  EXPECT_EQ(brd->u.init.receivedWkc, 1);
  driver.drain();
  for (size_t i = 0; i < owned.size(); ++i)
    EXPECT_EQ(owned[i]->u.init.receivedWkc, at_timeout[i]) << "late answers are ignored";
  EXPECT_EQ(brd->refCount, 1u);
}

TEST(SendPathThreaded, ResentFrameHasALinkedRecordWithPortsAndTimes) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(200));
  Connected m(driver);
  make_redundant(m.get());
  uint32_t handle = 0;
  ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, 256, &handle), ECAT_S_OK);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, ECAT_SEND_PORT_AUTO, nullptr),
            ECAT_S_OK);
  driver.drain();
  ASSERT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1}));
  _ECAT_FRAME_INFO records[8];
  uint32_t count = 0;
  ASSERT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 8, &count, records), ECAT_S_OK);
  ASSERT_EQ(count, 2u);
  tagEcatFrameLogRecord first{}, second{};
  std::memcpy(&first, &records[0], sizeof records[0]);
  std::memcpy(&second, &records[1], sizeof records[1]);
  const uint32_t link = first.resendSequence, secondSequence = second.sequence, secondLink = second.resendSequence;
  EXPECT_EQ(link, secondSequence);
  EXPECT_EQ(secondLink, 0xFFFFFFFFu);
  EXPECT_EQ(first.sendPort, 0);
  EXPECT_EQ(first.receivePort, 0);
  EXPECT_EQ(second.sendPort, 1);
  EXPECT_EQ(second.receivePort, 1);
  const uint64_t firstReceived = first.receiveTime, started = second.sendStartTime, finished = second.sendEndTime,
                 received = second.receiveTime;
  EXPECT_LE(firstReceived, started) << "the resend follows the first answer";
  EXPECT_LE(started, finished);
  EXPECT_LE(finished, received);
  EXPECT_EQ(brd->refCount, 1u);
}

TEST(SendPathThreaded, RedundancyResendsOnlyWithAutomaticSelection) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(200));
  Connected m(driver);
  make_redundant(m.get());
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  uint16_t wkc = 0;
  // A named port: sent there once, no resend.
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 1, &wkc), ECAT_S_OK);
  driver.drain();
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0}));
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 2, &wkc), ECAT_S_OK);
  driver.drain();
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1}));
  // Automatic: once more on the other port, no more.
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, ECAT_SEND_PORT_AUTO, &wkc),
            ECAT_S_OK);
  driver.drain();
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1, 0, 1}));
  EXPECT_EQ(wkc, 1);
  EXPECT_EQ(brd->refCount, 1u);
  // Without redundancy no resend.
  m.get()->redundancyState = 0;
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, ECAT_SEND_PORT_AUTO, &wkc),
            ECAT_S_OK);
  driver.drain();
  EXPECT_EQ(driver.sent_ports().size(), 5u);
}

// Answers arrive around the waiter's bound and the sweep runs: every frame
// must be finished exactly once (the callback counts completions).
TEST(SendPathThreaded, AnswersRacingTheSweepFinishEachFrameOnce) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(900));
  Connected m(driver);
  m.get()->mailboxCycleTimeUs = 15;  // bound about 1 ms
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) {
      std::atomic_ref<uint32_t>(m.get()->cycleCounter).fetch_add(1);
      EcatSendQueueProcessReceiveTimeouts(&m.scheduler()->acyclicQueue, m.scheduler());
      std::this_thread::sleep_for(microseconds(200));
    }
  });
  unsigned ok = 0, timedOut = 0, other = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    const EcatResult r = EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr);
    if (r == ECAT_S_OK) ++ok;
    else if (r == 0x803Du) ++timedOut;
    else ++other;
  }
  stop = true;
  sweeper.join();
  driver.drain();
  EcatSendQueueProcessReceiveTimeouts(&m.scheduler()->acyclicQueue, m.scheduler());
  EXPECT_EQ(other, 0u);
  EXPECT_GT(ok + timedOut, 10u);
  EXPECT_EQ(brd->refCount, 1u) << "no reference left behind or released twice";
}

// A frame's finishing callback runs in the driver's thread outside the queue
// lock. While it runs, a sender whose ring of unanswered frames comes round to
// that frame's slot waits for it: the callback still reads the item.
TEST(SendPathThreaded, ARingComingRoundWaitsForTheCallbackThatStillReadsTheSlot) {
  FakeDriver driver(FakeDriver::Mode::Thread, wkc_responder(1), microseconds(100));
  Connected m(driver);
  tagEcatSendQueue* queue = &m.scheduler()->acyclicQueue;
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false, left = false;
    uint32_t lengthBefore = 0, lengthAfter = 0;
  } seen;
  const EcatSendItemCallback callback = [](void* context, uint32_t event, tagEcatSendQueueItem* item, void*,
                                           uint32_t) {
    if (event != ECAT_SEND_EVENT_FINISHED) return;
    auto* s = static_cast<Seen*>(context);
    std::unique_lock<std::mutex> lock(s->mutex);
    s->lengthBefore = item->length;
    s->entered = true;
    s->changed.notify_all();
    s->changed.wait_for(lock, std::chrono::seconds(60), [s] { return s->release; });
    s->lengthAfter = item->length;
    s->left = true;
    s->changed.notify_all();
  };
  CommandPtr first = acyclic(ECAT_CMD_BRD, 0, 0x0130, 2);
  tagEcatCommand* firstList[] = {first.get()};
  ASSERT_EQ(EcatSendQueueSendFrame(queue, m.scheduler(), nullptr, ECAT_SEND_PRIORITY_USER, firstList, 1,
                                   ECAT_SEND_ACYCLIC_BASE, 1, callback, &seen, 0),
            ECAT_S_OK);
  {
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.entered; }));
  }
  // The driver's thread is held in the callback: nothing more is answered,
  // and a whole ring of longer frames follows.
  std::vector<CommandPtr> owned;
  for (uint16_t i = 0; i < queue->capacity; ++i) owned.push_back(acyclic(ECAT_CMD_APRD, 0, 0x0F00, 40));
  std::atomic<uint16_t> sent{0};
  std::thread sender([&] {
    for (const CommandPtr& c : owned) {
      tagEcatCommand* list[] = {c.get()};
      EcatSendQueueSendFrame(queue, m.scheduler(), nullptr, ECAT_SEND_PRIORITY_USER, list, 1, ECAT_SEND_ACYCLIC_BASE,
                             1, nullptr, nullptr, 0);
      sent.fetch_add(1);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent.load() + 1 < queue->capacity && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sent.load() + 1, queue->capacity) << "every other slot was taken";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a sender that did not wait
  EXPECT_EQ(sent.load() + 1, queue->capacity) << "the callback's slot was taken while it ran";
  {
    std::unique_lock<std::mutex> lock(seen.mutex);
    seen.release = true;
    seen.changed.notify_all();
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.left; }));
  }
  sender.join();
  EXPECT_EQ(sent.load(), queue->capacity);
  EXPECT_EQ(seen.lengthAfter, seen.lengthBefore) << "the item changed under its callback";
  driver.drain();
  EcatSendQueueProcessReceiveTimeouts(queue, m.scheduler());
}

// An acyclic frame the driver refused is one send error: the sweep that
// finds its deadline passed counts no receive error for it. A frame that went
// out and was not answered is one.
TEST(SendPathPolled, ARefusedFrameIsNoReceiveErrorWhenItsDeadlinePasses) {
  FakeDriver driver(FakeDriver::Mode::Polled, wkc_responder(1), microseconds(100));
  Connected m(driver);
  tagEcatSendQueue* queue = &m.scheduler()->acyclicQueue;
  const uint32_t* hits = m.get()->error.hitCounters;
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  const auto send_and_sweep = [&] {
    EcatSendQueueSendFrame(queue, m.scheduler(), nullptr, ECAT_SEND_PRIORITY_USER, list, 1, ECAT_SEND_ACYCLIC_BASE, 1,
                           nullptr, nullptr, 0);
    for (int i = 0; i < 3; ++i) {  // well past its deadline
      std::atomic_ref<uint32_t>(m.get()->cycleCounter).fetch_add(100);
      EcatSendQueueProcessReceiveTimeouts(queue, m.scheduler());
    }
  };
  driver.refuse_next(1);
  send_and_sweep();
  EXPECT_EQ(hits[0], 1u) << "send errors";
  EXPECT_EQ(hits[1], 0u) << "receive errors";
  driver.drop_next(1);
  send_and_sweep();
  EXPECT_EQ(hits[0], 1u);
  EXPECT_EQ(hits[1], 1u) << "the unanswered frame";
  driver.drain();
  EXPECT_EQ(brd->refCount, 1u);
}

TEST(SendPathPolled, ExchangesWorkAndAMissingAnswerTimesOut) {
  FakeDriver driver(FakeDriver::Mode::Polled, wkc_responder(3), microseconds(100));
  Connected m(driver);
  EXPECT_EQ(m.scheduler()->callbackAttached, 0);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  uint16_t wkc = 0;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 3);
  driver.drop_next(1);
  brd->u.init.receivedWkc = 0;
  m.get()->mailboxCycleTimeUs = kShortMailboxCycleUs;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), 0x803Du);
  EXPECT_EQ(brd->refCount, 1u);
  m.get()->mailboxCycleTimeUs = kRoomyMailboxCycleUs;
  std::vector<CommandPtr> owned = status_reads(200);
  std::vector<tagEcatCommand*> many = raw(owned);
  EXPECT_EQ(EcatMasterSendFrame(m.get(), many.data(), 200, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  for (const CommandPtr& c : owned) EXPECT_EQ(c->u.init.receivedWkc, 3);
}

}  // namespace send_path_itest
}  // namespace
}  // namespace ravn::test
