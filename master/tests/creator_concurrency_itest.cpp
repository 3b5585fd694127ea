// The creator across threads: first initialisation racing, masters freed
// while calls hold them, and teardown while calls are in flight.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "creator/creator_internal.h"
#include "ravn/master/error.h"
#include "support/library.h"

namespace {
namespace creator_concurrency_itest {

using ravn::test::embedded;
using ravn::test::LibraryTest;

constexpr char kIni[] = "[QELMaster]\nDefaultFolder=/tmp\n";

// Polls for up to five seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}

TEST(FirstInit, TwoThreadsInitialiseExactlyOnce) {
  const std::string source = embedded(kIni);
  for (int round = 0; round < 40; ++round) {
    std::barrier start(2);
    std::array<EcatResult, 2> results{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = EcatMqelInit(source.c_str());
      });
    for (auto& t : threads) t.join();
    const bool one_each = (results[0] == ECAT_S_OK && results[1] == ECAT_E_LIBRARY_INITIALIZED) ||
                          (results[1] == ECAT_S_OK && results[0] == ECAT_E_LIBRARY_INITIALIZED);
    EXPECT_TRUE(one_each) << std::hex << results[0] << " " << results[1];
    ASSERT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  }
}

using Holds = LibraryTest;

TEST_F(Holds, FreeingAMasterWaitsForTheCallThatHoldsIt) {
  init(kIni);
  void* h = create("M1");
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<bool> freed{false};
  std::thread call([&] {
    ravn::MasterRef master(h);
    ASSERT_TRUE(master);
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still ours: the record is intact while the free waits.
    EXPECT_STREQ(master->configName, "M1");
    EXPECT_FALSE(freed.load());
  });
  while (!held.load()) std::this_thread::yield();
  std::thread free_it([&] {
    EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_S_OK);
    freed.store(true);
  });
  ASSERT_TRUE(eventually([&] { return ravn::creator_master_closing(static_cast<tagEcatObject*>(h)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(freed.load());
  // A new call no longer gets the master that is being freed.
  tagEcatMaster* record = nullptr;
  EXPECT_EQ(EcatMasterCreatorAcquireMaster(h, &record), ECAT_E_INVALIDARG);
  release.store(true);
  call.join();
  free_it.join();
  EXPECT_TRUE(freed.load());
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, h, &record), ECAT_E_INVALIDARG);
}

TEST_F(Holds, AThreadCannotFreeOrTearDownWhatItHolds) {
  init(kIni);
  void* h = create(nullptr);
  {
    ravn::MasterRef master(h);
    ASSERT_TRUE(master);
    ravn::MasterRef again(h);  // nested calls hold it twice
    ASSERT_TRUE(again);
    EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_E_BUSY);
    EXPECT_EQ(EcatMqelDestroy(), ECAT_E_BUSY);
    EXPECT_EQ(master.object(), h);
  }
  EcatMasterCreatorReleaseMaster(h);  // not held any more: ignored
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_S_OK);
}

