// The master record's creation, its locks, clearing and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "master_record_support.h"
#include "ravn/master/osal.h"

namespace {
namespace master_record_create_test {

using ravn::test::make_user;
using ravn::test::add_frame;
using ravn::test::make_master;
using ravn::test::make_slave;
using ravn::test::MasterPtr;

// Follows a master record from creation through configuration and clearing to destruction, and
// checks how its locks behave between threads. This table is indexed by lock number, so its order
// must match the lock constants. The single-threaded tests compare the record's fields before and
// after each step. The threaded ones hold a lock, start a clear on a second thread and watch how
// far it gets; they must release that lock before joining, or the join would never return.
const char* const kLockNames[] = {"ECAT_MASTER_LOCK",        "ECAT_MASTER_LOCK_EX",  "ECAT_SLAVES_LOCK",
                                  "ECAT_EOE_LOCK",           "ECAT_FOE_LOCK",        "ECAT_MAILBOX_PROCESSING",
                                  "ECAT_SEGMENT_SCANNER",    "ECAT_DIAGNOSTICS",     "ECAT_MB_REQUESTS"};

// Checks the state shared by both ways of creation, so it leaves out allocatedByCreate, in which
// they differ. A null lock ends the function early, because the lines after it read through the
// pointer.
void expect_fresh(const tagEcatMaster* master) {
  EXPECT_STREQ(master->configName, "QELMaster");
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(master->destinationMac, broadcast, 6), 0);
  EXPECT_EQ(std::memcmp(master->sourceMac, zero, 6), 0);
  EXPECT_EQ(master->etherType, 0x88A4);
  EXPECT_EQ(master->masterState, ECAT_STATE_INIT);
  EXPECT_EQ(master->requestedState, ECAT_STATE_INIT);
  EXPECT_EQ(master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED, 0u);
  EXPECT_NE(master->error.lock, nullptr);
  EXPECT_NE(master->dc, nullptr);
  EXPECT_NE(master->topology, nullptr);
  EXPECT_NE(master->variables, nullptr);
  EXPECT_NE(master->stateMachine, nullptr);
  EXPECT_NE(master->notifier, nullptr);
  for (uint32_t i = 0; i < ECAT_MASTER_LOCK_COUNT; ++i) {
    ASSERT_NE(master->locks[i], nullptr) << kLockNames[i];
    EXPECT_STREQ(master->locks[i]->name, kLockNames[i]);
    EXPECT_EQ(master->locks[i]->ignore, i == ECAT_MASTER_LOCK ? 1u : 0u) << kLockNames[i];
  }
}

TEST(MasterRecordCreate, AllocatedAndGivenRecordsStartTheSame) {
  MasterPtr allocated(EcatMasterCreate(nullptr));
  ASSERT_TRUE(allocated);
  // This flag tells the two kinds of record apart: 1 for memory the create call obtained, 0 for a
  // record handed in by the caller.
  EXPECT_EQ(allocated->allocatedByCreate, 1);
  expect_fresh(allocated.get());

  auto* given = new tagEcatMaster;
  std::memset(given, 0xA5, sizeof(*given));  // whatever was there before is gone
  ASSERT_EQ(EcatMasterCreate(given), given);
  EXPECT_EQ(given->allocatedByCreate, 0);
  EXPECT_EQ(given->slaveCount, 0);
  EXPECT_EQ(given->eniName, nullptr);
  expect_fresh(given);
  EcatMasterDestroy(given);  // leaves the caller's record to the caller
  delete given;

  // Destroying a null master must simply return.
  EcatMasterDestroy(nullptr);
}

// Another thread finds the master lock always free and the others held.
TEST(MasterRecordCreate, OnlyTheMasterLockIsAPassThrough) {
  MasterPtr master = make_master();
  ASSERT_TRUE(master);
  for (uint32_t i = 0; i < ECAT_MASTER_LOCK_COUNT; ++i) {
    EcatEnterCriticalSection(master->locks[i]);
    uint8_t taken = 0;
    // The attempt comes from a second thread because the lock is held by this one, and a lock that
    // lets its own holder in again would hide the exclusion.
    std::thread other([&] {
      taken = EcatTryEnterCriticalSection(master->locks[i]);
      if (taken) EcatLeaveCriticalSection(master->locks[i]);
    });
    // Joining before the lock is released guarantees that the attempt was made while it was held.
    other.join();
    EcatLeaveCriticalSection(master->locks[i]);
    EXPECT_EQ(taken, i == ECAT_MASTER_LOCK ? 1 : 0) << kLockNames[i];
  }
}

TEST(MasterRecordCreate, ClearTwiceAndDestroyAfterAConfiguration) {
  MasterPtr master = make_master();
  ASSERT_TRUE(master);
  // One entry of each kind is added here and below, so that the clear has slaves, a frame, an init
  // command and a user to free.
  for (uint16_t address : {1001, 1002}) ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(address, master.get())), 1);
  ASSERT_NE(add_frame(master.get(), {{0x10000, 4, 0, 0}, {0x10004, 2, 4, 4}}), nullptr);
  tagEcatCommand* init = EcatCommandCreate();
  init->kind = ECAT_COMMAND_KIND_INIT;
  init->u.init.comment = static_cast<char*>(calloc(1, 8));
  init->u.init.presence = ECAT_INITCMD_COMMENT;
  ASSERT_EQ(EcatMasterAddCmd(master.get(), init), 1);
  ASSERT_EQ(EcatMasterAddUser(master.get(), make_user()), 1);
  master->eniName = static_cast<char*>(EcatMalloc(8));
  // Both mailbox-state flags and the bit count of 2 have to be in place before the post-init
  // steps, after which mbxStatesBitToSlave must exist.
  master->paramFlags = ECAT_MASTER_PARAM_NAME | ECAT_MASTER_PARAM_MBXSTATES_START | ECAT_MASTER_PARAM_MBXSTATES_COUNT;
  master->mbxStatesBitCount = 2;
  // The array has room for two ranges, in step with the count set next.
  master->inputVariables.ranges = static_cast<tagEcatMasterVarRange*>(EcatMalloc(2 * sizeof(tagEcatMasterVarRange)));
  master->inputVariables.count = 2;
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
  ASSERT_NE(master->cycleFrame, nullptr);
  ASSERT_NE(master->mbxStatesBitToSlave, nullptr);

  // Nonzero values, so that the zeros expected after clearing prove a reset.
  master->watchdogEnabled = 1;
  master->cyclicTaskCount = 3;
  // The second pass clears a master that is already empty and must give the same result without
  // freeing anything twice.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(EcatMasterClear(master.get()), ECAT_S_OK);
    EXPECT_EQ(master->slaveCount, 0);
    EXPECT_EQ(master->frameCount, 0);
    EXPECT_EQ(master->initCommandCount, 0u);
    EXPECT_EQ(master->userCount, 0);
    EXPECT_EQ(master->cycleFrame, nullptr);
    EXPECT_EQ(master->eniName, nullptr);
    EXPECT_EQ(master->paramFlags, 0u);
    EXPECT_EQ(master->inputVariables.count, 0u);
    EXPECT_EQ(master->watchdogEnabled, 0);
    EXPECT_EQ(master->cyclicTaskCount, 0);
    EXPECT_EQ(master->masterState, ECAT_STATE_INIT);
  }
  // A second configuration, left for destruction to free.
  ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(7, master.get())), 1);
  ASSERT_NE(add_frame(master.get(), {{0x10000, 1, 0, 0}}), nullptr);
  ASSERT_EQ(EcatMasterPostInitSteps(master.get()), ECAT_S_OK);
}

