// The mailbox engine with other threads: API threads queueing work while the
// mailbox thread stops (every job ends exactly once), the read event set by
// the cyclic side while passes take it, and the bootstrap switch waiting for
// a pass that holds the master's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/mailbox_support.h"

namespace ravn::test {
namespace {
namespace mailbox_concurrency_itest {

void store(uint8_t& field, uint8_t value) { std::atomic_ref<uint8_t>(field).store(value, std::memory_order_release); }

// The mailbox thread's loop as the thread module runs it: passes until the
// exit test answers 1 (its forced time-out pass runs then), then the
// started mark goes. Stop: the request, the join, the request cleared.
TEST(MailboxConcurrency, EveryJobQueuedAroundAStopIsConfirmedExactlyOnce) {
  MailboxMaster m;
  tagEcatSlave* slave = m.add();
  MailboxMaster::preop(slave);
  tagEcatMaster* master = m.master.get();
  MailboxProbe::Engine* e = m.engine(slave);
  size_t refusedAfterStop = 0;
  for (int round = 0; round < 20; ++round) {
    store(master->mailboxThread.started, 1);
    std::thread mailbox([&] {
      while (EcatMasterIsExitMailboxThread(master) == 0) {
        next_pass(slave->mailbox);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      store(master->mailboxThread.started, 0);
    });
    std::atomic<bool> stopped{false};
    std::atomic<size_t> late{0};
    std::vector<std::thread> api;
    for (int t = 0; t < 2; ++t)
      api.emplace_back([&] {
        for (int i = 0; i < 400; ++i) {
          const bool after = stopped.load();
          const EcatResult r = e->queue_job(master);
          ASSERT_TRUE(r == 7 || r == ECAT_E_TRANSITION_FORBIDDEN) << r;
          if (after && r == ECAT_E_TRANSITION_FORBIDDEN) ++late;
          if (after && i > 100) break;
          std::this_thread::yield();
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store(master->stopRequest, 1);
    mailbox.join();
    store(master->stopRequest, 0);
    stopped = true;
    for (std::thread& t : api) t.join();
    refusedAfterStop += late.load();
    ASSERT_EQ(e->jobs_pending(), 0u) << "round " << round;
    ASSERT_EQ(e->jobs_confirmed(), e->jobs_queued()) << "round " << round;
  }
  EXPECT_GT(e->jobs_queued(), 0u);
  EXPECT_GT(refusedAfterStop, 0u) << "work after the stop is refused";
}

// The cyclic side sets the event while passes read and clear it under the
// slaves lock: every set is followed by a read (maybe one extra).
TEST(MailboxConcurrency, TheReadEventSetByTheCycleAlwaysLeadsToARead) {
  MailboxMaster m;
  tagEcatSlave* slave = m.add({128, 128, {ECAT_MAILBOX_TYPE_COE}, 0, 0});
  MailboxMaster::preop(slave);
  std::atomic<bool> done{false};
  std::atomic<int> sets{0};
  std::thread cycle([&] {
    for (int i = 0; i < 500; ++i) {
      EcatSlaveSetMailboxReadEvent(slave);
      ++sets;
      std::this_thread::yield();
    }
    done = true;
  });
  int reads = 0;
  while (!done.load() || ravn::mailbox::read_event(slave->mailbox)) {
    const Pass p = next_pass(slave->mailbox);
    if (p.result != ECAT_S_OK) continue;
    ++reads;
    for (tagEcatCommand* c : p.commands) {
      answer(c, 0);
      EcatMailBoxParseTelegram(slave->mailbox, c, 0);
    }
  }
  cycle.join();
  EXPECT_GT(reads, 0);
  EXPECT_LE(reads, sets.load());
  EXPECT_FALSE(ravn::mailbox::read_event(slave->mailbox));
}

TEST(MailboxConcurrency, TheBootstrapSwitchWaitsForAPassHoldingTheMasterLock) {
  MailboxMaster m({ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_FOE});
  tagEcatSlave* slave = m.add({128, 128, {ECAT_MAILBOX_TYPE_FOE}, 0, 0xFFFF, 512, 512});
  tagEcatMaster* master = m.master.get();
  std::atomic<bool> switched{false};
  EcatEnterCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
  std::thread worker([&] {
    EcatMailBoxSetBootstrapParams(slave, 1);
    switched = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(switched.load()) << "the switch waits for the pass";
  EcatLeaveCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
  worker.join();
  EXPECT_TRUE(switched.load());
  EXPECT_EQ(slave->mailbox->active.sendLength, 512);
  EXPECT_EQ(slave->mailbox->writePieces[0].length, 512);
  EXPECT_EQ(slave->mailbox->writePieces[0].command->owner, slave->configuredIndex);
}

}  // namespace mailbox_concurrency_itest
}  // namespace
}  // namespace ravn::test
