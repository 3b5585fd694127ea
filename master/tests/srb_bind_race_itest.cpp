// Binds and releases of several masters at once, as their connect and
// disconnect threads make them: a resource never has two holders.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "srb/srb.h"

namespace {
namespace srb_bind_race_itest {

TEST(SrbBindRace, AResourceNeverHasTwoHolders) {
  constexpr int kMasters = 4;
  constexpr int kRounds = 2000;
  const char* const kNames[] = {"NIC:ravn0", "DCAdjustment"};
  SRBManagerInfo* registry = nullptr;
  ASSERT_EQ(SRBManagerInfoCreate(&registry), ECAT_S_OK);
  int masters[kMasters] = {};
  for (int& m : masters) ASSERT_EQ(SRBManagerInfoRegMaster(registry, &m, 0), ECAT_S_OK);

  // Every master keeps trying to take each name; a winner counts itself in,
  // checks it is alone, and releases the name again.
  std::atomic<int> holders[2] = {};
  std::atomic<int> faults{0};
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int& m : masters) {
    threads.emplace_back([&, master = static_cast<void*>(&m)] {
      for (int round = 0; round < kRounds; ++round) {
        const int which = round % 2;
        const char* name = kNames[which];
        const EcatResult r = SRBManagerInfoBindResource(registry, master, name, nullptr);
        if (r == ECAT_S_OK) {
          ++wins;
          if (holders[which].fetch_add(1) != 0) ++faults;
          void* owner = nullptr;
          if (SRBManagerInfoResourceExists(registry, name, &owner) != 1 || owner != master) ++faults;
          holders[which].fetch_sub(1);
          if (SRBManagerInfoUnbindResource(registry, master, name) != ECAT_S_OK) ++faults;
        } else if (r != ECAT_E_BUSY) {
          ++faults;
        }
        char buffer[16];
        if (SRBManagerInfoGetProperty(registry, master, SRB_PROPERTY_CHANNEL_ID, buffer, sizeof(buffer)) != ECAT_S_OK)
          ++faults;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(wins.load(), 0);
  for (const char* name : kNames) EXPECT_EQ(SRBManagerInfoResourceExists(registry, name, nullptr), 0);
  EXPECT_EQ(SRBManagerInfoDestroy(registry), ECAT_S_OK);
}

}  // namespace srb_bind_race_itest
}  // namespace