TEST_F(Holds, TeardownWaitsForCallsInFlight) {
  init(kIni);
  void* h = create(nullptr);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<bool> down{false};
  std::thread call([&] {
    ravn::MasterRef master(h);
    ASSERT_TRUE(master);
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(down.load());
  });
  while (!held.load()) std::this_thread::yield();
  std::thread teardown([&] {
    EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
    down.store(true);
  });
  ASSERT_TRUE(eventually([&] { return ravn::creator_master_closing(static_cast<tagEcatObject*>(h)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(down.load());
  // While it goes down the library counts as initialised, and takes no new calls.
  EXPECT_EQ(EcatMqelInit(embedded(kIni).c_str()), ECAT_E_LIBRARY_INITIALIZED);
  void* other = nullptr;
  EXPECT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &other, nullptr), ECAT_E_FAIL);
  release.store(true);
  call.join();
  teardown.join();
  EXPECT_EQ(EcatMasterCreatorIsCreated(nullptr), 0);
}

// Deleting every master waits for the call that holds one; that call may
// still use the creator meanwhile (read the INI, resolve another handle).
TEST_F(Holds, DeletingAllMastersLetsAHoldingCallUseTheCreator) {
  init(kIni);
  void* h = create("M1");
  create("M2");
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<bool> call_done{false};
  std::atomic<bool> all_deleted{false};
  std::thread call([&] {
    ravn::MasterRef master(h);
    ASSERT_TRUE(master);
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint32_t count = 7;
    EXPECT_EQ(EcatMasterCreatorGetConfigurationsCount(nullptr, &count), ECAT_S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(all_deleted.load());
    call_done.store(true);
  });
  while (!held.load()) std::this_thread::yield();
  std::thread delete_all([&] {
    EXPECT_EQ(EcatMasterCreatorDeleteAll(nullptr), ECAT_S_OK);
    all_deleted.store(true);
  });
  ASSERT_TRUE(eventually([&] { return ravn::creator_master_closing(static_cast<tagEcatObject*>(h)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(all_deleted.load());
  release.store(true);
  if (!eventually([&] { return call_done.load(); })) {
    ADD_FAILURE() << "the holding call and the delete wait for each other";
    std::fflush(stdout);
    std::_Exit(1);  // both threads are stuck for good
  }
  call.join();
  delete_all.join();
  EXPECT_TRUE(all_deleted.load());
  void* any = nullptr;
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 0, &any), ECAT_E_FAIL);  // the list is empty
}

// Calls read their master while another thread creates and frees masters;
// under the address sanitizer a call touching a freed master would fail.
TEST_F(Holds, CallsAndFreesRacingNeverTouchAFreedMaster) {
  init(kIni);
  constexpr int kSlots = 4;
  std::array<std::atomic<void*>, kSlots> handles{};
  for (auto& slot : handles) slot.store(create("Racer"));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> resolved{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&, c] {
      for (uint64_t i = c; !stop.load(); ++i) {
        ravn::MasterRef master(handles[i % kSlots].load());
        if (!master) continue;
        if (std::strcmp(master->configName, "Racer") == 0) resolved.fetch_add(1);
        char name[16];
        EcatMasterObjectGetConfigName(master.object(), name, sizeof(name));
        // Spinning callers would starve the creating thread on a loaded
        // machine; a yield still leaves them racing every free.
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    const int slot = round % kSlots;
    void* old = handles[slot].exchange(nullptr);
    ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, old), ECAT_S_OK);
    handles[slot].store(create("Racer"));
  }
  stop.store(true);
  for (auto& t : callers) t.join();
  EXPECT_GT(resolved.load(), 0u);
}

// Calls resolve handles while the library is torn down and made again, the
// last handle staying in their hands across the teardown: a call either holds
// a live master or is refused, and a teardown waits for the calls it let in.
TEST_F(Holds, CallsRacingTeardownNeverTouchAFreedMaster) {
  const std::string source = embedded(kIni);
  std::atomic<void*> handle{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> resolved{0};
  std::vector<std::thread> callers;
  auto join = [&] {
    stop.store(true);
    for (auto& t : callers) t.join();
    callers.clear();
  };
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      while (!stop.load()) {
        ravn::MasterRef master(handle.load());
        if (master && std::strcmp(master->configName, "Racer") == 0) resolved.fetch_add(1);
        std::this_thread::yield();
      }
    });
  for (int round = 0; round < 200; ++round) {
    EcatResult r = EcatMqelInit(source.c_str());
    void* h = nullptr;
    if (r == ECAT_S_OK) r = EcatMasterCreatorCreateMaster(nullptr, "Racer", &h, nullptr);
    // The teardown starts once the callers are at the master.
    const uint64_t before = resolved.load();
    if (r == ECAT_S_OK) handle.store(h);
    if (r == ECAT_S_OK && !eventually([&] { return resolved.load() > before; })) r = ECAT_E_TIMEOUT;
    if (r == ECAT_S_OK) r = EcatMqelDestroy();
    tagEcatMaster* record = nullptr;
    if (r == ECAT_S_OK && EcatMasterCreatorAcquireMaster(h, &record) != ECAT_E_INVALIDARG) r = ECAT_E_FAIL;
    if (r != ECAT_S_OK) {
      join();
      FAIL() << "round " << round << ": 0x" << std::hex << r;
    }
  }
  join();
}

// While a master is being created it is listed but has no record yet.
EcatResult look_at_new_master(void* /*context*/, tagEcatObject* master) {
  tagEcatMaster* record = reinterpret_cast<tagEcatMaster*>(1);
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, master, &record), ECAT_S_OK);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(EcatMasterCreatorAcquireMaster(master, &record), ECAT_E_INVALIDARG);
  return ECAT_S_OK;
}

TEST_F(Holds, AMasterBeingCreatedResolvesToNoRecord) {
  init(kIni);
  tagEcatObject* creator = ravn::creator::registry().object;
  ASSERT_EQ(ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, look_at_new_master, nullptr), ECAT_S_OK);
  tagEcatMaster* record = nullptr;
  void* h = create(nullptr, &record);
  EXPECT_NE(record, nullptr);
  tagEcatMaster* found = nullptr;
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, h, &found), ECAT_S_OK);
  EXPECT_EQ(found, record);
}

}  // namespace creator_concurrency_itest
}  // namespace