// A command held elsewhere survives the master's list; the last holder frees it.
TEST(MasterRecordCreate, SharedInitCommandsLiveUntilTheirLastReference) {
  MasterPtr master = make_master();
  tagEcatCommand* shared = EcatCommandCreate();
  shared->kind = ECAT_COMMAND_KIND_INIT;
  // One reference stands for the master's list and one for this test. Deleting the list lowers the
  // count from 2 to 1, so the command may still be read, and the final destroy gives up the last
  // reference.
  shared->refCount = 2;
  ASSERT_EQ(EcatMasterAddCmd(master.get(), shared), 1);
  EcatMasterDelCmds(master.get());
  EXPECT_EQ(shared->refCount, 1u);
  EcatCommandDestroy(shared);
}

// Clearing waits for a running mailbox pass before it frees the slaves.
TEST(MasterRecordCreate, ClearWaitsForTheMailboxLock) {
  MasterPtr master = make_master();
  ASSERT_EQ(EcatMasterAddSlave(master.get(), make_slave(1, master.get())), 1);
  std::atomic<bool> cleared{false};
  // Taken before the thread starts, so the clear cannot slip past it.
  EcatEnterCriticalSection(master->locks[ECAT_MAILBOX_PROCESSING]);
  std::thread clearer([&] {
    EcatMasterClear(master.get());
    cleared = true;
  });
  // Gives the clearer time to run into the lock. A clear that did not wait would normally have
  // finished by now and removed the slave.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared.load());
  EXPECT_EQ(master->slaveCount, 1);
  EcatLeaveCriticalSection(master->locks[ECAT_MAILBOX_PROCESSING]);
  clearer.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(master->slaveCount, 0);
}

// A scan holds ECAT_DIAGNOSTICS while it sends its identification frames:
// clearing waits for that lock before it takes the send queues, so the two
// never wait on each other.
TEST(MasterRecordCreate, ClearTakesTheDiagnosticsLockBeforeTheSendQueues) {
  MasterPtr master = make_master();
  // This lock serves as a progress signal: once it is found taken, the clearer has come as far as
  // the scanner lock.
  tagEcatCriticalSection* scanner = master->locks[ECAT_SEGMENT_SCANNER];
  EcatEnterCriticalSection(master->locks[ECAT_DIAGNOSTICS]);
  std::thread clearer([&] { EcatMasterClear(master.get()); });
  // The clearer holds the scanner lock just before the two in question.
  bool entered = false;
  // A successful attempt means the clearer has not arrived, so the lock is given back at once and
  // tried again a millisecond later. The limit of 10000 rounds turns a clearer that never arrives
  // into a failed check instead of an endless loop.
  for (int i = 0; i < 10000 && !entered; ++i) {
    if (EcatTryEnterCriticalSection(scanner) != 0) {
      EcatLeaveCriticalSection(scanner);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      entered = true;
    }
  }
  EXPECT_TRUE(entered);
  // Leaves time to move on from the scanner lock to the wait for ECAT_DIAGNOSTICS.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tagEcatSendScheduler* scheduler = &master->sendScheduler;
  // With the clearer waiting, both queue locks must still be free. Trying them, rather than
  // entering, makes a wrong lock order fail the test instead of hanging it.
  for (tagEcatCriticalSection* queue : {scheduler->cyclicQueue.lock, scheduler->acyclicQueue.lock}) {
    const uint8_t free = EcatTryEnterCriticalSection(queue);
    EXPECT_EQ(free, 1);
    if (free != 0) EcatLeaveCriticalSection(queue);
  }
  EcatLeaveCriticalSection(master->locks[ECAT_DIAGNOSTICS]);
  clearer.join();
}

}  // namespace master_record_create_test
}  // namespace
